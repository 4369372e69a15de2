#pragma once

// A runner whose device step is a loopback, and caller tensors that carry
// only a description: the runner base's conversions without a device.

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "pipeline_reference.hpp"
#include "runner/korvan_runner.hpp"

namespace korvanrt {

using client::ErtTensorType;
using client::TensorMetadataType;

// Caller-side tensor implementation holding only a description.
class DescribedTensor : public client::ErtTensorTypeImplBase {
 public:
  explicit DescribedTensor(TensorMetadataType m) : metadata_(std::move(m)) {}
  const qel::bo& getBo() const override { throw std::logic_error("no buffer object"); }
  qel::bo& getMutableBo() override { throw std::logic_error("no buffer object"); }
  void setBo(const qel::bo&) override {}
  const TensorMetadataType& getMetadata() const override { return metadata_; }
  const qel::device& getDevice() const override { throw std::logic_error("no device"); }
  const qel::hw_context& getHwContext() const override { throw std::logic_error("no context"); }

 private:
  TensorMetadataType metadata_;
};

// A list of caller tensors whose implementations the test owns.
struct CallerTensors {
  std::vector<std::unique_ptr<DescribedTensor>> impls;
  std::vector<ErtTensorType> list;
  CallerTensors() { list.reserve(8); }
  ~CallerTensors() {
    for (auto& t : list) t.impl = nullptr;
  }
  void add(void* data, client::DataType dtype, std::vector<uint32_t> shape,
           bool isHwFormat = false) {
    TensorMetadataType m;
    m.dtype = dtype;
    m.shape = std::move(shape);
    impls.push_back(std::make_unique<DescribedTensor>(m));
    list.emplace_back();
    list.back().data = data;
    list.back().isHwFormat = isHwFormat;
    list.back().impl = impls.back().get();
  }
};

// Runner whose device step copies every device input to the device output of
// the same position (the descriptions below are loopbacks).
class LoopbackRunner : public KorvanRunner {
 public:
  using KorvanRunner::KorvanRunner;
  int deviceCalls = 0;
  std::vector<const void*> deviceInputData;
  std::vector<std::vector<uint8_t>> deviceInputBytes;

  void executeDevice(const std::vector<ErtTensorType>& inputs,
                     const std::vector<ErtTensorType>& outputs) override {
    std::lock_guard lock(deviceMutex_);
    ++deviceCalls;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const IOParams e = getHWClusterParams().getInput(i);
      const size_t bytes = testing::product(e.hwShape().dims()) * datatypeBytes(e.hwDtype());
      deviceInputData.push_back(inputs[i].data);
      const auto* p = static_cast<const uint8_t*>(inputs[i].data);
      deviceInputBytes.emplace_back(p, p + bytes);
      if (i < outputs.size()) std::memcpy(outputs[i].data, inputs[i].data, bytes);
    }
  }
  void executeDevice(const std::vector<Bf16TensorView>& inputs,
                     const std::vector<Bf16TensorView>& outputs,
                     const std::vector<Bf16TensorView>&) override {
    ++deviceCalls;
    for (size_t i = 0; i < inputs.size() && i < outputs.size(); ++i)
      std::memcpy(outputs[i].data, inputs[i].data, outputs[i].size() * sizeof(bf16_t));
  }
  const std::unordered_map<std::string, timestamps*>& records() const { return timestamps_; }

 protected:
  void appendDeviceTensor(std::vector<ErtTensorType>& list, const ErtTensorType& caller,
                          const TensorMetadataType* metadata, void* data) override {
    list.emplace_back();
    list.back().data = metadata == nullptr ? caller.data : data;
    list.back().isHwFormat = metadata == nullptr && caller.isHwFormat;
  }

 private:
  // Concurrent inferences record their device steps one at a time.
  std::mutex deviceMutex_;
  static size_t datatypeBytes(const std::string& t) {
    return t == "int8" || t == "uint8" || t == "bool" ? 1 : 2;
  }
};

}  // namespace korvanrt
