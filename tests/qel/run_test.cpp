#include <gtest/gtest.h>

#include <thread>

#include "test_device.hpp"

namespace {

using namespace std::chrono_literals;
using qel::command_state;
using qel::program::builder;
using qel::program::operand;
using qel_test::finish;
using qel_test::test_device;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { qel::emu::reset(); }
  void TearDown() override { qel::emu::reset(); }

  // A run that writes `value` into the first byte of `out`.
  qel::run marker_run(const qel::bo& out, std::uint8_t value,
                      std::chrono::nanoseconds delay = 0ns) {
    builder p;
    if (delay.count()) p.delay(delay);
    p.fill(operand::argument(3), value, 1);
    instrs_.push_back(t.instruction_bo(p));
    return t.txn_run(instrs_.back(), {out});
  }

  test_device t;
  std::vector<qel::bo> instrs_;
};

TEST_F(RunTest, StatesAndRepeatedStarts) {
  auto out = t.buffer(8);
  auto r = marker_run(out, 7);
  EXPECT_EQ(r.state(), command_state::new_command);
  EXPECT_THROW(r.wait(), qel::error);  // never started
  for (int i = 0; i < 3; ++i) {
    r.start();
    EXPECT_EQ(r.wait2(), std::cv_status::no_timeout);
    EXPECT_EQ(r.state(), command_state::completed);
  }
  EXPECT_EQ(out.map<std::uint8_t*>()[0], 7);
  EXPECT_EQ(qel::emu::runs_submitted(), 3u);
  EXPECT_THROW(qel::run().start(), qel::error);
  EXPECT_THROW(r.set_arg_at_index(64, std::uint64_t{0}), qel::error);
}

TEST_F(RunTest, ArgumentsAreCapturedAtStart) {
  auto a = t.buffer(8), b = t.buffer(8);
  auto r = marker_run(a, 1, 50ms);
  r.start();
  r.set_arg_at_index(3, b.address() + qel_test::address_offset);  // next start only
  ASSERT_EQ(r.wait(), command_state::completed);
  EXPECT_EQ(a.map<std::uint8_t*>()[0], 1);
  EXPECT_EQ(b.map<std::uint8_t*>()[0], 0);
  ASSERT_EQ(finish(r), command_state::completed);
  EXPECT_EQ(b.map<std::uint8_t*>()[0], 1);
}

TEST_F(RunTest, WaitLimitsAndFailureReports) {
  auto out = t.buffer(8);
  // A hung run is in flight for as long as the checks take.
  qel::emu::set_hang(qel::emu::runs_submitted() + 1);
  auto held = marker_run(out, 1);
  held.start();
  EXPECT_THROW(held.start(), qel::error);  // already in flight
  EXPECT_EQ(held.wait2(20ms), std::cv_status::timeout);
  const auto pending = held.wait(1ms);
  EXPECT_TRUE(pending == command_state::running || pending == command_state::queued);
  EXPECT_EQ(held.abort(), command_state::abort);
  // 0 is no limit: the wait lasts until the run ends.
  auto slow = marker_run(out, 2, 100ms);
  slow.start();
  EXPECT_EQ(slow.wait2(0ms), std::cv_status::no_timeout);
  EXPECT_EQ(out.map<std::uint8_t*>()[0], 2);

  builder p;
  p.fault(command_state::abort);
  auto instr = t.instruction_bo(p);
  auto bad = t.txn_run(instr, {});
  bad.start();
  EXPECT_EQ(bad.wait(), command_state::abort);
  try {
    bad.wait2();
    FAIL() << "wait2 reported success for an aborted run";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("ABORT (6)"), std::string::npos) << e.what();
  }
}

