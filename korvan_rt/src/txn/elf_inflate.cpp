#include "txn/elf_inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace korvanrt {

bool isElfImage(const std::vector<char>& data) {
  return data.size() >= 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
}

namespace {

[[noreturn]] void failed(int code) {
  throw std::runtime_error("Uncompression failed with error code: " + std::to_string(code));
}

// Ends the stream however inflation ends.
struct InflateStream {
  z_stream s{};
  InflateStream() {
    if (const int rc = inflateInit(&s); rc != Z_OK) failed(rc);
  }
  ~InflateStream() { inflateEnd(&s); }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
};

}  // namespace

std::vector<char> inflateElf(const std::vector<char>& compressed, uint64_t maxCapacity) {
  // The output grows with the stream, from a few times the input, so that a
  // small module costs little; it never grows past `maxCapacity`. The
  // result codes are those of zlib's one-shot uncompress: corrupt or cut
  // short data -3, more output than the cap allows -5.
  constexpr uint64_t kChunk = std::numeric_limits<uInt>::max();
  const uint64_t cap = std::min<uint64_t>(maxCapacity, std::numeric_limits<size_t>::max() / 2);
  std::vector<char> out(static_cast<size_t>(
      std::min<uint64_t>(cap, std::max<uint64_t>(compressed.size() * 4, 64 << 10))));
  InflateStream stream;
  z_stream& s = stream.s;
  uint64_t inputLeft = compressed.size();
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  uint64_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= cap) failed(Z_BUF_ERROR);
      out.resize(static_cast<size_t>(std::min<uint64_t>(cap, uint64_t{out.size()} * 2)));
    }
    if (s.avail_in == 0 && inputLeft > 0) {
      s.avail_in = static_cast<uInt>(std::min(inputLeft, kChunk));
      inputLeft -= s.avail_in;
    }
    s.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    s.avail_out = static_cast<uInt>(std::min<uint64_t>(out.size() - produced, kChunk));
    const uInt room = s.avail_out;
    const int rc = inflate(&s, Z_NO_FLUSH);
    produced += room - s.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT) failed(Z_DATA_ERROR);
    if (rc == Z_BUF_ERROR && s.avail_out > 0 && s.avail_in == 0 && inputLeft == 0)
      failed(Z_DATA_ERROR);  // the data ended before the stream did
    if (rc != Z_OK && rc != Z_BUF_ERROR) failed(rc);
  }
  out.resize(static_cast<size_t>(produced));
  out.shrink_to_fit();
  return out;
}

}  // namespace korvanrt
