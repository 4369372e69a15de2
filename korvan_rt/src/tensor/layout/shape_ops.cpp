#include "tensor/layout/shape_ops.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <xtensor/xbroadcast.hpp>
#include <xtensor/xmanipulation.hpp>

#include "tensor/layout/simd_converters.hpp"
#include "tensor/xt_adapt.hpp"

namespace korvanrt {
namespace {

void requireElements(size_t have, size_t need) {
  if (have != need) throw std::runtime_error("xbuffer_storage not resizable");
}

[[noreturn]] void reshapeMismatch() {
  throw std::runtime_error(
      "Cannot reshape with incorrect number of elements. Do you mean to resize?");
}

// The channel blocking permutation [3, 1, 4, 0, 2]; it is its own inverse,
// so it also turns a blocked [H, CB, W, N, b] tensor back into
// [N, CB, b, H, W].
const std::vector<uint32_t> kBlocking{3, 1, 4, 0, 2};

// Row walk of the blocking permutation: every result row (the source's
// third axis) is read with the stride of that axis.
template <typename T>
void blockingPermute(const T* src, const Shape& s, T* dst) {
  const size_t rowStride = s[3] * s[4];
  const size_t row = s[2];
  T* to = dst;
  for (size_t n = 0; n < s[3]; ++n)
    for (size_t cb = 0; cb < s[1]; ++cb)
      for (size_t c = 0; c < s[4]; ++c)
        for (size_t h = 0; h < s[0]; ++h, to += row) {
          const T* from = src + ((h * s[1] + cb) * s[2] * s[3] + n) * s[4] + c;
          for (size_t w = 0; w < row; ++w) to[w] = from[w * rowStride];
        }
}

// Row walk of any four-axis permutation (NCHW <-> NHWC and the like): each
// result row, along the result's last axis, is read with the source stride of
// the axis it comes from; a row that is contiguous in the source is copied.
template <typename T>
void permute4(const T* src, const Shape& s, const std::vector<uint32_t>& perm, T* dst) {
  const size_t strides[4] = {s[1] * s[2] * s[3], s[2] * s[3], s[3], 1};
  size_t extent[4], step[4];
  for (size_t j = 0; j < 4; ++j) {
    extent[j] = s[perm[j]];
    step[j] = strides[perm[j]];
  }
  T* to = dst;
  for (size_t a = 0; a < extent[0]; ++a)
    for (size_t b = 0; b < extent[1]; ++b)
      for (size_t c = 0; c < extent[2]; ++c, to += extent[3]) {
        const T* from = src + a * step[0] + b * step[1] + c * step[2];
        if (step[3] == 1) {
          std::copy(from, from + extent[3], to);
        } else {
          for (size_t d = 0; d < extent[3]; ++d) to[d] = from[d * step[3]];
        }
      }
}

// Copies `src` (row-major, `shape`) permuted by `perm` into `dst`.
template <typename T>
void permuteCopy(const TensorView<T>& src, const std::vector<uint32_t>& perm, T* dst) {
  const size_t r = src.rank();
  if (r == 0) {
    dst[0] = src.data[0];
    return;
  }
  if (perm == kBlocking) {
    blockingPermute(src.data, src.shape, dst);
    return;
  }
  if (r == 4) {
    permute4(src.data, src.shape, perm, dst);
    return;
  }
  Shape outShape(r);
  for (size_t j = 0; j < r; ++j) outShape[j] = src.shape[perm[j]];
  auto out = adaptView(TensorView<T>(dst, outShape));
  xt::noalias(out) = xt::transpose(adaptView(src), Shape(perm.begin(), perm.end()));
}

void checkPermutation(const std::vector<uint32_t>& perm, size_t rank) {
  if (perm.size() != rank)
    throw std::runtime_error("Permutation does not have the same size as shape");
  std::vector<bool> seen(rank, false);
  for (uint32_t p : perm) {
    if (p >= rank || seen[p]) throw std::runtime_error("Permutation contains wrong axis");
    seen[p] = true;
  }
}

}  // namespace

template <typename T>
void transposeTensor(const TensorView<T>& src, const std::vector<uint32_t>& perm,
                     const TensorView<T>& dst) {
  checkPermutation(perm, src.rank());
  requireElements(dst.size(), src.size());
  if (src.size() == 0) return;
  permuteCopy(src, perm, dst.data);
}

template <typename T>
void reshapeAndTranspose(const TensorView<T>& src, const std::vector<uint32_t>& K,
                         const std::vector<uint32_t>& perm, const TensorView<T>& dst) {
  const Shape shape = toShape(K);
  if (shapeSize(shape) != src.size()) reshapeMismatch();
  // [N, CB, 8, H, W] permuted to [H, CB, W, N, 8] is the channel blocking of
  // the input plans: the vector kernels produce the same element order.
  if (perm == kBlocking && K[2] == 8 && dst.size() == src.size() && src.size() != 0 &&
      K[4] <= static_cast<uint32_t>(INT32_MAX) && K[3] <= static_cast<uint32_t>(INT32_MAX) &&
      size_t{K[1]} * 8 <= static_cast<size_t>(INT32_MAX) &&
      K[0] <= static_cast<uint32_t>(INT32_MAX)) {
    if constexpr (sizeof(T) == 1) {
      optimized_reshape_and_transpose_neon(reinterpret_cast<const int8_t*>(src.data),
                                           reinterpret_cast<int8_t*>(dst.data),
                                           static_cast<int>(K[0]), static_cast<int>(K[1] * 8),
                                           static_cast<int>(K[3]), static_cast<int>(K[4]), 8);
      return;
    } else if constexpr (sizeof(T) == 2) {
      nchwToHcwnc8Of16Bit(reinterpret_cast<const uint16_t*>(src.data),
                          reinterpret_cast<uint16_t*>(dst.data), K[0], size_t{K[1]} * 8, K[3],
                          K[4]);
      return;
    }
  }
  transposeTensor(TensorView<T>(src.data, shape), perm, dst);
}

template <typename T>
void reshapeTensor(const TensorView<T>& src, const std::vector<uint32_t>& shape,
                   const TensorView<T>& dst) {
  if (shapeSize(toShape(shape)) != src.size()) reshapeMismatch();
  requireElements(dst.size(), src.size());
  std::copy(src.data, src.data + src.size(), dst.data);
}

template <typename T>
void sliceTensor(const TensorView<T>& src, const std::vector<uint32_t>& start,
                 const std::vector<uint32_t>& size, const TensorView<T>& dst) {
  const size_t r = src.rank();
  if (r < 1 || r > 6) throw std::runtime_error("Invalid input shape: " + std::to_string(r));
  if (start.size() != r || size.size() != r)
    throw std::invalid_argument("slice: start and size need one entry per axis");
  Shape first(r), outShape(r);
  for (size_t k = 0; k < r; ++k) {
    if (size_t{start[k]} + size[k] > src.shape[k])
      throw std::out_of_range("slice: range " + std::to_string(start[k]) + "+" +
                              std::to_string(size[k]) + " exceeds extent " +
                              std::to_string(src.shape[k]) + " on axis " + std::to_string(k));
    first[k] = start[k];
    outShape[k] = size[k];
  }
  requireElements(dst.size(), shapeSize(outShape));
  if (dst.size() == 0) return;
  auto out = adaptView(dst, outShape);
  xt::noalias(out) = xt::strided_view(adaptView(src), boxSlices(first, outShape));
}

template <typename T>
void tileTensor(const TensorView<T>& src, const std::vector<uint32_t>& multiples,
                const TensorView<T>& dst) {
  const size_t r = src.rank();
  if (multiples.size() != r) throw std::invalid_argument("tile: multiples need one entry per axis");
  Shape outShape(r);
  for (size_t k = 0; k < r; ++k) outShape[k] = src.shape[k] * multiples[k];
  requireElements(dst.size(), shapeSize(outShape));
  if (dst.size() == 0) return;
  if (r == 0) {
    dst.data[0] = src.data[0];
    return;
  }
  // Output axis k of extent multiples[k] * extent[k] seen as the two axes
  // (multiples[k], extent[k]); the source, given a leading axis of one on
  // every pair, broadcasts along the repeats.
  Shape pairs, source;
  for (size_t k = 0; k < r; ++k) {
    pairs.insert(pairs.end(), {size_t{multiples[k]}, src.shape[k]});
    source.insert(source.end(), {size_t{1}, src.shape[k]});
  }
  auto out = adaptView(dst, pairs);
  xt::noalias(out) = xt::broadcast(adaptView(src, source), pairs);
}

#define KORVANRT_SHAPE_OPS(T)                                                               \
  template void transposeTensor<T>(const TensorView<T>&, const std::vector<uint32_t>&,      \
                                   const TensorView<T>&);                                   \
  template void reshapeAndTranspose<T>(const TensorView<T>&, const std::vector<uint32_t>&,  \
                                       const std::vector<uint32_t>&, const TensorView<T>&); \
  template void reshapeTensor<T>(const TensorView<T>&, const std::vector<uint32_t>&,        \
                                 const TensorView<T>&);                                     \
  template void sliceTensor<T>(const TensorView<T>&, const std::vector<uint32_t>&,          \
                               const std::vector<uint32_t>&, const TensorView<T>&);         \
  template void tileTensor<T>(const TensorView<T>&, const std::vector<uint32_t>&,           \
                              const TensorView<T>&);
KORVANRT_SHAPE_OPS(int8_t)
KORVANRT_SHAPE_OPS(int16_t)
KORVANRT_SHAPE_OPS(bf16_t)
KORVANRT_SHAPE_OPS(bool)
#undef KORVANRT_SHAPE_OPS

}  // namespace korvanrt
