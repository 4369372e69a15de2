#pragma once

#include <cstdint>
#include <vector>

#include "hw_runner/hw_runner_impl.hpp"
#include "hw_runner/korvan_hw_runner.hpp"
#include "hw_runner/partition_files.hpp"

namespace korvanrt {

// Read-only view of a hardware runner's device buffers and plan, for tests
// and diagnostics. Values are read at the call; while inferences run, the
// lists of a set may change under the reader.
class HWRunnerInspector {
 public:
  explicit HWRunnerInspector(const KorvanHWRunner& runner) : impl_(runner.impl()) {}

  // Device family.
  bool transactionDevice() const { return impl_.txnDevice_; }
  bool certificateDevice() const { return impl_.certDevice_; }
  bool elfModules() const { return impl_.files_->elfModules(); }

  // What construction allocated in the memory mode.
  bool weightsAllocated() const { return impl_.weightsAllocated_; }
  bool spillAllocated() const { return impl_.spillAllocated_; }
  bool ioAllocated() const { return impl_.ioAllocated_; }

  // Buffer set `t`'s pooled I/O buffers: whole and per tensor.
  const qel::bo& inputBuffer(size_t t) const { return impl_.inputBos_.at(t); }
  const qel::bo& outputBuffer(size_t t) const { return impl_.outputBos_.at(t); }
  const std::vector<qel::bo>& inputSubBuffers(size_t t) const { return impl_.inputSubBos_.at(t); }
  const std::vector<qel::bo>& outputSubBuffers(size_t t) const { return impl_.outputSubBos_.at(t); }
  // Bytes of every input inside its set's buffer.
  const std::vector<uint64_t>& inputSizes() const { return impl_.inputSizes_; }
  // The buffer sets waiting for an inference, in the order they are taken.
  std::vector<int32_t> idleBufferSets() const { return impl_.execQueue_.snapshot(); }

  // Weights: the whole buffer, one sub-buffer per layer, and the weight
  // layers of every run chunk.
  const qel::bo& weightsBuffer() const { return impl_.weightsBo_; }
  const std::vector<qel::bo>& weightSubBuffers() const { return impl_.weightSubBos_; }
  const std::vector<int32_t>& weightCounts() const { return impl_.weightCounts_; }

  // Run chunks of the "low mem" mode.
  int32_t runChunks() const { return impl_.numRunChunks_; }
  const std::vector<int32_t>& runChunkSizes() const { return impl_.runChunkSizes_; }

 private:
  const KorvanHWRunnerImpl& impl_;
};

}  // namespace korvanrt
