/*
 * Converts float arrays to bfloat16 bit patterns, either rounding or truncating the upper half of
 * each float and capping every result at a limit. The public entry points validate the mode, then
 * pick the rounding or truncating template. With KORVANRT_SIMD set, encode converts eight floats
 * per pass using 128-bit vectors and leaves the remainder to the scalar loop; without it, the
 * scalar loop does everything.
 */
#include <stdexcept>

#include "tensor/quant/number_formats.hpp"
#include "tensor/simd_arch.hpp"

namespace korvanrt {
namespace {

template <bool Round>
inline uint16_t encodeOne(float f) {
  if constexpr (Round) {
    const uint32_t h = bf16RoundBits(floatBits(f));
    // Results above the limit become the limit itself; the comparison is unsigned.
    return static_cast<uint16_t>(h <= kBf16RoundLimit ? h : kBf16RoundLimit);
  } else {
    // Truncation keeps the upper 16 bits of the pattern and drops the low mantissa bits outright.
    const uint32_t h = floatBits(f) >> 16;
    return static_cast<uint16_t>(h <= kBf16TruncLimit ? h : kBf16TruncLimit);
  }
}

template <bool Round>
void encodeScalar(const float* src, uint16_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] = encodeOne<Round>(src[i]);
}

template <bool Round>
void encode(const float* src, uint16_t* dst, size_t count) {
  // i carries into the scalar tail; without SIMD it stays 0 and the scalar loop converts the whole
  // array.
  size_t i = 0;
#if KORVANRT_SIMD
  using u32 = xsimd::batch<uint32_t, simd_arch>;
  using i32 = xsimd::batch<int32_t, simd_arch>;
  using f32 = xsimd::batch<float, simd_arch>;
  const u32 bias(0x7FFFu), one(1u);
  const i32 limit(static_cast<int32_t>(Round ? kBf16RoundLimit : kBf16TruncLimit));
  // Patterns of 16 bits compare the same as signed 32-bit values.
  auto halves = [&](const u32& b) KORVANRT_ALWAYS_INLINE {
    // Adding 0x7FFF plus the kept half's low bit rounds to nearest with ties to even: 0x3F818000
    // gives 0x3F820000 >> 16 = 0x3F82, while 0x3F808000 gives 0x3F80FFFF >> 16 = 0x3F80.
    const u32 h = Round ? (b + bias + ((b >> 16) & one)) >> 16 : b >> 16;
    return xsimd::bitwise_cast<u32>(xsimd::min(xsimd::bitwise_cast<i32>(h), limit));
  };
  // Each pass makes two 4-lane float loads and writes eight uint16 results as one 128-bit store.
  for (; i + 8 <= count; i += 8) {
    const auto lo = xsimd::bitwise_cast<u32>(f32::load_unaligned(src + i));
    const auto hi = xsimd::bitwise_cast<u32>(f32::load_unaligned(src + i + 4));
    const u32 a = xsimd::zip_lo(lo, hi);   // 0 4 1 5
    const u32 b = xsimd::zip_hi(lo, hi);   // 2 6 3 7
    const u32 even = xsimd::zip_lo(a, b);  // 0 2 4 6
    const u32 odd = xsimd::zip_hi(a, b);   // 1 3 5 7
    // Lane k now holds element 2k in its low half and element 2k+1 in its high half, so a
    // little-endian store writes the eight results in source order.
    const u32 packed = halves(even) | (halves(odd) << 16);
    xsimd::bitwise_cast<xsimd::batch<uint16_t, simd_arch>>(packed).store_unaligned(dst + i);
  }
#endif
  // Converts the 0 to 7 elements left over, or all of them when SIMD is off.
  encodeScalar<Round>(src + i, dst + i, count - i);
}

void checkMode(int roundingMode) {
  // Only 0 and 1 are accepted, and the check runs before any element is written.
  if (roundingMode != 0 && roundingMode != 1) throw std::invalid_argument("Invalid rounding mode");
}

}  // namespace

void float_to_bfloat16_avx512_unrolled(const float* src, uint16_t* dst, size_t count,
                                       int roundingMode) {
  checkMode(roundingMode);
  // Mode 0 rounds; mode 1 truncates.
  if (roundingMode == 0) {
    encode<true>(src, dst, count);
  } else {
    encode<false>(src, dst, count);
  }
}

void float_to_bfloat16_scalar(const float* src, uint16_t* dst, size_t count, int roundingMode) {
  checkMode(roundingMode);
  if (roundingMode == 0) {
    encodeScalar<true>(src, dst, count);
  } else {
    encodeScalar<false>(src, dst, count);
  }
}

}  // namespace korvanrt
