// korvanrt-run as a user runs it: subprocesses on the example packages,
// checked for their exit codes (0 pass, 1 mismatch, 2 error) and messages.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "json_schema_check.hpp"
#include "npy_file.hpp"
#include "support/files.hpp"

namespace korvan::run {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Result of one tool invocation: the exit code, or -1 when the process did not exit normally, and
// everything it wrote to stdout and stderr.
struct Outcome {
  int code = -1;
  std::string out, err;
};

using korvanrt_test::readText;

// Each test works in its own temporary directory, named from the process id and the test name, so
// concurrent test processes and tests do not share files. The tool's captured stdout and stderr
// land there too.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("korvanrt-run-cli-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier process with the same pid and test name left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // After a failure the directory, with the last out and err files, stays for inspection.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // `environment`: assignments put before the command.
  Outcome tool(const std::string& arguments, const std::string& environment = "") {
    // Runs the tool built with the tests; KORVANRT_RUN_TOOL is a macro holding its path.
    return program(KORVANRT_RUN_TOOL, arguments, environment);
  }
  // Also called directly when the executable is not the built tool's usual path, as in the
  // simulator test.
  Outcome program(const std::string& executable, const std::string& arguments,
                  const std::string& environment) {
    // The line goes to the shell. The environment text (assignments or a cd prefix) comes first
    // and the executable is single-quoted. The shell splits the arguments into words, which is how
    // one string carries several options. Both streams are redirected into files that each call
    // overwrites.
    const std::string command = environment + "'" + executable + "' " + arguments + " >'" +
                                (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "'";
    // On POSIX std::system returns a wait status, hence the WIFEXITED and WEXITSTATUS decoding; a
    // tool ended by a signal reports -1.
    const int status = std::system(command.c_str());
    Outcome o;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read after the process has ended, so each file holds exactly this call's output.
    o.out = readText(dir_ / "out");
    o.err = readText(dir_ / "err");
    return o;
  }

  // The directory form sits at <examples>/<name>/<name> and the memory form beside it as
  // <name>.kpkg. For conv_bf16 that is conv_bf16/conv_bf16 and conv_bf16/conv_bf16.kpkg.
  static std::string example(const std::string& name, bool memory = false) {
    const fs::path base = fs::path(KORVANRT_EXAMPLES_DIR) / name;
    return (memory ? base / (name + ".kpkg") : base / name).string();
  }
  static std::string sample(const std::string& name, const std::string& file) {
    // Files of the first reference sample, for example conv_bf16/reference/0/output/ofm_ddr_0.npy.
    return (fs::path(KORVANRT_EXAMPLES_DIR) / name / "reference" / "0" / file).string();
  }

  fs::path dir_;
};

// Expected exit codes in the table: errors in inputs, options or output places expect 2, a
// tolerance mismatch 1, and a pass 0. Messages are matched as substrings, so each case names only
// the part that matters.
TEST_F(CliTest, ExitCodesAndMessages) {
  // Files for the error cases: a wrong-shaped input, a wrong-typed one, a
  // malformed .npy and expected outputs off by one element.
  pack::HostTensor narrow = pack::HostTensor::zeros(pack::ElementType::fp32, {1, 8, 4, 4});
  // 8 channels where the package expects 16.
  pack::writeNpy(dir_ / "narrow.npy", narrow);
  // The right shape, but with int8 elements instead of float.
  pack::HostTensor ints = pack::HostTensor::zeros(pack::ElementType::int8, {1, 16, 4, 4});
  pack::writeNpy(dir_ / "ints.npy", ints);
  std::ofstream(dir_ / "broken.npy") << "\x93NUMPY\x01\x00\xff\xff{'descr'";
  // NumPy's default float64, as np.save writes it (header padded to 64).
  {
    // A version 1 .npy file starts with a 10-byte prefix: 6 bytes of magic, 2 version bytes and a
    // 2-byte header length. The header plus its closing newline is padded with spaces so that
    // prefix and header end on a multiple of 64.
    std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (1, 16, 4, 4), }";
    // This header is 66 characters: 10 + 66 + 1 = 77, and 77 % 64 = 13. So 51 spaces are added,
    // and the header with its newline is 118 bytes, ending at offset 128.
    header.append((64 - (10 + header.size() + 1) % 64) % 64, ' ');
    header.push_back('\n');
    std::ofstream f64(dir_ / "f64.npy", std::ios::binary);
    // Zero bytes are streamed as single chars, because streaming a C string stops at its first
    // NUL. The length goes low byte first (118, then 0). The data is 256 float64 zeros for the
    // 1×16×4×4 shape.
    f64 << "\x93NUMPY\x01" << '\0' << static_cast<char>(header.size()) << '\0' << header
        << std::string(256 * 8, '\0');
  }
  // A regular file, used below where a directory, a writable place or JSON is expected.
  std::ofstream(dir_ / "a_file") << "x";
  pack::HostTensor expected = pack::readNpy(sample("conv_bf16", "output/ofm_ddr_0.npy"));
  // Element 5 is off by exactly 1.0. So atol 1.5 accepts it, atol 0 reports it, and the tool names
  // atol 1 as the bound that would pass.
  expected.set<float>(5, expected.get<float>(5) + 1.0f);
  pack::writeNpy(dir_ / "off.npy", expected);

