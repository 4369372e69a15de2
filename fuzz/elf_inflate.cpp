// The inflation of compressed ELF modules on its own, with a small cap so the
// growth of the output buffer and the cap are both reached.

#include <exception>
#include <vector>

#include "txn/elf_inflate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<char> compressed(data, data + size);
  if (korvanrt::isElfImage(compressed)) return 0;
  try {
    (void)korvanrt::inflateElf(compressed, uint64_t{1} << 20);
  } catch (const std::exception&) {
  }
  return 0;
}
