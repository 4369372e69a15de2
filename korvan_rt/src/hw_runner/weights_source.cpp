#include "hw_runner/weights_source.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "core/hex_words.hpp"
#include "hw_runner/hw_error.hpp"
#include "hw_runner/partition_files.hpp"
#include "package_generated.h"

namespace korvanrt {

namespace {

constexpr uint64_t kPage = 4096;

// Pieces in which a text weights image is read from its file.
constexpr size_t kTextPiece = size_t{1} << 20;

bool pageAligned(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) & (kPage - 1)) == 0;
}

// Takes the words of a text weights image: counts them, and stores them in
// host byte order while they fit `capacity` words at `out` (when given).
struct WordSink {
  uint8_t* out = nullptr;
  uint64_t capacity = 0;
  uint64_t count = 0;
  void operator()(uint32_t word) {
    if (out != nullptr && count < capacity) std::memcpy(out + 4 * count, &word, 4);
    ++count;
  }
};

void scanText(const char* text, size_t size, WordSink& sink) {
  HexWordScanner scanner;
  if (scanner.feed(text, size, sink)) scanner.finish(sink);
}

// The `size` bytes of `reader`'s file from its start, in pieces.
void scanText(KorvanIOReader& reader, uint64_t size, const std::string& path, WordSink& sink) {
  reader.rewind();
  std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(size, kTextPiece)));
  HexWordScanner scanner;
  for (uint64_t at = 0; at < size;) {
    const auto length = static_cast<size_t>(std::min<uint64_t>(size - at, piece.size()));
    if (reader.sequential_read(piece.data(), length) != 1)
      throw std::runtime_error("Cannot read the weights file " + path);
    at += length;
    if (!scanner.feed(piece.data(), length, sink)) return;
  }
  scanner.finish(sink);
}

// Throws unless a second reading of a text weights image found the words
// the first one counted.
void requireSameWords(const WordSink& sink, const std::string& origin) {
  if (sink.count != sink.capacity)
    HW_THROW("The text weights image " + origin + " changed while it was read: " +
             std::to_string(sink.capacity) + " words, then " + std::to_string(sink.count));
}

}  // namespace

WeightsSource::WeightsSource(const PartitionFiles& files, KorvanIOAPI& io, std::string weightsPath,
                             bool roomAfter, bool describesWeights)
    : files_(files),
      io_(io),
      weightsPath_(std::move(weightsPath)),
      roomAfter_(roomAfter),
      describesWeights_(describesWeights) {}

WeightsSource::~WeightsSource() = default;

WeightsImage WeightsSource::fromPackage() const {
  WeightsImage image;
  const auto* table = files_.subPartition()->weights();
  image.origin = "of the model package";
  // A partition without weights may leave the table out; one whose
  // description names weights may not.
  if (table == nullptr && describesWeights_) HW_THROW("The package partition has no weights table");
  const auto* data = table != nullptr ? table->data() : nullptr;
  // The package was verified when the runner was made: the data lies
  // inside the caller's buffer, which outlives the runner.
  const uint8_t* bytes = data != nullptr ? data->data() : nullptr;
  const uint64_t length = data != nullptr ? data->size() : 0;
  if (length > 0 && table->is_binary() == 1) {
    image.bytes = length;
    if (pageAligned(bytes) && !roomAfter_) {
      // The runtime never writes a weights image it has loaded.
      image.shared = const_cast<uint8_t*>(bytes);
    } else {
      image.fill = [bytes, length](uint8_t* out) { std::memcpy(out, bytes, length); };
    }
  } else if (length > 0) {
    const char* text = reinterpret_cast<const char*>(bytes);
    WordSink counted;
    scanText(text, length, counted);
    image.bytes = 4 * counted.count;
    image.fill = [text, length, words = counted.count](uint8_t* out) {
      WordSink sink{out, words};
      scanText(text, length, sink);
      requireSameWords(sink, "of the package");
    };
  }
  return image;
}

WeightsImage WeightsSource::find() {
  // The weights image, `bytes` long, reaches the device buffer in one of two
  // ways: the buffer is made over memory that already holds it (`shared`:
  // the reader's memory of the weights file or the caller's package), or
  // `fill` writes it into a fresh buffer's memory, with no host copy on the
  // way. Shared memory must start at a page boundary. The reader's memory is
  // taken once per runner; the local files' reader reads the file into
  // memory of its own, so that later changes to the file (written in
  // place, truncated) do not reach the runner's weights.
  if (files_.fromPackage()) return fromPackage();
  WeightsImage image;
  image.origin = weightsPath_;
  std::unique_lock mapLock(mutex_);
  if (mapped_ != nullptr) {
    image.shared = mapped_;
    image.bytes = mappedSize_;
    return image;
  }
  if (!weightsPath_.empty()) image.reader = io_.open_reader(weightsPath_.c_str());
  if (image.reader) {
    // Weights that need room after the image are read into a larger buffer;
    // the reader's memory (a whole copy of the file) would go unused.
    void* address = roomAfter_ ? nullptr : image.reader->mmap();
    const int64_t size = image.reader->size();
    if (size < 0) throw std::runtime_error("Cannot read the weights file " + weightsPath_);
    image.bytes = static_cast<uint64_t>(size);
    if (address != nullptr && image.bytes > 0 && pageAligned(address)) {
      image.shared = mapped_ = address;
      mappedSize_ = image.bytes;
      mapping_ = std::move(image.reader);
    } else {
      image.fill = [from = image.reader.get(), path = weightsPath_,
                    bytes = image.bytes](uint8_t* out) {
        if (from->sequential_read(out, static_cast<size_t>(bytes)) != 1)
          throw std::runtime_error("Cannot read the weights file " + path);
      };
    }
    return image;
  }
  mapLock.unlock();
  const std::string textPath =
      (std::filesystem::path(files_.partitionDir()) / "wts32.txt").string();
  image.reader = io_.open_reader(textPath.c_str());
  if (image.reader) {
    image.origin = textPath;
    const int64_t size = image.reader->size();
    if (size < 0) throw std::runtime_error("Cannot read the weights file " + textPath);
    WordSink counted;
    scanText(*image.reader, static_cast<uint64_t>(size), textPath, counted);
    image.bytes = 4 * counted.count;
    image.fill = [from = image.reader.get(), size, textPath, words = counted.count](uint8_t* out) {
      WordSink sink{out, words};
      scanText(*from, static_cast<uint64_t>(size), textPath, sink);
      requireSameWords(sink, textPath);
    };
  }
  return image;
}

}  // namespace korvanrt