  const std::string conv = example("conv_bf16");
  // Spliced into the expected messages, which quote paths exactly as they were given.
  const std::string d = dir_.string();
  // Each case gives the arguments, the exit code, and text that must appear in stdout and in
  // stderr.
  const struct {
    std::string arguments;
    int code;
    std::string inOut, inErr;
  } cases[] = {
      {"run " + conv, 0, "PASS        ofm_ddr_0", ""},
      {"run " + example("conv_bf16", true), 0, "result      PASS", ""},
      // Pooled device buffers, also for a caller batch the runtime splits.
      {"run " + conv + " --io pool", 0, "result      PASS", ""},
      {"run " + example("batch_double", true) + " --io pool --cache-dir " + d + "/cache", 0,
       "result      PASS", ""},
      {"run " + conv + " --expected ofm_ddr_0=@" + d + "/off.npy", 1, "MISMATCH    ofm_ddr_0", ""},
      {"run " + conv + " --expected ofm_ddr_0=@" + d + "/off.npy --atol 1.5", 0, "PASS", ""},
      // Per output, and the figures that say how far off it is.
      {"run " + conv + " --expected ofm_ddr_0=@" + d + "/off.npy --atol ofm_ddr_0=1.5 --atol 0", 0,
       "PASS", ""},
      {"run " + conv + " --expected ofm_ddr_0=@" + d + "/off.npy --atol 0 --rtol 0", 1,
       "passes with atol >= 1 (at rtol 0)", ""},
      {"run " + conv + " --atol ofm_dd_0=1", 2, "", "unknown output \"ofm_dd_0\"; did you mean"},
      {"run " + conv + " --input ifm_ddr_0=random --seed 5", 0, "seed        5", ""},
      {"run " + conv + " --input ifm_dr_0=random", 2, "",
       "error: unknown input \"ifm_dr_0\"; did you mean \"ifm_ddr_0\"? (known: ifm_ddr_0)"},
      {"run " + conv + " --expected ofm=@" + d + "/off.npy", 2, "", "unknown output \"ofm\""},
      {"run " + conv + " --input ifm_ddr_0=@" + d + "/narrow.npy", 2, "",
       "error: input ifm_ddr_0: expected float [1, 16, 4, 4], given float [1, 8, 4, 4]"},
      {"run " + conv + " --input ifm_ddr_0=@" + d + "/ints.npy", 2, "",
       "given int8 [1, 16, 4, 4]: element types differ"},
      {"run " + conv + " --input ifm_ddr_0=@" + d + "/broken.npy", 2, "", "broken.npy: .npy:"},
      {"run " + conv + " --input ifm_ddr_0=@" + d + "/absent.npy", 2, "",
       "absent.npy: No such file or directory"},
      {"run " + conv + " --input ifm_ddr_0=@" + d + "/f64.npy", 2, "",
       "unsupported dtype <f8 (read: <f4, |i1, |u1, <i2, <u2, <i4, |b1); save it as float32: "
       "np.save(path, x.astype(np.float32))"},
      // A package's parent directory, as korvan-pack lays it out.
      {"run " + fs::path(conv).parent_path().string(), 2, "", "; did you mean " + conv + "?"},
      // Numbers out of range are refused before anything runs.
      {"run " + conv + " --atol -1", 2, "", "--atol -1: must be a finite number of at least 0"},
      {"run " + conv + " --rtol inf", 2, "", "--rtol inf: must be a finite number of at least 0"},
      {"bench " + conv + " --itrations 5", 2, "",
       "error: unknown option --itrations; did you mean --iterations? (korvanrt-run bench --help "
       "lists the options)"},
      {"run " + conv + " --profile=" + d + " --ouput-dir=" + d, 2, "",
       "unknown option --ouput-dir; did you mean --output-dir?"},
      {"bench " + conv + " --iterations 0", 2, "",
       "--iterations: must be a whole number of at least 1"},
      // Negative or too large for an unsigned option: refused, not wrapped
      // around into a run that never ends.
      {"bench " + conv + " --iterations -3", 2, "", "--iterations: must be a whole number"},
      {"bench " + conv + " --warmup -1", 2, "", "--warmup: must be a whole number of at least 0"},
      {"run " + conv + " --seed 18446744073709551616", 2, "", "--seed: must be a whole number"},
      {"bench " + conv + " --duration nan", 2, "", "--duration: must be a finite number"},
      // Devices: known names only, and a family that runs the package's form.
      {"run " + conv + " --device pavik", 2, "",
       "unknown device \"pavik\"; did you mean \"Pavik\"?"},
      {"run " + conv + " --device TMK", 2, "", "unknown device \"TMK\"; did you mean \"tmk\"?"},
      {"run " + conv + " --device nd2", 2, "",
       "device nd2 runs ELF modules; the package holds a transaction binary"},
      {"run " + conv + " --option gosp=3", 2, "",
       "unknown option \"gosp\"; did you mean \"gops\"?"},
      // Runner types the runtime would take for the device.
      {"run " + conv + " --option runner_type=ktsim", 2, "",
       "error: unknown runner_type \"ktsim\"; did you mean \"ktesim\"? (known: hw, ktesim, "
       "tvg_be, tvg_mlir)"},
      // The simulator reads the partition's files.
      {"run " + example("conv_bf16", true) + " --option runner_type=ktesim", 2, "",
       "error: Runner type ktesim runs package directories only"},
      {"run " + conv + " --option my_own_key=3", 0, "result      PASS",
       "note: option my_own_key is not one the runtime reads"},
      // Output places are checked before the run, not after it.
      {"bench " + conv + " --report " + d + "/missing/r.json", 2, "",
       "--report " + d + "/missing/r.json: cannot write: directory " + d +
           "/missing does not exist"},
      {"bench " + conv + " --times " + d, 2, "", "it is a directory"},
      {"run " + conv + " --output-dir " + d + "/a_file", 2, "", "--output-dir " + d + "/a_file"},
      {"bench " + conv + " --baseline " + d + "/a_file", 2, "",
       "--baseline " + d + "/a_file: not JSON"},
      {"bench " + conv + " --max-regression 5%", 2, "", "--max-regression needs --baseline"},
      {"bench " + conv + " --threads 1,2 --baseline " + d + "/a_file", 2, "",
       "--baseline compares one configuration"},
      {"bench " + conv + " --threads 1,0", 2, "", "--threads"},
      {"bench " + conv + " --io copy,mmap", 2, "", "--io"},
      {"--version", 0, "korvanrt-run ", ""},
      {"run " + conv + " --input ifm_ddr_0", 2, "", "is not NAME=@file.npy or NAME=random"},
      {"run " + d + "/no_such_package", 2, "", "no_such_package: no such package"},
      {"run " + d, 2, "", "not a model package"},
      {"run " + conv + " --option num_of_trelmrt_threads=many", 2, "",
       "option num_of_trelmrt_threads: \"many\" is not a 32-bit integer"},
      // The runtime's own message comes through.
      {"run " + conv + " --option num_of_trelmrt_threads=9", 2, "", "cannot exceed 8!"},
      {"run " + conv + " --io mmap", 2, "", "--io"},
      {"", 2, "", "subcommand"},
      {"frobnicate", 2, "", ""},
      {"--help", 0, "Subcommands:", ""},
  };
  for (const auto& c : cases) {
    // Each case starts a new process, in table order.
    const Outcome o = tool(c.arguments);
    EXPECT_EQ(o.code, c.code) << c.arguments << "\n" << o.out << o.err;
    // find("") returns 0, never npos, so an empty expectation always passes and leaves that stream
    // unchecked.
    EXPECT_NE(o.out.find(c.inOut), std::string::npos) << c.arguments << "\n" << o.out;
    EXPECT_NE(o.err.find(c.inErr), std::string::npos) << c.arguments << "\n" << o.err;
  }
}

