// korvanrt-run bench: latency and throughput of repeated inferences from one
// or several caller threads, synchronous or asynchronous, with copied or
// pooled I/O tensors; or of the same inferences sent to a model server
// (--url), measured alike.

#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commands.hpp"
#include "converter_routes.hpp"
#include "inference_caller.hpp"
#include "output_paths.hpp"
#include "remote_target.hpp"
#include "run_report.hpp"
#include "session_options.hpp"
#include "significance.hpp"

#ifndef KORVANRT_RUN_VERSION
// Used only when the build defines no version; the report's toolVersion then reads "unknown".
#define KORVANRT_RUN_VERSION "unknown"
#endif

namespace korvan::run {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Set by the first Ctrl-C: the callers take no new inference, the summary of
// what ran is printed and the report written. A second Ctrl-C ends the
// process at once.
std::atomic<bool> interrupted{false};
// A signal handler may only touch lock-free atomics, so this assert keeps the store in onInterrupt
// valid from inside a handler.
static_assert(std::atomic<bool>::is_always_lock_free);

// C linkage because sigaction calls it as a C handler; it only sets the flag, and the callers and
// the measurement loop poll that flag.
extern "C" void onInterrupt(int) {
  interrupted.store(true);
}

// Installs the SIGINT handler for its own lifetime and restores the earlier disposition when
// destroyed. If sigaction fails, installed_ stays false, nothing is restored, and Ctrl-C keeps
// whatever behaviour it had before.
class InterruptHandler {
 public:
  InterruptHandler() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND puts the default disposition back once the first SIGINT arrives, so a second
    // Ctrl-C ends the process at once.
    action.sa_flags = SA_RESETHAND;
    installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
  }
  ~InterruptHandler() {
    if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
  }
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

 private:
  // The disposition that was in force before construction, handed back to sigaction by the
  // destructor.
  struct sigaction previous_ {};
  bool installed_ = false;
};

// Signed: negative when b comes before a. For example, 1.5 ms apart gives 1500.0.
double microsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Shared state of the measured phase. `times`, when given, receives one JSON
// line per inference (with the sweep row when `row` is set).
class Measurement {
 public:
  // start_ is taken here, before any worker thread exists, so thread start-up counts towards the
  // phase's wall time.
  Measurement(std::uint64_t iterations, double durationS, std::ostream* times,
              std::optional<std::size_t> row, std::optional<unsigned> round)
      : target_(iterations), start_(Clock::now()), times_(times), row_(row), round_(round) {
    // A duration of 0 or less means no deadline: time_point::max() is never reached in claim().
    // For example, 2.5 gives start_ plus 2.5 s.
    deadline_ = durationS > 0 ? start_ + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(durationS))
                              : Clock::time_point::max();
  }

  // Takes the next iteration, if the run has not ended.
  bool claim() {
    // An earlier failure (stop_), Ctrl-C or the deadline each end the run before the count is
    // checked.
    if (stop_.load() || interrupted.load() || Clock::now() >= deadline_) return false;
    // fetch_add returns the previous count. With a target of 3, the claims that see 0, 1 and 2
    // succeed, and every later claim sees 3 or more and fails, however many threads race.
    return claimed_.fetch_add(1) < target_;
  }

  // The iteration number written to the times file is the index in latencies_. That follows the
  // order of recording, not the order of claiming, so threads' lines interleave by completion.
  void record(unsigned thread, Clock::time_point begin, Clock::time_point end) {
    const double latency = microsBetween(begin, end);
    std::lock_guard lock(mutex_);
    latencies_.push_back(latency);
    // Each line is flushed as it is written, so the file keeps every recorded inference even if
    // the run is interrupted or a later one fails. The doubled braces are literal JSON braces, and
    // the row and round keys appear only when set.
    if (times_ != nullptr) {
      *times_
          << fmt::format(
                 R"({{{}{}"iteration": {}, "thread": {}, "start_us": {:.3f}, "latency_us": {:.3f}}})",
                 row_ ? fmt::format(R"("row": {}, )", *row_) : std::string(),
                 round_ ? fmt::format(R"("round": {}, )", *round_) : std::string(),
                 latencies_.size() - 1, thread, microsBetween(start_, begin), latency)
          << '\n'
          << std::flush;
    }
    // Published for the progress loop, which reads the count without taking the mutex.
    done_.store(latencies_.size());
  }

  // Keeps only the first error. Setting stop_ makes every later claim() fail, so the other threads
  // finish their current inference and return.
  void fail(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = error;
    stop_.store(true);
  }

  // Called only after every worker has been joined, so error_ no longer changes while it is read
  // here.
  void rethrow() {
    if (error_) std::rethrow_exception(error_);
  }
  std::uint64_t done() const { return done_.load(); }
  Clock::time_point start() const { return start_; }
  // Returns a copy under the lock, not a view of the vector.
  std::vector<double> latencies() {
    std::lock_guard lock(mutex_);
    return latencies_;
  }

 private:
  std::uint64_t target_;
  Clock::time_point start_, deadline_;
  // claimed_ counts claims that passed the stop checks, including those past the target; done_
  // counts recorded inferences and feeds the progress line.
  std::atomic<std::uint64_t> claimed_{0}, done_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<double> latencies_;
  std::ostream* times_;
  std::optional<std::size_t> row_;
  std::optional<unsigned> round_;
  std::exception_ptr error_;
};

