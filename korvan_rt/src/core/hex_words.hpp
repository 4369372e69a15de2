#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvanrt {

// The 32-bit hexadecimal words of a text weights image, read the way
// repeated `in >> std::hex >> word` reads them, up to the first token that
// does not parse: blanks before a token are skipped; a token is an optional
// sign, an optional "0x" or "0X", and hexadecimal digits (a lone "0" is a
// token); a negative value wraps modulo 2^32; a value beyond 32 bits, or a
// token without digits, ends the list. A token ends at the first character
// that is not a digit, which starts the next one. The text may arrive in
// pieces of any size; a token may span pieces.
class HexWordScanner {
 public:
  // Scans `size` bytes and passes every word completed in them to
  // `sink(uint32_t)`. False once the list has ended (the rest is ignored).
  template <typename Sink>
  bool feed(const char* text, size_t size, Sink&& sink);
  // The end of the text: completes the word the text ends in.
  template <typename Sink>
  void finish(Sink&& sink);

 private:
  // Between tokens; after the sign; after a leading zero; in the digits.
  enum class Phase : uint8_t { blank, sign, zero, digits, ended };

  // Digit values, -1 for a character that is not a hexadecimal digit.
  static constexpr std::array<int8_t, 256> kDigits = [] {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
    for (int c = 0; c < 6; ++c) {
      t['a' + c] = static_cast<int8_t>(10 + c);
      t['A' + c] = static_cast<int8_t>(10 + c);
    }
    return t;
  }();

  static bool isBlank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  static int digitOf(char c) { return kDigits[static_cast<unsigned char>(c)]; }
  // Appends digit `d` to `value`, noting a value beyond 32 bits.
  static void append(uint32_t& value, uint32_t& digits, bool& overflow, int d) {
    if (value > 0x0FFFFFFFu) {
      overflow = true;
    } else {
      value *= 16;
      overflow |= value > 0xFFFFFFFFu - static_cast<uint32_t>(d);
      value += static_cast<uint32_t>(d);
      ++digits;
    }
  }
  // Character by character from `i`, keeping the state of a token the
  // piece ends in; with `oneToken`, only until the current token ends.
  // Returns where it stopped.
  template <typename Sink>
  size_t scanChars(const char* text, size_t size, size_t i, Sink& sink, bool oneToken);
  template <typename Sink>
  void endToken(Sink& sink);

  Phase phase_ = Phase::blank;
  bool negative_ = false;
  bool zero_ = false;  // a leading zero not followed by an "x"
  bool overflow_ = false;
  uint32_t digits_ = 0;
  uint32_t value_ = 0;
};

template <typename Sink>
void HexWordScanner::endToken(Sink& sink) {
  if ((digits_ == 0 && !zero_) || overflow_) {
    phase_ = Phase::ended;
    return;
  }
  sink(negative_ ? 0u - value_ : value_);
  phase_ = Phase::blank;
}

template <typename Sink>
size_t HexWordScanner::scanChars(const char* text, size_t size, size_t i, Sink& sink,
                                 bool oneToken) {
  while (i < size && phase_ != Phase::ended) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (phase_) {
      case Phase::blank:
        if (oneToken) return i;
        if (isBlank(c)) {
          ++i;
          break;
        }
        negative_ = c == '-';
        zero_ = overflow_ = false;
        digits_ = value_ = 0;
        phase_ = Phase::sign;
        if (c == '-' || c == '+') ++i;
        break;
      case Phase::sign:
        if (c == '0') {
          zero_ = true;
          digits_ = 1;
          phase_ = Phase::zero;
          ++i;
        } else {
          phase_ = Phase::digits;  // `c` is looked at again as a digit
        }
        break;
      case Phase::zero:
        if (c == 'x' || c == 'X') {
          zero_ = false;
          digits_ = 0;
          ++i;
        }
        phase_ = Phase::digits;
        break;
      case Phase::digits:
        if (const int d = digitOf(text[i]); d >= 0) {
          append(value_, digits_, overflow_, d);
          ++i;
        } else {
          endToken(sink);  // `c` starts the next token
        }
        break;
      case Phase::ended:
        break;
    }
  }
  return i;
}

template <typename Sink>
bool HexWordScanner::feed(const char* text, size_t size, Sink&& sink) {
  if (phase_ == Phase::ended) return false;
  // A token begun in an earlier piece ends character by character.
  size_t i = phase_ == Phase::blank ? 0 : scanChars(text, size, 0, sink, true);
  // Then whole tokens, in local variables; a token that reaches the end of
  // the piece may go on in the next one and is scanned again by scanChars.
  while (phase_ == Phase::blank) {
    while (i < size && isBlank(static_cast<unsigned char>(text[i]))) ++i;
    if (i == size) break;
    if (size - i > 8) {
      // The usual token: eight digits (a value that cannot overflow), then
      // a character that is not a digit.
      int bad = 0;
      uint32_t value = 0;
      for (size_t k = i; k < i + 8; ++k) {
        const int d = digitOf(text[k]);
        bad |= d;
        value = value << 4 | static_cast<uint32_t>(d & 15);
      }
      if (bad >= 0 && digitOf(text[i + 8]) < 0) {
        sink(value);
        i += 8;
        continue;
      }
    }
    size_t j = i;
    const bool negative = text[j] == '-';
    if (text[j] == '-' || text[j] == '+') ++j;
    bool zero = false;
    uint32_t digits = 0;
    if (j < size && text[j] == '0') {
      zero = true;
      digits = 1;
      if (++j < size && (text[j] == 'x' || text[j] == 'X')) {
        zero = false;
        digits = 0;
        ++j;
      }
    }
    uint32_t value = 0;
    bool overflow = false;
    for (int d = 0; j < size && (d = digitOf(text[j])) >= 0; ++j)
      append(value, digits, overflow, d);
    if (j == size) {
      scanChars(text, size, i, sink, false);
      break;
    }
    if ((digits == 0 && !zero) || overflow) {
      phase_ = Phase::ended;
      break;
    }
    sink(negative ? 0u - value : value);
    i = j;
  }
  return phase_ != Phase::ended;
}

template <typename Sink>
void HexWordScanner::finish(Sink&& sink) {
  if (phase_ != Phase::blank && phase_ != Phase::ended) endToken(sink);
}

}  // namespace korvanrt
