/*
 * Checks the layout kernels (padding, depadding with type conversion, transpose, blocked
 * reshape-and-transpose, tile and slice) against references built element by element from
 * row-major index arithmetic. Each test fills a source with iota so neighbouring elements differ,
 * computes the expected destination by decoding flat offsets into indices and re-encoding them,
 * and compares whole vectors, so any misplaced element shows as a mismatch. Several cases are
 * picked to send one operation down different paths, such as four-axis row walks versus the
 * general path reached by adding a leading axis of one, and each path must agree with the same
 * reference. Error cases check the exact exception type and, where given, its text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/layout/pad_depad.hpp"
#include "tensor/layout/shape_ops.hpp"
#include "tensor/quant/number_formats.hpp"

namespace korvanrt {
namespace {

// Fills n elements with start, start+1, ... cast to T.
template <typename T>
std::vector<T> iota(size_t n, int start = 1) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>(start + static_cast<int>(i));
  return v;
}

// Reference padding written from the definition (element by element).
template <typename T>
std::vector<T> refPad(const std::vector<T>& src, const Shape& in, const Shape& before,
                      const Shape& after) {
  // Each output extent is the input extent plus the padding on both sides.
  Shape out(in.size());
  for (size_t k = 0; k < in.size(); ++k) out[k] = in[k] + before[k] + after[k];
  // Padding positions stay at T{}; only source elements are placed.
  std::vector<T> dst(shapeSize(out), T{});
  std::vector<size_t> idx(in.size(), 0);
  for (size_t i = 0; i < src.size(); ++i) {
    size_t rem = i, o = 0;
    // Splits flat offset i into a row-major index over in, last axis fastest.
    for (size_t k = in.size(); k-- > 0;) {
      idx[k] = rem % in[k];
      rem /= in[k];
    }
    // Re-encodes the index in the output shape, shifted by the leading padding. Example: in
    // [1,1,2,2] with before [0,0,1,1] gives out [1,1,3,3], and i = 0, index (0,0,0,0), lands at
    // ((0*1+0)*3+1)*3+1 = 4.
    for (size_t k = 0; k < in.size(); ++k) o = o * out[k] + idx[k] + before[k];
    dst[o] = src[i];
  }
  return dst;
}

template <typename T>
void checkPad(const Shape& in, const Shape& before, const Shape& after) {
  auto src = iota<T>(shapeSize(in));
  auto ref = refPad(src, in, before, after);
  Shape out(in.size());
  for (size_t k = 0; k < in.size(); ++k) out[k] = in[k] + before[k] + after[k];
  // Prefilled with 99, so any padding position the kernel leaves unwritten fails against the zeros
  // of the reference.
  std::vector<T> dst(ref.size(), static_cast<T>(99));
  padTensor(TensorView<T>(src.data(), in), in, before, after, out, TensorView<T>(dst.data(), out));
  EXPECT_EQ(dst, ref);
}

TEST(Pad, FastAndGeneralPathsMatchDefinition) {
  struct Case {
    Shape in, before, after;
  };
  const Case cases[] = {
      {{1, 3, 2, 2}, {0, 0, 0, 0}, {0, 1, 0, 0}},  // channel padding
      {{2, 3, 2, 5}, {0, 0, 0, 0}, {0, 1, 2, 3}},  // N = 2, every axis padded
      {{2, 3, 2, 5}, {0, 0, 0, 0}, {0, 0, 0, 0}},  // nothing padded
      {{1, 1, 2, 2}, {0, 0, 1, 1}, {0, 0, 0, 0}},  // leading padding: general path
      {{3, 4}, {1, 0}, {0, 2}},                    // rank 2
      {{2, 1, 2, 3, 2}, {0, 1, 0, 0, 1}, {1, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    // Each case runs for the one-byte and both two-byte element types.
    checkPad<int8_t>(c.in, c.before, c.after);
    checkPad<int16_t>(c.in, c.before, c.after);
    checkPad<bf16_t>(c.in, c.before, c.after);
  }
}

TEST(Pad, Errors) {
  auto src = iota<int8_t>(12);
  std::vector<int8_t> dst(16);
  const Shape in{1, 3, 2, 2};
  // dst always holds 16 elements; dstSize only sets the extent the destination view claims.
  auto call = [&](const Shape& before, const Shape& after, const Shape& out, size_t dstSize) {
    padTensor(TensorView<int8_t>(src.data(), in), in, before, after, out,
              TensorView<int8_t>(dst.data(), {dstSize}));
  };
  try {
    // A rank-3 output shape for a rank-4 input is refused with this exact message.
    call({0, 0, 0, 0}, {0, 1, 0, 0}, {1, 4, 4}, 16);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "in_shape and out_shape must be the same size");
  }
  // The fast path's output_shape disagrees with the padded shape.
  EXPECT_THROW(call({0, 0, 0, 0}, {0, 1, 0, 0}, {1, 2, 2, 4}, 16), std::invalid_argument);
  // Destination too small.
  try {
    // The shapes agree but the destination view claims 15 of the 16 elements; the text is the one
    // the xtensor adaptor raises when an assignment would need to resize memory it does not own.
    call({0, 0, 0, 0}, {0, 1, 0, 0}, {1, 4, 2, 2}, 15);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "xbuffer_storage not resizable");
  }
}

TEST(Depad, KeepsLeadingCorner) {
  struct Case {
    Shape in, out;
  };
  // Four axes take the row walk, other ranks the general path; a leading
  // axis of one turns a four-axis case into a general one.
  const Case cases[] = {{{1, 1, 2, 3}, {1, 1, 2, 2}},
                        {{2, 3, 2, 5}, {2, 2, 1, 3}},
                        {{1, 2, 3, 2, 5}, {1, 2, 2, 1, 3}},
                        {{2, 2, 3, 2, 3}, {1, 2, 2, 2, 1}},
                        {{4, 6}, {4, 6}},
                        {{3, 7}, {2, 5}}};
  for (const auto& c : cases) {
    auto src = iota<int16_t>(shapeSize(c.in));
    // Reference: take the leading corner of the padded tensor.
    Shape before(c.in.size(), 0), after(c.in.size());
    std::vector<int16_t> ref;
    {
      std::vector<size_t> idx(c.in.size());
      for (size_t i = 0; i < src.size(); ++i) {
        size_t rem = i;
        bool keep = true;
        // keep stays true only while every axis index lies below the output extent, i.e. inside
        // the leading corner, and kept elements stay in row-major order. Example: [1,1,2,3] cut to
        // [1,1,2,2] on 1..6 keeps 1, 2, 4, 5.
        for (size_t k = c.in.size(); k-- > 0;) {
          idx[k] = rem % c.in[k];
          rem /= c.in[k];
          keep = keep && idx[k] < c.out[k];
        }
        if (keep) ref.push_back(src[i]);
      }
    }
    std::vector<int16_t> dst(shapeSize(c.out));
    depadTensor(TensorView<int16_t>(src.data(), c.in), c.in, c.out,
                TensorView<int16_t>(dst.data(), c.out));
    EXPECT_EQ(dst, ref);
    // The same cut with int8 elements through DepadTensors at scale 1 and zero point 0 must match
    // the plain depad; the largest source value, 72, fits in int8.
    std::vector<int8_t> s8(src.begin(), src.end()), d8(dst.size());
    DepadTensors(TensorView<int8_t>(s8.data(), c.in), TensorView<int8_t>(d8.data(), c.out), c.in,
                 c.out, 1.0f, 0);
    EXPECT_EQ(std::vector<int16_t>(d8.begin(), d8.end()), ref);
  }
  std::vector<int8_t> s(6), d(6);
  // A one-axis input with a two-axis output is refused.
  EXPECT_THROW(depadTensor(TensorView<int8_t>(s.data(), {6}), {6}, {1, 6},
                           TensorView<int8_t>(d.data(), {6})),
               std::invalid_argument);
}

TEST(DepadTensors, ConversionsByTypePair) {
  std::vector<int8_t> q = {127, 0, -3, 4};
  std::vector<float> f(2, -1.0f);
  // Cutting [2,2] to [2,1] keeps 127 and -3; the expected 66 and 1 fit (q + 5) * 0.5: (127 + 5) *
  // 0.5 = 66 and (-3 + 5) * 0.5 = 1.
  DepadTensors(TensorView<int8_t>(q.data(), {2, 2}), TensorView<float>(f.data(), {2, 1}), {2, 2},
               {2, 1}, 0.5f, 5);
  EXPECT_EQ(f, (std::vector<float>{66.0f, 1.0f}));
  bool b[2] = {true, true};
  // [1,2] keeps the first row, 127 and 0, which come out true and false.
  DepadTensors(TensorView<int8_t>(q.data(), {2, 2}), TensorView<bool>(b, {1, 2}), {2, 2}, {1, 2},
               1.0f, 0);
  EXPECT_TRUE(b[0]);
  EXPECT_FALSE(b[1]);
  // An output extent beyond the input: only the indices both share are
  // written.
  std::vector<int16_t> q16 = {1, 2, 3, 4, 5, 6};
  std::vector<float> wide(8, -1.0f);
  // The output is wider than the input, so column 3 keeps its -1; the rest fit (q + 1) * 2, e.g.
  // (1 + 1) * 2 = 4 and (4 + 1) * 2 = 10.
  DepadTensors(TensorView<int16_t>(q16.data(), {2, 3}), TensorView<float>(wide.data(), {2, 4}),
               {2, 3}, {2, 4}, 2.0f, 1);
  EXPECT_EQ(wide, (std::vector<float>{4, 6, 8, -1, 10, 12, 14, -1}));
  // The same on four axes (the row walk of "NCHW" tensors).
  std::fill(wide.begin(), wide.end(), -1.0f);
  DepadTensors(TensorView<int16_t>(q16.data(), {1, 2, 1, 3}),
               TensorView<float>(wide.data(), {1, 2, 1, 4}), {1, 2, 1, 3}, {1, 2, 1, 4}, 2.0f, 1);
  EXPECT_EQ(wide, (std::vector<float>{4, 6, 8, -1, 10, 12, 14, -1}));
  // float source: nothing is written.
  std::vector<float> fs = {1, 2, 3, 4};
  std::vector<int8_t> untouched(4, 9);
  // A float source has no conversion here; the call returns without error and the destination
  // keeps its 9s.
  DepadTensors(TensorView<float>(fs.data(), {4}), TensorView<int8_t>(untouched.data(), {4}), {4},
               {4}, 1.0f, 0);
  EXPECT_EQ(untouched, std::vector<int8_t>(4, 9));
}

TEST(DepadBf16ToFloat, WidensLeadingCorner) {
  std::vector<uint16_t> src = {0x3F80, 0x4000, 0x4040, 0x8000, 0x4080, 0x40A0};
  std::vector<float> dst(4);
  // Cutting [2,3] to [2,2] keeps source positions 0, 1, 3 and 4.
  depadBf16ToFloat(src.data(), dst.data(), {2, 3}, {2, 2});
  EXPECT_EQ(dst, (std::vector<float>{1.0f, 2.0f, -0.0f, 4.0f}));
  std::vector<float> four(4);
  // The four-axis form of the same cut must give the same four values.
  depadBf16ToFloat(src.data(), four.data(), {1, 2, 1, 3}, {1, 2, 1, 2});
  EXPECT_EQ(four, dst);
  std::vector<float> all(6);
  depadBf16ToFloat(src.data(), all.data(), {6}, {6});
  EXPECT_EQ(all[2], 3.0f);
  try {
    // Equal one-axis extents work above; a one-axis shrink throws this runtime_error instead.
    depadBf16ToFloat(src.data(), all.data(), {6}, {5});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported number of dimensions");
  }
}

TEST(ReshapeAndTranspose, BlockedPlanAndErrors) {
  // K [1,2,4,2,2] (N, CB, 4, H, W) with perm [3,1,4,0,2] -> [H, CB, W, N, 4].
  auto src = iota<int8_t>(32, 0);
  std::vector<int8_t> dst(32);
  reshapeAndTranspose(TensorView<int8_t>(src.data(), {1, 8, 2, 2}), {1, 2, 4, 2, 2},
                      {3, 1, 4, 0, 2}, TensorView<int8_t>(dst.data(), {2, 2, 2, 1, 4}));
  for (size_t c = 0; c < 8; ++c)
    for (size_t h = 0; h < 2; ++h)
      for (size_t w = 0; w < 2; ++w)
        EXPECT_EQ(dst[((h * 2 + c / 4) * 2 + w) * 4 + c % 4], src[(c * 2 + h) * 2 + w]);

  // Each bad plan runs on a flat 32-element view and must fail with exactly the given
  // runtime_error text.
  auto expectMessage = [&](const std::vector<uint32_t>& K, const std::vector<uint32_t>& perm,
                           const char* message) {
    try {
      reshapeAndTranspose(TensorView<int8_t>(src.data(), {32}), K, perm,
                          TensorView<int8_t>(dst.data(), {32}));
      FAIL() << message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  };
  // K holds 1*2*5*3 = 30 elements against 32, and its permutation is otherwise valid.
  expectMessage({1, 2, 5, 3}, {0, 1, 2, 3},
                "Cannot reshape with incorrect number of elements. Do you mean to resize?");
  // Axis 5 does not exist in a five-axis K; the next case repeats axis 1, which the same check
  // refuses.
  expectMessage({1, 2, 4, 2, 2}, {0, 1, 5, 2, 3}, "Permutation contains wrong axis");
  expectMessage({1, 2, 4, 2, 2}, {0, 1, 1, 2, 3}, "Permutation contains wrong axis");
  expectMessage({1, 2, 4, 2, 2}, {0, 1, 2}, "Permutation does not have the same size as shape");
}

// Row-major index of flat offset i in shape.
Shape indexOf(size_t i, const Shape& shape) {
  Shape idx(shape.size());
  for (size_t k = shape.size(); k-- > 0;) {
    idx[k] = i % shape[k];
    i /= shape[k];
  }
  return idx;
}

// The inverse of indexOf: folds an index back into a row-major offset.
size_t offsetOf(const Shape& idx, const Shape& shape) {
  size_t o = 0;
  for (size_t k = 0; k < shape.size(); ++k) o = o * shape[k] + idx[k];
  return o;
}

template <typename T>
void checkTranspose(const Shape& shape, const std::vector<uint32_t>& perm) {
  auto src = iota<T>(shapeSize(shape));
  Shape outShape(shape.size());
  // Output axis j takes the extent of input axis perm[j].
  for (size_t j = 0; j < perm.size(); ++j) outShape[j] = shape[perm[j]];
  std::vector<T> dst(src.size(), T{}), ref(src.size());
  for (size_t o = 0; o < ref.size(); ++o) {
    const Shape out = indexOf(o, outShape);
    Shape in(shape.size());
    // Output index o maps back through in[perm[j]] = o[j]. Example: shape [3,5], perm [1,0],
    // output shape [5,3]; output offset 1 is (0,1), giving input (1,0) and source offset 5.
    for (size_t j = 0; j < perm.size(); ++j) in[perm[j]] = out[j];
    ref[o] = src[offsetOf(in, shape)];
  }
  transposeTensor(TensorView<T>(src.data(), shape), perm, TensorView<T>(dst.data(), outShape));
  EXPECT_EQ(dst, ref) << shape.size() << "-axis permutation";
}

TEST(Transpose, EveryPermutationMatchesDefinition) {
  checkTranspose<int8_t>({7}, {0});
  checkTranspose<int16_t>({3, 5}, {1, 0});
  checkTranspose<bf16_t>({2, 3, 5}, {2, 0, 1});
  // Four axes take a row walk: every permutation, rows contiguous or strided.
  std::vector<uint32_t> perm4{0, 1, 2, 3};
  // Starting from sorted order, std::next_permutation visits all 24 orders before it returns
  // false.
  do {
    checkTranspose<int8_t>({2, 3, 4, 5}, perm4);
    checkTranspose<int16_t>({3, 1, 5, 2}, perm4);
  } while (std::next_permutation(perm4.begin(), perm4.end()));
  checkTranspose<int16_t>({3, 1, 2, 5, 3}, {4, 1, 0, 3, 2});
  checkTranspose<int8_t>({2, 2, 8, 3, 5}, {3, 1, 4, 0, 2});
  // Empty tensors write nothing.
  std::vector<int8_t> none;
  // Shape [2,0,3] has no elements; the call must return without writing.
  transposeTensor(TensorView<int8_t>(none.data(), {2, 0, 3}), {2, 1, 0},
                  TensorView<int8_t>(none.data(), {0}));
}

// The channel-blocking permutation takes the vector kernels; the general
// transpose is their reference: tails of W, N > 1, several blocks.
TEST(ReshapeAndTranspose, BlockingFastPathMatchesGeneralTranspose) {
  const std::vector<uint32_t> perm{3, 1, 4, 0, 2};
  const std::vector<std::vector<uint32_t>> shapes = {
      {1, 1, 8, 1, 1}, {1, 2, 8, 3, 17}, {3, 1, 8, 2, 9}, {2, 3, 8, 5, 24}, {8, 2, 8, 3, 13}};
  for (const auto& K : shapes) {
    // K is [N, CB, 8, H, W]; the host view folds CB and the 8 lanes back into one channel axis.
    const Shape shape = toShape(K);
    const Shape cpu{K[0], K[1] * 8, K[3], K[4]};
    Shape outShape(5);
    for (size_t j = 0; j < 5; ++j) outShape[j] = shape[perm[j]];
    auto s8 = iota<int8_t>(shapeSize(shape), -100);
    std::vector<int8_t> f8(s8.size()), g8(s8.size());
    // reshapeAndTranspose gets the host shape plus K, while transposeTensor gets the five-axis
    // shape directly; their outputs must be equal.
    reshapeAndTranspose(TensorView<int8_t>(s8.data(), cpu), K, perm,
                        TensorView<int8_t>(f8.data(), outShape));
    transposeTensor(TensorView<int8_t>(s8.data(), shape), perm,
                    TensorView<int8_t>(g8.data(), outShape));
    EXPECT_EQ(f8, g8);
    auto s16 = iota<bf16_t>(shapeSize(shape), 7);
    std::vector<bf16_t> f16(s16.size()), g16(s16.size());
    reshapeAndTranspose(TensorView<bf16_t>(s16.data(), cpu), K, perm,
                        TensorView<bf16_t>(f16.data(), outShape));
    transposeTensor(TensorView<bf16_t>(s16.data(), shape), perm,
                    TensorView<bf16_t>(g16.data(), outShape));
    EXPECT_EQ(f16, g16);
    // The general transpose, reached with a leading axis of one.
    Shape shape6{1};
    shape6.insert(shape6.end(), shape.begin(), shape.end());
    Shape out6{1};
    out6.insert(out6.end(), outShape.begin(), outShape.end());
    std::vector<int8_t> h8(s8.size());
    // The six-axis permutation is perm shifted up by one behind a fixed axis 0: 3,1,4,0,2 become
    // 4,2,5,1,3.
    transposeTensor(TensorView<int8_t>(s8.data(), shape6), {0, 4, 2, 5, 1, 3},
                    TensorView<int8_t>(h8.data(), out6));
    EXPECT_EQ(h8, g8);
    // And back: the permutation is its own inverse.
    std::vector<int8_t> back(s8.size()), back6(s8.size());
    // perm applied twice is the identity: perm[perm[0]] = perm[3] = 0, perm[perm[2]] = perm[4] =
    // 2, and likewise for the rest.
    transposeTensor(TensorView<int8_t>(g8.data(), outShape), perm,
                    TensorView<int8_t>(back.data(), shape));
    transposeTensor(TensorView<int8_t>(g8.data(), out6), {0, 4, 2, 5, 1, 3},
                    TensorView<int8_t>(back6.data(), shape6));
    EXPECT_EQ(back, s8);
    EXPECT_EQ(back6, s8);
  }
}

TEST(Tile, RepeatsEveryAxis) {
  struct Case {
    Shape in;
    std::vector<uint32_t> multiples;
  };
  const Case cases[] = {
      {{5}, {3}}, {{2, 3}, {2, 1}}, {{2, 1, 3}, {1, 4, 2}}, {{1, 2, 2, 3}, {2, 1, 3, 1}}};
  for (const auto& c : cases) {
    auto src = iota<int8_t>(shapeSize(c.in));
    Shape outShape(c.in.size());
    for (size_t k = 0; k < c.in.size(); ++k) outShape[k] = c.in[k] * c.multiples[k];
    std::vector<int8_t> dst(shapeSize(outShape), -1), ref(dst.size());
    for (size_t o = 0; o < ref.size(); ++o) {
      Shape idx = indexOf(o, outShape);
      // Each output index wraps modulo the input extent on its axis, which is what tiling repeats.
      for (size_t k = 0; k < idx.size(); ++k) idx[k] %= c.in[k];
      ref[o] = src[offsetOf(idx, c.in)];
    }
    tileTensor(TensorView<int8_t>(src.data(), c.in), c.multiples,
               TensorView<int8_t>(dst.data(), outShape));
    EXPECT_EQ(dst, ref);
  }
  // A multiple of zero gives an empty result.
  std::vector<int8_t> src = {1, 2};
  // Output shape [0] with a null data pointer: nothing may be written.
  tileTensor(TensorView<int8_t>(src.data(), {2}), {0}, TensorView<int8_t>(nullptr, {0}));
}

TEST(SliceAndTile, SubBlockAndRepeat) {
  auto src = iota<int16_t>(12, 0);  // [3, 4]
  std::vector<int16_t> s(4);
  // src as [3,4] holds 0..11 row-major; the 2 by 2 box at (1,1) takes rows 1 and 2, columns 1 and
  // 2: 5, 6, 9, 10.
  sliceTensor(TensorView<int16_t>(src.data(), {3, 4}), {1, 1}, {2, 2},
              TensorView<int16_t>(s.data(), {2, 2}));
  EXPECT_EQ(s, (std::vector<int16_t>{5, 6, 9, 10}));
  std::vector<int16_t> t(8);
  // Only the first two values, 0 and 1, viewed as [1,2], repeated twice on each axis.
  tileTensor(TensorView<int16_t>(src.data(), {1, 2}), {2, 2},
             TensorView<int16_t>(t.data(), {2, 4}));
  EXPECT_EQ(t, (std::vector<int16_t>{0, 1, 0, 1, 0, 1, 0, 1}));
  std::vector<int16_t> t2(12);
  tileTensor(TensorView<int16_t>(src.data(), {2, 2}), {3, 1},
             TensorView<int16_t>(t2.data(), {6, 2}));
  EXPECT_EQ(t2, (std::vector<int16_t>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
  // A tile result larger than the destination.
  EXPECT_THROW(tileTensor(TensorView<int16_t>(src.data(), {2, 2}), {3, 1},
                          TensorView<int16_t>(t.data(), {8})),
               std::runtime_error);
  std::vector<int16_t> big(128);
  try {
    // Seven axes are refused even when all but the last are one, and the message names the rank.
    sliceTensor(TensorView<int16_t>(big.data(), {1, 1, 1, 1, 1, 1, 128}), {0, 0, 0, 0, 0, 0, 0},
                {1, 1, 1, 1, 1, 1, 1}, TensorView<int16_t>(big.data(), {1}));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid input shape: 7");
  }
}

}  // namespace
}  // namespace korvanrt
