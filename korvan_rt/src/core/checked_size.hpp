#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvanrt {

// `start` times every extent of `shape` (the element count for start 1, the
// byte count for the element size); empty when the product does not fit 64
// bits, so that an absurd shape never wraps into a small, plausible size.
template <typename Extent>
std::optional<uint64_t> checkedProduct(const std::vector<Extent>& shape, uint64_t start = 1) {
  uint64_t product = start;
  for (const Extent extent : shape)
    if (extent == 0) return 0;
  for (const Extent extent : shape)
    if (__builtin_mul_overflow(product, static_cast<uint64_t>(extent), &product))
      return std::nullopt;
  return product;
}

// "[a, b, c]", for messages.
template <typename Extent>
std::string shapeText(const std::vector<Extent>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace korvanrt
