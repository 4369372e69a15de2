#include "weights_image.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "host_tensor.hpp"
#include "reference_model.hpp"

namespace korvan::pack {

namespace {

constexpr std::uint64_t kLayerAlign = 64;
static_assert(kWeightsBlock % kLayerAlign == 0);

std::uint64_t layerBytes(const WeightDesc& w) {
  return elementCount(w.shape) * elementSize(w.type);
}

// Produces the image front to back. Pieces are whole 32-bit words; as
// layers start at multiples of 64 bytes and elements are 1, 2 or 4 bytes,
// a piece then never ends inside an element.
class ImageCursor {
 public:
  explicit ImageCursor(const PartitionDesc& part)
      : part_(part), offsets_(weightOffsets(part)), size_(weightsImageSize(part)) {}

  std::uint64_t remaining() const { return size_ - pos_; }

  // The next `n` bytes of the image (a multiple of 4, at most remaining())
  // into `out`.
  void next(std::uint8_t* out, std::uint64_t n) {
    if (n % 4 != 0 || n > remaining())
      throw std::logic_error("weights image: " + std::to_string(n) + " bytes at " +
                             std::to_string(pos_) + " are not whole words of the image");
    while (n > 0) {
      std::uint64_t run = 0;
      if (layer_ < offsets_.size() && pos_ >= offsets_[layer_]) {
        const auto& w = part_.weights[layer_];
        if (!encoder_) encoder_.emplace(w);
        const auto size = elementSize(w.type);
        const auto count = std::min(n / size, encoder_->remaining());
        encoder_->encode(count, out);
        run = count * size;
        if (encoder_->remaining() == 0) {
          encoder_.reset();
          ++layer_;
        }
      } else {
        // Zero bytes up to the next layer or the end of the image.
        const auto end = layer_ < offsets_.size() ? offsets_[layer_] : size_;
        run = std::min(n, end - pos_);
        std::memset(out, 0, run);
      }
      if (run == 0) throw std::logic_error("weights image: a piece ends inside an element");
      out += run;
      pos_ += run;
      n -= run;
    }
  }

 private:
  const PartitionDesc& part_;
  std::vector<std::uint64_t> offsets_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  std::size_t layer_ = 0;  // the layer at or after pos_
  std::optional<reference::WeightEncoder> encoder_;
};

// Two lower-case hexadecimal digits per byte value.
constexpr auto kHexPairs = [] {
  std::array<char, 512> t{};
  constexpr char digits[] = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = digits[b >> 4];
    t[2 * b + 1] = digits[b & 15];
  }
  return t;
}();

// One line per little-endian word: its 8 digits, most significant first.
void wordsToText(const std::uint8_t* image, std::size_t size, char* text) {
  for (std::size_t i = 0; i + 4 <= size; i += 4, text += 9) {
    for (int k = 0; k < 4; ++k) std::memcpy(text + 2 * k, &kHexPairs[2 * image[i + 3 - k]], 2);
    text[8] = '\n';
  }
}

}  // namespace

std::vector<std::uint64_t> weightOffsets(const PartitionDesc& part) {
  std::vector<std::uint64_t> offsets;
  std::uint64_t end = 0;
  for (const auto& w : part.weights) {
    const auto at = (end + kLayerAlign - 1) / kLayerAlign * kLayerAlign;
    offsets.push_back(at);
    end = at + layerBytes(w);
  }
  return offsets;
}

std::uint64_t weightsImageSize(const PartitionDesc& part) {
  if (part.weights.empty()) return 0;
  const auto end = weightOffsets(part).back() + layerBytes(part.weights.back());
  return (end + 3) / 4 * 4;
}

void streamWeightsImage(const PartitionDesc& part, const ByteSink& sink) {
  ImageCursor image(part);
  std::vector<std::uint8_t> block(std::min<std::uint64_t>(kWeightsBlock, image.remaining()));
  while (image.remaining() > 0) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), image.remaining()));
    image.next(block.data(), n);
    sink(block.data(), n);
  }
}

void streamWeightsText(const PartitionDesc& part, const ByteSink& sink) {
  std::vector<char> text;
  streamWeightsImage(part, [&](const std::uint8_t* data, std::size_t size) {
    text.resize(weightsTextSize(size));
    wordsToText(data, size, text.data());
    sink(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  });
}

void encodeWeightsImage(const PartitionDesc& part, std::uint8_t* out) {
  ImageCursor image(part);
  image.next(out, image.remaining());
}

std::vector<std::uint8_t> weightsImage(const PartitionDesc& part) {
  std::vector<std::uint8_t> image(weightsImageSize(part));
  encodeWeightsImage(part, image.data());
  return image;
}

}  // namespace korvan::pack
