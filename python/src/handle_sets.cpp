/*
 * Keeps reusable sets of runtime tensor handles. take hands out a free set made for the same batch
 * count, or builds a new one from the partition's caller descriptions. give clears the data
 * pointers and keeps the set if fewer than 16 are free. All callers share the free list under one
 * mutex, held only while searching or adding.
 */
#include "handle_sets.hpp"

#include "caller_metadata.hpp"
#include "tensor_source.hpp"

namespace korvanrt_py {

using korvanrt::client::ErtTensorType;
using korvanrt::client::TensorMetadataType;

namespace {

// More sets than callers at one time are not kept.
constexpr std::size_t kKeptSets = 16;

}  // namespace

std::vector<TensorMetadataType> callerDescriptions(
    const std::vector<korvan::run::TensorInfo>& entries, std::uint64_t batches) {
  std::vector<TensorMetadataType> list;
  for (const auto& entry : entries) {
    const auto type = korvan::run::callerType(entry);
    const auto shape = korvan::run::callerShape(entry, batches);
    // For example, an fp32 tensor of shape {2,3,4} gives 24 × 4 = 96 bytes.
    const std::uint64_t bytes = korvan::pack::elementCount(shape) * korvan::pack::elementSize(type);
    list.push_back(korvan::run::callerMetadata(entry, type, shape, bytes));
  }
  return list;
}

std::unique_ptr<HandleSet> HandleSets::take(std::uint64_t batches) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      // A set made for another batch count describes other shapes, so it cannot serve this call.
      if ((*it)->batches != batches) continue;
      auto set = std::move(*it);
      free_.erase(it);
      return set;
    }
  }
  // The set is built outside the lock. A new set joins free_ only when it is given back.
  auto set = std::make_unique<HandleSet>();
  set->batches = batches;
  const auto make = [](const std::vector<TensorMetadataType>& descriptions,
                       std::vector<ErtTensorType>& handles) {
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
      handles.emplace_back(descriptions[i]);
      // Throwing here drops the partly filled set together with the handles already made.
      if (handles.back().impl == nullptr)
        throw std::runtime_error("tensor " + descriptions[i].name +
                                 ": the runtime library made no tensor handle");
      handles.back().index = static_cast<std::int32_t>(i);
    }
  };
  make(callerDescriptions(partition_.inputs, batches), set->inputs);
  make(callerDescriptions(partition_.outputs, batches), set->outputs);
  return set;
}

void HandleSets::give(std::unique_ptr<HandleSet> set) {
  // Cleared so that a kept set holds no pointers into arrays that the caller may free.
  for (auto& t : set->inputs) t.data = nullptr;
  for (auto& t : set->outputs) t.data = nullptr;
  std::lock_guard lock(mutex_);
  // Past the cap, the set is destroyed when `set` goes out of scope.
  if (free_.size() < kKeptSets) free_.push_back(std::move(set));
}

}  // namespace korvanrt_py
