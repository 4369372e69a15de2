#pragma once

// Inferences on a session: on the caller's arrays (handles kept by the
// session), and on device buffers lent by the session's I/O tensor pool.

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <vector>

#include "feeds.hpp"
#include "model_session.hpp"

namespace korvanrt_py {

// Runs one inference on checked arrays; the interpreter's lock is released
// while the runtime works.
pybind11::dict runFeeds(ModelSession& session, const Feeds& feeds);

// An inference queued on the session's worker threads (run_async). It owns
// copies of the caller's inputs, taken before the call returns, so writes
// into the caller's arrays afterwards do not reach it; it keeps the output
// arrays and the session alive until it has run.
class PendingInference {
 public:
  PendingInference(std::shared_ptr<ModelSession> session, Feeds feeds);
  ~PendingInference();
  PendingInference(const PendingInference&) = delete;
  PendingInference& operator=(const PendingInference&) = delete;

  // Waits for the inference (without the interpreter's lock) and returns
  // its outputs, or raises its failure; once only.
  pybind11::dict result();

 private:
  void finish();  // waits and gives the handle set back; no Python calls

  std::shared_ptr<ModelSession> session_;
  Feeds feeds_;
  std::unique_ptr<HandleSet> set_;
  korvanrt::client::QueuedInference inference_;  // empty once the result was taken
};

// One buffer set lent by the I/O tensor pool for as long as the binding is
// open. The handles re-describe the lent device buffers with the caller's
// element types and shapes: the runtime converts the caller's arrays
// straight into them and the results straight out of them. Calls on one
// binding take turns; one model batch per inference.
class PooledBinding {
 public:
  explicit PooledBinding(std::shared_ptr<ModelSession> session);
  ~PooledBinding();
  PooledBinding(const PooledBinding&) = delete;
  PooledBinding& operator=(const PooledBinding&) = delete;

  pybind11::dict run(pybind11::handle feeds, pybind11::handle outputNames);
  // Gives the buffers back (again: nothing happens).
  void close();
  bool open() const { return !lentInputs_.empty() || !lentOutputs_.empty(); }

 private:
  void giveBack();

  std::shared_ptr<ModelSession> session_;
  std::mutex mutex_;
  std::vector<korvanrt::client::ErtTensorType> lentInputs_, lentOutputs_;
  std::vector<korvanrt::client::ErtTensorType> inputs_, outputs_;
};

}  // namespace korvanrt_py
