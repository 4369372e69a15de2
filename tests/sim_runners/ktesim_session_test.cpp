// Sessions with runner type "ktesim" on the example packages, with the real
// ktesimulator found through PATH: the outputs equal the hardware runner's,
// failures leave the session usable, and a package directory whose name a
// shell would interpret runs as it is and runs nothing else. And
// ktesimulator on its own: a command line it refuses leaves no output.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "korvanrt/client.hpp"
#include "support/example_packages.hpp"
#include "support/loaded_runtime.hpp"
#include "support/messages.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using korvan::pack::HostTensor;
using korvan::pack::ModelDescription;
using korvanrt::client::ErtTensorType;
using korvanrt::client::Options;
using korvanrt_test::example;
using korvanrt_test::exampleNames;
using korvanrt_test::messageOf;
using korvanrt_test::openSession;
using korvanrt_test::Reference;
using korvanrt_test::referenceOf;
using korvanrt_test::ScopedEnv;
using korvanrt_test::ScratchDir;
using korvanrt_test::tensorOver;
using korvanrt_test::writtenExamples;

// ktesimulator of this build first on PATH.
std::unique_ptr<ScopedEnv> simulatorOnPath() {
  const char* old = std::getenv("PATH");
  return std::make_unique<ScopedEnv>(
      "PATH",
      (std::string(KTESIMULATOR_DIR) + ":" + (old != nullptr ? old : "/usr/bin:/bin")).c_str());
}

Options optionsFor(const fs::path& modelDir, const char* runnerType) {
  Options o;
  o.modelPath = modelDir.string();
  o.deviceName = "tmk";
  o.options["runner_type"] = std::string(runnerType);
  return o;
}

// The outputs of one inference on the reference inputs.
std::vector<HostTensor> infer(korvanrt::client::ImplBase& session, const ModelDescription& m,
                              Reference& ref) {
  const auto& part = m.partitions.at(0);
  std::vector<HostTensor> outs;
  for (const auto& t : ref.outputs) outs.push_back(HostTensor::zeros(t.type, t.shape));
  std::vector<ErtTensorType> inputs, outputs;
  for (size_t i = 0; i < ref.inputs.size(); ++i)
    inputs.push_back(tensorOver(ref.inputs[i], part.inputs[i].name));
  for (size_t i = 0; i < outs.size(); ++i)
    outputs.push_back(tensorOver(outs[i], part.outputs[i].name));
  session.forwardErtTensor(inputs, outputs);
  return outs;
}

bool simulated(const ModelDescription& m) {
  return m.kind == korvan::pack::PackageKind::plain && m.partitions.at(0).outputs.size() == 1;
}

TEST(KteSimSession, PlainSingleOutputExamplesMatchTheHardwareRunner) {
  const auto path = simulatorOnPath();
  size_t compared = 0;
  for (const auto& name : exampleNames()) {
    const auto m = example(name);
    if (!simulated(m)) continue;
    SCOPED_TRACE(name);
    const auto dir = writtenExamples() / m.name / m.name;
    auto ref = referenceOf(writtenExamples(), m);
    auto hw = openSession(optionsFor(dir, "hw"));
    auto sim = openSession(optionsFor(dir, "ktesim"));
    ASSERT_TRUE(sim->good());
    const auto expected = infer(*hw, m, ref);
    // Twice: every run writes and reads its files afresh.
    for (int round = 0; round < 2; ++round) {
      const auto got = infer(*sim, m, ref);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].bytes, expected[0].bytes);
      EXPECT_EQ(got[0].bytes, ref.outputs[0].bytes);
    }
    ++compared;
  }
  EXPECT_GE(compared, 10u);
}

TEST(KteSimSession, FailuresLeaveTheSessionUsable) {
  const auto m = example("conv_bf16");
  auto ref = referenceOf(writtenExamples(), m);
  auto session = openSession(optionsFor(writtenExamples() / m.name / m.name, "ktesim"));
  {
    const ScopedEnv noSimulator("PATH", "/nonexistent");
    EXPECT_TRUE(korvanrt_test::endsWith(messageOf([&] { infer(*session, m, ref); }),
                                        ":71: ktesimulator failed!"));
  }
  const auto path = simulatorOnPath();
  // An option the simulator does not know fails it too.
  const auto opts =
      writtenExamples() / m.name / m.name / "0" / "ktecompiler" / "ktesim_cmd_opts.txt";
  korvanrt_test::writeText(opts, "--no-such-option\n");
  EXPECT_TRUE(korvanrt_test::endsWith(messageOf([&] { infer(*session, m, ref); }),
                                      ":71: ktesimulator failed!"));
  korvanrt_test::writeText(opts, "--timeout-ms=20000\n\n");
  EXPECT_EQ(infer(*session, m, ref)[0].bytes, ref.outputs[0].bytes);
  fs::remove(opts);
  EXPECT_EQ(infer(*session, m, ref)[0].bytes, ref.outputs[0].bytes);
}

