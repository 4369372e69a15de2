#pragma once

// What a model package holds, read from its JSON descriptions: either a
// package directory or an in-memory package file (FlatBuffers, verified
// before use).

#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvan::run {

// Bytes starting on a page boundary: an in-memory package read into them
// lets the runtime use its page-aligned weights where they lie.
template <typename T>
struct PageAllocator {
  using value_type = T;
  static constexpr std::size_t kPage = 4096;
  PageAllocator() noexcept = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n == 0 ? 1 : n * sizeof(T), std::align_val_t(kPage)));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t(kPage)); }
  template <typename U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};
using PageBytes = std::vector<std::uint8_t, PageAllocator<std::uint8_t>>;

struct TensorInfo {
  std::string name;
  std::string cpuDtype, hwDtype;
  std::string cpuFormat, hwFormat;
  std::vector<std::uint64_t> cpuShape, hwShape;
  std::optional<double> scale;
  std::optional<std::int64_t> zeroPoint;
  nlohmann::json rtTransformations;  // null when the entry has none
};

struct PartitionInfo {
  int index = 0;
  std::vector<TensorInfo> inputs, outputs;
  std::optional<std::int64_t> deviceBatchSize;
  std::vector<std::string> weightLayers, spillLayers;
};

enum class PackageForm { directory, memory };

struct PackageInfo {
  PackageForm form = PackageForm::directory;
  std::filesystem::path path;
  std::string modelName;
  std::string runnerType = "hw";
  std::string kind = "plain";  // plain | custom_op | custom_graph
  bool profilingEnabled = false;
  std::vector<PartitionInfo> partitions;
  std::vector<std::string> customOps;
  std::vector<std::string> modelsInFile;  // in-memory form: every entry's name
  PageBytes bytes;                        // in-memory form: the whole file
};

// Reads the package at `path`. A regular file is an in-memory package, whose
// entry `model` is selected (empty: the only entry). Throws
// std::runtime_error with a message naming the file and the fault.
PackageInfo readPackage(const std::filesystem::path& path, const std::string& model = "");

}  // namespace korvan::run
