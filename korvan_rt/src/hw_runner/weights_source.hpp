#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "korvanrt/io_api.hpp"

namespace korvanrt {

class PartitionFiles;

// A partition's weights image: its size, and the memory that holds it
// (`shared`) or the function that writes it into a buffer's memory. `origin`
// names the file or package it comes from.
struct WeightsImage {
  uint64_t bytes = 0;
  void* shared = nullptr;
  std::function<void(uint8_t*)> fill;
  ReaderHandle reader{nullptr, [](KorvanIOReader*) {}};
  std::string origin;
};

// Finds a partition's weights image: the package's weights table, the
// weights file (binary, taken into memory once per runner) or the text image
// "wts32.txt" beside the partition.
class WeightsSource {
 public:
  // `roomAfter`: the weights need room after the image (weight arrays), so
  // the image is copied into a larger buffer rather than shared.
  // `describesWeights`: the description names weights, so a package
  // partition must have a weights table.
  WeightsSource(const PartitionFiles& files, KorvanIOAPI& io, std::string weightsPath,
                bool roomAfter, bool describesWeights);
  ~WeightsSource();
  WeightsSource(const WeightsSource&) = delete;
  WeightsSource& operator=(const WeightsSource&) = delete;

  // The image, over shared memory where it may be (a page-aligned package
  // table or reader memory, and no room needed after it). Safe to call from
  // concurrent inferences.
  WeightsImage find();
  const std::string& weightsPath() const { return weightsPath_; }

 private:
  WeightsImage fromPackage() const;

  const PartitionFiles& files_;
  KorvanIOAPI& io_;
  std::string weightsPath_;
  bool roomAfter_ = false;
  bool describesWeights_ = false;
  // Guards the memory below: the first planning takes the weights file into
  // memory, and later plannings (each inference in the "low mem" mode)
  // reuse it.
  std::mutex mutex_;
  // The reader whose memory of the weights file backs the weights buffers;
  // buffers over it must go before this object.
  ReaderHandle mapping_{nullptr, [](KorvanIOReader*) {}};
  void* mapped_ = nullptr;
  uint64_t mappedSize_ = 0;
};

}  // namespace korvanrt
