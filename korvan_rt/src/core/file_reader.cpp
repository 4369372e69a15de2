#include "core/file_reader.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <limits>
#include <utility>

namespace korvanrt {

FileReader::FileReader(FILE* file, std::string name) : file_(file), name_(std::move(name)) {}

FileReader::~FileReader() {
  if (mapping_ != nullptr) ::munmap(mapping_, mappedLength_);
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
  if (mapping_ != nullptr) return static_cast<int64_t>(mappedSize_);
  const off_t position = ftello(file_);
  fseeko(file_, 0, SEEK_END);
  const off_t end = ftello(file_);
  fseeko(file_, position, SEEK_SET);
  return static_cast<int64_t>(end);
}

void* FileReader::mmap() {
  if (mapping_ != nullptr) return mapping_;
  const int fd = ::fileno(file_);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0)
    return nullptr;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const uint64_t page = pageSize > 0 ? static_cast<uint64_t>(pageSize) : 4096;
  const auto size = static_cast<uint64_t>(status.st_size);
  if (size > std::numeric_limits<size_t>::max() - page) return nullptr;
  // Whole pages: the last one holds the end of the file and zeros after it.
  // A mapping reaching a page past the end of the file would fault there.
  const uint64_t length = (size + page - 1) / page * page;
  // Private and writable: a write (the device may write any buffer it is
  // given) lands in a private copy of its page and never in the file.
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (address == MAP_FAILED) return nullptr;
  mapping_ = address;
  mappedSize_ = size;
  mappedLength_ = length;
  return mapping_;
}

}  // namespace korvanrt