TEST_F(CliTest, MismatchListsTheFirstBadIndices) {
  pack::HostTensor expected = pack::readNpy(sample("conv_bf16", "output/ofm_ddr_0.npy"));
  expected.set<float>(17, expected.get<float>(17) + 2.0f);  // [0, 1, 0, 1]
  // In row-major order, 17 = 1×16 + 0×4 + 1, which gives the index the summary must print. This
  // holds when the last two dimensions are 4 and 4.
  pack::writeNpy(dir_ / "off.npy", expected);
  const Outcome o =
      tool("run " + example("conv_bf16") + " --expected ofm_ddr_0=@" + (dir_ / "off.npy").string() +
           " --output-dir " + (dir_ / "out_npy").string());
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  // One element of the reference's 128 was changed, so exactly one mismatch is reported.
  EXPECT_NE(o.out.find("mismatches 1/128"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("at [0, 1, 0, 1]"), std::string::npos) << o.out;
  // The change was +2.0, so the largest absolute error is 2.
  EXPECT_NE(o.out.find("max abs error 2"), std::string::npos) << o.out;
  // The written output equals the reference bit for bit.
  const auto written = pack::readNpy(dir_ / "out_npy" / "ofm_ddr_0.npy");
  // Only the expected file was edited, so the device's output must still match the untouched
  // reference byte for byte.
  EXPECT_EQ(written.bytes, pack::readNpy(sample("conv_bf16", "output/ofm_ddr_0.npy")).bytes);
}

// run --report writes the accuracy figures; --baseline fails a run whose
// output got less accurate, even within the tolerance.
TEST_F(CliTest, RunAccuracyReportAndBaseline) {
  pack::HostTensor expected = pack::readNpy(sample("conv_bf16", "output/ofm_ddr_0.npy"));
  // Off by 1.0 at element 17: within atol 1.5, but worse than the zero error the first report
  // records.
  expected.set<float>(17, expected.get<float>(17) + 1.0f);
  pack::writeNpy(dir_ / "off.npy", expected);
  const std::string conv = example("conv_bf16"), report = (dir_ / "a.json").string();
  // This first run writes the report that the cases below use as their baseline, so it must come
  // first. With no --expected, the reference outputs are compared and the error is 0.
  ASSERT_EQ(tool("run " + conv + " --report " + report).code, 0);
  const json doc = test::readJsonFile(report);
  EXPECT_EQ(doc["schema"], "korvanrt-run.accuracy");
  EXPECT_EQ(doc["result"], "pass");
  EXPECT_EQ(doc["outputs"][0]["name"], "ofm_ddr_0");
  EXPECT_EQ(doc["outputs"][0]["max_abs_error"], 0.0);
  EXPECT_EQ(doc["outputs"][0]["cosine_similarity"].is_number(), true);

  // Same table shape as above. The arguments are appended to "run <conv> ", so every comparison is
  // on the same package.
  const struct {
    std::string arguments;
    int code;
    std::string inOut, inErr;
  } cases[] = {
      {"--baseline " + report, 0, "mismatches 0 -> 0: not worse", ""},
      {"--expected ofm_ddr_0=@" + (dir_ / "off.npy").string() + " --atol 1.5 --baseline " + report,
       1, "result      PASS; less accurate than the baseline", ""},
      {"--baseline " + (dir_ / "off.npy").string(), 2, "", "not JSON"},
  };
  for (const auto& c : cases) {
    // A .npy file given as a baseline is refused as not JSON, exit 2.
    const Outcome o = tool("run " + conv + " " + c.arguments);
    EXPECT_EQ(o.code, c.code) << c.arguments << "\n" << o.out << o.err;
    EXPECT_NE(o.out.find(c.inOut), std::string::npos) << c.arguments << "\n" << o.out;
    EXPECT_NE(o.err.find(c.inErr), std::string::npos) << c.arguments << "\n" << o.err;
  }
}

// The summary and both reports say how each tensor is converted; the
// container a package carries is used when no option names one; a
// converter container that does not exist is refused, not replaced by the
// CPU without a word.
TEST_F(CliTest, ConverterRoutesAreReported) {
  const std::string name = "loopback_pl_bf16_hcwnc8";
  const std::string package = example(name);
  const fs::path base = fs::path(KORVANRT_EXAMPLES_DIR) / name;
  // The converter container korvan-pack places beside the package directory. The first case names
  // it explicitly; the second must find it without an option.
  const std::string container = (base / "pl-converters.fabpak").string();
  // The summary line expected whenever both tensors go through the container's PL converters.
  const std::string pl =
      "route       ifm_ddr_0 PL (NCHWFp32ToHCWNCsBf16_PL), ofm_ddr_0 PL "
      "(HCWNCsBf16ToNCHWFp32_PL)\n";
  struct Case {
    std::string arguments;
    int code;
    std::string inOut, inErr;
  };
  // A copy of the package directory away from its container. The run then falls back to CPU
  // conversion and says why for each tensor.
  fs::copy(base / name, dir_ / name, fs::copy_options::recursive);
  // The width-blocked package is moved away as well. It has no CPU plan, so that run is refused
  // with exit 2.
  fs::copy_file(fs::path(example("loopback_pl_wo4hw4", true)), dir_ / "loopback_pl_wo4hw4.kpkg");
  const Case cases[] = {
      {"run " + package + " --option pl_converter_fabpak_path=" + container, 0, pl, ""},
      // The container korvan-pack writes beside the package, without options.
      {"run " + package, 0, pl, ""},
      {"run " + example(name, true) + " --cache-dir " + (dir_ / "cache").string(), 0, pl, ""},
      // A package moved away from it.
      {"run " + (dir_ / name).string() + " --reference " + (base / "reference").string(), 0,
       "route       ifm_ddr_0 CPU (NCHWFp32ToHCWNCsBf16_PL: no converter container), ofm_ddr_0 CPU "
       "(HCWNCsBf16ToNCHWFp32_PL: no converter container)\n",
       ""},
      {"run " + (dir_ / "loopback_pl_wo4hw4.kpkg").string() + " --cache-dir " +
           (dir_ / "cache").string() + " --reference " +
           (fs::path(KORVANRT_EXAMPLES_DIR) / "loopback_pl_wo4hw4" / "reference").string(),
       2, "", "layout Wo4HW4 has no CPU conversion plan"},
      {"run " + example("conv_bf16", true), 0, "route       ifm_ddr_0 CPU, ofm_ddr_0 CPU\n", ""},
      {"run " + package +
           " --option pl_converter_fabpak_path=" + (base / "pl-converters.fabpk").string(),
       2, "",
       "error: option pl_converter_fabpak_path: \"" + (base / "pl-converters.fabpk").string() +
           "\" does not exist; did you mean \"" + container + "\"?"},
      {"bench " + package + " --warmup 0 --iterations 2 --report " + (dir_ / "r.json").string(), 0,
       pl, ""},
      {"run " + package + " --option pl_converter_fabpak_path=" + container + " --report " +
           (dir_ / "a.json").string(),
       0, pl, ""},
  };
  // Runs in table order. The bench case writes r.json and the last case writes a.json; both are
  // read after the loop.
  for (const auto& c : cases) {
    const Outcome o = tool(c.arguments);
    EXPECT_EQ(o.code, c.code) << c.arguments << "\n" << o.out << o.err;
    EXPECT_NE(o.out.find(c.inOut), std::string::npos) << c.arguments << "\n" << o.out;
    EXPECT_NE(o.err.find(c.inErr), std::string::npos) << c.arguments << "\n" << o.err;
  }
  // Both reports must list the same two PL routes, one per tensor, each with its direction and
  // converter kernel.
  const json routes = json::parse(R"([
      {"name": "ifm_ddr_0", "direction": "input", "route": "PL",
       "kernel": "NCHWFp32ToHCWNCsBf16_PL"},
      {"name": "ofm_ddr_0", "direction": "output", "route": "PL",
       "kernel": "HCWNCsBf16ToNCHWFp32_PL"}])");
  const json bench = test::readJsonFile((dir_ / "r.json").string());
  // schemaViolations returns the list of violations, so an empty vector means the bench report
  // matches the schema.
  EXPECT_EQ(test::schemaViolations(test::readJsonFile(KORVANRT_REPORT_SCHEMA), bench),
            std::vector<std::string>{});
  EXPECT_EQ(bench["routes"], routes);
  EXPECT_EQ(test::readJsonFile((dir_ / "a.json").string())["routes"], routes);

  // A container named relative to the caller's directory still reaches the
  // runtime when --profile changes the working directory. The width-blocked
  // example has no CPU route, so it passes only through its converters.
  const std::string wide = "loopback_pl_wo4hw4";
  // The environment argument prefixes the command with a cd into the example directory. The
  // relative container name is valid only from that directory.
  const Outcome relative =
      tool("run " + example(wide) + " --option pl_converter_fabpak_path=pl-converters.fabpak" +
               " --profile " + (dir_ / "profile").string(),
           "cd '" + (fs::path(KORVANRT_EXAMPLES_DIR) / wide).string() + "' && ");
  EXPECT_EQ(relative.code, 0) << relative.out << relative.err;
  // The PL route shows the container was found; this example has no CPU route to fall back on.
  EXPECT_NE(relative.out.find(" PL (HWFp32ToWo4HW4Bf16_PL)"), std::string::npos) << relative.out;
}

