// The configuration file named by the "config_json" option.

#include <any>
#include <exception>
#include <map>
#include <string>

#include "client/runtime_options.hpp"
#include "fuzz_support.hpp"

using namespace korvanrt_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every run rewrites the same config.json in the scratch tree, so the parse sees only the
  // current input, and only through its path.
  const fs::path path = ScratchTree::instance().write("config.json", data, size);
  std::map<std::string, std::any> options{{"config_json", path.string()}};
  bool profiling = false;
  try {
    // Only std exceptions are caught as rejected input.
    korvanrt::client::parseRuntimeOptions(options, profiling);
  } catch (const std::exception&) {
  }
  return 0;
}
