#pragma once

// Implementation objects of runs and run lists, and the execution of a run on
// a device engine.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bo_impl.hpp"
#include "device_impl.hpp"
#include "emulator_state.hpp"

namespace qel::detail {

// The bytes of a value argument (1 to 4096): the usual scalars and addresses
// inline, longer values in a vector that keeps its capacity for later ones.
class arg_bytes {
 public:
  arg_bytes() = default;
  arg_bytes(const arg_bytes& other) { *this = other; }
  arg_bytes(arg_bytes&&) noexcept = default;
  arg_bytes& operator=(arg_bytes&&) noexcept = default;
  arg_bytes& operator=(const arg_bytes& other) {
    if (this == &other) return *this;
    if (other.size_ <= inline_size)
      std::memcpy(inline_, other.inline_, inline_size);
    else
      heap_ = other.heap_;
    size_ = other.size_;
    return *this;
  }

  void assign(const void* value, std::size_t size) {
    if (size <= inline_size) {
      std::memcpy(inline_, value, size);
    } else {
      heap_.resize(size);
      std::memcpy(heap_.data(), value, size);
    }
    size_ = size;
  }
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  const std::byte* data() const { return size_ <= inline_size ? inline_ : heap_.data(); }

 private:
  static constexpr std::size_t inline_size = 16;
  std::size_t size_ = 0;
  alignas(8) std::byte inline_[inline_size] = {};
  std::vector<std::byte> heap_;
};

struct kernel_arg {
  enum class kind { unset, bytes, buffer };
  kind what = kind::unset;
  arg_bytes bytes;
  std::shared_ptr<bo_impl> buffer;
};

// The executions of one run or run list as the host may abort them, guarded
// by the owner's mutex (which every call holds) and signalled through the
// owner's condition variable. Each execution has a ticket from arm(); the
// engine calls begin() before touching anything and finish() when it no
// longer will, in the same locked sections that set the owner's running and
// final states; abort() either catches the job before begin() (it then never
// runs) or waits for finish(). A job whose ticket is no longer the current
// one never begins, so one control serves every execution of its owner.
class execution_control {
 public:
  // Starts the next execution; only while none is in flight.
  std::uint64_t arm();
  // False when the execution was aborted before it reached an engine, or
  // when a later execution replaced it.
  bool begin(std::uint64_t ticket);
  // Then notify the owner's condition variable.
  void finish(std::uint64_t ticket);
  // With `lock` holding the owner's mutex while an execution is in flight:
  // asks the engine to stop. True when the job had not begun: it never will,
  // and the caller settles the states before unlocking. Otherwise returns,
  // locked again, once finish() ran.
  bool abort(std::unique_lock<std::mutex>& lock, std::condition_variable& cv);
  // Whether the current execution was asked to stop; read without the lock.
  const std::atomic<bool>& aborted() const { return aborted_; }

 private:
  std::uint64_t ticket_ = 0;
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

  // The execution in flight or last prepared; one at a time, so the storage
  // is reused. Written by the host while the run is not queued or running,
  // read by the engine while it is.
  std::vector<kernel_arg> submitted;  // the arguments at submission
  run_plan plan;
  command_state previous = command_state::new_command;  // restored if never executed
  block_cache blocks;                                   // the engine's lookups of device addresses
  bool alone = false;                                   // started by run::start
  execution_control control;                            // of run::start, under `m`
};

// Marks the run queued and captures its arguments; raises when it is already
// queued or running. `alone` for run::start (the run gets its number and a
// ticket of its own control, returned), false in a run list (which numbers
// its runs).
std::uint64_t prepare_submission(run_impl& run, bool alone);
struct execution_result {
  command_state state = command_state::completed;
  std::string text;  // what the device reported for a failure
};

// Executes on an engine thread: running, the kernel, simulated time, final
// state. Setting `cancel` cuts the simulated time (and a hang) short and ends
// the run in the abort state. A run started alone passes its job's ticket:
// the run then begins and finishes on its own control, and is left untouched
// when the job may no longer begin.
execution_result execute_submission(run_impl& run, const std::atomic<bool>& closing,
                                    const std::atomic<bool>& cancel,
                                    std::uint64_t alone_ticket = 0);
// Puts a prepared but never executed run back to its earlier state.
void cancel_submission(run_impl& run);
// Ends a prepared but never executed run in the abort state.
void abort_submission(run_impl& run, const std::string& text);

struct runlist_impl {
  std::shared_ptr<hw_context_impl> ctx;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<std::shared_ptr<run_impl>> runs;  // fixed while the list executes
  command_state state = command_state::new_command;
  std::size_t failed_index = 0;
  std::string failure_text;
  execution_control control;  // under `m`
};

}  // namespace qel::detail