// An in-process caller: the thread's own host tensors bound to the session.
// `bracket` marks each inference for the profile (measured ones only: the
// breakdown pairs the brackets with the runners' stages).
class SessionCaller final : public InferenceCaller {
 public:
  // bracket is true only for measured callers while profiling (see the factory below), so the
  // warm-up leaves no Total brackets in the profile.
  SessionCaller(korvanrt::client::ImplBase& session, const PartitionInfo& partition,
                const ModelInputs& inputs, bool pool, bool bracket)
      : session_(session),
        binding_(session, partition, inputs.tensors, inputs.batches, pool),
        bracket_(bracket) {}

  // The Total bracket spans only forward(), and it must close before release(). The latency that
  // syncWorker measures still includes acquire and release.
  void infer() override {
    binding_.acquire();
    if (bracket_) session_.timestampStart("KorvanRT Total");
    binding_.forward();
    if (bracket_) session_.timestampEnd("KorvanRT Total");
    binding_.release();
  }

 private:
  korvanrt::client::ImplBase& session_;
  Binding binding_;
  bool bracket_;
};

// Makes a caller: `measured` for the measured phase, else for the first
// inference and the warm-up.
using CallerFactory = std::function<std::unique_ptr<InferenceCaller>(bool measured)>;

// Claims before each inference, so exactly the claimed iterations run; the latency covers the
// whole infer() call.
void syncWorker(InferenceCaller& caller, Measurement& m, unsigned thread) {
  while (m.claim()) {
    const auto begin = Clock::now();
    caller.infer();
    m.record(thread, begin, Clock::now());
  }
}

// Holds references only: the session, partition and inputs must outlive every asyncWorker that
// uses it, which benchCommand ensures by keeping them alive across measureMode.
struct AsyncContext {
  korvanrt::client::ImplBase& session;
  const PartitionInfo& partition;
  const ModelInputs& inputs;
  bool pool;
  bool profile;
};

