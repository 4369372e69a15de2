/*
 * Runs inferences on a ModelSession in three ways. runFeeds runs at once on a handle set taken
 * from the session. PendingInference submits to the runtime's queue and collects the result later.
 * PooledBinding works on device buffers it borrows from the runtime's I/O pool for its whole life.
 * Each path releases the interpreter's lock while the runtime works, and gives back its set or
 * buffers whether the run fails or succeeds. The result dict is built only after the lock is taken
 * again.
 */
#include "inference.hpp"

#include <stdexcept>

#include "runtime_failure.hpp"

namespace korvanrt_py {

namespace py = pybind11;
using korvanrt::client::ErtTensorType;

py::dict runFeeds(ModelSession& session, const Feeds& feeds) {
  {
    py::gil_scoped_release release;
    // Taking and binding the set make no Python calls, so both run without the interpreter's lock.
    auto set = intoRuntime([&] { return session.handles().take(feeds.batches); });
    feeds.bind(*set);
    try {
      intoRuntime([&] { session.runtime().forwardErtTensor(set->inputs, set->outputs); });
    } catch (...) {
      // The set goes back before rethrowing, so a failed run does not lose it.
      session.handles().give(std::move(set));
      throw;
    }
    session.handles().give(std::move(set));
  }
  return feeds.results(session.partition());
}

namespace {

// A C-contiguous copy of `a` that the inference owns.
py::array ownCopy(const py::array& a) {
  // With no base object, pybind11 copies the bytes at a.data() into a new array. This relies on
  // the input being C-contiguous, which checkLayout has already enforced.
  return py::array(a.dtype(), std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()), a.data());
}

}  // namespace

PendingInference::PendingInference(std::shared_ptr<ModelSession> session, Feeds feeds)
    : session_(std::move(session)), feeds_(std::move(feeds)) {
  // The copies are made while the interpreter's lock is still held and before submission. The
  // caller's arrays are therefore free to change as soon as the constructor returns.
  for (auto& input : feeds_.inputs) input = ownCopy(input);
  py::gil_scoped_release release;
  // The set is taken after the copies, so the handles point at the owned arrays.
  set_ = intoRuntime([&] { return session_->handles().take(feeds_.batches); });
  feeds_.bind(*set_);
  try {
    inference_ =
        intoRuntime([&] { return session_->runtime().submitForward(set_->inputs, set_->outputs); });
  } catch (...) {
    // The destructor does not run when the constructor throws, so the set is returned here.
    session_->handles().give(std::move(set_));
    throw;
  }
}

PendingInference::~PendingInference() {
  // A queued inference that nobody collected still ends before its arrays
  // go; it may need the interpreter (reference runners), so wait without it.
  if (!inference_.valid() && !set_) return;
  if (PyGILState_Check() != 0) {
    py::gil_scoped_release release;
    finish();
  } else {
    finish();
  }
}

void PendingInference::finish() {
  // The wait happens before the set goes back, so the runtime no longer uses the handles or the
  // arrays when they are released.
  inference_.wait();
  if (set_) session_->handles().give(std::move(set_));
}

py::dict PendingInference::result() {
  // After a first call, get() has left inference_ empty, so a second call ends here.
  if (!inference_.valid()) throw std::logic_error("the inference's result was taken already");
  {
    py::gil_scoped_release release;
    // finish() runs before get(), so the set goes back even when get() rethrows the inference's
    // failure.
    finish();
    intoRuntime([&] { inference_.get(); });
  }
  return feeds_.results(session_->partition());
}

PooledBinding::PooledBinding(std::shared_ptr<ModelSession> session) : session_(std::move(session)) {
  py::gil_scoped_release release;
  auto& runtime = session_->runtime();
  try {
    intoRuntime([&] {
      lentInputs_ = runtime.getIOTensors("inputs", true);
      lentOutputs_ = runtime.getIOTensors("outputs", true);
    });
    const auto& partition = session_->partition();
    // This check guards the loops below, which index the lent vectors up to the partition's
    // counts.
    if (lentInputs_.size() != partition.inputs.size() ||
        lentOutputs_.size() != partition.outputs.size())
      throw RuntimeFailure("the I/O tensor pool lent " + std::to_string(lentInputs_.size()) +
                           " inputs and " + std::to_string(lentOutputs_.size()) +
                           " outputs; the model has " + std::to_string(partition.inputs.size()) +
                           " and " + std::to_string(partition.outputs.size()));
    // Batch 1, because run accepts only one model batch for the pooled buffers.
    const auto inputMeta = callerDescriptions(partition.inputs, 1);
    const auto outputMeta = callerDescriptions(partition.outputs, 1);
    for (std::size_t i = 0; i < inputMeta.size(); ++i) {
      inputs_.emplace_back(lentInputs_[i], inputMeta[i]);
      inputs_.back().index = static_cast<std::int32_t>(i);
    }
    for (std::size_t i = 0; i < outputMeta.size(); ++i) {
      outputs_.emplace_back(lentOutputs_[i], outputMeta[i]);
      outputs_.back().index = static_cast<std::int32_t>(i);
    }
  } catch (...) {
    // Returns whatever was lent before the failure, since the destructor will not run.
    giveBack();
    throw;
  }
}

PooledBinding::~PooledBinding() {
  // Failures are swallowed here because a destructor must not throw.
  try {
    if (PyGILState_Check() != 0) {
      py::gil_scoped_release release;
      giveBack();
    } else {
      giveBack();
    }
  } catch (...) {
    // The buffers stay with the session, which frees them when it ends.
  }
}

void PooledBinding::giveBack() {
  std::lock_guard lock(mutex_);
  inputs_.clear();
  outputs_.clear();
  auto& runtime = session_->runtime();
  // The empty checks make a repeated giveBack do nothing. A close followed by destruction
  // therefore releases the buffers once.
  if (!lentInputs_.empty()) intoRuntime([&] { runtime.releaseIOTensors(lentInputs_); });
  lentInputs_.clear();
  if (!lentOutputs_.empty()) intoRuntime([&] { runtime.releaseIOTensors(lentOutputs_); });
  lentOutputs_.clear();
}

void PooledBinding::close() {
  py::gil_scoped_release release;
  giveBack();
}

py::dict PooledBinding::run(py::handle feedsDict, py::handle outputNames) {
  const auto& partition = session_->partition();
  const Feeds feeds = prepareFeeds(partition, feedsDict, outputNames);
  if (feeds.batches != 1)
    throw std::invalid_argument("the pooled device buffers hold one model batch; the inputs hold " +
                                std::to_string(feeds.batches));
  {
    py::gil_scoped_release release;
    // The mutex is locked after the interpreter's lock is released. A caller blocked behind
    // another's run therefore does not hold the interpreter's lock while it waits.
    std::lock_guard lock(mutex_);
    // open() is checked under the mutex, so a concurrent close cannot give the buffers back in the
    // middle of a run.
    if (!open()) throw std::invalid_argument("the I/O binding is closed");
    feeds.bind(inputs_, outputs_);
    intoRuntime([&] { session_->runtime().forwardErtTensor(inputs_, outputs_); });
  }
  return feeds.results(partition);
}

}  // namespace korvanrt_py
