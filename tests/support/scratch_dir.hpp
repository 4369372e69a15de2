#pragma once

// A scratch directory of this process, empty when made and removed with the
// object.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace korvanrt_test {

struct ScratchDir {
  std::filesystem::path dir;

  // <temp>/<prefix>_<pid>_<serial>: test programs run side by side.
  explicit ScratchDir(const std::string& prefix = "korvanrt_test") {
    static std::atomic<int> serial{0};
    dir = std::filesystem::temp_directory_path() /
          (prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

}  // namespace korvanrt_test
