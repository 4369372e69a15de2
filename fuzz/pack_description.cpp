// The model descriptions korvan-pack reads (examples/*.json).

#include <exception>
#include <string>

#include "model_description.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Only std::exception is caught, so any parse error that throws one is accepted; other exception
  // types propagate.
  try {
    (void)korvan::pack::parseModelDescriptionText(
        std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
  }
  return 0;
}
