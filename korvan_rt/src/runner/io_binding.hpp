#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvanrt/client.hpp"
#include "model/io_params.hpp"
#include "tensor/pipeline/prepared_route.hpp"

namespace korvanrt {

// What the runner decides about one input or output when the model loads,
// so that an inference only walks these records by index.
struct IoBinding {
  explicit IoBinding(const IOParams& e) : entry(e) {}

  IOParams entry;
  // The device tensor: "name", its bytes, "hw_dtype" and "hw_shape". Its
  // size is 0 when "hw_dtype" has no buffer format; `deviceTypeError` then
  // says so, and an inference that needs the tensor raises it.
  client::TensorMetadataType device;
  std::string deviceTypeError;
  std::vector<uint32_t> cpuDims;
  uint64_t cpuElements = 0, hwElements = 0;
  // The caller type the route was prepared for ("cpu_dtype"); the route is
  // planned when that type is unknown.
  client::DataType cpuType = client::FP32;
  PreparedRoute route;

  // Whether the prepared route converts a caller tensor of `type` (a tensor
  // of another type takes the planned pipeline).
  bool routeServes(client::DataType type) const { return !route.planned() && type == cpuType; }
};

// The device-side tensor handles of one inference, made once and reused:
// an inference only points them at its memory.
struct DeviceFrame {
  std::vector<client::ErtTensorType> inputs, outputs;
  // What position i holds: nothing yet, a handle with the device
  // description, or one like a caller's own device-format handle.
  std::vector<uint8_t> inputReady, outputReady;
};

// Frames kept for reuse by later inferences; as many exist as inferences
// ran at once.
class DeviceFramePool {
 public:
  class Lease {
   public:
    Lease(DeviceFramePool& pool, std::unique_ptr<DeviceFrame> frame)
        : pool_(pool), frame_(std::move(frame)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      std::lock_guard lock(pool_.mutex_);
      pool_.free_.push_back(std::move(frame_));
    }
    DeviceFrame& operator*() const { return *frame_; }
    DeviceFrame* operator->() const { return frame_.get(); }

   private:
    DeviceFramePool& pool_;
    std::unique_ptr<DeviceFrame> frame_;
  };

  // A free frame, or a new empty one.
  Lease acquire() {
    std::unique_ptr<DeviceFrame> frame;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        frame = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (frame == nullptr) frame = std::make_unique<DeviceFrame>();
    return Lease(*this, std::move(frame));
  }

 private:
  std::mutex mutex_;  // guards free_
  std::vector<std::unique_ptr<DeviceFrame>> free_;
};

}  // namespace korvanrt
