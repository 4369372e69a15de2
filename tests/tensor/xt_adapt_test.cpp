// The xtensor forms the n-dimensional operations are built on, checked on
// memory the adaptors do not own: reading views of an adapted input into an
// adapted output, and writing into a view of an adapted output. Every
// assignment goes through xt::noalias (see tensor/xt_adapt.hpp).

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>
#include <xtensor/xbroadcast.hpp>
#include <xtensor/xmanipulation.hpp>
#include <xtensor/xnoalias.hpp>

#include "tensor/scratch_tensor.hpp"
#include "tensor/xt_adapt.hpp"

namespace korvanrt {
namespace {

std::vector<int16_t> iota16(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(i + 1);
  return v;
}

// Row-major offset of idx in shape.
size_t offset(const Shape& shape, const Shape& idx) {
  size_t o = 0;
  for (size_t k = 0; k < shape.size(); ++k) o = o * shape[k] + idx[k];
  return o;
}

// Calls fn(idx) for every index of shape in row-major order.
template <typename Fn>
void forEachIndex(const Shape& shape, Fn&& fn) {
  const size_t n = shapeSize(shape);
  Shape idx(shape.size(), 0);
  for (size_t i = 0; i < n; ++i) {
    fn(idx);
    for (size_t k = shape.size(); k-- > 0;) {
      if (++idx[k] < shape[k]) break;
      idx[k] = 0;
    }
  }
}

TEST(XtAdapt, TransposedInputIntoAdaptedOutput) {
  const Shape shape{2, 3, 5, 4, 3};
  const std::vector<size_t> perm{3, 1, 4, 0, 2};
  auto src = iota16(shapeSize(shape));
  Shape outShape(shape.size());
  for (size_t j = 0; j < perm.size(); ++j) outShape[j] = shape[perm[j]];
  std::vector<int16_t> dst(src.size(), -1);
  auto out = adaptView(TensorView<int16_t>(dst.data(), outShape));
  xt::noalias(out) = xt::transpose(adaptView(TensorView<int16_t>(src.data(), shape)), perm);
  EXPECT_EQ(out.data(), dst.data());  // written in place, not reallocated
  forEachIndex(outShape, [&](const Shape& o) {
    Shape i(shape.size());
    for (size_t j = 0; j < perm.size(); ++j) i[perm[j]] = o[j];
    ASSERT_EQ(dst[offset(outShape, o)], src[offset(shape, i)]);
  });
}

TEST(XtAdapt, StridedViewsReadAndWritten) {
  const Shape big{3, 4, 5}, start{1, 0, 2}, box{2, 3, 3};
  auto src = iota16(shapeSize(big));
  // Box of an adapted input into an adapted output.
  std::vector<int16_t> part(shapeSize(box), -1);
  auto partOut = adaptView(TensorView<int16_t>(part.data(), box));
  xt::noalias(partOut) =
      xt::strided_view(adaptView(TensorView<int16_t>(src.data(), big)), boxSlices(start, box));
  // An adapted input into a box of an adapted output; the rest untouched.
  std::vector<int16_t> placed(src.size(), -1);
  auto out = adaptView(TensorView<int16_t>(placed.data(), big));
  auto target = xt::strided_view(out, boxSlices(start, box));
  xt::noalias(target) = adaptView(TensorView<int16_t>(part.data(), box));
  // Element-wise transform from one box into another through iterators.
  std::vector<int16_t> twice(src.size(), -1);
  auto in = xt::strided_view(adaptView(TensorView<int16_t>(src.data(), big)), cornerSlices(box));
  auto to = xt::strided_view(adaptView(TensorView<int16_t>(twice.data(), big)), cornerSlices(box));
  std::transform(in.begin(), in.end(), to.begin(), [](int16_t v) { return int16_t(2 * v); });

  size_t p = 0;
  forEachIndex(big, [&](const Shape& i) {
    bool inBox = true, inCorner = true;
    for (size_t k = 0; k < big.size(); ++k) {
      inBox = inBox && i[k] >= start[k] && i[k] < start[k] + box[k];
      inCorner = inCorner && i[k] < box[k];
    }
    const size_t o = offset(big, i);
    if (inBox) {
      ASSERT_EQ(part[p++], src[o]);
    }
    ASSERT_EQ(placed[o], inBox ? src[o] : -1);
    ASSERT_EQ(twice[o], inCorner ? 2 * src[o] : -1);
  });
  EXPECT_EQ(p, part.size());
}

TEST(XtAdapt, BroadcastRepeatsIntoAdaptedOutput) {
  // A [2, 3] tensor tiled [2, 2] as the broadcast of [1, 2, 1, 3] to
  // [2, 2, 2, 3] (multiple, extent on every axis).
  auto src = iota16(6);
  std::vector<int16_t> dst(24, -1);
  auto out = adaptView(TensorView<int16_t>(dst.data(), {2, 2, 2, 3}));
  xt::noalias(out) =
      xt::broadcast(adaptView(TensorView<int16_t>(src.data(), {1, 2, 1, 3})), Shape{2, 2, 2, 3});
  forEachIndex({4, 6}, [&](const Shape& o) {
    ASSERT_EQ(dst[o[0] * 6 + o[1]], src[(o[0] % 2) * 3 + o[1] % 3]);
  });
}

TEST(XtAdapt, AdaptorIsNeverResized) {
  std::vector<int16_t> src(12, 1), dst(10, -1);
  auto out = adaptView(TensorView<int16_t>(dst.data(), {10}));
  try {
    xt::noalias(out) = adaptView(TensorView<int16_t>(src.data(), {12}));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "xbuffer_storage not resizable");
  }
  EXPECT_EQ(dst, std::vector<int16_t>(10, -1));
}

TEST(ScratchTensor, AlignedZeroedStorage) {
  ScratchTensor<bf16_t> t({3, 5, 7});
  ASSERT_EQ(t.size(), 105u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data()) % 4096, 0u);
  for (size_t i = 0; i < t.size(); ++i) ASSERT_EQ(t.data()[i], 0);
  const TensorView<bf16_t> v = t.view();
  EXPECT_EQ(v.data, t.data());
  EXPECT_EQ(v.shape, (Shape{3, 5, 7}));
  // Element types without a packed container form keep one element each.
  ScratchTensor<bool> flags({4});
  flags.data()[3] = true;
  EXPECT_FALSE(flags.data()[2]);
  EXPECT_TRUE(flags.view().data[3]);
}

}  // namespace
}  // namespace korvanrt
