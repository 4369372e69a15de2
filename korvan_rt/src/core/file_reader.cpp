#include "core/file_reader.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace korvanrt {

FileReader::FileReader(FILE* file, std::string name) : file_(file), name_(std::move(name)) {}

FileReader::~FileReader() {
  if (memory_ != nullptr) ::munmap(memory_, memoryLength_);
  if (file_ != nullptr) std::fclose(file_);
}

size_t FileReader::sequential_read(void* buffer, size_t length) const {
  // One item of `length` bytes: 1 when the whole block arrived, else 0.
  return std::fread(buffer, length, 1, file_);
}

void FileReader::rewind() {
  std::rewind(file_);
}

int64_t FileReader::size() const {
  if (memory_ != nullptr) return static_cast<int64_t>(memorySize_);
  const off_t position = ftello(file_);
  fseeko(file_, 0, SEEK_END);
  const off_t end = ftello(file_);
  fseeko(file_, position, SEEK_SET);
  return static_cast<int64_t>(end);
}

void* FileReader::mmap() {
  if (memory_ != nullptr) return memory_;
  const int fd = ::fileno(file_);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0)
    return nullptr;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const uint64_t page = pageSize > 0 ? static_cast<uint64_t>(pageSize) : 4096;
  const auto size = static_cast<uint64_t>(status.st_size);
  if (size > std::numeric_limits<size_t>::max() - page) return nullptr;
  // Whole pages: the last one holds the end of the file and zeros after it.
  const uint64_t length = (size + page - 1) / page * page;
  // Writable: the device may write any buffer it is given.
  void* address =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return nullptr;
  // Large pages where the system offers them: a large file is read several
  // times faster. Without them the memory works the same.
  (void)::madvise(address, length, MADV_HUGEPAGE);
  // Read at explicit offsets: the stream's position stays where it was.
  auto* const bytes = static_cast<char*>(address);
  constexpr uint64_t kPiece = uint64_t{1} << 30;
  for (uint64_t at = 0; at < size;) {
    const auto want = static_cast<size_t>(std::min(size - at, kPiece));
    const ssize_t got = ::pread(fd, bytes + at, want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::munmap(address, length);
      return nullptr;
    }
    at += static_cast<uint64_t>(got);
  }
  memory_ = address;
  memorySize_ = size;
  memoryLength_ = length;
  return memory_;
}

}  // namespace korvanrt