// Keeps up to two inferences in flight: one with pooled buffers (a thread
// holding a pool set while waiting for another could starve the pool) and one
// while profiling (a runner's profiling record serves one inference at a
// time).
void asyncWorker(const AsyncContext& c, Measurement& m, unsigned thread) {
  // One binding per in-flight inference, so two overlapping inferences never share host tensors.
  struct Slot {
    std::unique_ptr<Binding> binding;
    korvanrt::client::QueuedInference inference;
    Clock::time_point begin;
  };
  // For example, with pool false and profile false the depth is 2 and the slots alternate; in
  // every other case one slot is reused.
  const std::size_t depth = c.pool || c.profile ? 1 : 2;
  std::vector<Slot> slots(depth);
  for (auto& slot : slots)
    slot.binding = std::make_unique<Binding>(c.session, c.partition, c.inputs.tensors,
                                             c.inputs.batches, c.pool);
  // begin is taken before acquire, so the recorded latency runs from buffer acquisition and
  // submission to the moment get() returns.
  auto launch = [&](Slot& slot) {
    slot.begin = Clock::now();
    slot.binding->acquire();
    if (c.profile) c.session.timestampStart("KorvanRT Total");
    slot.inference = slot.binding->submit();
  };
  try {
    // If the first claim fails, slot 0 holds no valid inference and the loop below ends at once.
    if (m.claim()) launch(slots[0]);
    // Depth 2 trace: i=0 waits on slot 0 after launching into slot 1; i=1 waits on slot 1 after
    // relaunching slot 0; and so on. The loop stops at the first current slot that was not
    // relaunched.
    for (std::size_t i = 0;; ++i) {
      Slot& current = slots[i % depth];
      if (!current.inference.valid()) break;
      // With two slots, the next inference is submitted before waiting on the current one, so one
      // stays queued while this thread waits.
      if (depth > 1 && m.claim()) launch(slots[(i + 1) % depth]);
      // Any failure of the inference surfaces from here and goes to the catch below, like the
      // other calls.
      current.inference.get();
      if (c.profile) c.session.timestampEnd("KorvanRT Total");
      current.binding->release();
      m.record(thread, current.begin, Clock::now());
      // With one slot, the next inference is launched only after the current one has been recorded
      // and its buffers released.
      if (depth == 1 && m.claim()) launch(current);
    }
  } catch (...) {
    // Waits for every slot before rethrowing, so no submitted inference is still running when the
    // slots and their bindings are destroyed.
    for (auto& slot : slots) slot.inference.wait();
    throw;
  }
}

// Errors name the flag and the path; strerror(errno) gives the reason the open failed.
nlohmann::json readBaseline(const std::string& path) {
  std::ifstream in(path);
  if (!in)
    throw std::invalid_argument("--baseline " + path + ": cannot open: " + std::strerror(errno));
  try {
    return nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument("--baseline " + path + ": not JSON: " + e.what());
  }
}

struct PhaseResult {
  std::vector<double> latencies;
  double wallS = 0;
};

// Runs caller thread `thread`'s inferences until the measurement ends.
using Worker = std::function<void(Measurement&, unsigned thread)>;

// The measured phase: `threads` callers run until the iteration limit, the
// duration or Ctrl-C ends it.
PhaseResult measurePhase(const Worker& worker, unsigned threads, std::uint64_t iterations,
                         double duration, std::ostream* times, std::optional<std::size_t> row,
                         std::optional<unsigned> round) {
  // Progress is drawn only on a terminal, so redirected stderr does not fill with carriage-return
  // lines.
  const bool tty = ::isatty(STDERR_FILENO) != 0;
  Measurement measurement(iterations, duration, times, row, round);
  std::vector<std::thread> workers;
  // Counts callers still running; the loop below polls it to know when all have ended.
  std::atomic<unsigned> running{threads};
  // The measured wall time ends when the last caller finishes, not when the
  // progress loop below next wakes up.
  std::vector<Clock::time_point> finished(threads);
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      try {
        worker(measurement, t);
      } catch (...) {
        measurement.fail(std::current_exception());
      }
      // Each thread writes only its own slot, and main reads the vector only after the joins.
      finished[t] = Clock::now();
      --running;
    });
  bool progressShown = false;
  // Polls every 100 ms and draws progress only after the first second. For example, 5000
  // inferences at 2.0 s prints "5000 inferences, 2.0 s, 2500/s".
  while (running.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double elapsed = microsBetween(measurement.start(), Clock::now()) / 1e6;
    if (tty && elapsed > 1.0) {
      const auto done = measurement.done();
      fmt::print(stderr, "\r  {} inferences, {:.1f} s, {:.0f}/s   ", done, elapsed,
                 static_cast<double>(done) / elapsed);
      std::fflush(stderr);
      progressShown = true;
    }
  }
  for (auto& w : workers) w.join();
  // Overwrites the progress line with 60 spaces so later output starts on a clean line.
  if (progressShown) fmt::print(stderr, "\r{:<60}\r", "");
  PhaseResult result;
  // Runs from the measurement start to the latest finish; threads finishing at 1.9 s and 2.0 s
  // give 2.0. The dereference needs at least one thread, which benchCommand guarantees by
  // requiring --threads of 1 or more.
  result.wallS =
      microsBetween(measurement.start(), *std::max_element(finished.begin(), finished.end())) / 1e6;
  // A failed phase throws here, so none of its latencies reach the caller.
  measurement.rethrow();
  result.latencies = measurement.latencies();
  return result;
}