TEST_F(RunTest, RunListExecutesInOrderAndRepeats) {
  auto out = t.buffer(8);
  qel::runlist list(t.ctx);
  EXPECT_THROW(list.wait(), qel::error);  // never executed
  for (std::uint8_t v : {1, 2, 3}) list.add(marker_run(out, v));
  EXPECT_THROW(list.add(qel::run()), qel::error);
  for (int i = 0; i < 2; ++i) {
    out.map<std::uint8_t*>()[0] = 0;
    list.execute();
    EXPECT_EQ(list.wait(), std::cv_status::no_timeout);
    EXPECT_EQ(list.state(), command_state::completed);
    EXPECT_EQ(out.map<std::uint8_t*>()[0], 3);  // last run wrote last
  }
  // Runs of another context do not belong here.
  test_device other(2);
  qel::runlist foreign(other.ctx);
  EXPECT_THROW(foreign.add(marker_run(out, 1)), qel::error);
  // An empty list completes at once.
  qel::runlist empty(t.ctx);
  empty.execute();
  EXPECT_EQ(empty.wait(), std::cv_status::no_timeout);
}

TEST_F(RunTest, FailingRunStopsTheListAndIsIdentified) {
  auto out = t.buffer(8);
  std::vector<qel::run> runs = {marker_run(out, 1), marker_run(out, 2), marker_run(out, 3)};
  qel::runlist list(t.ctx);
  for (const auto& r : runs) list.add(r);
  qel::emu::set_fault(2, command_state::no_response);  // the list's second run
  list.execute();
  try {
    list.wait();
    FAIL() << "no command error";
  } catch (const qel::runlist::command_error& e) {
    EXPECT_EQ(e.get_command_state(), command_state::no_response);
    EXPECT_TRUE(e.get_run() == runs[1]);
    EXPECT_FALSE(e.get_run() == runs[0]);
    EXPECT_NE(std::string(e.what()).find("NORESPONSE (9)"), std::string::npos) << e.what();
  }
  EXPECT_EQ(list.state(), command_state::no_response);
  EXPECT_EQ(static_cast<int>(list.state()), 9);
  EXPECT_EQ(out.map<std::uint8_t*>()[0], 1);  // the third run never ran
  EXPECT_EQ(runs[2].state(), command_state::new_command);
  // The list stays usable.
  list.execute();
  EXPECT_EQ(list.wait(), std::cv_status::no_timeout);
  EXPECT_EQ(out.map<std::uint8_t*>()[0], 3);
}

