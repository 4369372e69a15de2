#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "korvanrt/io_api.hpp"

namespace korvanrt {

// A model file read through a buffered stream, or taken whole into memory
// on request.
class FileReader : public KorvanIOReader {
 public:
  // Takes ownership of `file` (open for reading in binary mode).
  FileReader(FILE* file, std::string name);
  ~FileReader() override;

  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  size_t sequential_read(void* buffer, size_t length) const override;
  void rewind() override;
  // Once the file is in memory, the length of the contents taken.
  int64_t size() const override;
  const char* name() const override { return name_.c_str(); }
  // The whole file in private memory of this reader, taken on the first
  // call and kept until the reader is destroyed: page aligned, whole pages
  // long (the bytes past the end of the file read as zeros), never written
  // back to the file. The contents are read, not mapped from the file, so
  // that writing or truncating the file afterwards changes nothing here
  // (a mapped page of a truncated file faults, even one already copied).
  // Null for an empty file, one that cannot be read whole (a pipe, a device,
  // a file cut short while it is read) or when there is no memory for it.
  void* mmap() override;

 private:
  FILE* file_;
  std::string name_;
  void* memory_ = nullptr;
  uint64_t memorySize_ = 0;    // bytes of the file the memory holds
  uint64_t memoryLength_ = 0;  // length of the memory, whole pages
};

}  // namespace korvanrt
