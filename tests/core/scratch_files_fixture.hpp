#pragma once

// A scratch directory per test, files written into it, and the default file
// access to read them with.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/file_io_api.hpp"
#include "support/scratch_dir.hpp"

namespace korvanrt {

class ScratchFilesTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  const korvanrt_test::ScratchDir scratch_{"korvanrt_io"};
  const std::filesystem::path dir_ = scratch_.dir;
  IOAPI api_;
};

}  // namespace korvanrt
