/*
 * Pads and depads row-major tensors of the four element types instantiated at the end. `padTensor`
 * checks its shapes, then on rank 4 with no leading padding hands off by type: int8 to `fastPad`,
 * bf16 to `neon_pad`, and the rest to `rowPad4`. Every other case zero-fills `dst` and assigns the
 * source into the box that starts at `pad_before`. `depadTensor` keeps the leading `out_shape`
 * corner, through the shared 4-axis row walk or a strided view. The shape checks throw before
 * anything is written.
 */
#include "tensor/layout/pad_depad.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tensor/layout/depad_rows.hpp"
#include "tensor/layout/row_walk.hpp"
#include "tensor/xt_adapt.hpp"

namespace korvanrt {
namespace {

// 4-axis row copy without leading padding: every output row either receives a
// source row followed by zeros, or is zeroed entirely.
template <typename T>
void rowPad4(const T* src, T* dst, const std::array<size_t, 4>& out,
             const std::array<size_t, 4>& in) {
  const size_t rowIn = in[3], rowOut = out[3];
  if (in == out) {
    // Equal shapes are one block copy of every element.
    std::memcpy(dst, src, in[0] * in[1] * in[2] * in[3] * sizeof(T));
    return;
  }
  // Example: in [1,2,3,5] and out [1,2,4,8] copy 5 elements and zero 3 in each row with h < 3. The
  // h = 3 rows are zeroed entirely.
  const size_t copy = std::min(rowIn, rowOut);
  size_t o = 0;
  for (size_t n = 0; n < out[0]; ++n) {
    for (size_t c = 0; c < out[1]; ++c) {
      for (size_t h = 0; h < out[2]; ++h, o += rowOut) {
        T* row = dst + o;
        if (n < in[0] && c < in[1] && h < in[2]) {
          const T* from = src + ((n * in[1] + c) * in[2] + h) * rowIn;
          // Rows of at most 4 elements are copied element by element, longer ones with memcpy.
          // Both give the same bytes.
          if (copy <= 4) {
            for (size_t w = 0; w < copy; ++w) row[w] = from[w];
          } else {
            std::memcpy(row, from, copy * sizeof(T));
          }
          std::fill(row + copy, row + rowOut, T{});
        } else {
          std::fill(row, row + rowOut, T{});
        }
      }
    }
  }
}

// Reads the first four extents. Callers reach it only with rank-4 shapes.
template <typename T>
std::array<size_t, 4> toArray4(const Shape& s) {
  return {s[0], s[1], s[2], s[3]};
}

}  // namespace

void fastPad(const int8_t* src, int8_t* dst, const std::array<size_t, 4>& out_shape,
             const std::array<std::pair<size_t, size_t>, 4>& ranges) {
  std::array<size_t, 4> in{};
  for (size_t k = 0; k < 4; ++k) {
    // Each range must start at 0 and end within the output extent. Its end becomes the source
    // extent.
    if (ranges[k].first != 0 || ranges[k].second > out_shape[k])
      throw std::invalid_argument("fastPad: source range does not fit the output on axis " +
                                  std::to_string(k));
    in[k] = ranges[k].second;
  }
  rowPad4(src, dst, out_shape, in);
}

void neon_pad(const uint16_t* src, uint16_t* dst, const std::array<int64_t, 4>& in_shape,
              const std::array<int64_t, 4>& out_shape,
              const std::array<std::pair<int64_t, int64_t>, 4>& pads) {
  for (size_t k = 0; k < 4; ++k) {
    // The extents must be non-negative, and each axis must satisfy in + before + after == out.
    if (in_shape[k] < 0 || pads[k].first < 0 || pads[k].second < 0 ||
        in_shape[k] + pads[k].first + pads[k].second != out_shape[k])
      throw std::invalid_argument("neon_pad: padded extent does not match the output on axis " +
                                  std::to_string(k));
  }
  const Shape in(in_shape.begin(), in_shape.end());
  const Shape out(out_shape.begin(), out_shape.end());
  // The whole output is zeroed first, so only source rows need writing afterwards.
  std::fill(dst, dst + shapeSize(out), uint16_t{0});
  const auto inStrides = rowMajorStrides(in);
  const auto outStrides = rowMajorStrides(out);
  size_t base = 0;
  // `base` is the offset of the source's first element in `dst`. For example, out [1,4,6,8] has
  // strides [192,48,8,1], so pads before (0,1,2,0) give 48 + 16 = 64.
  for (size_t k = 0; k < 4; ++k) base += static_cast<size_t>(pads[k].first) * outStrides[k];
  const size_t row = in[3];
  // Each callback gets one source row offset and its destination offset. A row is in[3] contiguous
  // elements.
  forEachBoxRow(in, inStrides, outStrides, 0, base, [&](size_t so, size_t dO) {
    std::memcpy(dst + dO, src + so, row * sizeof(uint16_t));
  });
}

template <typename T>
void padTensor(const TensorView<T>& src, const Shape& in_shape, const Shape& pad_before,
               const Shape& pad_after, const Shape& out_shape, const TensorView<T>& dst) {
  requireSameRank(in_shape, out_shape);
  const size_t r = in_shape.size();
  if (pad_before.size() != r || pad_after.size() != r)
    throw std::invalid_argument("pad: pad_at_start and pad_at_end need one entry per axis");
  if (in_shape != src.shape)
    throw std::invalid_argument("pad: in_shape does not match the source tensor's shape");
  Shape padded(r);
  for (size_t k = 0; k < r; ++k) padded[k] = in_shape[k] + pad_before[k] + pad_after[k];
  // The fast path needs rank 4 and no padding before any axis, so each source row lands at the
  // start of its output row.
  const bool fast =
      r == 4 && std::all_of(pad_before.begin(), pad_before.end(), [](size_t v) { return v == 0; });
  // Only the fast path compares `out_shape` with the padded shape. The general path sizes
  // everything from `padded`.
  if (fast && out_shape != padded)
    throw std::invalid_argument("pad: output_shape does not equal the padded shape");
  // `dst` must hold exactly the padded element count.
  requireElements(dst.size(), shapeSize(padded));

  if (fast) {
    if constexpr (std::is_same_v<T, int8_t>) {
      std::array<std::pair<size_t, size_t>, 4> ranges;
      for (size_t k = 0; k < 4; ++k) ranges[k] = {0, in_shape[k]};
      fastPad(src.data, dst.data, toArray4<T>(out_shape), ranges);
    } else if constexpr (std::is_same_v<T, bf16_t>) {
      std::array<int64_t, 4> in{}, out{};
      std::array<std::pair<int64_t, int64_t>, 4> pads;
      for (size_t k = 0; k < 4; ++k) {
        in[k] = static_cast<int64_t>(in_shape[k]);
        out[k] = static_cast<int64_t>(out_shape[k]);
        // Padding goes only after each axis, matching the all-zero `pad_before` of this path.
        pads[k] = {0, static_cast<int64_t>(pad_after[k])};
      }
      neon_pad(src.data, dst.data, in, out, pads);
    } else {
      rowPad4(src.data, dst.data, toArray4<T>(out_shape), toArray4<T>(in_shape));
    }
    return;
  }

  // General path: zero the result, then assign the source to the box of
  // the result that starts at pad_before.
  std::fill(dst.data, dst.data + dst.size(), T{});
  // An empty source leaves `dst` all zeros.
  if (src.size() == 0) return;
  // A rank-0 tensor is one element copied directly.
  if (r == 0) {
    dst.data[0] = src.data[0];
    return;
  }
  // Example: padded [5,7] with pad_before [1,2] and in_shape [3,4] selects rows 1 to 3 and columns
  // 2 to 5.
  auto box = xt::strided_view(adaptView(dst, padded), boxSlices(pad_before, in_shape));
  xt::noalias(box) = adaptView(src, in_shape);
}

template <typename T>
void depadTensor(const TensorView<T>& src, const Shape& in_shape, const Shape& out_shape,
                 const TensorView<T>& dst) {
  requireSameRank(in_shape, out_shape);
  // `out_shape` may not exceed `in_shape` on any axis, so the kept corner is `out_shape` itself.
  requireKeptBoxInside(in_shape, out_shape);
  requireElements(src.size(), shapeSize(in_shape));
  requireElements(dst.size(), shapeSize(out_shape));
  // Equal shapes need no corner walk and are a flat copy.
  if (in_shape == out_shape) {
    std::copy(src.data, src.data + src.size(), dst.data);
    return;
  }
  // An empty result has nothing to copy.
  if (dst.size() == 0) return;
  if (in_shape.size() == 4) {
    const size_t row = out_shape[3];
    // Each kept row is out_shape[3] elements. The source offset uses the padded extents and the
    // destination offset uses the kept ones.
    forEachCornerRow4(out_shape, in_shape, out_shape, [&](size_t so, size_t dO) {
      std::copy(src.data + so, src.data + so + row, dst.data + dO);
    });
    return;
  }
  auto out = adaptView(dst, out_shape);
  xt::noalias(out) = xt::strided_view(adaptView(src, in_shape), cornerSlices(out_shape));
}

// Explicit instantiations. Only these four element types are compiled for `padTensor` and
// `depadTensor`.
#define KORVANRT_PAD(T)                                                                      \
  template void padTensor<T>(const TensorView<T>&, const Shape&, const Shape&, const Shape&, \
                             const Shape&, const TensorView<T>&);                            \
  template void depadTensor<T>(const TensorView<T>&, const Shape&, const Shape&,             \
                               const TensorView<T>&);
KORVANRT_PAD(int8_t)
KORVANRT_PAD(int16_t)
KORVANRT_PAD(bf16_t)
KORVANRT_PAD(bool)
#undef KORVANRT_PAD

}  // namespace korvanrt
