// Device faults of every kind the emulated device injects, met by one caller
// or by four at once, on the copy, pooled and asynchronous paths: the failing
// inferences raise the fault's error (a hung run is aborted at the session's
// device time limit, never before), no buffer set is lost, and the next
// inferences give every caller its own outputs. The same for the converter
// runs of the programmable-logic route.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "loopback_caller.hpp"
#include "qel/emulator.hpp"

namespace session_test {
namespace {

using namespace std::chrono_literals;
using qel::command_state;

constexpr int32_t kSets = 2;
// The session's device time limit: far beyond any inference that must
// succeed, however busy the machine; a hung run reaches it by design.
constexpr int32_t kLimitMs = 5000;

std::uint64_t nextRun() {
  return qel::emu::runs_submitted() + 1;
}

struct Fault {
  const char* name;
  std::function<void()> inject;
  const char* message;  // part of every failing inference's error
  bool mustFail;        // at least one inference of the round fails
  bool hangs;           // a run never ends: failures come at the time limit
};

struct Outcome {
  int failures = 0;
  int wrongOutputs = 0;
  std::vector<std::string> unexpected;
};

// `callers` threads of one kind run `rounds` inferences each; an inference
// that fails must fail with `expectedError`, and no sooner than `notBefore`.
Outcome runCallers(ImplBase& session, Caller kind, int callers, int rounds,
                   const char* expectedError,
                   std::chrono::milliseconds notBefore = std::chrono::milliseconds(0)) {
  Outcome outcome;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c)
    threads.emplace_back([&, c] {
      LoopbackCaller caller(session, kind);
      for (int k = 0; k < rounds; ++k) {
        const auto start = std::chrono::steady_clock::now();
        try {
          const size_t wrong = caller.run(static_cast<float>(c * 8 + k + 1));
          std::lock_guard lock(m);
          if (wrong != 0) ++outcome.wrongOutputs;
        } catch (const std::exception& e) {
          const auto took = std::chrono::steady_clock::now() - start;
          std::lock_guard lock(m);
          ++outcome.failures;
          const std::string what = e.what();
          if (expectedError == nullptr || what.find(expectedError) == std::string::npos)
            outcome.unexpected.push_back(what);
          else if (took < notBefore)
            outcome.unexpected.push_back(
                "before the limit, after " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                " ms: " + what);
        }
      }
    });
  for (auto& t : threads) t.join();
  return outcome;
}

// True when `kSets` inferences started at once all reach the device before
// any of them ends: each run hangs, so a buffer set that never came back
// would hold the last caller off the device until the time limit aborted
// another one. Once they are there, the test releases the hung runs.
bool everySetTakesWork(ImplBase& session) {
  const auto base = qel::emu::runs_submitted();
  for (int i = 1; i <= kSets; ++i) qel::emu::set_hang(base + i);
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kSets; ++c)
    threads.emplace_back([&] {
      LoopbackCaller caller(session, Caller::copy);
      try {
        caller.run(1.0f);
      } catch (const std::exception&) {
      }
      ++ended;
    });
  bool allOnDevice = false;
  while (true) {
    if (qel::emu::runs_submitted() >= base + kSets) {
      allOnDevice = ended.load() == 0;
      break;
    }
    if (ended.load() > 0) break;
    std::this_thread::sleep_for(1ms);
  }
  // A reset releases the runs hung at that moment; one that reaches the
  // engine after it needs the next.
  while (ended.load() < kSets) {
    qel::emu::reset();
    std::this_thread::sleep_for(1ms);
  }
  for (auto& t : threads) t.join();
  return allOnDevice;
}