// Every example package, in both forms: info describes it, run passes
// against its reference outputs and a short bench completes. Custom operators
// and graphs come as package directories only. A width-blocked tensor has
// no CPU route: that example runs through the converter container it
// carries.
TEST_F(CliTest, EveryExampleInBothForms) {
  // Examples that ship no .kpkg. For these, the memory form must be absent rather than run.
  const std::set<std::string> directoryOnly{"custom_op_copy", "graph_two_ops"};
  // Listed only so the check below confirms the example exists and the converter-only path stays
  // covered.
  const std::set<std::string> convertersOnly{"loopback_pl_wo4hw4"};
  std::vector<std::string> names;
  // Every directory under the examples directory counts as an example.
  for (const auto& entry : fs::directory_iterator(KORVANRT_EXAMPLES_DIR))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  // A floor on the count, so that a wrong or empty examples directory fails instead of passing
  // with nothing run.
  ASSERT_GE(names.size(), 10u);
  for (const auto& name : convertersOnly)
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  for (const auto& name : names) {
    for (const bool memory : {false, true}) {
      const std::string package = example(name, memory);
      if (memory && directoryOnly.count(name) != 0) {
        EXPECT_FALSE(fs::exists(package)) << package;
        continue;
      }
      // info must succeed and print the model line for every form that exists.
      const Outcome info = tool("info " + package);
      EXPECT_EQ(info.code, 0) << package << "\n" << info.err;
      EXPECT_NE(info.out.find("model       "), std::string::npos) << info.out;
      // One cache directory is shared by every run and bench in this test.
      const std::string options = " --cache-dir " + (dir_ / "cache").string();
      const Outcome run = tool("run " + package + options);
      EXPECT_EQ(run.code, 0) << package << "\n" << run.out << run.err;
      EXPECT_NE(run.out.find("result      PASS"), std::string::npos) << package << "\n" << run.out;
      // A short bench of one warmup and three measured iterations; only its exit code is checked.
      const Outcome bench = tool("bench " + package + " --warmup 1 --iterations 3" + options);
      EXPECT_EQ(bench.code, 0) << package << "\n" << bench.out << bench.err;
    }
  }
}

