#pragma once

// Tensor handles of the caller's side, made once per batch count and reused:
// making a handle goes through the runtime's loader, so an inference only
// points the kept handles at its arrays.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "korvanrt/client.hpp"
#include "package_info.hpp"

namespace korvanrt_py {

struct HandleSet {
  std::uint64_t batches = 1;
  std::vector<korvanrt::client::ErtTensorType> inputs, outputs;
};

// Descriptions of the partition's inputs and outputs for `batches` model
// batches, each with the caller's element type and dense row-major shape.
std::vector<korvanrt::client::TensorMetadataType> callerDescriptions(
    const std::vector<korvan::run::TensorInfo>& entries, std::uint64_t batches);

// Sets for any number of concurrent callers: each inference takes one and
// gives it back.
class HandleSets {
 public:
  explicit HandleSets(const korvan::run::PartitionInfo& partition) : partition_(partition) {}

  std::unique_ptr<HandleSet> take(std::uint64_t batches);
  void give(std::unique_ptr<HandleSet> set);

 private:
  const korvan::run::PartitionInfo& partition_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<HandleSet>> free_;
};

}  // namespace korvanrt_py
