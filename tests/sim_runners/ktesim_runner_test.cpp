// The simulator runner's files, command line and errors, with a stand-in
// "ktesimulator" on PATH that records how it was started and leaves the
// output the test asks for.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim_runners/korvan_ktesim_runner.hpp"
#include "support/files.hpp"
#include "support/hsi_builder.hpp"
#include "support/messages.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using korvanrt::KorvanKTESimRunner;
using korvanrt::TensorView;
using korvanrt_test::messageOf;
using korvanrt_test::readText;
using korvanrt_test::ScopedEnv;
using korvanrt_test::ScratchDir;
using korvanrt_test::writeText;
using namespace std::string_literals;

// Every error message from the runner starts with this prefix; SimulatorOutcomes checks whether an
// expected message starts with it to choose between an exact comparison and a substring search.
const std::string kAt = "korvan_rt/src/KorvanKTESimRunner:";

// A stand-in simulator: records its working directory and arguments, one a
// line, writes KTESIM_STANDIN_OUTPUT (printf %b escapes) as the output
// file when set, and exits with KTESIM_STANDIN_EXIT.
struct StandIn {
  // The script lives here, and this directory is put first on PATH so that looking up
  // "ktesimulator" finds the script.
  ScratchDir bin{"ktesim_standin"};
  // The script writes its working directory and then each argument on its own line here, so a test
  // can compare the simulator's arguments exactly by reading this one file.
  fs::path record = bin.dir / "record.txt";
  // These are set in the constructor body, after the script is written. Members are destroyed in
  // reverse order, so recordEnv goes first, then path, and bin last.
  std::unique_ptr<ScopedEnv> path, recordEnv;

  // The script writes data/ofm32_0.txt relative to its working directory. It only leaves output
  // where the runner expects it when started in the partition's compiler directory, and the first
  // line of the record shows that directory.
  StandIn() {
    writeText(bin.dir / "ktesimulator",
              "#!/bin/sh\n"
              "printf '%s\\n' \"$PWD\" \"$@\" > \"$KTESIM_STANDIN_RECORD\"\n"
              "if [ -n \"$KTESIM_STANDIN_OUTPUT\" ]; then\n"
              "  printf '%b' \"$KTESIM_STANDIN_OUTPUT\" > data/ofm32_0.txt\n"
              "fi\n"
              "exit ${KTESIM_STANDIN_EXIT:-0}\n");
    // fs::permissions replaces the mode by default, so the script ends up with read, write and
    // execute for the owner only. Without the execute bit it could be found on PATH but not
    // started.
    fs::permissions(bin.dir / "ktesimulator", fs::perms::owner_all);
    // getenv returns null when PATH is unset; the /usr/bin:/bin fallback keeps sh and printf
    // reachable for the script.
    const char* old = std::getenv("PATH");
    path = std::make_unique<ScopedEnv>(
        "PATH", (bin.dir.string() + ":" + (old != nullptr ? old : "/usr/bin:/bin")).c_str());
    // The script reads this variable to learn where to write its record.
    recordEnv = std::make_unique<ScopedEnv>("KTESIM_STANDIN_RECORD", record.c_str());
  }
};

// A partition directory with one input and `outputs` outputs, and weights
// in text form.
struct Partition {
  // Each Partition gets its own scratch directory, so tests never see each other's files.
  ScratchDir scratch{"ktesim_partition"};
  fs::path dir;
  std::unique_ptr<KorvanKTESimRunner> runner;

  // `name` is the partition's subdirectory. The description lists one input and `outputs` outputs
  // named o0, o1 and so on; for example, outputs=2 gives "o0","o1" joined by a comma.
  explicit Partition(int outputs = 1, const std::string& name = "0") {
    dir = scratch.dir / name;
    fs::create_directories(dir);
    std::string outs;
    for (int i = 0; i < outputs; ++i)
      outs +=
          (i ? "," : "") + korvanrt_test::tensorEntry({{"name", "\"o" + std::to_string(i) + "\""}});
    writeText(dir / "korvanrt-hsi.json",
              korvanrt_test::hsiDocument(korvanrt_test::tensorEntry(), outs));
    // A single weights word, 0x2a. WritesWordFilesRunsTheSimulatorAndReadsItsOutput expects it to
    // be copied unchanged into data/wts32.txt.
    writeText(dir / "wts32.txt", "0000002a\n");
    // The runner is built only after the description and weights files exist. It is given those
    // files, the partition directory and the device name "tmk".
    runner =
        std::make_unique<KorvanKTESimRunner>((dir / "korvanrt-hsi.json").string(), dir.string(),
                                             (dir / "wts32.txt").string(), "tmk", false, false);
  }
  // The runner writes its word files here and starts the simulator here. Tests check that this
  // directory does not exist to show that nothing was written.
  fs::path compilerDir() const { return dir / "ktecompiler"; }
  fs::path data() const { return compilerDir() / "data"; }

