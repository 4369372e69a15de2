#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "qel/qel.hpp"
#include "tensor/aligned_allocator.hpp"

namespace korvanrt {

// Where the device-side bytes of one tensor are prepared: memory the
// converters write (inputs) or read (outputs), and the device buffer that
// memory belongs to, empty when it is plain host memory.
struct StagingTensor {
  void* data = nullptr;
  uint64_t bytes = 0;  // room at `data`
  qel::bo bo;
};

// The device-side tensors of one inference. A slot is made once and reused
// by later inferences: the converters of a tensor write the same positions
// every time, so padding they leave alone stays zero as it was made.
struct StagingSlot {
  std::vector<StagingTensor> inputs, outputs;
  // Host memory behind the tensors, when the slot owns it.
  std::vector<std::vector<uint8_t, aligned_4k_allocator<uint8_t>>> host;
  // Device buffers behind the tensors, when they are device memory.
  qel::bo inputBuffer, outputBuffer;
};

// Slots kept for reuse. Slots are made on demand up to `limit` (0: without
// limit); beyond that an inference waits for one to come back.
class StagingPool {
 public:
  using Factory = std::function<std::unique_ptr<StagingSlot>()>;

  explicit StagingPool(size_t limit = 0) : limit_(limit) {}
  StagingPool(const StagingPool&) = delete;
  StagingPool& operator=(const StagingPool&) = delete;

  // A slot held by one inference; it returns to the pool when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(StagingPool* pool, std::unique_ptr<StagingSlot> slot)
        : pool_(pool), slot_(std::move(slot)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
      giveBack();
      pool_ = other.pool_;
      slot_ = std::move(other.slot_);
      return *this;
    }
    ~Lease() { giveBack(); }
    explicit operator bool() const { return slot_ != nullptr; }
    StagingSlot& operator*() const { return *slot_; }
    StagingSlot* operator->() const { return slot_.get(); }

   private:
    void giveBack() {
      if (slot_ != nullptr) pool_->put(std::move(slot_));
    }
    StagingPool* pool_ = nullptr;
    std::unique_ptr<StagingSlot> slot_;
  };

  // A free slot, or a new one from `make` while fewer than `limit` exist.
  // A slot that `make` fails to build is not counted.
  Lease acquire(const Factory& make);
  void setLimit(size_t limit);

 private:
  void put(std::unique_ptr<StagingSlot> slot);

  std::mutex mutex_;  // guards free_, made_ and limit_
  std::condition_variable returned_;
  std::vector<std::unique_ptr<StagingSlot>> free_;
  size_t made_ = 0;
  size_t limit_ = 0;
};

}  // namespace korvanrt