TEST(SessionDeviceFaults, EveryFaultOnEveryPathIsReportedAndRecovered) {
  const auto m = example("loopback_bf16_hcwnc8");
  const auto capacity = qel::emu::memory_capacity();
  const std::vector<Fault> faults = {
      {"error", [] { qel::emu::set_fault(nextRun(), command_state::error); },
       "Error State=ERT_CMD_STATE_ERROR", true, false},
      {"abort", [] { qel::emu::set_fault(nextRun(), command_state::abort); },
       "Error State=ERT_CMD_STATE_ABORT", true, false},
      {"timeout", [] { qel::emu::set_fault(nextRun(), command_state::timeout); },
       "Error State=ERT_CMD_STATE_TIMEOUT", true, false},
      {"no response", [] { qel::emu::set_fault(nextRun(), command_state::no_response); },
       "Error State=ERT_CMD_STATE_NORESPONSE", true, false},
      {"hang", [] { qel::emu::set_hang(nextRun()); }, "timed out! Command State=", true, true},
      // No device memory left for what an inference allocates on first need.
      {"memory cap", [] { qel::emu::set_memory_capacity(qel::emu::memory_in_use()); },
       "out of device memory", false, false},
  };
  for (const auto& fault : faults)
    for (Caller kind : {Caller::copy, Caller::pooled, Caller::async})
      for (int callers : {1, 4}) {
        SCOPED_TRACE(std::string(fault.name) + ", path " + std::to_string(static_cast<int>(kind)) +
                     ", " + std::to_string(callers) + " callers");
        qel::emu::reset();
        Options o = directoryOptions(writtenExamples() / m.name / m.name);
        o.options["num_of_trelmrt_threads"] = kSets;
        o.options["device_timeout_ms"] = kLimitMs;
        Session s = openSession(o);

        fault.inject();
        const Outcome hit = runCallers(*s, kind, callers, 2, fault.message,
                                       std::chrono::milliseconds(fault.hangs ? kLimitMs : 0));
        EXPECT_TRUE(hit.unexpected.empty()) << hit.unexpected.front();
        EXPECT_EQ(hit.wrongOutputs, 0);
        if (fault.mustFail || kind != Caller::pooled) {
          EXPECT_GT(hit.failures, 0);
        }
        qel::emu::set_memory_capacity(capacity);

        const Outcome after = runCallers(*s, kind, callers, 3, nullptr);
        EXPECT_EQ(after.failures, 0) << (after.unexpected.empty() ? "" : after.unexpected.front());
        EXPECT_EQ(after.wrongOutputs, 0);
        EXPECT_TRUE(everySetTakesWork(*s));
      }
  qel::emu::reset();
}

// Faults of the converter runs of the programmable-logic route: the inference
// that meets one fails with its error, and the next inferences get their own
// outputs.
TEST(SessionDeviceFaults, ConverterRunFaultFailsOnlyItsInference) {
  const auto m = example("loopback_pl_bf16_hcwnc8");
  struct Case {
    const char* name;
    int run;    // of the next inference: 1 the input converter's, 3 the output converter's
    bool hang;  // else the run ends in the error state
    Caller kind;
    int callers;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"input converter hangs", 1, true, Caller::copy, 1,
       "pl converter NCHWFp32ToHCWNCsBf16_PL timed out! Command State="},
      {"output converter hangs", 3, true, Caller::async, 1,
       "pl converter HCWNCsBf16ToNCHWFp32_PL timed out! Command State="},
      {"output converter fails", 3, false, Caller::pooled, 1,
       "run of kernel \"HCWNCsBf16ToNCHWFp32_PL\" ended in state ERROR"},
      // Whichever caller comes first, the first run of the round is an input
      // converter's; the other callers wait for the converter meanwhile.
      {"input converter hangs, 4 callers", 1, true, Caller::copy, 4,
       "pl converter NCHWFp32ToHCWNCsBf16_PL timed out! Command State="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qel::emu::reset();
    Options o = directoryOptions(writtenExamples() / m.name / m.name);
    o.options["num_of_trelmrt_threads"] = kSets;
    o.options["device_timeout_ms"] = kLimitMs;
    o.options["pl_converter_fabpak_path"] =
        (writtenExamples() / m.name / "pl-converters.fabpak").string();
    Session s = openSession(o);

    // An inference submits three runs when both tensors take their converter.
    const auto before = qel::emu::runs_submitted();
    ASSERT_EQ(LoopbackCaller(*s, c.kind).run(0.5f), 0u);
    ASSERT_EQ(qel::emu::runs_submitted() - before, 3u);

    const auto faulty = qel::emu::runs_submitted() + static_cast<std::uint64_t>(c.run);
    if (c.hang)
      qel::emu::set_hang(faulty);
    else
      qel::emu::set_fault(faulty, command_state::error);
    const Outcome hit = runCallers(*s, c.kind, c.callers, 2, c.message);
    EXPECT_TRUE(hit.unexpected.empty()) << hit.unexpected.front();
    EXPECT_EQ(hit.failures, 1);
    EXPECT_EQ(hit.wrongOutputs, 0);

    const Outcome after = runCallers(*s, c.kind, c.callers, 3, nullptr);
    EXPECT_EQ(after.failures, 0) << (after.unexpected.empty() ? "" : after.unexpected.front());
    EXPECT_EQ(after.wrongOutputs, 0);
  }
  qel::emu::reset();
}

}  // namespace
}  // namespace session_test
