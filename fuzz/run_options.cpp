// Runtime options given to korvanrt-run as KEY=VALUE, one per line.

#include <exception>
#include <string>
#include <vector>

#include "session_options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> texts;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      texts.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  // Pushed even when empty, so empty input gives one empty text and a trailing newline adds one.
  texts.push_back(current);
  // Parsed options are turned back into text; a std::exception means the input was rejected.
  try {
    (void)korvan::run::optionsAsText(korvan::run::parseOptions(texts));
  } catch (const std::exception&) {
  }
  return 0;
}