// The interval of a change, when the baseline gave samples for one.
std::string intervalText(const std::optional<double>& low, const std::optional<double>& high) {
  // For example, a low of -2.1 and a high of 3.4 give ", 95% CI -2.1% to +3.4%"; without both
  // bounds the text is empty.
  return low && high ? fmt::format(", 95% CI {:+.1f}% to {:+.1f}%", *low, *high) : "";
}

void printBaseline(const BaselineComparison& b, const LatencyStats& now,
                   std::size_t baselineSamples) {
  // A regression is reported first, then "beyond but within the noise", and otherwise "within".
  // For example, 10 gives "within 10%".
  const std::string verdict =
      b.regressed ? fmt::format("REGRESSION, beyond {:g}%", b.maxRegressionPercent)
      : b.beyondButNoise
          ? fmt::format("slower beyond {:g}%, but not significantly: within the noise",
                        b.maxRegressionPercent)
          : fmt::format("within {:g}%", b.maxRegressionPercent);
  fmt::print(
      "baseline    median {:.1f} -> {:.1f} us ({:+.1f}%{}{}), p99 {:.1f} -> {:.1f} us "
      "({:+.1f}%{}{}): {}\n",
      b.baselineMedianUs, now.median, b.medianChangePercent,
      intervalText(b.medianLow, b.medianHigh), b.p ? fmt::format(", p = {:.3g}", *b.p) : "",
      b.baselineP99Us, now.p99, b.p99ChangePercent, intervalText(b.p99Low, b.p99High),
      b.p99Gated ? "" : ", not gated", verdict);
  // Flushed before the warnings on stderr so that, on a shared terminal, they appear after the
  // baseline line.
  std::fflush(stdout);
  if (!b.p)
    fmt::print(stderr,
               "warning: --baseline {} holds no latency samples: the change is not tested for "
               "noise\n",
               b.path);
  else if (!b.p99Gated)
    fmt::print(stderr,
               "warning: p99 is not gated: it takes {} samples on each side (baseline {}, now "
               "{}); measure more with --iterations or --rounds\n",
               kSamplesForP99, baselineSamples, now.count);
}

void printStats(const LatencyStats& s, double throughput) {
  fmt::print(
      "latency us  min {:.1f}  mean {:.1f}  median {:.1f}  p90 {:.1f}  p99 {:.1f}  "
      "p99.9 {:.1f}  max {:.1f}\n",
      s.min, s.mean, s.median, s.p90, s.p99, s.p999, s.max);
  fmt::print("throughput  {:.1f} inferences/s over {} inferences\n", throughput, s.count);
}

}  // namespace