  // Wraps each vector in a one-dimensional view. All `outputs` views share one buffer, which only
  // the two-output test uses, and there the runner refuses the call before writing anything.
  template <typename T>
  void run(std::vector<T>& in, std::vector<T>& out, size_t outputs = 1) {
    std::vector<TensorView<T>> ins{TensorView<T>(in.data(), {in.size()})};
    std::vector<TensorView<T>> outs(outputs, TensorView<T>(out.data(), {out.size()}));
    // Passes the runner's own compiler directory, weights file and cluster parameters, just as a
    // session does.
    runner->executeDeviceb4ByteAligned<T>(ins, outs, runner->compilerDir(), runner->weightsFile(),
                                          runner->getHWClusterParams());
  }
};

TEST(KteSimRunner, TwoOutputsFailBeforeAnyFileIsWritten) {
  Partition p(2);
  std::vector<int8_t> in(16), out(16);
  EXPECT_EQ(messageOf([&] { p.run(in, out, 2); }),
            kAt + "31: ktesimulation only supports a single ofm\n");
  EXPECT_FALSE(fs::exists(p.compilerDir()));
}

// Inputs that would leave partial words, or a count that does not match
// the description, are refused before anything is written.
TEST(KteSimRunner, PreconditionsAreCheckedBeforeAnyFileIsWritten) {
  Partition p;
  std::vector<int8_t> six(6), eight(8);
  // Six int8 bytes do not fill whole 4-byte words. So they are refused as the input here and,
  // swapped, as the output below.
  EXPECT_NE(messageOf([&] { p.run(six, eight); }).find("input 0 has 6 bytes, not a whole number"),
            std::string::npos);
  EXPECT_NE(messageOf([&] { p.run(eight, six); }).find("output 0 has 6 bytes, not a whole number"),
            std::string::npos);
  // An empty input list does not match the one input in the description, so the count check
  // refuses it.
  std::vector<TensorView<int8_t>> none, outs{TensorView<int8_t>(eight.data(), {8})};
  EXPECT_NE(messageOf([&] {
              p.runner->executeDeviceb4ByteAligned<int8_t>(none, outs, p.runner->compilerDir(),
                                                           p.runner->weightsFile(),
                                                           p.runner->getHWClusterParams());
            }).find("received 0 inputs, the partition has 1"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(p.compilerDir()));
}

TEST(KteSimRunner, WritesWordFilesRunsTheSimulatorAndReadsItsOutput) {
  StandIn standIn;
  Partition p;
  // Each word is printed most significant byte first. 44332211 is bytes 11 22 33 44, read as the
  // uint16 values 0x2211 and 0x4433; fe00ff01 gives 0xff01 and 0xfe00.
  ScopedEnv output("KTESIM_STANDIN_OUTPUT", "44332211\\nfe00ff01\\n");
  // Six 16-bit elements, bytes 01 02 ... 0c.
  std::vector<uint16_t> in{0x0201, 0x0403, 0x0605, 0x0807, 0x0a09, 0x0c0b}, out(4);
  p.run(in, out);
  // The 12 input bytes become three words. Bytes 01 02 03 04 are written as "04030201".
  EXPECT_EQ(readText(p.data() / "ifm32_0.txt"), "04030201\n08070605\n0c0b0a09\n");
  EXPECT_EQ(readText(p.data() / "wts32.txt"), "0000002a\n");
  EXPECT_EQ(out, (std::vector<uint16_t>{0x2211, 0x4433, 0xff01, 0xfe00}));
  // The first record line is the canonical compiler directory, where the simulator ran. With no
  // options file, --pkg-dir=./Work is the only argument.
  EXPECT_EQ(readText(standIn.record),
            fs::canonical(p.compilerDir()).string() + "\n--pkg-dir=./Work\n");
}

TEST(KteSimRunner, CommandLineText) {
  Partition p;
  const std::string dir = p.compilerDir().string();
  fs::create_directories(dir);
  // With no options file, the line ends in one blank after --pkg-dir=./Work.
  EXPECT_EQ(korvanrt::kteSimCommandLine(dir), "cd " + dir + " && ktesimulator --pkg-dir=./Work ");
  // Each line after a blank, and one more blank at the end.
  writeText(p.compilerDir() / "ktesim_cmd_opts.txt", "--verbose\n--timeout-ms=9\n");
  // Because the base line already ends in a blank, the first option follows two blanks.
  EXPECT_EQ(korvanrt::kteSimCommandLine(dir),
            "cd " + dir + " && ktesimulator --pkg-dir=./Work  --verbose --timeout-ms=9 ");
  // A directory holding anything but plain path characters is quoted.
  EXPECT_EQ(korvanrt::kteSimCommandLine("/p/it's a;b"),
            "cd '/p/it'\\''s a;b' && ktesimulator --pkg-dir=./Work ");
}

// Every line of the options file reaches the simulator as one argument,
// exactly as written: nothing in it is interpreted, so none of these runs
// anything (each would, through a shell, create "injected" in the working
// directory).
TEST(KteSimRunner, OptionLinesReachTheSimulatorAsTheyAre) {
  StandIn standIn;
  Partition p;
  ScopedEnv output("KTESIM_STANDIN_OUTPUT", "04030201\\n08070605\\n");
  fs::create_directories(p.compilerDir());
  // Each case pairs options-file text with the arguments the record must show. Only the \r right
  // before a \n is dropped, so "a\rb\r\r\n" gives "a\rb\r". Lines that are empty or only
  // whitespace give no argument, while blanks inside any other line are kept.
  const struct {
    const char* what;
    std::string file;
    std::vector<std::string> arguments;
  } cases[] = {
      {"a semicolon and a comment",
       "--verbose; touch injected #\n",
       {"--verbose; touch injected #"}},
      {"a pipe", "--verbose | touch injected\n", {"--verbose | touch injected"}},
      {"an and-list", "--verbose && touch injected\n", {"--verbose && touch injected"}},
      {"a substitution", "--data-dir=$(touch injected)\n", {"--data-dir=$(touch injected)"}},
      {"backticks", "--data-dir=`touch injected`\n", {"--data-dir=`touch injected`"}},
      {"a redirection", "> injected\n", {"> injected"}},
      {"quotes",
       "'--verbose' \"--timeout-ms=9\" ';' touch injected\n",
       {"'--verbose' \"--timeout-ms=9\" ';' touch injected"}},
      {"a leading dash naming a program",
       "-c touch injected\n--pkg-dir=/bin/touch injected\n",
       {"-c touch injected", "--pkg-dir=/bin/touch injected"}},
      {"a variable and a pattern", "$HOME\n*\n", {"$HOME", "*"}},
      {"a new line starts the next argument",
       "--verbose\ntouch injected",
       {"--verbose", "touch injected"}},
      {"carriage returns",
       "--verbose\r\n--timeout-ms=9\r\na\rb\r\r\n",
       {"--verbose", "--timeout-ms=9", "a\rb\r"}},
      {"blanks inside a line stay",
       "  --verbose --timeout-ms=9 \n",
       {"  --verbose --timeout-ms=9 "}},
      {"empty and blank lines give none", "\n \t\n\r\n--verbose\n\n", {"--verbose"}},
      {"an empty file", "", {}},
  };
  // Each case rewrites the options file and removes the record and any "injected" file, so nothing
  // left by the previous case can make this one pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeText(p.compilerDir() / "ktesim_cmd_opts.txt", c.file);
    fs::remove(standIn.record);
    fs::remove(p.compilerDir() / "injected");
    std::vector<int8_t> in(16), out(8);
    EXPECT_EQ(messageOf([&] { p.run(in, out); }), "(no exception)");
    // The expected record is the working directory, then --pkg-dir=./Work, then one line for each
    // expected argument; an empty list adds nothing.
    std::string expected = fs::canonical(p.compilerDir()).string() + "\n--pkg-dir=./Work\n";
    for (const auto& a : c.arguments) expected += a + "\n";
    EXPECT_EQ(readText(standIn.record), expected);
    EXPECT_FALSE(fs::exists(p.compilerDir() / "injected"));
  }
  // No argument can carry a NUL byte: such a line is refused before the
  // simulator starts.
  writeText(p.compilerDir() / "ktesim_cmd_opts.txt", "--verbose\n--a\0b\n"s);
  // The s suffix above keeps the NUL byte inside the std::string. Removing the record lets the
  // final check show that the script never started.
  fs::remove(standIn.record);
  std::vector<int8_t> in(16), out(8);
  EXPECT_NE(
      messageOf([&] {
        p.run(in, out);
      }).find("line 2 of " + p.compilerDir().string() + "/ktesim_cmd_opts.txt holds a NUL byte"),
      std::string::npos);
  EXPECT_FALSE(fs::exists(standIn.record));
}

