// korvanrt-run: runs compiled model packages through libkorvanrt.so, checks
// their outputs, measures them and exports where the time goes.

#include <fmt/core.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "commands.hpp"
#include "name_suggestion.hpp"

#ifndef KORVANRT_RUN_VERSION
// Used when the build defines no version; it reaches only the --version text.
#define KORVANRT_RUN_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;
using namespace korvan::run;

std::string absolutePath(const std::string& path) {
  // An empty path stays empty, so the commands can still tell that an option was not given.
  // fs::absolute resolves against the current directory, which is why this runs before any command
  // starts.
  return path.empty() ? path : fs::absolute(path).string();
}

// Paths become absolute before anything runs: with --profile the working
// directory changes while the session lives.
void makeAbsolute(CommonSettings& c) {
  c.package = absolutePath(c.package);
  c.referenceDir = absolutePath(c.referenceDir);
  c.cacheDir = absolutePath(c.cacheDir);
  c.profileDir = absolutePath(c.profileDir);
}

// A finite number of at least zero: NaN and infinities pass CLI11's own
// range checks.
const CLI::Validator kFiniteNonNegative(
    [](const std::string& text) {
      double value = 0;
      // lexical_cast fails on text that is not a number. NaN and infinities fail isfinite, and -0
      // passes because it is not less than 0.
      if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value < 0)
        return std::string("must be a finite number of at least 0, not ") + text;
      // An empty string tells CLI11 that the value is accepted.
      return std::string();
    },
    "NUMBER >= 0");

// Whole numbers for the unsigned options: CLI11 reads "-1" into an unsigned
// value as its wrap-around (a warm-up of 2^64 - 1 inferences) and a number
// too large as the largest value, and prints the limits of its own range
// checks with hundreds of digits.
bool wholeNumber(const std::string& text, std::uint64_t& value) {
  // Digits only, so "-1", "+1", " 1" and "1.5" are refused before parsing instead of being wrapped
  // or rounded.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // from_chars reports out of range above 2^64 - 1, e.g. for "18446744073709551616", so such a
  // value is refused instead of clamped. Checking end also refuses trailing text.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

const CLI::Validator kWholeNumber(
    [](const std::string& text) {
      std::uint64_t value = 0;
      if (!wholeNumber(text, value))
        return std::string("must be a whole number of at least 0, not ") + text;
      return std::string();
    },
    "NUMBER >= 0");

const CLI::Validator kAtLeastOne(
    [](const std::string& text) {
      std::uint64_t value = 0;
      // "0" passes wholeNumber but fails the lower bound.
      if (!wholeNumber(text, value) || value < 1)
        return std::string("must be a whole number of at least 1, not ") + text;
      return std::string();
    },
    "NUMBER >= 1");

void addCommon(CLI::App& command, CommonSettings& c, bool withRandomNote) {
  // Options shared by run and bench. withRandomNote changes only the --input help text, for bench,
  // whose default falls back to random inputs.
  command.add_option("package", c.package, "package directory or in-memory package file (.kpkg)")
      ->required();
  command.add_option("--model", c.model, "model to select in an in-memory package");
  command.add_option("--device", c.device,
                     "device generation: tmk, pvk, Tamsk, Pavik (transaction family) or nd2 "
                     "(ELF family) (default tmk)");
  command.add_option("--input", c.inputs,
                     withRandomNote ? "NAME=@file.npy or NAME=random (default: the package's "
                                      "samples, else random)"
                                    : "NAME=@file.npy or NAME=random (default: the package's "
                                      "samples)");
  // The seed goes through kWholeNumber, so it can neither be negative nor wrap around.
  command.add_option("--seed", c.seed, "seed of random inputs (recorded when not given)")
      ->check(kWholeNumber);
  command.add_option("--option", c.options,
                     "runtime option KEY=VALUE (e.g. num_of_trelmrt_threads=2)");
  command.add_option("--reference", c.referenceDir,
                     "directory with manifest.json of sample inputs and expected outputs "
                     "(default: reference/ beside the package)");
  command.add_option("--cache-dir", c.cacheDir, "cache directory for an in-memory package");
  command.add_option("--profile", c.profileDir,
                     "switch on layer profiling; write the runtime's profiling files and "
                     "trace.json (Chrome trace) into this directory");
}

// An option the command does not have, close to one it has: CLI11 would
// only say that the argument was not expected. Empty when the arguments hold
// no such option.
std::string misspeltOptionText(CLI::App& app, int argc, char** argv) {
  // command stays null until the first non-dash argument that names a subcommand; arguments before
  // that are skipped.
  CLI::App* command = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Arguments after "--" are positional and never options.
    if (arg == "--") break;
    if (command == nullptr) {
      if (arg.rfind("-", 0) == 0) continue;
      for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
        if (sub->get_name() == arg) command = sub;
      continue;
    }
    // Only long options with a name are checked; short options and plain values are skipped.
    if (arg.rfind("--", 0) != 0 || arg.size() < 3) continue;
    // "--itertions=5" is looked up as "--itertions".
    const std::string name = arg.substr(0, arg.find('='));
    // An option of the subcommand or of the top-level app is real, so the extra argument lies
    // elsewhere. The loop moves on to later arguments, and CLI11's own message is used when none
    // of them yields a suggestion.
    if (command->get_option_no_throw(name) != nullptr || app.get_option_no_throw(name) != nullptr)
      continue;
    // Compared without the dashes, which every name shares.
    std::vector<std::string> known;
    // get_lnames gives long names without their dashes, which matches name.substr(2).
    for (const CLI::Option* option : command->get_options())
      for (const auto& longName : option->get_lnames()) known.push_back(longName);
    const std::string closest = korvan::pack::closestName(name.substr(2), known);
    // With no close name, the scan goes on; the first option that has a close match decides the
    // message.
    if (closest.empty()) continue;
    return "unknown option " + name + "; did you mean --" + closest + "? (korvanrt-run " +
           command->get_name() + " --help lists the options)";
  }
  // Nothing found, so the caller falls back to CLI11's message.
  return {};
}

