/*
 * Implements the element-wise conversions of qdq.hpp, choosing the conversion at compile time from
 * the element-type pair. qdqConvert only checks that both tensors hold the same number of elements
 * and then hands raw pointers to qdqElements. qdqElements sends float to bf16 to the bf16 encoder,
 * float to and from int8 or int16 through the params' scale and zero point, bf16 to float through
 * bf16ToFloat, and bool and int8 to and from 0/1. The explicit instantiations supply every usable
 * pair, plus several that exist only to throw.
 */
#include "tensor/quant/qdq.hpp"

#include <stdexcept>
#include <string>
#include <type_traits>

#include "tensor/quant/number_formats.hpp"

namespace korvanrt {

// These names appear only in the unsupported-pair message; bf16 is stored as uint16_t, so uint16_t
// always prints as bf16.
template <>
const char* elementTypeName<float>() {
  return "float";
}
template <>
const char* elementTypeName<int8_t>() {
  return "int8";
}
template <>
const char* elementTypeName<int16_t>() {
  return "int16";
}
template <>
const char* elementTypeName<uint16_t>() {
  return "bf16";
}
template <>
const char* elementTypeName<bool>() {
  return "bool";
}

// For any given pair, only one branch survives compilation. An unsupported pair therefore compiles
// to a lone throw, which fires even when n is 0.
template <typename T1, typename T2>
void qdqElements(const T1* in, const qdq_params& params, T2* out, size_t n, int roundingMode,
                 bool scalar) {
  if constexpr (std::is_same_v<T1, float> && std::is_same_v<T2, uint16_t>) {
    // scalar only chooses which encoder loop runs; both loops check the rounding mode.
    if (scalar)
      float_to_bfloat16_scalar(in, out, n, roundingMode);
    else
      float_to_bfloat16_avx512_unrolled(in, out, n, roundingMode);
  } else if constexpr (std::is_same_v<T1, float> &&
                       (std::is_same_v<T2, int8_t> || std::is_same_v<T2, int16_t>)) {
    // The rounding mode is ignored here; each element uses the same scale and zero point.
    for (size_t i = 0; i < n; ++i)
      out[i] = quantizeValue<T2>(in[i], params.scale, params.zero_point);
  } else if constexpr (std::is_same_v<T2, float> &&
                       (std::is_same_v<T1, int8_t> || std::is_same_v<T1, int16_t>)) {
    for (size_t i = 0; i < n; ++i)
      out[i] = dequantizeValue<T1>(in[i], params.scale, params.zero_point);
  } else if constexpr (std::is_same_v<T1, uint16_t> && std::is_same_v<T2, float>) {
    for (size_t i = 0; i < n; ++i) out[i] = bf16ToFloat(in[i]);
  } else if constexpr (std::is_same_v<T1, bool> && std::is_same_v<T2, int8_t>) {
    // true becomes 1 and false becomes 0.
    for (size_t i = 0; i < n; ++i) out[i] = in[i] ? 1 : 0;
  } else if constexpr (std::is_same_v<T1, int8_t> && std::is_same_v<T2, bool>) {
    // Any nonzero value becomes true, including negative ones.
    for (size_t i = 0; i < n; ++i) out[i] = in[i] != 0;
  } else {
    // For example, (float, float) throws "Invalid input type: float and output type: float".
    throw std::runtime_error(std::string("Invalid input type: ") + elementTypeName<T1>() +
                             " and output type: " + elementTypeName<T2>());
  }
}

template <typename T1, typename T2>
void qdqConvert(const TensorView<T1>& src, const qdq_params& params, const TensorView<T2>& dst,
                int roundingMode, bool scalar) {
  // Only the totals are compared: a [2,3] source fits a [6] or [3,2] destination, because elements
  // are converted in row-major order.
  const size_t n = src.size();
  if (n != dst.size()) throw std::runtime_error("xbuffer_storage not resizable");
  qdqElements(src.data, params, dst.data, n, roundingMode, scalar);
}

// Because the header only declares these templates, a pair missing from this list fails at link
// time rather than at compile time.
#define KORVANRT_QDQ(T1, T2)                                                               \
  template void qdqElements<T1, T2>(const T1*, const qdq_params&, T2*, size_t, int, bool); \
  template void qdqConvert<T1, T2>(const TensorView<T1>&, const qdq_params&,               \
                                   const TensorView<T2>&, int, bool);
KORVANRT_QDQ(float, int8_t)
KORVANRT_QDQ(bool, int8_t)
KORVANRT_QDQ(float, int16_t)
KORVANRT_QDQ(float, uint16_t)
KORVANRT_QDQ(int8_t, bool)
KORVANRT_QDQ(uint16_t, float)
KORVANRT_QDQ(int8_t, float)
KORVANRT_QDQ(int16_t, float)
// Pairs the pipeline never asks for; they report the pair.
KORVANRT_QDQ(int8_t, int8_t)
KORVANRT_QDQ(int16_t, int16_t)
KORVANRT_QDQ(uint16_t, uint16_t)
KORVANRT_QDQ(bool, bool)
KORVANRT_QDQ(float, float)
KORVANRT_QDQ(float, bool)
#undef KORVANRT_QDQ

}  // namespace korvanrt
