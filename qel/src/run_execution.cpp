// What a device engine does with one submitted run.

#include <chrono>

#include "kernel_functions.hpp"
#include "run_impl.hpp"

namespace qel::detail {

namespace {

// The text defaults to empty, so moving to a state without a message also clears the message of
// any earlier failure.
void set_state(run_impl& r, command_state s, std::string text = {}) {
  {
    std::lock_guard lock(r.m);
    r.state = s;
    r.error_text = std::move(text);
  }
  if (is_final(s)) r.cv.notify_all();  // waiters wait for a final state only
}

// The final state of an executed run; `alone_ticket` as for execute_submission.
void end_execution(run_impl& r, command_state s, std::string text, std::uint64_t alone_ticket) {
  {
    std::lock_guard lock(r.m);
    r.state = s;
    r.error_text = std::move(text);
    // The alone run's finish() happens in the same locked section that stores the final state, so
    // an abort() waiting on this control wakes to a run that is already final. A ticket of 0 marks
    // a run-list execution, which leaves its own control untouched.
    if (alone_ticket != 0) r.control.finish(alone_ticket);
  }
  // The notify is unconditional because both waiters for the final state and abort() waiting for
  // finish() sleep on this one condition variable.
  r.cv.notify_all();
}

// The captured arguments keep their storage for the next submission but no
// longer hold buffers alive once the run is over.
void release_buffers(run_impl& r) {
  for (auto& a : r.submitted) a.buffer.reset();
}

kernel_outcome call_kernel(run_impl& r) {
  const auto& k = *r.kern;
  // A kernel without a function ends in the error state without running anything, and it adds no
  // simulated time.
  if (!k.function) return {command_state::error, "no implementation for kernel " + k.name, 0};
  try {
    // Any exception from the kernel becomes an error outcome carrying its what() text, so it never
    // unwinds the engine thread.
    return k.function(kernel_call{k, r.submitted, k.ctx->container->device, r.blocks});
  } catch (const std::exception& e) {
    return {command_state::error, e.what(), 0};
  } catch (...) {
    return {command_state::error, "unknown device fault", 0};
  }
}

}  // namespace

// Tickets count up from 1, so the 0 passed for run-list executions never matches a ticket.
std::uint64_t execution_control::arm() {
  begun_ = false;
  finished_ = false;
  aborted_.store(false);
  return ++ticket_;
}

bool execution_control::begin(std::uint64_t ticket) {
  // A stale ticket (arm() has run again since) or an abort before the engine arrived refuses the
  // start.
  if (ticket != ticket_ || aborted_.load()) return false;
  begun_ = true;
  return true;
}

void execution_control::finish(std::uint64_t ticket) {
  // A finish() for a ticket that arm() has already replaced changes nothing.
  if (ticket == ticket_) finished_ = true;
}

bool execution_control::abort(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) {
  // The ticket is saved here so that the wait below also ends if a later arm() replaces this
  // execution.
  const auto ticket = ticket_;
  aborted_.store(true);
  if (!begun_) return true;
  // The lock is released before waking sleepers, because the engine needs the owner's mutex in
  // end_execution to call finish().
  lock.unlock();
  emulator_state::get().wake_sleepers();
  lock.lock();
  cv.wait(lock, [&] { return finished_ || ticket_ != ticket; });
  return false;
}

std::uint64_t prepare_submission(run_impl& run, bool alone) {
  std::lock_guard lock(run.m);
  if (run.state == command_state::queued || run.state == command_state::running)
    throw error("qel: run of kernel \"" + run.kern->name + "\" is already in flight");
  // Each arg_bytes copy reuses the heap storage of the previous submission's element.
  run.submitted = run.args;  // keeps the capacities of the last submission
  // A run list numbers its runs once all of them are prepared.
  run.plan = alone ? emulator_state::get().next_run() : run_plan{};
  // This state is saved so that cancel_submission can restore it.
  run.previous = run.state;
  run.alone = alone;
  const auto ticket = alone ? run.control.arm() : 0;
  run.state = command_state::queued;
  run.error_text.clear();
  return ticket;
}

void cancel_submission(run_impl& run) {
  release_buffers(run);
  set_state(run, run.previous);
}

void abort_submission(run_impl& run, const std::string& text) {
  release_buffers(run);
  set_state(run, command_state::abort, text);
}

execution_result execute_submission(run_impl& r, const std::atomic<bool>& closing,
                                    const std::atomic<bool>& cancel, std::uint64_t alone_ticket) {
  {
    std::lock_guard lock(r.m);
    // A refused ticket returns the run's current state with no text and leaves the run as the
    // aborting host set it.
    if (alone_ticket != 0 && !r.control.begin(alone_ticket)) return {r.state, {}};
    r.state = command_state::running;
  }
  const auto& kern = *r.kern;
  const auto& plan = r.plan;
  auto& state = emulator_state::get();
  const auto start = std::chrono::steady_clock::now();

  kernel_outcome out;
  if (plan.fault) {
    out = {*plan.fault, "fault injected into run " + std::to_string(plan.number), 0};
  } else if (plan.hang) {
    // With no deadline, this sleep ends only when `closing` or `cancel` is set.
    state.sleep_until(std::nullopt, closing, &cancel);
    out = {command_state::abort, "hung run " + std::to_string(plan.number) + " released", 0};
  } else {
    out = call_kernel(r);
  }

  const auto& props = kern.ctx->container->device;
  // The simulated time is the device overhead, plus the kernel's own time, plus the plan's delay.
  // For example, 1000 ns + 500 ns + 2 µs gives 3500 ns, measured from `start`, so real time
  // already spent counts toward it.
  const auto simulated = std::chrono::nanoseconds(props.run_overhead_ns + out.sim_ns) +
                         std::chrono::duration_cast<std::chrono::nanoseconds>(plan.delay);
  if (simulated.count() > 0) {
    const auto deadline = start + simulated;
    if (std::chrono::steady_clock::now() < deadline) state.sleep_until(deadline, closing, &cancel);
  }
  // Cancellation replaces any outcome at this point, a completed one included.
  if (cancel.load())
    out = {command_state::abort, "run " + std::to_string(plan.number) + " aborted by the host", 0};

  if (state.timeline_enabled())
    state.record({plan.number, kern.name, start, std::chrono::steady_clock::now(), out.state});
  // Buffers are dropped before the final state is published, so a waiter woken by it no longer
  // finds them held by this run.
  release_buffers(r);
  if (out.state == command_state::completed) {
    end_execution(r, command_state::completed, {}, alone_ticket);
    return {};
  }
  end_execution(r, out.state, out.message, alone_ticket);
  return {out.state, std::move(out.message)};
}

}  // namespace qel::detail