TEST_F(RunTest, FaultSettingsTable) {
  struct fault_case {
    const char* settings;
    command_state expect;
  };
  const std::vector<fault_case> cases = {
      {"fail=2:error", command_state::error},
      {"fail=2:abort", command_state::abort},
      {"fail=2:timeout", command_state::timeout},
      {"fail=2:9", command_state::no_response},
  };
  auto out = t.buffer(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    qel::emu::reset();
    qel::emu::configure(c.settings);
    auto r = marker_run(out, 1);
    EXPECT_EQ(finish(r), command_state::completed);
    EXPECT_EQ(finish(r), c.expect);
    EXPECT_EQ(finish(r), command_state::completed);
  }
  for (const char* bad : {"fail=0:error", "fail=1:completed", "delay_ms=x", "speed=3", "memory"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(qel::emu::configure(bad), qel::error);
  }
  qel::ini::set("Emulator.faults", "memory=1M");
  EXPECT_EQ(qel::emu::memory_capacity(), 1u << 20);
}

TEST_F(RunTest, DelayAndHangMakeHostTimeoutsReal) {
  auto out = t.buffer(8);
  qel::emu::set_run_delay(10s);
  auto r = marker_run(out, 1);
  r.start();
  EXPECT_EQ(r.wait2(10ms), std::cv_status::timeout);
  qel::emu::reset();  // cuts the delay short (a run not yet begun keeps it)
  EXPECT_EQ(r.wait2(), std::cv_status::no_timeout);
  EXPECT_EQ(out.map<std::uint8_t*>()[0], 1);

  qel::emu::set_hang(qel::emu::runs_submitted() + 1);
  qel::runlist list(t.ctx);
  list.add(r);
  list.execute();
  EXPECT_EQ(list.wait(50ms), std::cv_status::timeout);
  const auto pending = list.state();
  EXPECT_TRUE(pending == command_state::running || pending == command_state::queued);
  qel::emu::reset();  // releases the hung run
  EXPECT_THROW(list.wait(), qel::runlist::command_error);
  EXPECT_EQ(r.state(), command_state::abort);
}

// A host gives up on work that missed its deadline: aborting lets go of a
// hung list, of a list still queued behind it (it must never run later) and
// of a long run, and all of them can execute again.
TEST_F(RunTest, AbortLetsGoOfHungQueuedAndLongWork) {
  auto a = t.buffer(8), b = t.buffer(8), c = t.buffer(8);
  qel::emu::set_hang(1);
  qel::runlist hung(t.ctx), queued(t.ctx);
  hung.add(marker_run(a, 1));
  queued.add(marker_run(b, 2));
  hung.execute();
  queued.execute();  // one engine: behind the hung list
  EXPECT_EQ(queued.wait(20ms), std::cv_status::timeout);
  EXPECT_EQ(queued.abort(), command_state::abort);
  EXPECT_EQ(hung.wait(20ms), std::cv_status::timeout);
  EXPECT_EQ(hung.abort(), command_state::abort);
  EXPECT_EQ(hung.abort(), command_state::abort);  // nothing left to abort
  EXPECT_THROW(queued.wait(), qel::runlist::command_error);
  EXPECT_THROW(hung.wait(), qel::runlist::command_error);

  // The engine reaches the aborted list's job only after this: it must not write.
  b.map<std::uint8_t*>()[0] = 9;
  hung.execute();
  EXPECT_EQ(hung.wait(), std::cv_status::no_timeout);
  EXPECT_EQ(a.map<std::uint8_t*>()[0], 1);
  EXPECT_EQ(b.map<std::uint8_t*>()[0], 9);
  queued.execute();
  EXPECT_EQ(queued.wait(), std::cv_status::no_timeout);
  EXPECT_EQ(b.map<std::uint8_t*>()[0], 2);

  // A run far longer than any test: abort ends it long before its own end.
  constexpr auto long_run = std::chrono::minutes(10);
  auto slow = marker_run(c, 3, long_run);
  const auto started = std::chrono::steady_clock::now();
  slow.start();
  EXPECT_EQ(slow.wait2(20ms), std::cv_status::timeout);
  EXPECT_EQ(slow.abort(), command_state::abort);
  EXPECT_LT(std::chrono::steady_clock::now() - started, long_run / 2);
  EXPECT_THROW(slow.wait2(), qel::error);
  qel::runlist holding(t.ctx);
  holding.add(slow);
  holding.execute();                       // as long again
  EXPECT_THROW(slow.abort(), qel::error);  // a list's run: abort the list
  EXPECT_EQ(holding.abort(), command_state::abort);
}

// The arguments of every run are those at execute(): setting them again for
// the next execution leaves the one in flight alone.
TEST_F(RunTest, RunListArgumentsAreCapturedAtExecute) {
  auto a = t.buffer(8), b = t.buffer(8);
  auto r = marker_run(a, 1, 50ms);
  qel::runlist list(t.ctx);
  list.add(r);
  list.execute();
  r.set_arg_at_index(3, b.address() + qel_test::address_offset);
  ASSERT_EQ(list.wait(), std::cv_status::no_timeout);
  EXPECT_EQ(a.map<std::uint8_t*>()[0], 1);
  EXPECT_EQ(b.map<std::uint8_t*>()[0], 0);
  list.execute();
  ASSERT_EQ(list.wait(), std::cv_status::no_timeout);
  EXPECT_EQ(b.map<std::uint8_t*>()[0], 1);
}

// A list aborted while queued and executed again runs once, not once more for
// the aborted job still waiting for the engine; a list whose last handle is
// gone while its job waits still executes, and nothing uses it after.
TEST_F(RunTest, AbortedQueuedJobsNeverRunAndQueuedListsOutliveTheirHandles) {
  auto counter = t.buffer(8), one = t.buffer(8), dropped_out = t.buffer(8);
  one.map<std::uint8_t*>()[0] = 1;
  builder count;  // counter += 1
  count.add(qel::program::element_type::int8, operand::argument(3), operand::argument(3),
            operand::argument(4), 1);
  const auto count_instr = t.instruction_bo(count);
  qel::runlist hung(t.ctx), queued(t.ctx);
  qel::emu::set_hang(1);
  hung.add(marker_run(t.buffer(8), 1));
  queued.add(t.txn_run(count_instr, {counter, one}));
  hung.execute();
  queued.execute();  // one engine: behind the hung list
  EXPECT_EQ(queued.abort(), command_state::abort);
  queued.execute();  // queued behind the aborted job
  auto dropped_run = marker_run(dropped_out, 5);
  {
    qel::runlist dropped(t.ctx);
    dropped.add(dropped_run);
    dropped.execute();
  }
  EXPECT_EQ(hung.abort(), command_state::abort);
  EXPECT_EQ(queued.wait(), std::cv_status::no_timeout);
  // The dropped list was queued last: once it ran, every earlier job was done.
  EXPECT_EQ(dropped_run.wait(), command_state::completed);
  EXPECT_EQ(dropped_out.map<std::uint8_t*>()[0], 5);
  EXPECT_EQ(counter.map<std::uint8_t*>()[0], 1);
  queued.execute();
  EXPECT_EQ(queued.wait(), std::cv_status::no_timeout);
  EXPECT_EQ(counter.map<std::uint8_t*>()[0], 2);
}

// Buffers that only the arguments of a finished execution used are freed
// when their last handle goes, as if the device had never seen them.
TEST_F(RunTest, FinishedRunsLetGoOfTheirBuffers) {
  const auto base = qel::emu::memory_in_use();
  auto kept = t.buffer(8);
  auto r = marker_run(kept, 1);
  {
    auto passing = t.buffer(1 << 20);
    r.set_arg_at_index(4, passing);
    ASSERT_EQ(finish(r), command_state::completed);
    qel::runlist list(t.ctx);
    list.add(r);
    list.execute();
    ASSERT_EQ(list.wait(), std::cv_status::no_timeout);
    r.set_arg_at_index(4, std::uint64_t{0});
    EXPECT_GE(qel::emu::memory_in_use(), base + (1u << 20));
  }
  EXPECT_LT(qel::emu::memory_in_use(), base + (1u << 20));
}

// A run never ends before its simulated time, by the host's clock and on the
// device's timeline. How close to it the run ends is measured by the
// emulator benchmark, not here: a busy machine only ever adds time.
TEST_F(RunTest, SimulatedLatencyIsNeverEarly) {
  test_device timed(3, {{"run_overhead_ns", 2'000'000}, {"op_overhead_ns", 1'000'000}});
  builder p;
  p.delay(5ms).fill(operand::argument(3), 1, 1);  // 2 + 5 + 2 x 1 = 9 ms
  auto instr = timed.instruction_bo(p);
  auto out = timed.buffer(8);
  auto r = timed.txn_run(instr, {out});
  qel::ini::set("Debug.ml_timeline", "true");
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(finish(r), command_state::completed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9ms);
  }
  qel::ini::set("Debug.ml_timeline", "false");
  const auto tl = qel::emu::timeline();
  ASSERT_EQ(tl.size(), 3u);
  for (const auto& e : tl) {
    EXPECT_EQ(e.state, command_state::completed);
    EXPECT_GE(e.end - e.start, 9ms);
  }
}

