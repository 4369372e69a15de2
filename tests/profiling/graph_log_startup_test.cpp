#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "profiling/graphs.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Runs alone in its program: the log must not have been used before.
TEST(GraphLogStartup, FirstUseRemovesTheOldLogFile) {
  const korvanrt_test::ScratchDir scratch("graph_log");
  const fs::path& dir = scratch.dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  std::ofstream(korvanrt::kGraphLogFile) << "[]";
  std::ofstream("other.json") << "[]";

  korvanrt::graphs::get_instance();

  EXPECT_FALSE(fs::exists(dir / korvanrt::kGraphLogFile));
  EXPECT_TRUE(fs::exists(dir / "other.json"));
  fs::current_path(previous);
}

}  // namespace
