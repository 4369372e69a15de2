// Runs and run lists.

#include "run_impl.hpp"

namespace qel {

namespace {

// Turns an empty handle into an error naming the operation, e.g. "qel: start on an empty run
// handle".
detail::run_impl& checked(const std::shared_ptr<detail::run_impl>& impl, const char* op) {
  if (!impl) throw error(std::string("qel: ") + op + " on an empty run handle");
  return *impl;
}

detail::runlist_impl& checked(const std::shared_ptr<detail::runlist_impl>& impl, const char* op) {
  if (!impl) throw error(std::string("qel: ") + op + " on an empty run list handle");
  return *impl;
}

// Callers hold r.m. Indices up to max_kernel_args are accepted, and the vector grows on demand;
// e.g. setting index 3 on an empty list resizes it to 4, with slots 0 to 2 default-constructed.
detail::kernel_arg& arg_slot(detail::run_impl& r, int index) {
  if (index < 0 || index >= detail::max_kernel_args)
    throw error("qel: kernel \"" + r.kern->name + "\" has no argument " + std::to_string(index));
  if (r.args.size() <= static_cast<std::size_t>(index)) r.args.resize(index + 1);
  return r.args[index];
}

template <typename Pred>
bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
              std::chrono::milliseconds timeout, Pred done) {
  // A zero or negative timeout waits without limit and reports success; otherwise the predicate's
  // value at the timeout is returned.
  if (timeout.count() <= 0) {
    cv.wait(lock, done);
    return true;
  }
  return cv.wait_for(lock, timeout, done);
}

// Formats a state as its name followed by its number in parentheses.
std::string describe(command_state s) {
  return to_string(s) + " (" + std::to_string(static_cast<int>(s)) + ")";
}

}  // namespace

run::run(const kernel& k) {
  auto impl = k.get_handle();
  if (!impl) throw error("qel: run of an empty kernel handle");
  impl_ = std::make_shared<detail::run_impl>();
  impl_->kern = std::move(impl);
}

// The handle is checked before taking the lock; clearing `bytes` leaves the slot with a single
// kind.
void run::set_arg_at_index(int index, const qel::bo& buffer) {
  auto& r = checked(impl_, "set_arg_at_index");
  auto b = buffer.get_handle();
  if (!b) throw error("qel: argument " + std::to_string(index) + " set to an empty buffer handle");
  std::lock_guard lock(r.m);
  auto& a = arg_slot(r, index);
  a.what = detail::kernel_arg::kind::buffer;
  a.bytes.clear();
  a.buffer = std::move(b);
}

void run::set_arg_at_index(int index, const void* value, std::size_t bytes) {
  auto& r = checked(impl_, "set_arg_at_index");
  // Value arguments must be 1 to 4096 bytes and come from a non-null pointer.
  if (bytes == 0 || bytes > 4096)
    throw error("qel: argument " + std::to_string(index) + " of " + std::to_string(bytes) +
                " bytes (1 to 4096 allowed)");
  if (value == nullptr)
    throw error("qel: argument " + std::to_string(index) + " from a null pointer");
  std::lock_guard lock(r.m);
  auto& a = arg_slot(r, index);
  a.what = detail::kernel_arg::kind::bytes;
  a.buffer.reset();
  a.bytes.assign(value, bytes);
}

namespace {

// Engine job of run::start.
void execute_alone(void* target, std::uint64_t ticket) {
  // `target` is the run_impl passed to submit; the worker-closing flag, the abort flag and the
  // ticket go on to execute_submission.
  auto& r = *static_cast<detail::run_impl*>(target);
  // Aborted while queued, the run stays as run::abort settled it.
  detail::execute_submission(r, r.kern->ctx->dev->workers.closing(), r.control.aborted(), ticket);
}

}  // namespace

void run::start() {
  auto& r = checked(impl_, "start");
  // `true` marks the run as executing alone, not in a run list. If ensuring engines or submitting
  // throws, cancel_submission undoes the preparation before rethrowing.
  const auto ticket = detail::prepare_submission(r, true);
  auto& workers = r.kern->ctx->dev->workers;
  try {
    workers.ensure(detail::emulator_state::get().engines());
    workers.submit({&execute_alone, impl_, ticket});
  } catch (...) {
    detail::cancel_submission(r);
    throw;
  }
}

