// ELF modules as the emulated device reads them: the image, its sections and
// the module's program.

#include <exception>

#include "qel/qel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    qel::elf image(data, size);
    qel::module program(image);
  } catch (const std::exception&) {
  }
  return 0;
}
