/*
 * Reads an integer setting from the environment with std::stoi, returns `unset` when the variable
 * is absent, and rethrows conversion errors with the variable's name and value added.
 */
#include "core/env_integer.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace korvanrt {

int envInteger(const char* name, int unset) {
  const char* value = std::getenv(name);
  if (value == nullptr) return unset;
  const std::string what = std::string(name) + "=\"" + value + "\"";
  try {
    return std::stoi(value);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(what + " is not an integer");
  } catch (const std::out_of_range&) {
    throw std::out_of_range(what + " is out of the range of an int");
  }
}

}  // namespace korvanrt