// One engine runs one list at a time: a list behind a hung one waits for it.
// Two engines run the second list beside the hung one.
TEST(Engines, RunListsOverlapOnlyWithSeveralEngines) {
  for (unsigned engines : {1u, 2u}) {
    SCOPED_TRACE(engines);
    qel::emu::reset();
    qel::emu::set_engines(engines);
    test_device t(4);
    auto out = t.buffer(8);
    auto instr = t.instruction_bo(builder{});
    qel::runlist hung(t.ctx), other(t.ctx);
    hung.add(t.txn_run(instr, {out}));
    other.add(t.txn_run(instr, {out}));
    qel::emu::set_hang(qel::emu::runs_submitted() + 1);
    hung.execute();
    other.execute();
    if (engines == 1) {
      EXPECT_EQ(other.wait(50ms), std::cv_status::timeout);
      EXPECT_EQ(other.state(), command_state::queued);
    } else {
      // Would wait for the hung list without end; the limit is only there to
      // report that.
      EXPECT_EQ(other.wait(60s), std::cv_status::no_timeout);
    }
    EXPECT_FALSE(qel::is_final(hung.state()));
    qel::emu::reset();  // releases the hung run
    EXPECT_THROW(hung.wait(), qel::runlist::command_error);
    EXPECT_EQ(other.wait(), std::cv_status::no_timeout);
  }
  qel::emu::reset();
}

