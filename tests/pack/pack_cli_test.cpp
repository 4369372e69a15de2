// korvan-pack as a user runs it: exit codes (0 done, 2 error), messages, and
// --check running every check that writing runs.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The code stays -1 when the tool did not exit normally, for example when it was killed by a
// signal.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Reads a whole file into a string. A file that cannot be opened gives empty text.
std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The convolution example's description with the first occurrence of each
// `from` text replaced by its `to` text.
std::string convDescription(const std::vector<std::pair<std::string, std::string>>& edits = {}) {
  std::string text = readAll(fs::path(KORVAN_PACK_EXAMPLES) / "conv_bf16.json");
  for (const auto& [from, to] : edits) {
    const auto at = text.find(from);
    // An edit whose from text is missing is reported as a failure and then skipped, so the
    // description is returned with the other edits applied.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

class PackCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by process id and test name, so concurrent test processes and tests
    // do not share files.
    dir_ = fs::temp_directory_path() /
           ("korvan-pack-cli-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier failed run with the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override {
    // A failing test leaves its directory in place so its files can be inspected.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  fs::path file(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }

  Outcome pack(const std::string& arguments) {
    // The tool path and redirection targets are single-quoted. The arguments are not quoted, so
    // the shell splits them on spaces.
    const std::string command = std::string("'") + KORVAN_PACK_TOOL + "' " + arguments + " >'" +
                                (dir_ / "stdout").string() + "' 2>'" + (dir_ / "stderr").string() +
                                "'";
    const int status = std::system(command.c_str());
    Outcome o;
    // Decodes the status from system(): the tool's exit code when it exited normally, otherwise
    // -1.
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = readAll(dir_ / "stdout");
    o.err = readAll(dir_ / "stderr");
    return o;
  }

  fs::path dir_;
};

TEST_F(PackCli, ExitCodesAndMessages) {
  // An 8-channel input described for a convolution over 16 channels: the
  // description parses, but the program reads past the input.
  const auto narrow = file(
      "narrow.json",
      convDescription({{"[1, 16, 4, 4]", "[1, 8, 4, 4]"}, {"[4, 2, 4, 1, 8]", "[4, 1, 4, 1, 8]"}}));
  const auto typo = file("typo.json", convDescription({{"\"relu\"", "\"reLU\""}}));
  const auto good = file("good.json", convDescription());
  // A converter of another side, and an input of device batch 2.
  const auto converter = file(
      "converter.json",
      convDescription({{"\"scale_factor\": 1.0}",
                        "\"scale_factor\": 1.0, \"pl_converter_kernel\": \"Bf16ToFp32_PL\"}"}}));
  const auto batch = file("batch.json", convDescription({{"[4, 2, 4, 1, 8]", "[4, 2, 4, 2, 8]"}}));
  const std::string out = " --out " + (dir_ / "out").string();
  // Each case expects an exit code and substrings of stdout and stderr. An empty expected text is
  // found in any output.
  const struct {
    std::string arguments;
    int code;
    std::string inOut, inErr;
  } cases[] = {
      {"--check " + good.string() + out, 0, "1 description(s) checked, nothing written", ""},
      {"--check " + narrow.string() + out, 2, "",
       "partitions[0].program[0].src: 512 bytes at offset 0 exceed \"ifm_ddr_0\" of 256 bytes"},
      {narrow.string() + out, 2, "", "exceed \"ifm_ddr_0\""},
      {"--check " + converter.string() + out, 2, "",
       "partitions[0].inputs[0].pl_converter_kernel: \"Bf16ToFp32_PL\" does not convert this "
       "input from NCHW float of 4 axes to HCWNC8 bf16 of 5 axes; it converts outputs from bf16 "
       "to fp32 in one 4-axis layout and shape"},
      {converter.string() + out, 2, "", "\"Bf16ToFp32_PL\" does not convert this input"},
      {"--check " + batch.string() + out, 2, "",
       "partitions[0].inputs[0].hw_shape: device batch 2 differs from the CPU batch 1"},
      {batch.string() + out, 2, "", "device batch 2 differs from the CPU batch 1"},
      {"--check " + typo.string() + out, 2, "",
       "partitions[0].program[0].reLU: unknown key; did you mean \"relu\"?"},
      {"--check " + good.string() + " " + good.string() + " --combined " +
           (dir_ / "c.kpkg").string() + out,
       2, "", "two models are named \"conv_bf16\""},
      {(dir_ / "absent.json").string() + out, 2, "", "absent.json"},
      {"--frobnicate " + good.string(), 2, "", "--frobnicate"},
      {"--version", 0, "korvan-pack ", ""},
  };
  for (const auto& c : cases) {
    const Outcome o = pack(c.arguments);
    EXPECT_EQ(o.code, c.code) << c.arguments << "\n" << o.out << o.err;
    EXPECT_NE(o.out.find(c.inOut), std::string::npos) << c.arguments << "\n" << o.out;
    EXPECT_NE(o.err.find(c.inErr), std::string::npos) << c.arguments << "\n" << o.err;
  }
  // Nothing was written by a check or by a refused description.
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
  // A refused --combined run must not create its output file.
  EXPECT_FALSE(fs::exists(dir_ / "c.kpkg"));

  // Writes only after every check case, so the empty-directory check above covers all of them.
  const Outcome written = pack(good.string() + out);
  EXPECT_EQ(written.code, 0) << written.err;
  EXPECT_TRUE(fs::exists(dir_ / "out" / "conv_bf16" / "conv_bf16.kpkg"));
}

}  // namespace