command_state run::abort() {
  auto& r = checked(impl_, "abort");
  std::unique_lock lock(r.m);
  // A run that is not queued or running is returned unchanged.
  if (r.state != command_state::queued && r.state != command_state::running) return r.state;
  if (!r.alone)
    throw error("qel: abort of run of kernel \"" + r.kern->name +
                "\", which executes in a run list (abort the list)");
  // When control.abort reports the run had not started, it is settled here and drops its submitted
  // buffer references. Otherwise the running job settles it, and the state read afterwards is
  // returned.
  if (r.control.abort(lock, r.cv)) {
    for (auto& a : r.submitted) a.buffer.reset();
    r.state = command_state::abort;
    r.error_text = "run aborted by the host before it started";
  }
  const auto final_state = r.state;
  lock.unlock();
  r.cv.notify_all();
  return final_state;
}

command_state run::wait(std::chrono::milliseconds timeout) const {
  auto& r = checked(impl_, "wait");
  std::unique_lock lock(r.m);
  if (r.state == command_state::new_command) throw error("qel: wait on a run that was not started");
  // Returns the state even on timeout and never throws for a failed run; wait2 is the throwing
  // form.
  wait_for(lock, r.cv, timeout, [&] { return is_final(r.state); });
  return r.state;
}

std::cv_status run::wait2(std::chrono::milliseconds timeout) const {
  auto& r = checked(impl_, "wait2");
  std::unique_lock lock(r.m);
  if (r.state == command_state::new_command) throw error("qel: wait on a run that was not started");
  if (!wait_for(lock, r.cv, timeout, [&] { return is_final(r.state); }))
    return std::cv_status::timeout;
  if (r.state != command_state::completed)
    throw error("qel: run of kernel \"" + r.kern->name + "\" ended in state " + describe(r.state) +
                ": " + r.error_text);
  return std::cv_status::no_timeout;
}

command_state run::state() const {
  auto& r = checked(impl_, "state");
  std::lock_guard lock(r.m);
  return r.state;
}

std::string run::error_text() const {
  auto& r = checked(impl_, "error_text");
  std::lock_guard lock(r.m);
  return r.error_text;
}

runlist::command_error::command_error(const qel::run& failed, command_state state,
                                      const std::string& what)
    : error(what), run_(failed), state_(state) {}

runlist::runlist(const hw_context& ctx) {
  auto c = ctx.get_handle();
  if (!c) throw error("qel: run list on an empty hardware context handle");
  impl_ = std::make_shared<detail::runlist_impl>();
  impl_->ctx = std::move(c);
}

// A run may join only a list of the same hardware context, only once, and not while the list
// executes.
void runlist::add(const qel::run& r) {
  auto& l = checked(impl_, "add");
  auto ri = r.get_handle();
  if (!ri) throw error("qel: add of an empty run handle");
  if (ri->kern->ctx != l.ctx)
    throw error("qel: run of kernel \"" + ri->kern->name +
                "\" belongs to another hardware context than the run list");
  std::lock_guard lock(l.m);
  if (l.state == command_state::queued || l.state == command_state::running)
    throw error("qel: add to a run list that is executing");
  for (const auto& existing : l.runs)
    if (existing == ri) throw error("qel: run added twice to one run list");
  l.runs.push_back(std::move(ri));
}

namespace {

// Engine job of runlist::execute.
void execute_list(void* target, std::uint64_t ticket) {
  auto& l = *static_cast<detail::runlist_impl*>(target);
  {
    std::lock_guard lk(l.m);
    // begin fails when the list was aborted while queued.
    if (!l.control.begin(ticket)) return;  // aborted while queued: runlist::abort settled it
    l.state = command_state::running;
  }
  const auto& closing = l.ctx->dev->workers.closing();
  const auto& aborted = l.control.aborted();
  detail::execution_result result;
  const std::size_t count = l.runs.size();
  std::size_t i = 0;
  // Runs execute in order and stop at the first that does not complete or once the abort flag is
  // seen; the run that meets the abort flag gets abort_submission, and every later run is
  // cancelled.
  for (; i < count; ++i) {
    if (aborted.load()) {
      result = {command_state::abort, "run list aborted by the host"};
      detail::abort_submission(*l.runs[i], result.text);
      break;
    }
    result = detail::execute_submission(*l.runs[i], closing, aborted);
    if (result.state != command_state::completed) break;
  }
  if (i < count) {
    for (std::size_t j = i + 1; j < count; ++j) detail::cancel_submission(*l.runs[j]);
  }
  {
    std::lock_guard lk(l.m);
    l.state = result.state;
    // Equals the run count when all completed; it is read only when the state is not completed.
    l.failed_index = i;
    l.failure_text = std::move(result.text);
    l.control.finish(ticket);
  }
  l.cv.notify_all();
}

}  // namespace

