// The emulator's configuration container (.fabpak).

#include <exception>

#include "qel/qel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    // Both accessors are read from any container that constructs; their results are discarded.
    qel::fabpak container(data, size);
    (void)container.get_uuid();
    (void)container.kernel_names();
  } catch (const std::exception&) {
  }
  return 0;
}
