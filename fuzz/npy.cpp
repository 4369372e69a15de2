// .npy files as korvanrt-run and korvan-pack read them.

#include <exception>
#include <string>

#include "npy_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const auto tensor =
        korvan::pack::decodeNpy(std::string(reinterpret_cast<const char*>(data), size));
    // What was read must write back.
    (void)korvan::pack::encodeNpy(tensor);
  } catch (const std::exception&) {
  }
  return 0;
}