TEST_F(RunTest, ConcurrentRunsFromManyThreads) {
  constexpr int threads = 6, rounds = 40;
  std::vector<qel::bo> outs;
  std::vector<qel::run> runs;
  for (int i = 0; i < threads; ++i) {
    outs.push_back(t.buffer(64));
    builder p;
    p.fill(operand::argument(3), static_cast<std::uint8_t>(i + 1), 64)
        .copy(operand::argument(3, 32), operand::argument(3, 0), 32);
    instrs_.push_back(t.instruction_bo(p));
    runs.push_back(t.txn_run(instrs_.back(), {outs.back()}));
  }
  std::vector<std::thread> pool;
  std::atomic<int> failures{0};
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] {
      qel::runlist list(t.ctx);
      list.add(runs[i]);
      for (int k = 0; k < rounds; ++k) {
        list.execute();
        if (list.wait(10s) != std::cv_status::no_timeout) ++failures;
        if (outs[i].map<std::uint8_t*>()[63] != i + 1) ++failures;
      }
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(qel::emu::runs_submitted(), static_cast<std::uint64_t>(threads * rounds));
}

// Aborts that meet executions queued, running or just finished, from several
// threads at once: each returns a final state, and the list or run executes
// again.
TEST_F(RunTest, AbortsRaceWithExecutions) {
  qel::emu::set_engines(2);
  constexpr int threads = 4, rounds = 60;
  std::vector<qel::bo> outs;
  std::vector<qel::run> list_runs, alone_runs;
  for (int i = 0; i < threads; ++i) {
    outs.push_back(t.buffer(8));
    list_runs.push_back(marker_run(outs.back(), 1));
    alone_runs.push_back(marker_run(outs.back(), 2));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] {
      qel::runlist list(t.ctx);
      list.add(list_runs[i]);
      auto& alone = alone_runs[i];
      for (int k = 0; k < rounds; ++k) {
        list.execute();
        if (k % 3 != 0) {
          const auto s = list.abort();
          if (s != command_state::completed && s != command_state::abort) ++failures;
        }
        try {
          if (list.wait(10s) != std::cv_status::no_timeout) ++failures;
        } catch (const qel::runlist::command_error& e) {
          if (e.get_command_state() != command_state::abort) ++failures;
        }
        alone.start();
        const auto s = k % 2 ? alone.abort() : alone.wait(10s);
        if (s != command_state::completed && s != command_state::abort) ++failures;
        if (alone.wait(10s) != s) ++failures;
      }
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(RunTest, TimelineRecordsRunsWhenEnabled) {
  auto out = t.buffer(8);
  auto r = marker_run(out, 1);
  qel::ini::set("Debug.ml_timeline", "true");
  finish(r);
  qel::ini::set("Debug.ml_timeline", "false");
  finish(r);
  const auto tl = qel::emu::timeline();
  ASSERT_EQ(tl.size(), 1u);
  EXPECT_EQ(tl[0].kernel, "DPU");
  EXPECT_EQ(tl[0].state, command_state::completed);
  EXPECT_LE(tl[0].start, tl[0].end);
}

}  // namespace