TEST(KteSimRunner, Bf16ViewsAreNotSupported) {
  Partition p;
  // Even called with empty lists, the bfloat16 overload reports that it is not implemented.
  EXPECT_EQ(messageOf([&] { p.runner->executeDevice({}, {}, {}); }),
            kAt + "177: Not implemented: KTE simulation from bfloat16, bfloat16 to bfloat16\n");
}

// What the simulator leaves, and what the runner makes of it. After every
// failure the same runner runs again.
TEST(KteSimRunner, SimulatorOutcomes) {
  StandIn standIn;
  Partition p;
  const std::string file = p.data().string() + "/ofm32_0.txt";
  // The output must be exactly two words, 8 bytes. Trailing empty lines and a missing final line
  // feed are accepted. A third word, a missing word, text that is not hexadecimal, or more than
  // eight digits are refused.
  const struct {
    const char* what;
    const char* output;  // null: no file
    const char* exit;
    bool onPath;
    std::string message;  // empty: success
  } cases[] = {
      {"exact words", "04030201\\n08070605\\n", "0", true, ""},
      {"trailing empty lines", "04030201\\n08070605\\n\\n\\n", "0", true, ""},
      {"no final line feed", "04030201\\n08070605", "0", true, ""},
      {"an extra word", "04030201\\n08070605\\n00000000\\n", "0", true,
       kAt + "98: '" + file + "' has more data than expected. Expected 8 bytes of data."},
      {"a word short", "04030201\\n", "0", true, "word 1 of the 2 expected (8 bytes) is missing"},
      {"not hexadecimal", "04030201\\nzz\\n", "0", true,
       "'" + file + "': word 1 is not a 32-bit hexadecimal number"},
      {"more than 32 bits", "104030201\\n08070605\\n", "0", true,
       "word 0 is not a 32-bit hexadecimal number"},
      {"no output file", nullptr, "0", true, kAt + "80: Could not open " + file},
      {"a failing simulator", "04030201\\n08070605\\n", "3", true,
       kAt + "71: ktesimulator failed!"},
      {"no simulator on PATH", nullptr, "0", false, kAt + "71: ktesimulator failed!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv output("KTESIM_STANDIN_OUTPUT", c.output);
    ScopedEnv exit("KTESIM_STANDIN_EXIT", c.exit);
    std::unique_ptr<ScopedEnv> path;
    // PATH becomes the record file's path, which is not a directory, so no ktesimulator can be
    // found on it.
    if (!c.onPath) path = std::make_unique<ScopedEnv>("PATH", standIn.record.c_str());
    // The input is sixteen 1s, while a successful run must give bytes 1 to 8. That shows `out` is
    // decoded from the words file and not copied from the input.
    std::vector<int8_t> in(16, 1), out(8);
    const std::string message = messageOf([&] { p.run(in, out); });
    if (c.message.empty()) {
      EXPECT_EQ(message, "(no exception)");
      EXPECT_EQ(out, (std::vector<int8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    } else if (c.message.rfind(kAt, 0) == 0) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      EXPECT_NE(message.find(file), std::string::npos) << message;
    }
  }
  // An output left by an earlier run never passes for a later one's.
  ScopedEnv good("KTESIM_STANDIN_OUTPUT", "04030201\\n08070605\\n");
  std::vector<int8_t> in(16), out(8);
  p.run(in, out);
  ScopedEnv none("KTESIM_STANDIN_OUTPUT", nullptr);
  EXPECT_EQ(messageOf([&] { p.run(in, out); }), kAt + "80: Could not open " + file);
}

}  // namespace
