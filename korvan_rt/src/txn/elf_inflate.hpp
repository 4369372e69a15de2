#pragma once

#include <cstdint>
#include <vector>

namespace korvanrt {

// True when the bytes begin with the ELF magic (0x7F 'E' 'L' 'F').
bool isElfImage(const std::vector<char>& data);

// Inflates a zlib-compressed ELF module. The output grows with the stream
// (starting from a few times the input) up to `maxCapacity` bytes. Throws
// std::runtime_error "Uncompression failed with error code: <zlib code>":
// -3 for corrupt or truncated data, -5 when the module needs more than
// `maxCapacity`.
std::vector<char> inflateElf(const std::vector<char>& compressed,
                             uint64_t maxCapacity = uint64_t{4} << 30);

}  // namespace korvanrt