// Every example the simulator can run (a plain partition with one output,
// for which the writer leaves ktecompiler/Work) passes on the simulator
// runner, with ktesimulator found through PATH.
TEST_F(CliTest, PlainSingleOutputExamplesPassOnTheSimulator) {
  // Counts the examples actually run; checked against a floor at the end.
  size_t simulated = 0;
  for (const auto& entry : fs::directory_iterator(KORVANRT_EXAMPLES_DIR)) {
    const std::string name = entry.path().filename().string();
    // An example qualifies when <name>/<name>/0/ktecompiler/Work exists; all others are skipped
    // without a check.
    if (!entry.is_directory() || !fs::exists(entry.path() / name / "0" / "ktecompiler" / "Work"))
      continue;
    // The simulator's directory goes first on PATH. $PATH is escaped so the shell, not this
    // program, expands it.
    const Outcome run = tool("run " + example(name) + " --option runner_type=ktesim",
                             std::string("PATH='") + KTESIMULATOR_DIR + "':\"$PATH\" ");
    EXPECT_EQ(run.code, 0) << name << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("result      PASS"), std::string::npos) << name << "\n" << run.out;
    ++simulated;
  }
  // At least 10 examples must qualify, so the filter cannot silently select none.
  EXPECT_GE(simulated, 10u);
}

// Without ktesimulator on PATH, the simulator runner finds it beside the
// tool: in the build tree (tools/ktesim/) and installed (one bin/).
TEST_F(CliTest, SimulatorFoundBesideTheTool) {
  // A throwaway bin directory holding copies of the tool and the simulator, laid out as an install
  // with both in one bin/.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(KORVANRT_RUN_TOOL, bin / "korvanrt-run");
  fs::copy_file(fs::path(KTESIMULATOR_DIR) / "ktesimulator", bin / "ktesimulator");
  // First the build-tree tool, then the copy: each must find a simulator beside itself.
  for (const std::string& executable :
       {std::string(KORVANRT_RUN_TOOL), (bin / "korvanrt-run").string()}) {
    // PATH is cut down to /usr/bin:/bin, so the simulator cannot come from PATH.
    const Outcome run =
        program(executable, "run " + example("conv_bf16") + " --option runner_type=ktesim",
                "PATH=/usr/bin:/bin ");
    EXPECT_EQ(run.code, 0) << executable << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("result      PASS"), std::string::npos) << executable << "\n" << run.out;
  }
}

