#pragma once

// The weights image of a partition: every weight layer, in description
// order, at a 64-byte aligned offset with zero bytes in between, the whole
// rounded up to 32-bit words. wts32.bin holds it as it is, wts32.txt as one
// line of 8 lower-case hexadecimal digits per little-endian word.
//
// The image is encoded as it is written, a block at a time: writing it in
// either form holds one block, whatever its size.

#include <cstdint>
#include <functional>
#include <vector>

#include "model_description.hpp"

namespace korvan::pack {

// Bytes of the image passed to a sink at a time (the last piece may be
// shorter). A multiple of the layer alignment, so pieces hold whole elements.
inline constexpr std::size_t kWeightsBlock = std::size_t{1} << 20;

using ByteSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

// Byte offset of each weight layer in the image.
std::vector<std::uint64_t> weightOffsets(const PartitionDesc& part);
// Size of the image in bytes; 0 without weights.
std::uint64_t weightsImageSize(const PartitionDesc& part);
// Size of the text form of an image of `imageBytes`.
inline std::uint64_t weightsTextSize(std::uint64_t imageBytes) {
  return imageBytes / 4 * 9;
}

// Passes the image to `sink` in order, in pieces of kWeightsBlock bytes.
void streamWeightsImage(const PartitionDesc& part, const ByteSink& sink);
// Passes the text form to `sink` in order, in pieces of whole lines.
void streamWeightsText(const PartitionDesc& part, const ByteSink& sink);
// Encodes the image into `out` (weightsImageSize bytes).
void encodeWeightsImage(const PartitionDesc& part, std::uint8_t* out);
// The whole image at once.
std::vector<std::uint8_t> weightsImage(const PartitionDesc& part);

}  // namespace korvan::pack
