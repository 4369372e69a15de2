#pragma once

// Implementation objects of runs and run lists, and the execution of a run on
// a device engine.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bo_impl.hpp"
#include "device_impl.hpp"
#include "emulator_state.hpp"

namespace qel::detail {

struct kernel_arg {
  enum class kind { unset, bytes, buffer };
  kind what = kind::unset;
  std::vector<std::byte> bytes;
  std::shared_ptr<bo_impl> buffer;
};

// One execution of a run or run list as the host may abort it. The engine
// calls begin() before touching anything and finish() when it no longer will;
// abort() either catches the job before begin() (it then never runs) or waits
// for finish().
class execution_control {
 public:
  // False when the execution was aborted before it reached an engine.
  bool begin();
  void finish();
  // Asks the engine to stop. True when the job had not begun: it never will,
  // and the caller settles the states. Otherwise returns once finish() ran.
  bool abort();
  const std::atomic<bool>& aborted() const { return aborted_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool begun_ = false;
  bool finished_ = false;
  std::atomic<bool> aborted_{false};
};

struct run_impl {
  std::shared_ptr<kernel_impl> kern;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<kernel_arg> args;
  command_state state = command_state::new_command;
  std::string error_text;
  std::shared_ptr<execution_control> started;  // when started by run::start
};

// A run prepared for the device: its arguments as they were at submission.
struct submission {
  std::shared_ptr<run_impl> run;
  std::vector<kernel_arg> args;
  run_plan plan;
  command_state previous = command_state::new_command;  // restored if never executed
};

// Marks the run queued and captures its arguments; raises when it is already
// queued or running.
// `single` is the control of a run started on its own (none in a run list).
submission prepare_submission(const std::shared_ptr<run_impl>& run,
                              std::shared_ptr<execution_control> single = nullptr);
struct execution_result {
  command_state state = command_state::completed;
  std::string text;  // what the device reported for a failure
};

// Executes on an engine thread: running, the kernel, simulated time, final
// state. Setting `cancel` cuts the simulated time (and a hang) short and ends
// the run in the abort state.
execution_result execute_submission(submission& s, const std::atomic<bool>& closing,
                                    const std::atomic<bool>& cancel);
// Puts a prepared but never executed run back to its earlier state.
void cancel_submission(submission& s);
// Ends a prepared but never executed run in the abort state.
void abort_submission(submission& s, const std::string& text);

struct runlist_impl {
  std::shared_ptr<hw_context_impl> ctx;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<std::shared_ptr<run_impl>> runs;
  command_state state = command_state::new_command;
  std::size_t failed_index = 0;
  std::string failure_text;
  std::shared_ptr<execution_control> executing;  // the last execute()
};

}  // namespace qel::detail
