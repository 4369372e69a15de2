#pragma once

// The word files the simulator runner and ktesimulator exchange: one 32-bit
// little-endian word per line, 8 lower-case hexadecimal digits. Header-only,
// so the simulator program reads and writes them with the same code.

#include <cstdint>
#include <cstring>
#include <string>

namespace korvanrt::word_text {

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool isBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The text of `size` bytes (a multiple of 4).
inline std::string format(const uint8_t* bytes, uint64_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(static_cast<size_t>(size / 4 * 9), '\n');
  char* out = text.data();
  for (uint64_t k = 0; k < size; k += 4, out += 9) {
    uint32_t word;
    std::memcpy(&word, bytes + k, 4);
    for (int d = 7; d >= 0; --d, word >>= 4) out[d] = kDigits[word & 15];
  }
  return text;
}

enum class Scan { word, end, notHex };

// The next word of `text` from `at` (white space before it skipped): a
// hexadecimal number of 1 to 8 digits followed by white space or the end.
// `at` moves past what was read.
inline Scan next(const std::string& text, size_t& at, uint32_t& word) {
  while (at < text.size() && isBlank(text[at])) ++at;
  if (at == text.size()) return Scan::end;
  word = 0;
  size_t digits = 0;
  for (; at < text.size() && hexDigit(text[at]) >= 0; ++at, ++digits)
    word = word << 4 | static_cast<uint32_t>(hexDigit(text[at]));
  if (digits == 0 || digits > 8 || (at < text.size() && !isBlank(text[at]))) return Scan::notHex;
  return Scan::word;
}

}  // namespace korvanrt::word_text
