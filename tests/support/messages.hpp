#pragma once

// The message of the exception a call throws, and how it ends.

#include <exception>
#include <functional>
#include <string>

namespace korvanrt_test {

inline std::string messageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

inline bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace korvanrt_test
