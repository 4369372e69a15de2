// The shipped reference model, installed into a Python environment as the
// README says, runs every plain example through sessions of runner types
// tvg_be and tvg_mlir, and through korvanrt-run, with the reference outputs
// bit for bit (the hardware runner is held to the same files).

#include <gmock/gmock.h>

#include <cstdio>
#include <thread>

#include "session_fixture.hpp"
#include "sim_runners/korvan_tvg_runner.hpp"
#include "support/scoped_env.hpp"

namespace session_test {
namespace {

using korvanrt_test::ScopedEnv;

constexpr const char* kRunnerTypes[] = {"tvg_be", "tvg_mlir"};

// A Python environment with the reference model in the site-packages of the
// embedded interpreter's version; VIRTUAL_ENV names it while it lives.
struct PythonEnv {
  Scratch scratch{"korvanrt_tvg_env"};
  fs::path sitePackages;
  ScopedEnv venv{"VIRTUAL_ENV", scratch.dir.c_str()};
  ScopedEnv conda{"CONDA_PREFIX", nullptr};

  PythonEnv() {
    const auto [major, minor] = korvanrt::embeddedPythonVersion();
    sitePackages = scratch.dir / "lib" /
                   ("python" + std::to_string(major) + "." + std::to_string(minor)) /
                   "site-packages";
    fs::create_directories(sitePackages);
    fs::copy(fs::path(KORVAN_REFERENCE_MODEL_DIR) / "korvan", sitePackages / "korvan",
             fs::copy_options::recursive);
  }
};

Options tvgOptions(const std::string& name, const std::string& runnerType) {
  Options o = directoryOptions(writtenExamples() / name / name);
  o.options["runner_type"] = runnerType;
  return o;
}

// The reference runners convert on the CPU only: a model with a tensor that
// only a programmable-logic converter converts is not among them.
std::vector<std::string> plainExamples() {
  std::vector<std::string> names;
  for (const auto& name : exampleNames()) {
    const auto m = example(name);
    if (m.kind == PackageKind::plain && !korvan::pack::needsPlConverters(m)) names.push_back(name);
  }
  return names;
}

TEST(TVGExamples, EveryPlainExampleGivesTheReferenceOutputs) {
  PythonEnv env;
  for (const auto& name : plainExamples()) {
    const auto m = example(name);
    const auto ref = referenceOf(writtenExamples(), m);
    for (const char* type : kRunnerTypes) {
      SCOPED_TRACE(name + " " + type);
      Session s = openSession(tvgOptions(name, type));
      ASSERT_TRUE(s->good());
      auto outs = zerosLike(ref.outputs);
      auto in = ref.inputs;
      auto inputs = handlesOver(in, m.partitions[0].inputs);
      auto outputs = handlesOver(outs, m.partitions[0].outputs);
      testing::internal::CaptureStdout();
      s->forwardErtTensor(inputs, outputs);
      testing::internal::GetCapturedStdout();
      for (size_t i = 0; i < outs.size(); ++i)
        EXPECT_EQ(outs[i].bytes, ref.outputs[i].bytes) << "output " << i;
    }
  }
  // The test vectors of the first execution.
  const fs::path first =
      writtenExamples() / "conv_bf16" / "conv_bf16" / "0" / "tvg_output.dir.mlir.batch_1";
  EXPECT_TRUE(fs::exists(first / "manifest.json"));
  EXPECT_TRUE(fs::exists(first / "ifm_0.bin"));
  EXPECT_EQ(fs::file_size(first / "ofm_0.bin"), 4u * 1 * 4 * 1 * 8 * 2);
}

TEST(TVGExamples, KorvanrtRunPassesWithTheReferenceRunners) {
  PythonEnv env;
  for (const auto& name : plainExamples()) {
    for (const char* type : kRunnerTypes) {
      SCOPED_TRACE(name + " " + type);
      const std::string command = std::string(KORVANRT_RUN_TOOL) + " run " +
                                  (writtenExamples() / name / name).string() +
                                  " --option runner_type=" + type + " 2>&1";
      FILE* pipe = ::popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      std::string output;
      char buffer[4096];
      while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
      EXPECT_EQ(::pclose(pipe), 0) << output;
      EXPECT_THAT(output, ::testing::HasSubstr("result      PASS")) << output;
    }
  }
}

// Two sessions on two threads, each with reference runs at the same time as
// the other's, and a third session's runner executed by two threads at once.
TEST(TVGExamples, ConcurrentSessionsGetTheirOwnOutputs) {
  PythonEnv env;
  const std::vector<std::pair<std::string, std::string>> runs = {{"conv_bf16", "tvg_be"},
                                                                 {"quant_int8", "tvg_mlir"}};
  testing::internal::CaptureStdout();
  std::vector<Session> sessions;
  for (const auto& [name, type] : runs) sessions.push_back(openSession(tvgOptions(name, type)));
  Session shared = openSession(tvgOptions("loopback_two_inputs", "tvg_be"));
  std::vector<std::thread> threads;
  auto loop = [](ImplBase* s, const std::string& name) {
    const auto m = example(name);
    const auto ref = referenceOf(writtenExamples(), m);
    for (int k = 0; k < 5; ++k) {
      auto outs = zerosLike(ref.outputs);
      auto in = ref.inputs;
      auto inputs = handlesOver(in, m.partitions[0].inputs);
      auto outputs = handlesOver(outs, m.partitions[0].outputs);
      s->forwardErtTensor(inputs, outputs);
      for (size_t i = 0; i < outs.size(); ++i)
        EXPECT_EQ(outs[i].bytes, ref.outputs[i].bytes) << name << " run " << k << " output " << i;
    }
  };
  for (size_t i = 0; i < runs.size(); ++i)
    threads.emplace_back(loop, sessions[i].get(), runs[i].first);
  for (int i = 0; i < 2; ++i) threads.emplace_back(loop, shared.get(), "loopback_two_inputs");
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStdout();
  const fs::path dir = writtenExamples() / "loopback_two_inputs" / "loopback_two_inputs" / "0";
  for (int n = 1; n <= 10; ++n)
    EXPECT_TRUE(fs::exists(dir / ("tvg_output.dir.tensor_dims.batch_" + std::to_string(n)) /
                           "manifest.json"))
        << n;
}

TEST(TVGExamples, CreationNeedsAnEnvironmentAndAPackageDirectory) {
  {
    ScopedEnv venv("VIRTUAL_ENV", nullptr), conda("CONDA_PREFIX", nullptr);
    EXPECT_TRUE(endsWith(messageOf([&] { openSession(tvgOptions("conv_bf16", "tvg_be")); }),
                         ": CONDA_PREFIX or VIRTUAL_ENV required for end2end TVG run is not set."));
  }
  PythonEnv env;
  const Scratch cache;
  const std::string bytes = readText(writtenExamples() / "conv_bf16" / "conv_bf16.kpkg");
  Options o = memoryOptions(bytes, "conv_bf16", cache.dir);
  o.options["runner_type"] = std::string("tvg_mlir");
  EXPECT_TRUE(endsWith(messageOf([&] { openSession(o); }),
                       ": Runner type tvg_mlir runs package directories only"));
}

// The runtime library installed in an environment of the interpreter's own
// version is found even though the first places looked at are python3.10
// and python3.12.
TEST(TVGExamples, LibraryPathInAnEnvironmentOfAnyVersion) {
  using korvanrt::client::impl::getLibPath;
  const Scratch env;
  const fs::path lib311 = env.dir / "lib" / "python3.11" / "site-packages" / "korvanrt" / "lib";
  const std::string p310 =
      (env.dir / "lib" / "python3.10" / "site-packages" / "korvanrt" / "lib" / "libkorvanrt.so")
          .string();
  const std::string p312 =
      (env.dir / "lib" / "python3.12" / "site-packages" / "korvanrt" / "lib" / "libkorvanrt.so")
          .string();
  {
    ScopedEnv venv("VIRTUAL_ENV", env.dir.c_str()), conda("CONDA_PREFIX", nullptr);
    EXPECT_EQ(getLibPath(""), p310);
    fs::create_directories(lib311);
    writeText(lib311 / "libkorvanrt.so", "");
    EXPECT_EQ(getLibPath(""), (lib311 / "libkorvanrt.so").string());
  }
  {
    ScopedEnv venv("VIRTUAL_ENV", nullptr), conda("CONDA_PREFIX", env.dir.c_str());
    EXPECT_EQ(getLibPath(""), (lib311 / "libkorvanrt.so").string());
    fs::remove(lib311 / "libkorvanrt.so");
    EXPECT_EQ(getLibPath(""), p312);
  }
  ScopedEnv venv("VIRTUAL_ENV", nullptr), conda("CONDA_PREFIX", nullptr);
  EXPECT_EQ(getLibPath("/opt/x/libother.so"), "/opt/x/libkorvanrt.so");
}

}  // namespace
}  // namespace session_test
