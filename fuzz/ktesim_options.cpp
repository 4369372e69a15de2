// The simulator runner's options file, split into the simulator's arguments
// (no process is started). Every argument is a whole line of the text (less
// one carriage return), in order, and none is blank or holds a line feed or
// a NUL byte; only a text with a NUL byte is refused.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "korvanrt/types.hpp"
#include "sim_runners/korvan_ktesim_runner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments;
  try {
    arguments = korvanrt::kteSimOptionArguments(text, "ktesim_cmd_opts.txt");
  } catch (const korvanrt::KorvanRTException&) {
    if (text.find('\0') == std::string_view::npos) std::abort();
    return 0;
  }
  // Each argument is a later line, alone or before a carriage return.
  size_t at = 0;
  for (const auto& a : arguments) {
    if (a.find_first_not_of(" \t") == std::string::npos || a.find('\n') != std::string::npos ||
        a.find('\0') != std::string::npos)
      std::abort();
    for (;;) {
      if (at > text.size()) std::abort();
      size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(at, end - at);
      at = end + 1;
      if (line == a || (line.size() == a.size() + 1 && line.back() == '\r' && line.starts_with(a)))
        break;
    }
  }
  return 0;
}
