/*
 * Keeps its own copy of a model file's bytes and serves them through the reader interface. A
 * cursor advances on each read and rewind sets it back to zero. The cursor is mutable because
 * sequential_read is const.
 */
#pragma once

// A model file held in memory, served the way a caller-supplied reader
// serves one.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "korvanrt/io_api.hpp"

namespace korvanrt_test {

class MemoryReader : public korvanrt::KorvanIOReader {
 public:
  MemoryReader(std::vector<char> content, std::string name)
      : content_(std::move(content)), name_(std::move(name)) {}
  MemoryReader(const std::string& text, std::string name)
      : MemoryReader(std::vector<char>(text.begin(), text.end()), std::move(name)) {}
  MemoryReader(const uint8_t* data, size_t size, std::string name)
      : MemoryReader(std::vector<char>(data, data + size), std::move(name)) {}
  // A reader without a name: name() returns null.
  MemoryReader(const std::string& text, std::nullptr_t)
      : content_(text.begin(), text.end()), named_(false) {}

  size_t sequential_read(void* buffer, size_t length) const override {
    // All or nothing: the read returns 1 only when the whole length fits, otherwise 0 with the
    // cursor unmoved. For example, 10 bytes at position 8 with a read of 3 returns 0. A zero
    // length also returns 0.
    if (length == 0 || position_ + length > content_.size()) return 0;
    std::memcpy(buffer, content_.data() + position_, length);
    position_ += length;
    return 1;
  }
  void rewind() override { position_ = 0; }
  int64_t size() const override { return static_cast<int64_t>(content_.size()); }
  const char* name() const override { return named_ ? name_.c_str() : nullptr; }

 private:
  std::vector<char> content_;
  std::string name_;
  bool named_ = true;
  mutable size_t position_ = 0;
};

}  // namespace korvanrt_test