TEST_F(CliTest, InfoShowsTheInterface) {
  // The memory form of an example with runtime transformations, printed as JSON and parsed here.
  const Outcome o = tool("info --json " + example("loopback_rt_transformations", true));
  ASSERT_EQ(o.code, 0) << o.err;
  const json doc = json::parse(o.out);
  EXPECT_EQ(doc["form"], "memory");
  EXPECT_EQ(doc["model"], "loopback_rt_transformations");
  const json& input = doc["partitions"][0]["inputs"][0];
  EXPECT_EQ(input["cpu"]["dtype"], "float");
  EXPECT_EQ(input["hw"]["format"], "NHWC");
  EXPECT_EQ(input["rt_transformations"][0]["transformation"], "quantize");
  // Device buffers by kind, from the package's external-buffer description.
  const json& buffers = doc["partitions"][0]["device_buffers"];
  // Only positive sizes are checked, not exact figures.
  EXPECT_GT(buffers["inputs_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(buffers["outputs_bytes"].get<std::uint64_t>(), 0u);
  const Outcome text = tool("info " + example("quant_int8"));
  // The text form prints the quantization parameters of quant_int8's input.
  EXPECT_NE(text.out.find("quantization scale 0.125 zero point -3"), std::string::npos) << text.out;
}

TEST_F(CliTest, BenchReportAndTimes) {
  const fs::path report = dir_ / "r.json", times = dir_ / "t.jsonl";
  // 12 measured iterations after 2 warmup ones, with 3 caller threads, pooled buffers, a JSON
  // report and a times file.
  const Outcome o = tool("bench " + example("conv_bf16", true) +
                         " --warmup 2 --iterations 12 --threads 3 --io pool" +
                         " --option num_of_trelmrt_threads=2 --report " + report.string() +
                         " --times " + times.string());
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  // Each summary label must appear; the padding after it is part of the text looked for.
  for (const char* line : {"load        ", "first       ", "latency us  min ", "p99.9 ",
                           "throughput  ", "peak RSS    "})
    EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;

  const json doc = test::readJsonFile(report.string());
  EXPECT_EQ(test::schemaViolations(test::readJsonFile(KORVANRT_REPORT_SCHEMA), doc),
            std::vector<std::string>{});
  // Only measured iterations are counted: 12, with the warmups excluded.
  EXPECT_EQ(doc["statistics"]["count"], 12);
  EXPECT_EQ(doc["settings"]["threads"], 3);
  EXPECT_EQ(doc["settings"]["io"], "pool");
  EXPECT_EQ(doc["options"]["num_of_trelmrt_threads"], "2");
  // Without --profile, no stage times are recorded.
  EXPECT_TRUE(doc["stages"].empty());
  // conv_bf16's buffers: 288 B of weights, 256 B of spills; per set 512 B in,
  // 256 B out and a 40 B control packet.
  const json& buffers = doc["device_buffers"];
  EXPECT_EQ(buffers["buffer_sets"], 2);
  EXPECT_EQ(buffers["weights_bytes"], 288);
  // 288 + 256 + 2 × (512 + 256 + 40) = 544 + 1616 = 2160 bytes.
  EXPECT_EQ(buffers["total_bytes"], 288 + 256 + 2 * (512 + 256 + 40));

  // The times file holds one JSON object per line, one per measured iteration.
  std::ifstream lines(times);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    const json entry = json::parse(line);
    EXPECT_GT(entry["latency_us"].get<double>(), 0);
    ++count;
  }
  // Twelve lines, matching statistics.count.
  EXPECT_EQ(count, 12);
}

TEST_F(CliTest, ProfileExportsOneTraceEventPerStage) {
  const fs::path report = dir_ / "r.json", profile = dir_ / "profile";
  // Left over from an earlier profile: must not mix into this one.
  fs::create_directories(profile);
  // A stale summary under a name this run does not produce; it must not survive into this profile.
  std::ofstream(profile / "inference_summary_other_0.json")
      << R"([{"Stale": [{"start": "1 ns", "end": "2 ns", "duration": "1 ns"}]}])";
  // 1 warmup and 4 measured iterations with asynchronous calls, profiling into the directory.
  const Outcome o = tool("bench " + example("conv_bf16") + " --warmup 1 --iterations 4 --async" +
                         " --profile " + profile.string() + " --report " + report.string());
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Kernel Execution"), std::string::npos) << o.out;
  EXPECT_FALSE(fs::exists(profile / "inference_summary_other_0.json"));
  const json doc = test::readJsonFile(report.string());
  EXPECT_FALSE(doc["stages"].empty());
  EXPECT_EQ(test::schemaViolations(test::readJsonFile(KORVANRT_REPORT_SCHEMA), doc),
            std::vector<std::string>{});
  // The report must break each inference down into these four parts.
  for (const char* part : {"input_conversion", "device", "output_conversion", "rest"})
    EXPECT_TRUE(doc["breakdown"].contains(part)) << part;
  EXPECT_NE(o.out.find("breakdown   median us per inference: input conversion "), std::string::npos)
      << o.out;

  // One complete event per interval in the runtime's profiling files.
  std::size_t intervals = 0;
  // Each summary file holds a JSON array of runs. Each object maps a stage label to its list of
  // intervals, and the list lengths are summed. Non-object entries are skipped.
  for (const auto& entry : fs::directory_iterator(profile)) {
    const std::string name = entry.path().filename().string();
    if (name.find("inference_summary_") == std::string::npos &&
        name != "cpu_inference_summary_conv_bf16.json")
      continue;
    for (const auto& run : test::readJsonFile(entry.path().string()))
      if (run.is_object())
        for (const auto& [label, list] : run.items()) intervals += list.size();
  }
  EXPECT_GT(intervals, 0u);
  // trace.json is written into the profile directory by the tool itself.
  const json trace = test::readJsonFile((profile / "trace.json").string());
  std::size_t complete = 0, totals = 0;
  for (const auto& e : trace["traceEvents"]) {
    complete += e["ph"] == "X" ? 1 : 0;
    totals += e["name"] == "KorvanRT Total" ? 1 : 0;
  }
  // Each interval must give exactly one complete event, so the two counts are equal.
  EXPECT_EQ(complete, intervals);
  EXPECT_EQ(totals, 4u);  // the measured inferences, bracketed by the tool

  // Profiling with two caller threads is refused up front, with exit 2.
  const Outcome threads =
      tool("bench " + example("conv_bf16") + " --threads 2 --profile " + profile.string());
  EXPECT_EQ(threads.code, 2);
  EXPECT_NE(threads.err.find("--profile takes one caller thread"), std::string::npos);
}

TEST_F(CliTest, BenchAsyncAndDurationLimit) {
  // There is no iteration count, so only the 0.3 s limit ends the measured phase. Random input
  // makes the tool print the seed it drew.
  const Outcome o = tool("bench " + example("conv_bf16") +
                         " --warmup 0 --duration 0.3 --async --threads 2 --input ifm_ddr_0=random");
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  // The summary states the limits in force.
  EXPECT_NE(o.out.find("no iteration limit, at most 0.3 s"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("(seed "), std::string::npos) << o.out;
}

// --duration alone: the report says there was no iteration limit, and the
// statistics count what ran.
TEST_F(CliTest, BenchReportRecordsTheEffectiveIterationLimit) {
  // One report path, overwritten by each of the three runs.
  const fs::path report = dir_ / "r.json";
  // Duration alone gives no iteration limit (null in the report). Duration with iterations keeps
  // 7. Neither option gives 100, the count the report records by default.
  for (const auto& [limits, iterations] : {std::pair<std::string, json>{"--duration 0.2", nullptr},
                                           {"--duration 5 --iterations 7", 7},
                                           {"", 100}}) {
    const Outcome o = tool("bench " + example("conv_bf16") + " --warmup 0 " + limits +
                           " --report " + report.string());
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    const json doc = test::readJsonFile(report.string());
    EXPECT_EQ(test::schemaViolations(test::readJsonFile(KORVANRT_REPORT_SCHEMA), doc),
              std::vector<std::string>{});
    EXPECT_EQ(doc["settings"]["iterations"], iterations) << limits;
    EXPECT_EQ(doc["interrupted"], false);
    // With only a duration, the count depends on machine speed, so it is checked only when there
    // was an iteration limit.
    if (!iterations.is_null()) {
      EXPECT_EQ(doc["statistics"]["count"], iterations);
    }
  }
}

// A sweep: every combination of --threads and --io on one session, one
// table, one report with a row each, one times file with the row of each
// line.
TEST_F(CliTest, BenchSweepsThreadsAndIo) {
  const fs::path report = dir_ / "r.json", times = dir_ / "t.jsonl";
  // Two thread counts times two I/O modes give four configurations, run on one session.
  const Outcome o = tool("bench " + example("conv_bf16") +
                         " --warmup 1 --iterations 5 --threads 1,2 --io copy,pool" +
                         " --option num_of_trelmrt_threads=2 --report " + report.string() +
                         " --times " + times.string());
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  // The sweep prints one table with a row per configuration.
  EXPECT_NE(o.out.find("threads  io    median_us     p99_us   throughput/s"), std::string::npos)
      << o.out;
  const json doc = test::readJsonFile(report.string());
  EXPECT_EQ(test::schemaViolations(test::readJsonFile(KORVANRT_REPORT_SCHEMA), doc),
            std::vector<std::string>{});
  ASSERT_EQ(doc["rows"].size(), 4u);
  // Rows appear with threads varying fastest within each I/O mode.
  const std::vector<std::pair<unsigned, std::string>> order{
      {1, "copy"}, {2, "copy"}, {1, "pool"}, {2, "pool"}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(doc["rows"][i]["threads"], order[i].first);
    EXPECT_EQ(doc["rows"][i]["io"], order[i].second);
    EXPECT_EQ(doc["rows"][i]["statistics"]["count"], 5);
  }
  // The top-level statistics repeat the first row's.
  EXPECT_EQ(doc["statistics"], doc["rows"][0]["statistics"]);
  std::ifstream lines(times);
  std::string line;
  // Counts the times lines for each row; at() throws if a line names a row past 3.
  std::vector<int> perRow(4, 0);
  while (std::getline(lines, line)) ++perRow.at(json::parse(line)["row"].get<std::size_t>());
  // Each of the four rows contributed its five measured iterations.
  EXPECT_EQ(perRow, std::vector<int>(4, 5));
}

// --baseline: exit 1 when the median or p99 is slower than the earlier
// report's by more than the limit and beyond noise, 0 within it; the report
// records both and the machine's load.
TEST_F(CliTest, BenchBaselineRegression) {
  const fs::path first = dir_ / "first.json", report = dir_ / "r.json";
  // 50 measured iterations and no warmup; further options are appended.
  const std::string bench = "bench " + example("conv_bf16") + " --warmup 0 --iterations 50 ";
  // Two rounds of 50 give the 100 latency samples checked next.
  ASSERT_EQ(tool(bench + "--rounds 2 --report " + first.string()).code, 0);
  json doc = test::readJsonFile(first.string());
  ASSERT_EQ(doc["latency_samples_us"].size(), 100u);
  EXPECT_EQ(doc["settings"]["rounds"], 2);
  for (const auto& [factor, code, verdict] :
       {std::tuple{1e-4, 1, "REGRESSION, beyond 5%"}, {1e9, 0, "within 5%"}}) {
    // A copy of the first report with every latency scaled. Factor 1e-4 makes the baseline far
    // faster, so this run is a regression (exit 1). Factor 1e9 makes it far slower, so the run is
    // within the 5% limit (exit 0).
    json scaled = doc;
    for (auto& v : scaled["latency_samples_us"]) v = v.get<double>() * factor;
    // Median and p99 are scaled along with the samples, so the baseline stays self-consistent.
    scaled["statistics"]["median_us"] = doc["statistics"]["median_us"].get<double>() * factor;
    scaled["statistics"]["p99_us"] = doc["statistics"]["p99_us"].get<double>() * factor;
    std::ofstream(dir_ / "baseline.json") << scaled.dump();
    const Outcome o = tool(bench + "--baseline " + (dir_ / "baseline.json").string() +
                           " --max-regression 5% --report " + report.string());
    EXPECT_EQ(o.code, code) << o.out << o.err;
    EXPECT_NE(o.out.find(verdict), std::string::npos) << o.out;
    // The verdict line also reports a 95% confidence interval.
    EXPECT_NE(o.out.find("95% CI "), std::string::npos) << o.out;
    // 50 inferences now: too few for the p99.
    EXPECT_NE(o.err.find("warning: p99 is not gated"), std::string::npos) << o.err;
    const json written = test::readJsonFile(report.string());
    EXPECT_EQ(test::schemaViolations(test::readJsonFile(KORVANRT_REPORT_SCHEMA), written),
              std::vector<std::string>{});
    // regressed matches the exit code: it is true only for the 1e-4 case.
    EXPECT_EQ(written["baseline"]["regressed"], code == 1);
    EXPECT_EQ(written["baseline"]["max_regression_percent"], 5.0);
    // p99 is recorded as not gated, agreeing with the warning above.
    EXPECT_EQ(written["baseline"]["p99_gated"], false);
    // The report carries machine information, with at least one core.
    EXPECT_GE(written["machine"]["cores"].get<int>(), 1);
  }
}

// A baseline of another package, model or settings is refused before
// anything runs, naming each difference; --baseline-force compares anyway
// with a warning.
TEST_F(CliTest, BaselineMeasuredOtherwiseIsRefused) {
  const std::string conv = example("conv_bf16"), bench = (dir_ / "bench.json").string(),
                    accuracy = (dir_ / "accuracy.json").string();
  // A bench report and an accuracy report of conv_bf16 at default settings, which the refusals
  // below name as the old values.
  ASSERT_EQ(tool("bench " + conv + " --warmup 0 --iterations 5 --report " + bench).code, 0);
  ASSERT_EQ(tool("run " + conv + " --report " + accuracy).code, 0);
  json old = test::readJsonFile(bench);
  // The same report without its package content hash, to exercise a baseline that lacks the
  // identity.
  old["package"].erase("content_hash");
  std::ofstream(dir_ / "old.json") << old.dump();
  // The common start of each refusal; the differences follow it, separated by "; ".
  const std::string refused = "was measured otherwise than this run: ";
  // Each case gives the arguments, the exit code and the text that must appear in stderr.
  const struct {
    std::string arguments;
    int code;
    std::string inErr;
  } cases[] = {
      {"bench " + example("loopback_nhwc") + " --baseline " + bench, 2,
       refused + "package content fnv1a64:"},
      {"bench " + example("loopback_nhwc") + " --baseline " + bench, 2,
       "; model conv_bf16 -> loopback_nhwc"},
      {"bench " + conv + " --threads 2 --baseline " + bench, 2, refused + "threads 1 -> 2 ("},
      {"bench " + conv + " --io pool --async --baseline " + bench, 2,
       refused + "I/O mode copy -> pool; async false -> true ("},
      {"bench " + conv + " --device pvk --baseline " + bench, 2, refused + "device tmk -> pvk ("},
      {"bench " + conv + " --option gops=4 --baseline " + bench, 2,
       refused + R"(options none -> {"gops":"4"} ()"},
      {"bench " + conv + " --option runner_type=ktesim --baseline " + bench, 2,
       "runner type hw -> ktesim"},
      {"bench " + conv + " --baseline " + (dir_ / "old.json").string(), 2,
       refused + "the baseline lacks the package identity"},
      {"bench " + conv + " --threads 2 --iterations 5 --baseline " + bench +
           " --baseline-force --max-regression 100000%",
       0, "warning: --baseline " + bench + " " + refused + "threads 1 -> 2\n"},
      {"bench " + conv + " --baseline-force", 2, "--baseline-force needs --baseline"},
      {"run " + example("loopback_nhwc") + " --baseline " + accuracy, 2,
       "; model conv_bf16 -> loopback_nhwc ("},
      {"run " + conv + " --io pool --baseline " + accuracy, 2, refused + "I/O mode copy -> pool ("},
      {"run " + example("loopback_nhwc") + " --baseline " + accuracy + " --baseline-force", 0,
       "warning: --baseline " + accuracy + " " + refused},
  };
  for (const auto& c : cases) {
    const Outcome o = tool(c.arguments);
    // Refusals exit 2. With --baseline-force the run goes on and prints the differences as a
    // warning.
    EXPECT_EQ(o.code, c.code) << c.arguments << "\n" << o.out << o.err;
    EXPECT_NE(o.err.find(c.inErr), std::string::npos) << c.arguments << "\n" << o.err;
  }
  // Refused before the session loads.
  EXPECT_EQ(tool("bench " + conv + " --threads 2 --baseline " + bench).out.find("load  "),
            std::string::npos);
}

// Ctrl-C during the measured phase: the callers stop, the summary of what
// ran is printed, the report is written and marked, and the exit code is the
// shell's for SIGINT.
TEST_F(CliTest, BenchInterruptedByCtrlCReportsWhatRan) {
  // The report, the times file, and one file for the child's merged output.
  const fs::path report = dir_ / "r.json", times = dir_ / "t.jsonl", out = dir_ / "bench.out";
  // Started by fork and exec rather than std::system, so the test holds the pid it must signal.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In the child, stdout and stderr both go to one file. The _exit(127) below runs only if execl
    // returns, and _exit skips the test process's exit handlers.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execl(KORVANRT_RUN_TOOL, KORVANRT_RUN_TOOL, "bench", example("conv_bf16").c_str(),
            "--duration", "600", "--threads", "2", "--report", report.c_str(), "--times",
            times.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait for the measured phase (its first latency line) or the tool's end.
  int status = 0;
  // Stays 0 while the child runs: waitpid with WNOHANG returns 0 until the child has ended.
  pid_t ended = 0;
  // Polls every 10 ms until the times file has content or the child ends. The 600 s duration keeps
  // the tool from ending on its own first.
  while (ended == 0 && (!fs::exists(times) || fs::file_size(times) == 0)) {
    ended = ::waitpid(child, &status, WNOHANG);
    ::usleep(10000);
  }
  // The child must still be running when the signal is sent.
  ASSERT_EQ(ended, 0) << "the tool ended before measuring:\n" << readText(out);
  ::kill(child, SIGINT);
  // Blocks until the child has ended, then reads its status.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // WIFEXITED holding means the tool caught SIGINT and exited by itself. It exited with 130, which
  // is 128 plus SIGINT's number 2.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::string text = readText(out);
  // The summary says it was interrupted and still prints latency figures for what ran.
  EXPECT_NE(text.find("interrupted after "), std::string::npos) << text;
  EXPECT_NE(text.find("latency us  min "), std::string::npos) << text;
  const json doc = test::readJsonFile(report.string());
  EXPECT_EQ(test::schemaViolations(test::readJsonFile(KORVANRT_REPORT_SCHEMA), doc),
            std::vector<std::string>{});
  // The report is marked interrupted and counts at least one inference.
  EXPECT_EQ(doc["interrupted"], true);
  EXPECT_GT(doc["statistics"]["count"].get<std::uint64_t>(), 0u);
  // Ended by the signal, long before its duration.
  EXPECT_LT(doc["timings"]["wall_s"].get<double>(), 600.0);
}

}  // namespace
}  // namespace korvan::run
