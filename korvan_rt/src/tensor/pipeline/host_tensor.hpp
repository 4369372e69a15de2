#pragma once

#include <stdexcept>

#include "korvanrt/types.hpp"
#include "qel/qel.hpp"
#include "tensor/tensor_view.hpp"

namespace korvanrt {

class IOParams;

// A caller or device tensor as the conversions see it: its memory, element
// type and shape.
struct HostTensor {
  void* data = nullptr;
  client::DataType dtype = client::FP32;
  Shape shape;

  template <typename T>
  TensorView<T> view() const {
    return TensorView<T>(static_cast<T*>(data), shape);
  }
};

// A tensor's programmable-logic converter: the kernel and the two buffers it
// reads (argument 0) and writes (argument 1). Empty handles when the tensor
// has none.
struct kernel_params_ {
  qel::kernel kernel;
  qel::bo inBo;
  qel::bo outBo;
};

// The programmable-logic converters as the conversion pipeline calls them;
// the runner that owns the kernels implements them.
class PlConverters {
 public:
  virtual void preprocess_input_pl(const float* src, const IOParams& entry, uint16_t* dst,
                                   kernel_params_& params) = 0;
  virtual void preprocess_input_pl(const int8_t* src, const IOParams& entry, int8_t* dst,
                                   kernel_params_& params) = 0;
  virtual void postprocess_output_pl(const uint16_t* src, const IOParams& entry, float* dst,
                                     kernel_params_& params) = 0;
  virtual void postprocess_output_pl(const int8_t* src, const IOParams& entry, int8_t* dst,
                                     kernel_params_& params) = 0;

 protected:
  ~PlConverters() = default;
};

}  // namespace korvanrt