// The "ktesim" runner starts ktesimulator through the absolute entries of
// PATH. Installed, it lies beside this tool in bin/; in the build tree, in
// tools/ktesim/. When PATH has none, that directory is put first.
void findSimulatorBesideTool() {
  constexpr const char* kSimulator = "ktesimulator";
  std::error_code ec;
  // The tool's own path, read through the Linux /proc link. Without it there is no directory to
  // search beside the tool, so PATH is left alone.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const char* pathVariable = std::getenv("PATH");
  const std::string path = pathVariable != nullptr ? pathVariable : "";
  // begin <= size also visits the empty entry after a trailing ':' and the single empty entry of
  // an empty PATH. Empty and relative entries fail is_absolute and are skipped.
  for (std::size_t begin = 0; begin <= path.size();) {
    // The npos from find is capped to size, ending the last entry at the string's end; begin = end
    // + 1 then passes size and stops the loop.
    const std::size_t end = std::min(path.find(':', begin), path.size());
    const fs::path entry = path.substr(begin, end - begin);
    // Any absolute entry that already holds an executable simulator leaves PATH as it is.
    if (entry.is_absolute() && ::access((entry / kSimulator).c_str(), X_OK) == 0) return;
    begin = end + 1;
  }
  // Searches the tool's own directory first, then the ktesim directory beside it. For a tool at
  // build/tools/run/korvanrt-run, the second is build/tools/ktesim.
  for (const fs::path& dir : {self.parent_path(), self.parent_path().parent_path() / "ktesim"})
    if (::access((dir / kSimulator).c_str(), X_OK) == 0) {
      // The directory is put first so it is found before any other entry. No ':' is added when
      // PATH was empty.
      const std::string value = dir.string() + (path.empty() ? "" : ":" + path);
      ::setenv("PATH", value.c_str(), 1);
      return;
    }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"korvanrt-run: run, check, measure and profile Korvan model packages"};
  // Exactly one subcommand is required. The dispatch below relies on this to treat anything but
  // info and run as bench.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("korvanrt-run ") + KORVANRT_RUN_VERSION);

  InfoSettings info;
  auto* infoCmd = app.add_subcommand("info", "describe a package");
  infoCmd->add_option("package", info.package, "package directory or in-memory package file")
      ->required();
  infoCmd->add_option("--model", info.model, "model to select in an in-memory package");
  infoCmd->add_option("--reference", info.referenceDir, "directory with manifest.json");
  infoCmd->add_flag("--json", info.json, "print JSON");

  RunSettings run;
  auto* runCmd = app.add_subcommand("run", "run one inference and compare its outputs");
  addCommon(*runCmd, run.common, false);
  // run takes a single I/O mode, checked against the two names; bench below takes a
  // comma-separated list.
  runCmd->add_option("--io", run.common.io, "how tensors reach the device: copy or pool")
      ->check(CLI::IsMember({"copy", "pool"}));
  runCmd->add_option("--output-dir", run.outputDir, "write every output as NAME.npy here");
  runCmd->add_option("--expected", run.expected,
                     "NAME=@file.npy (default: the package's reference outputs)");
  runCmd->add_flag("--no-compare", run.noCompare, "do not compare outputs");
  // Read as given; the run command interprets a bare X or NAME=X.
  runCmd->add_option("--atol", run.atol,
                     "absolute tolerance X for every output or NAME=X for one (default per "
                     "type)");
  runCmd->add_option("--rtol", run.rtol,
                     "relative tolerance X for every output or NAME=X for one (default per "
                     "type)");
  runCmd->add_option("--show-mismatches", run.showMismatches, "mismatching elements to list")
      ->check(kWholeNumber);
  runCmd->add_option("--report", run.report, "write the accuracy figures as JSON here");
  runCmd->add_option("--baseline", run.baseline,
                     "compare the accuracy figures with this earlier --report (exit 1 when an "
                     "output's max abs error or mismatches grew)");
  runCmd->add_flag("--baseline-force", run.baselineForce,
                   "compare with a baseline of another package, model or settings (warns)");

  BenchCommandSettings bench;
  auto* benchCmd = app.add_subcommand("bench", "measure latency and throughput");
  addCommon(*benchCmd, bench.common, true);
  benchCmd->add_option("--warmup", bench.warmup, "inferences before measuring (default 10)")
      ->check(kWholeNumber);
  // The option object is kept so the dispatch can tell an explicit --iterations from the default.
  auto* iterations =
      benchCmd->add_option("--iterations", bench.iterations, "measured inferences (default 100)")
          ->check(kAtLeastOne);
  benchCmd->add_option("--duration", bench.duration, "stop after this many seconds")
      ->check(kFiniteNonNegative);
  benchCmd
      ->add_option("--io", bench.io,
                   "how tensors reach the device: copy or pool (default copy; copy,pool sweeps "
                   "both)")
      ->delimiter(',')
      ->check(CLI::IsMember({"copy", "pool"}));
  // With delimiter ',', "1,2,4" becomes three values, each checked against 1..256.
  benchCmd
      ->add_option("--threads", bench.threads,
                   "concurrent callers (default 1; a list such as 1,2,4 sweeps them)")
      ->delimiter(',')
      ->check(CLI::Range(1, 256));
  benchCmd->add_flag(
      "--async", bench.async,
      "queue inferences on the session's worker threads (submitForward; two in flight per caller)");
  benchCmd->add_option("--report", bench.report, "write a JSON report here");
  benchCmd->add_option("--times", bench.times, "stream each latency as a JSON line here");
  benchCmd->add_option("--baseline", bench.baseline,
                       "compare median and p99 latency with this earlier report (exit 1 when "
                       "slower beyond --max-regression)");
  benchCmd->add_option("--max-regression", bench.maxRegression,
                       "slowdown against --baseline that fails the run when it is significant "
                       "(default 10%)");
  benchCmd->add_flag("--baseline-force", bench.baselineForce,
                     "compare with a baseline of another package, model or settings (warns)");
  benchCmd
      ->add_option("--rounds", bench.rounds,
                   "repeat the warm-up and the measurement this many times, pooling the "
                   "latencies (default 1)")
      ->check(kAtLeastOne);
  benchCmd->add_option("--url", bench.url,
                       "send the inferences to a model server instead: "
                       "http[s]://HOST:PORT/MODEL[/versions/V] or grpc[s]://... (the package "
                       "gives the inputs and the outputs to expect)");
  benchCmd
      ->add_option("--ca-cert", bench.caCertificate,
                   "PEM certificate(s) trusted for an https:// or grpcs:// --url (default: the "
                   "system's)")
      ->check(CLI::ExistingFile);

  // Parsing runs before any environment change or path work, so a bad command line leaves
  // everything untouched.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // ExtrasError means an argument that no option took. If it looks like a misspelt option, a
    // suggestion replaces CLI11's generic message.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      const std::string misspelt = misspeltOptionText(app, argc, argv);
      if (!misspelt.empty()) {
        fmt::print(stderr, "error: {}\n", misspelt);
        return kExitError;
      }
    }
    // app.exit prints CLI11's message or the help or version text. It returns 0 for --help and
    // --version, which count as a pass.
    const int code = app.exit(e);
    return code == 0 ? kExitPass : kExitError;
  }

  // Runs before any command, so the PATH lookup of a ktesim runner already sees the simulator's
  // directory.
  findSimulatorBesideTool();
  try {
    if (*infoCmd) {
      // info takes only these two paths.
      info.package = absolutePath(info.package);
      info.referenceDir = absolutePath(info.referenceDir);
      return infoCommand(info);
    }
    if (*runCmd) {
      makeAbsolute(run.common);
      run.outputDir = absolutePath(run.outputDir);
      run.report = absolutePath(run.report);
      run.baseline = absolutePath(run.baseline);
      return runCommand(run);
    }
    // Because exactly one subcommand is required, reaching this point means bench was chosen.
    bench.iterationsGiven = iterations->count() > 0;
    // count() reports whether --device appeared at all, so giving it with --url is refused
    // whatever its value.
    if (!bench.url.empty() && benchCmd->get_option("--device")->count() > 0)
      throw std::invalid_argument(
          "--device applies to an in-process session; with --url the server runs the model as "
          "its configuration says");
    makeAbsolute(bench.common);
    bench.report = absolutePath(bench.report);
    bench.times = absolutePath(bench.times);
    bench.baseline = absolutePath(bench.baseline);
    bench.caCertificate = absolutePath(bench.caCertificate);
    return benchCommand(bench);
  } catch (const std::exception& e) {
    // stdout is flushed first so that anything already printed there comes out before the error
    // line when both streams share a terminal.
    std::fflush(stdout);
    fmt::print(stderr, "error: {}\n", e.what());
    return kExitError;
  }
}
