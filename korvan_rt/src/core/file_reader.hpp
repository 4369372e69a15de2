#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "korvanrt/io_api.hpp"

namespace korvanrt {

// A model file read through a buffered stream, or mapped into memory on
// request.
class FileReader : public KorvanIOReader {
 public:
  // Takes ownership of `file` (open for reading in binary mode).
  FileReader(FILE* file, std::string name);
  ~FileReader() override;

  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  size_t sequential_read(void* buffer, size_t length) const override;
  void rewind() override;
  // Once the file is mapped, the length of the mapped contents.
  int64_t size() const override;
  const char* name() const override { return name_.c_str(); }
  // A private copy-on-write mapping of the whole file, made on the first
  // call and kept until the reader is destroyed: page aligned, whole pages
  // long (the bytes past the end of the file read as zeros), never written
  // back to the file. Null for an empty file, or one that cannot be mapped
  // (a pipe, a device, a file system without mappings). The file must not
  // be truncated while the mapping is in use: its pages past the new end
  // would no longer be readable.
  void* mmap() override;

 private:
  FILE* file_;
  std::string name_;
  void* mapping_ = nullptr;
  uint64_t mappedSize_ = 0;    // bytes of the file the mapping holds
  uint64_t mappedLength_ = 0;  // length of the mapping, whole pages
};

}  // namespace korvanrt
