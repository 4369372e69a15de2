#pragma once

// Failures of the runtime library, raised in Python as korvanrt.Error (a
// RuntimeError) with the library's own message.

#include <stdexcept>
#include <string>

namespace korvanrt_py {

class RuntimeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `call` (a call into the runtime library); any std::exception it
// throws becomes a RuntimeFailure carrying its what().
template <typename Call>
decltype(auto) intoRuntime(Call&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    throw RuntimeFailure(e.what());
  }
}

}  // namespace korvanrt_py
