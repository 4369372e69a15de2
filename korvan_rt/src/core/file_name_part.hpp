#pragma once

#include <algorithm>
#include <string>

namespace korvanrt {

// `text` (a model, label or buffer name read from a package) made fit to be
// part of a file name in the working directory: every '/' becomes '_', so
// the file cannot land in another directory.
inline std::string fileNamePart(std::string text) {
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

}  // namespace korvanrt