// Every flag is checked before the package is read or anything runs, so misuse fails fast. The
// exit code is 128+SIGINT after Ctrl-C, kExitMismatch on a regression against the baseline, and
// kExitPass otherwise.
int benchCommand(const BenchCommandSettings& s) {
  if (s.threads.empty() || s.io.empty())
    throw std::invalid_argument("--threads and --io need at least one value");
  for (const unsigned t : s.threads)
    if (t < 1 || t > 256) throw std::invalid_argument("--threads must be 1 to 256");
  for (const auto& io : s.io)
    if (io != "copy" && io != "pool")
      throw std::invalid_argument("--io \"" + io + "\" is not copy or pool");
  std::optional<ServerUrl> server;
  if (!s.url.empty()) {
    server = parseServerUrl(s.url);
    // What configures the in-process session has no meaning for a server,
    // which runs the model as its own configuration says.
    const auto refuse = [](const std::string& what) {
      throw std::invalid_argument(what +
                                  " applies to an in-process session; with --url the server "
                                  "runs the model as its configuration says");
    };
    if (s.io.size() != 1 || s.io[0] != "copy") refuse("--io");
    if (s.async) refuse("--async (use --threads for concurrent requests)");
    if (!s.common.profileDir.empty()) refuse("--profile");
    if (!s.common.options.empty()) refuse("--option");
    if (!s.common.cacheDir.empty()) refuse("--cache-dir");
  }
  if (!s.caCertificate.empty() && !(server && server->tls()))
    throw std::invalid_argument("--ca-cert needs --url with https:// or grpcs://");
  // Every pairing of --threads with --io is one row. For example, --threads 1,4 with --io
  // copy,pool gives 4 rows.
  const std::size_t rows = s.threads.size() * s.io.size();
  if (s.duration < 0) throw std::invalid_argument("--duration must not be negative");
  if (s.iterationsGiven && s.iterations == 0)
    throw std::invalid_argument("--iterations must be at least 1");
  // threads[0] is safe to read here because the empty list was rejected above.
  if (!s.common.profileDir.empty() && (s.threads.size() > 1 || s.threads[0] > 1))
    throw std::invalid_argument(
        "--profile takes one caller thread: the runtime keeps one profiling record per runner, "
        "which concurrent inferences would share");
  if (!s.maxRegression.empty() && s.baseline.empty())
    throw std::invalid_argument("--max-regression needs --baseline");
  if (!s.baseline.empty() && rows > 1)
    throw std::invalid_argument(
        "--baseline compares one configuration: give one --threads and one --io value");
  // Without --max-regression, the allowance is 10 percent.
  const double maxRegression =
      s.maxRegression.empty() ? 10.0 : parsePercent(s.maxRegression, "--max-regression");
  if (s.baselineForce && s.baseline.empty())
    throw std::invalid_argument("--baseline-force needs --baseline");
  if (s.rounds < 1) throw std::invalid_argument("--rounds must be at least 1");
  nlohmann::json baseline;
  if (!s.baseline.empty()) {
    baseline = readBaseline(s.baseline);
    checkBaselineReport(baseline, s.baseline);
  }
  // Both output paths are checked before the package is read, so a bad path fails before a long
  // run rather than after it.
  if (!s.report.empty()) checkWritableFile(s.report, "--report");
  if (!s.times.empty()) checkWritableFile(s.times, "--times");
  const PackageInfo info = readPackage(s.common.package, s.common.model);
  if (!server) checkDevice(s.common.device, info.programForm);
  // at(0) throws when the package has no partitions; only the first partition is benchmarked.
  const PartitionInfo& partition = info.partitions.at(0);
  const auto references = findReferenceSet(info, s.common.referenceDir);
  const ModelInputs inputs = gatherInputs(info, s.common, references, true);
  // --duration alone removes the iteration limit.
  const bool unlimited = s.duration > 0 && !s.iterationsGiven;
  const std::uint64_t iterations =
      unlimited ? std::numeric_limits<std::uint64_t>::max() : s.iterations;

  BenchReport report;
  report.toolVersion = KORVANRT_RUN_VERSION;
  report.runtimeLibrary = runtimeLibraryPath();
  report.packagePath = fs::absolute(info.path).string();
  report.packageForm = info.form == PackageForm::directory ? "directory" : "memory";
  report.packageContentHash = packageContentHash(info);
  report.model = info.modelName;
  // The settings record the first --threads and --io values; in a sweep, each row carries its own.
  report.settings = {s.warmup,
                     unlimited ? std::nullopt : std::optional<std::uint64_t>(iterations),
                     s.duration,
                     s.threads[0],
                     s.async,
                     s.io[0],
                     !s.common.profileDir.empty(),
                     server ? std::string() : s.common.device,
                     info.runnerType,
                     inputs.batches,
                     s.rounds};
  const auto givenOptions = parseOptions(s.common.options);
  // A runner_type given as a string option replaces the package's runner type in the report.
  if (const auto r = givenOptions.find("runner_type"); r != givenOptions.end())
    if (const auto* text = std::any_cast<std::string>(&r->second))
      report.settings.runnerType = *text;
  if (!server) report.options = optionsAsText(givenOptions);
  if (inputs.usedRandom) report.seed = inputs.seed;
  // A server's buffers are its own: the package's sizes describe an
  // in-process session.
  if (!server) report.deviceBuffers = partition.deviceBuffers;
  if (server) report.server = ServerTarget{server->text, server->protocolName()};
  // Checked against the report as built so far, before any inference runs.
  if (!s.baseline.empty())
    checkBaselineIdentity(baseline, reportJson(report), s.baseline, s.baselineForce);

  // For example, 4 threads, sync, copy, warmup 10 and 1000 iterations give "4 thread(s), sync,
  // copy I/O, warmup 10, 1000 iterations".
  const auto settingsText = [&](unsigned threads, const std::string& io) {
    const std::string how =
        server ? fmt::format("{} requests",
                             server->protocol() == ServerProtocol::grpc ? "gRPC" : "HTTP")
               : fmt::format("{}, {} I/O", s.async ? "async" : "sync", io);
    return fmt::format(
        "{} thread(s), {}, warmup {}, {}{}{}", threads, how, s.warmup,
        unlimited ? std::string("no iteration limit") : fmt::format("{} iterations", iterations),
        s.duration > 0 ? fmt::format(", at most {} s", s.duration) : "",
        s.rounds > 1 ? fmt::format(", {} rounds", s.rounds) : "");
  };
  fmt::print("model       {} ({})\n", info.modelName, report.packageForm);
  if (server) fmt::print("server      {}\n", server->text);
  fmt::print("inputs      {}{}\n", inputs.usedRandom ? "random" : "from files",
             inputs.usedRandom ? fmt::format(" (seed {})", *inputs.seed) : "");
  if (rows == 1)
    fmt::print("settings    {}\n", settingsText(s.threads[0], s.io[0]));
  else
    fmt::print("sweep       {} combinations of --threads and --io\n", rows);

  ProfileScope profile(s.common.profileDir);
  std::map<std::string, std::any> options;
  if (!server) {
    options = sessionOptions(info, s.common, profile);
    report.routes = converterRoutes(partition, options, info.runnerType);
    // The buffer-set count is taken only from a positive int32 option; otherwise the report keeps
    // its own default.
    if (const auto sets = options.find("num_of_trelmrt_threads"); sets != options.end())
      if (const auto* n = std::any_cast<std::int32_t>(&sets->second); n != nullptr && *n > 0)
        report.bufferSets = static_cast<std::uint32_t>(*n);
  }
  std::ofstream timesFile;
  if (!s.times.empty()) {
    // Truncated once here; every row and round then appends to the same stream.
    timesFile.open(s.times, std::ios::trunc);
    if (!timesFile) throw std::runtime_error("cannot write " + s.times);
  }
  // Cleared before the handler is installed, so a flag left over from an earlier call in this
  // process does not end the run at once.
  interrupted.store(false);
  const InterruptHandler interruptHandler;
  std::vector<double> firstLatencies;  // the first combination's, for the baseline

  // One I/O mode: the first inference (reported alone, for the first mode)
  // and the warm-up on a caller of their own, then every --threads value,
  // each thread with its own caller.
  const auto measureMode = [&](const std::string& io, const CallerFactory& makeCaller,
                               const std::optional<AsyncContext>& async) {
    {
      // This block scopes the first-inference and warm-up caller, so it is destroyed before the
      // measured callers are made.
      const auto caller = makeCaller(false);
      // The rows are empty only while the first mode runs, so the first inference is timed once
      // per run.
      if (report.rows.empty()) {
        const auto begin = Clock::now();
        caller->infer();
        report.firstInferenceUs = microsBetween(begin, Clock::now());
        fmt::print("first       {:.1f} us\n", report.firstInferenceUs);
      }
      for (std::uint64_t i = 0; i < s.warmup && !interrupted.load(); ++i) caller->infer();
    }
    // Callers persist across --threads values and only grow: with --threads 1,4, one is made and
    // then three more, and thread t always uses callers[t]. The async worker builds its own
    // bindings instead.
    std::vector<std::unique_ptr<InferenceCaller>> callers;
    const Worker worker =
        async ? Worker([&](Measurement& m, unsigned t) { asyncWorker(*async, m, t); })
              : Worker([&](Measurement& m, unsigned t) { syncWorker(*callers.at(t), m, t); });
    for (const unsigned threads : s.threads) {
      if (interrupted.load()) break;
      if (rows > 1) fmt::print("--- {}\n", settingsText(threads, io));
      if (!async)
        while (callers.size() < threads) callers.push_back(makeCaller(true));
      // Each round after the first warms up again, so that what a round
      // left behind (caches, the scheduler's view of the callers) does not
      // carry into the next; the rounds' latencies are pooled.
      PhaseResult phase;
      for (unsigned round = 0; round < s.rounds && !interrupted.load(); ++round) {
        if (round > 0) {
          const auto caller = makeCaller(false);
          for (std::uint64_t i = 0; i < s.warmup && !interrupted.load(); ++i) caller->infer();
        }
        // report.rows.size() is the index this row will take once pushed.
        PhaseResult part = measurePhase(
            worker, threads, iterations, s.duration, timesFile.is_open() ? &timesFile : nullptr,
            rows > 1 ? std::optional<std::size_t>(report.rows.size()) : std::nullopt,
            s.rounds > 1 ? std::optional<unsigned>(round) : std::nullopt);
        // Wall times add up over rounds while the warm-ups between them are left out, so
        // throughput is all latencies over measured time only.
        phase.wallS += part.wallS;
        phase.latencies.insert(phase.latencies.end(), part.latencies.begin(), part.latencies.end());
      }
      // Only the first combination's raw latencies are kept, for the report's samples and the
      // baseline.
      if (report.rows.empty()) firstLatencies = phase.latencies;
      SweepRow row;
      row.threads = threads;
      row.io = io;
      row.wallS = phase.wallS;
      row.latency = summarize(phase.latencies);
      // Throughput is 0 when no time was measured, for example when Ctrl-C came before any phase
      // ran.
      row.throughput =
          phase.wallS > 0 ? static_cast<double>(phase.latencies.size()) / phase.wallS : 0;
      if (rows > 1) printStats(row.latency, row.throughput);
      report.rows.push_back(row);
    }
  };

  if (server) {
    // The package gives the inputs and the outputs to expect; the server
    // runs the model.
    report.apiVersion = interfaceVersion();
    const RemoteSettings remote{*server, s.caCertificate};
    const RemoteModel model = remoteModel(partition, inputs);
    // The remote factory ignores the measured flag: each caller it makes is a fresh connection.
    measureMode(
        s.io[0], [&](bool) { return connectRemote(remote, model); }, std::nullopt);
  } else {
    profile.enter();
    const auto loadStart = Clock::now();
    // Exactly one of the first two arguments is non-empty: the path for a directory package, the
    // model name for one in memory.
    Session session(info.form == PackageForm::directory ? fs::absolute(info.path).string() : "",
                    info.form == PackageForm::memory ? info.modelName : "", s.common.device,
                    options);
    report.loadMs = microsBetween(loadStart, Clock::now()) / 1000.0;
    report.apiVersion = session.apiVersion();
    fmt::print("load        {:.1f} ms\n", report.loadMs);
    fmt::print("route       {}\n", routesText(report.routes));
    for (const auto& io : s.io) {
      const bool pool = io == "pool";
      const bool bracket = profile.active();
      measureMode(
          io,
          [&](bool measured) {
            return std::make_unique<SessionCaller>(*session, partition, inputs, pool,
                                                   measured && bracket);
          },
          s.async ? std::optional<AsyncContext>(
                        AsyncContext{*session, partition, inputs, pool, bracket})
                  : std::nullopt);
      // Ctrl-C skips the remaining I/O modes; the rows measured so far are still reported.
      if (interrupted.load()) break;
    }
  }
  profile.leave();

  report.interrupted = interrupted.load();
  // The first row's count feeds both the baseline comparison and the per-inference breakdown.
  const std::uint64_t measured = report.rows.empty() ? 0 : report.rows.front().latency.count;
  if (report.interrupted) {
    std::uint64_t total = 0;
    for (const auto& row : report.rows) total += row.latency.count;
    fmt::print("interrupted after {} measured inference(s)\n", total);
  }
  // The top-level figures are the first combination's.
  if (!report.rows.empty()) {
    report.wallS = report.rows.front().wallS;
    report.latency = report.rows.front().latency;
    report.throughput = report.rows.front().throughput;
    // Bounded to kReportLatencySamples values, whatever the length of the run.
    report.latencySamples = latencySample(firstLatencies, kReportLatencySamples);
  }
  report.peakRssKiB = peakRssKiB();
  report.machine = machineLoad();
  if (rows == 1) {
    printStats(report.latency, report.throughput);
  } else {
    fmt::print("threads  io    median_us     p99_us   throughput/s\n");
    for (const auto& row : report.rows)
      fmt::print("{:>7}  {:<4} {:>10.1f} {:>10.1f} {:>14.1f}\n", row.threads, row.io,
                 row.latency.median, row.latency.p99, row.throughput);
  }
  fmt::print("peak RSS    {:.1f} MiB\n", static_cast<double>(report.peakRssKiB) / 1024.0);
  // Weights, spills and other buffers are counted once, while inputs, outputs and the control
  // packet are counted once per buffer set. For example, with 2 sets the latter three count twice.
  if (const auto& d = report.deviceBuffers)
    fmt::print(
        "device      {:.1f} KiB in buffers as described ({} buffer set(s))\n",
        static_cast<double>(d->weights + d->spills + d->other +
                            (d->inputs + d->outputs + d->controlPacket) * report.bufferSets) /
            1024.0,
        report.bufferSets);
  fmt::print("machine     {} cores, load average {} (1 min); the process used {:.2f} s CPU\n",
             report.machine.cores,
             report.machine.loadAverage1m ? fmt::format("{:.2f}", *report.machine.loadAverage1m)
                                          : std::string("unknown"),
             report.machine.processCpuS);
  // Warns only when both the load average and a positive core count are known and the load exceeds
  // the cores.
  if (report.machine.loadAverage1m && report.machine.cores > 0 &&
      *report.machine.loadAverage1m > report.machine.cores) {
    std::fflush(stdout);
    fmt::print(stderr,
               "warning: the load average {:.2f} exceeds the {} cores: other work shares them, "
               "and the latencies show it\n",
               *report.machine.loadAverage1m, report.machine.cores);
  }
  // With nothing measured, for example after an early Ctrl-C, no comparison is made and the exit
  // code cannot report a regression.
  if (!s.baseline.empty() && measured > 0) {
    // The same bounded sample the report keeps: the resampling stays cheap
    // for runs of millions of inferences.
    report.baseline = compareWithBaseline(baseline, s.baseline, report.latencySamples,
                                          maxRegression, report.latency);
    // The baseline's sample count goes into the warning about gating p99.
    printBaseline(*report.baseline, report.latency,
                  baseline.contains("latency_samples_us") ? baseline["latency_samples_us"].size()
                                                          : std::size_t{0});
  }
  // Cleared only after the baseline comparison and printing, which read the top-level copy.
  if (rows == 1) report.rows.clear();  // the top level says it all
  if (profile.active()) {
    report.stages = stageTimes(exportProfile(profile));
    report.breakdown = inferenceBreakdown(report.stages, measured);
    if (const auto& b = report.breakdown)
      fmt::print(
          "breakdown   median us per inference: input conversion {:.1f}, device {:.1f}, output "
          "conversion {:.1f}, rest {:.1f}\n",
          b->inputConversion.median, b->device.median, b->outputConversion.median, b->rest.median);
  }
  if (!s.times.empty()) fmt::print("times       {}\n", s.times);
  if (!s.report.empty()) {
    std::ofstream out(s.report, std::ios::trunc);
    out << reportJson(report).dump(2) << "\n";
    // The stream is checked after writing, so a failed write is reported and does not pass
    // silently.
    if (!out) throw std::runtime_error("cannot write " + s.report);
    fmt::print("report      {}\n", s.report);
  }
  // The shell's code for a process ended by SIGINT.
  if (report.interrupted) return 128 + SIGINT;
  return report.baseline && report.baseline->regressed ? kExitMismatch : kExitPass;
}

}  // namespace korvan::run
