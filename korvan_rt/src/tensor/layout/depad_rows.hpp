#pragma once

// Checks and the row walk shared by the pad and depad routines.

#include <cstddef>
#include <stdexcept>
#include <string>

#include "tensor/tensor_view.hpp"

namespace korvanrt {

inline void requireSameRank(const Shape& in_shape, const Shape& out_shape) {
  if (in_shape.size() != out_shape.size())
    throw std::invalid_argument("in_shape and out_shape must be the same size");
}

inline void requireKeptBoxInside(const Shape& in_shape, const Shape& out_shape) {
  for (size_t k = 0; k < in_shape.size(); ++k) {
    if (out_shape[k] > in_shape[k])
      throw std::invalid_argument("depad: kept extent " + std::to_string(out_shape[k]) +
                                  " exceeds padded extent " + std::to_string(in_shape[k]) +
                                  " on axis " + std::to_string(k));
  }
}

inline void requireElements(size_t have, size_t need) {
  if (have != need) throw std::runtime_error("xbuffer_storage not resizable");
}

// Rows of the leading corner `box` of two 4-axis row-major tensors: calls
// fn(srcOffset, dstOffset) for each row's first element. The depads of
// "NCHW" tensors take this row walk; other ranks take the general path.
template <typename Fn>
inline void forEachCornerRow4(const Shape& box, const Shape& in, const Shape& out, Fn&& fn) {
  for (size_t n = 0; n < box[0]; ++n)
    for (size_t c = 0; c < box[1]; ++c)
      for (size_t h = 0; h < box[2]; ++h)
        fn(((n * in[1] + c) * in[2] + h) * in[3], ((n * out[1] + c) * out[2] + h) * out[3]);
}

}  // namespace korvanrt