TEST(KteSimSession, DirectoryNamesAreTakenAsTheyAre) {
  const auto path = simulatorOnPath();
  const auto m = example("conv_bf16");
  auto ref = referenceOf(writtenExamples(), m);
  const ScratchDir scratch("ktesim_quoting");
  // Through an unquoting shell, "touch ktesim_injected" would run in the
  // working directory.
  const fs::path root = scratch.dir / "pkg dir;touch ktesim_injected;x";
  fs::create_directories(root);
  fs::copy(writtenExamples() / m.name / m.name, root / m.name, fs::copy_options::recursive);
  fs::remove(fs::current_path() / "ktesim_injected");
  auto session = openSession(optionsFor(root / m.name, "ktesim"));
  EXPECT_EQ(infer(*session, m, ref)[0].bytes, ref.outputs[0].bytes);
  EXPECT_TRUE(fs::exists(root / m.name / "0" / "ktecompiler" / "data" / "ofm32_0.txt"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "ktesim_injected"));
}

// The child starts in the package's compiler directory; a "ktesimulator"
// shipped there never runs, whatever relative entries PATH holds.
TEST(KteSimSession, AProgramShippedInThePackageNeverRuns) {
  const auto m = example("conv_bf16");
  auto ref = referenceOf(writtenExamples(), m);
  const ScratchDir scratch("ktesim_shipped_program");
  fs::copy(writtenExamples() / m.name / m.name, scratch.dir / m.name, fs::copy_options::recursive);
  const fs::path compilerDir = scratch.dir / m.name / "0" / "ktecompiler";
  const fs::path marker = scratch.dir / "shipped_program_ran";
  const fs::path shipped = compilerDir / "ktesimulator";
  korvanrt_test::writeText(shipped, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(shipped, fs::perms::owner_all);
  auto session = openSession(optionsFor(scratch.dir / m.name, "ktesim"));
  {
    const ScopedEnv relativeOnly("PATH", ".::ktecompiler");
    EXPECT_TRUE(korvanrt_test::endsWith(messageOf([&] { infer(*session, m, ref); }),
                                        ":71: ktesimulator failed!"));
  }
  {
    const ScopedEnv relativeFirst("PATH", (".::" + std::string(KTESIMULATOR_DIR)).c_str());
    EXPECT_EQ(infer(*session, m, ref)[0].bytes, ref.outputs[0].bytes);
  }
  EXPECT_FALSE(fs::exists(marker));
}

// A command line ktesimulator refuses (exit status 2) removes the output an
// earlier run left in the data directory it names, or in "data"; a line
// naming a directory outside its working directory is refused and removes
// nothing.
TEST(KteSimulator, RefusedCommandLinesLeaveNoOutput) {
  const ScratchDir scratch("ktesimulator_usage");
  const fs::path work = scratch.dir / "work", outside = scratch.dir / "outside";
  const struct {
    std::string arguments;
    std::string removed;  // empty: nothing
    std::string kept;
  } cases[] = {
      {"--no-such-option", "data", "out"},
      {"", "data", "out"},
      {"--pkg-dir=Work --timeout-ms=x", "data", "out"},
      {"--pkg-dir=Work --data-dir=", "data", "out"},
      {"--data-dir=out --no-such-option", "out", "data"},
      {"--no-such-option --data-dir=out --pkg-dir=Work", "out", "data"},
      // Directories outside the working directory are refused and left alone.
      {"--pkg-dir=Work --data-dir=../outside", "", "../outside"},
      {"--pkg-dir=Work --data-dir=data/../../outside", "", "../outside"},
      {"--pkg-dir=Work --data-dir=" + outside.string(), "", "../outside"},
      {"--pkg-dir=/ --data-dir=out", "out", "../outside"},
      {"--pkg-dir=Work/../.. --data-dir=out", "out", "../outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    for (const fs::path& dir : {work / "data", work / "out", outside}) {
      fs::create_directories(dir);
      korvanrt_test::writeText(dir / "ofm32_0.txt", "00000000\n");
    }
    const std::string command = "cd '" + work.string() + "' && '" + KTESIMULATOR_DIR +
                                "/ktesimulator' " + c.arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    if (!c.removed.empty()) {
      EXPECT_FALSE(fs::exists(work / c.removed / "ofm32_0.txt"));
    }
    EXPECT_TRUE(fs::exists(work / c.kept / "ofm32_0.txt"));
  }
}

}  // namespace
