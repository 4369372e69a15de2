// The depads that convert elements on the way: int8 / int16 to float,
// int8 to bool, bfloat16 to float.

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "tensor/layout/depad_rows.hpp"
#include "tensor/layout/pad_depad.hpp"
#include "tensor/quant/number_formats.hpp"
#include "tensor/xt_adapt.hpp"

namespace korvanrt {

// Copies the leading corner of `src` that both shapes share into `dst`, converting as it goes: a
// type kept as is (not float), int8 to bool (nonzero becomes true), or int8/int16 to float through
// `dequantizeFused` with `scale` and `zero_point`. Any other type pairing writes nothing. Elements
// of `dst` outside the corner are not touched.
void DepadTensors(const AnyTensorView& src, const AnyTensorView& dst, const Shape& in_shape,
                  const Shape& out_shape, float scale, int8_t zero_point) {
  const size_t r = in_shape.size();
  // A rank-0 shape returns before the rank check and writes nothing.
  if (r == 0) return;
  requireSameRank(in_shape, out_shape);
  // Indices of in_shape that also lie inside out_shape.
  Shape box(r);
  // Unlike `depadBf16ToFloat`, either shape may be the larger one per axis; e.g. in [1,3,5,10] and
  // out [1,3,4,12] give box [1,3,4,10].
  for (size_t k = 0; k < r; ++k) box[k] = std::min(in_shape[k], out_shape[k]);
  // An empty corner has nothing to copy, so no views are built.
  if (shapeSize(box) == 0) return;
  std::visit(
      [&](const auto& s, const auto& d) {
        using S = std::remove_pointer_t<decltype(s.data)>;
        using D = std::remove_pointer_t<decltype(d.data)>;
        constexpr bool copy = std::is_same_v<S, D> && !std::is_same_v<S, float>;
        constexpr bool toBool = std::is_same_v<S, int8_t> && std::is_same_v<D, bool>;
        constexpr bool dequant =
            (std::is_same_v<S, int8_t> || std::is_same_v<S, int16_t>)&&std::is_same_v<D, float>;
        if constexpr (copy || toBool || dequant) {
          // Both buffers must hold exactly their full shape's element count, or a runtime_error is
          // thrown.
          requireElements(s.size(), shapeSize(in_shape));
          requireElements(d.size(), shapeSize(out_shape));
          auto convert = [&](S q) -> D {
            if constexpr (copy) {
              return q;
            } else if constexpr (toBool) {
              return q != 0;
            } else {
              return dequantizeFused(q, scale, zero_point);
            }
          };
          // Rank 4 walks rows of length box[3], with offsets from the in and out extents.
          if (r == 4) {
            const size_t row = box[3];
            forEachCornerRow4(box, in_shape, out_shape, [&](size_t so, size_t dO) {
              std::transform(s.data + so, s.data + so + row, d.data + dO, convert);
            });
            return;
          }
          auto from = xt::strided_view(adaptView(s, in_shape), cornerSlices(box));
          auto to = xt::strided_view(adaptView(d, out_shape), cornerSlices(box));
          if constexpr (copy) {
            xt::noalias(to) = from;
          } else if constexpr (toBool) {
            // `not_equal` gives the same result as `convert` in its toBool branch, applied to the
            // whole view.
            xt::noalias(to) = xt::not_equal(from, S{0});
          } else {
            // Element iterators of both views follow the same row-major order of the corner, so
            // paired elements line up.
            std::transform(from.begin(), from.end(), to.begin(), convert);
          }
        }
      },
      src, dst);
}

// Depads bfloat16 to float, keeping the leading `out_shape` corner of `src`. `dst` must hold
// shapeSize(out_shape) floats.
void depadBf16ToFloat(const bf16_t* src, float* dst, const Shape& in_shape,
                      const Shape& out_shape) {
  // Equal shapes need no corner, so a flat loop runs without the rank checks.
  if (in_shape == out_shape) {
    const size_t n = shapeSize(out_shape);
    for (size_t i = 0; i < n; ++i) dst[i] = bf16ToFloat(src[i]);
    return;
  }
  requireSameRank(in_shape, out_shape);
  if (in_shape.size() < 2 || in_shape.size() > 6)
    throw std::runtime_error("Unsupported number of dimensions");
  // From here `out_shape` must fit inside `in_shape`, so `out_shape` itself is the corner.
  requireKeptBoxInside(in_shape, out_shape);
  if (shapeSize(out_shape) == 0) return;
  if (in_shape.size() == 4) {
    const size_t row = out_shape[3];
    forEachCornerRow4(out_shape, in_shape, out_shape, [&](size_t so, size_t dO) {
      for (size_t i = 0; i < row; ++i) dst[dO + i] = bf16ToFloat(src[so + i]);
    });
    return;
  }
  auto kept =
      xt::strided_view(adaptView(TensorView<const bf16_t>(src, in_shape)), cornerSlices(out_shape));
  // `dst` is filled contiguously because the corner view iterates in row-major order.
  std::transform(kept.begin(), kept.end(), dst, [](bf16_t v) { return bf16ToFloat(v); });
}

}  // namespace korvanrt