void runlist::execute() {
  auto& l = checked(impl_, "execute");
  std::unique_lock lock(l.m);
  if (l.state == command_state::queued || l.state == command_state::running)
    throw error("qel: run list is already executing");
  // Every run is prepared as part of a list; if one fails, only those already prepared are
  // cancelled.
  std::size_t prepared = 0;
  try {
    for (; prepared < l.runs.size(); ++prepared)
      detail::prepare_submission(*l.runs[prepared], false);
  } catch (...) {
    for (std::size_t i = 0; i < prepared; ++i) detail::cancel_submission(*l.runs[i]);
    throw;
  }
  const auto previous = l.state;
  auto previous_text = std::move(l.failure_text);
  l.failure_text.clear();
  // An empty list completes at once without engaging the engines.
  if (l.runs.empty()) {
    l.state = command_state::completed;
    lock.unlock();
    l.cv.notify_all();
    return;
  }
  auto& state = detail::emulator_state::get();
  for (const auto& r : l.runs) r->plan = state.next_run();
  // The ticket ties the queued job to this arming, so a job whose arming was aborted does nothing.
  const auto ticket = l.control.arm();
  l.state = command_state::queued;
  lock.unlock();

  auto& workers = l.ctx->dev->workers;
  try {
    workers.ensure(state.engines());
    workers.submit({&execute_list, impl_, ticket});
  } catch (...) {  // nothing was queued: the list and its runs are as before
    for (const auto& r : l.runs) detail::cancel_submission(*r);
    {
      std::lock_guard lk(l.m);
      l.state = previous;
      l.failure_text = std::move(previous_text);
    }
    l.cv.notify_all();
    throw;
  }
}

command_state runlist::abort() {
  auto& l = checked(impl_, "abort");
  std::unique_lock lock(l.m);
  if (l.state != command_state::queued && l.state != command_state::running) return l.state;
  // When the list had not started, every run is marked aborted, and failed_index 0 points the
  // error at the first run.
  if (l.control.abort(lock, l.cv)) {
    const std::string text = "run list aborted by the host before it started";
    for (const auto& r : l.runs) {
      {
        std::lock_guard run_lock(r->m);
        for (auto& a : r->submitted) a.buffer.reset();
        r->state = command_state::abort;
        r->error_text = text;
      }
      r->cv.notify_all();
    }
    l.state = command_state::abort;
    l.failed_index = 0;
    l.failure_text = text;
  }
  const auto final_state = l.state;
  lock.unlock();
  l.cv.notify_all();
  return final_state;
}

std::cv_status runlist::wait(std::chrono::milliseconds timeout) const {
  auto& l = checked(impl_, "wait");
  std::unique_lock lock(l.m);
  if (l.state == command_state::new_command)
    throw error("qel: wait on a run list that was not executed");
  // Returns timeout without throwing; a failed list throws command_error carrying the run at
  // failed_index.
  if (!wait_for(lock, l.cv, timeout, [&] { return is_final(l.state); }))
    return std::cv_status::timeout;
  if (l.state != command_state::completed) {
    const auto& r = l.runs[l.failed_index];
    auto msg = "qel: run " + std::to_string(l.failed_index) + " of the run list (kernel \"" +
               r->kern->name + "\") ended in state " + describe(l.state) + ": " + l.failure_text;
    throw command_error(qel::run(r), l.state, msg);
  }
  return std::cv_status::no_timeout;
}

command_state runlist::state() const {
  auto& l = checked(impl_, "state");
  std::lock_guard lock(l.m);
  return l.state;
}

std::size_t runlist::size() const {
  auto& l = checked(impl_, "size");
  std::lock_guard lock(l.m);
  return l.runs.size();
}

}  // namespace qel
