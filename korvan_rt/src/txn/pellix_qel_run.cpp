// Execution of the runs: run lists, chunked run lists, waits and the
// reporting of device failures.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/env_integer.hpp"
#include "txn/pellix_qel.hpp"

namespace korvanrt {

namespace {

// ENABLE_ML_DEBUG as an integer; 0 when unset. A value that is not a number
// throws std::invalid_argument.
int debugLevel() {
  return envInteger("ENABLE_ML_DEBUG", 0);
}

// Only command states 5, 6, 8 and 9 have names. Every other state reports as unknown.
const char* stateName(qel::command_state s) {
  switch (static_cast<int>(s)) {
    case 5:
      return "ERT_CMD_STATE_ERROR";
    case 6:
      return "ERT_CMD_STATE_ABORT";
    case 8:
      return "ERT_CMD_STATE_TIMEOUT";
    case 9:
      return "ERT_CMD_STATE_NORESPONSE";
    default:
      return "UNKNOWN ERROR!";
  }
}

std::string stateNumber(qel::command_state s) {
  return std::to_string(static_cast<int>(s));
}

}  // namespace

std::chrono::milliseconds pellix_qel::waitLimit() const {
  // Under the QEMU test the configured limit is replaced by 0.
  return qemu_test_ ? std::chrono::milliseconds{0} : wait_limit_;
}

void pellix_qel::add_run(const int32_t& b) {
  checkBufferSet(b);
  // With one subgraph and preemption, nothing is added. run_graph then starts that single run
  // directly instead of the run list.
  if (num_subgraphs_ > 1 || (num_subgraphs_ == 1 && !preemption_)) {
    for (int32_t s = 0; s < num_subgraphs_; ++s)
      runlists_[b].add(runs_[static_cast<size_t>(b) * num_subgraphs_ + s]);
  }
}

void pellix_qel::add_chunk_runs(const std::vector<int32_t>& chunkSizes) {
  for (int32_t b = 0; b < num_buffer_sets_; ++b) {
    size_t s = 0;
    // Chunks take consecutive subgraphs. With sizes {2, 3}, the first list holds subgraphs 0 and 1
    // and the second 2, 3 and 4. Every call appends more pipes per buffer set.
    for (const int32_t size : chunkSizes) {
      qel::runlist list(context_->hw_context);
      for (int32_t k = 0; k < size; ++k, ++s)
        list.add(runs_.at(static_cast<size_t>(b) * static_cast<size_t>(num_subgraphs_) + s));
      pipe_runlists_.at(static_cast<size_t>(b)).push_back(list);
    }
  }
}

// A timed-out run is aborted before the error is raised, as a driver aborts a
// command that missed its deadline: the buffer set goes back to the runner
// only once the device no longer touches its buffers, and its run list can
// execute again at the next inference.
void pellix_qel::run_graph(const int32_t& b) {
  const int level = debugLevel();
  checkBufferSet(b);

  if (num_subgraphs_ > 1 || !preemption_) {
    auto& list = runlists_[b];
    try {
      list.execute();
      if (list.wait(waitLimit()) == std::cv_status::timeout) {
        // With a nonzero debug level, wait_ml_debug replaces every error path, and the call
        // returns normally.
        if (level > 0) {
          wait_ml_debug(level);
          return;
        }
        const auto state = list.state();
        list.abort();
        throw std::runtime_error("runlist [buf_index=" + std::to_string(b) +
                                 "] timed out! Command State=" + stateNumber(state));
      }
      return;
    } catch (const qel::runlist::command_error& e) {
      if (level > 0) {
        wait_ml_debug(level);
        return;
      }
      // The failing run is searched across all buffer sets so the error can name its flat index.
      for (size_t i = 0; i < runs_.size(); ++i) {
        if (runs_[i] == e.get_run())
          throw std::runtime_error(std::string(e.what()) + ": runlist index " + std::to_string(i) +
                                   " failed! Error State=" + stateName(e.get_command_state()));
      }
      throw std::runtime_error(std::string(e.what()) + ": no run matched command_error!");
    } catch (const std::exception& e) {
      throw std::runtime_error(e.what());
    }
  }

  // This path is reached only with at most one subgraph, where runs_[b] equals b * 1 + 0.
  auto& run = runs_[b];
  try {
    run.start();
    if (run.wait2(waitLimit()) == std::cv_status::timeout) {
      if (level > 0) {
        try {
          wait_ml_debug(level);
        } catch (const std::exception&) {
          wait_ml_debug(level);
        }
        return;
      }
      const auto state = run.state();
      run.abort();
      // The timeout error is caught just below. It is rethrown with the run's state read after the
      // abort.
      throw std::runtime_error("runlist [buf_index=" + std::to_string(b) +
                               "] timed out! Command State=" + stateNumber(state));
    }
  } catch (const std::exception& e) {
    if (level > 0) {
      wait_ml_debug(level);
      return;
    }
    throw std::runtime_error(std::string(e.what()) + ": QEL run index " + std::to_string(b) +
                             " failed! Error State=" + stateName(run.state()));
  }
}

void pellix_qel::run_graph_pipe(const int32_t& b, int32_t p) {
  const int level = debugLevel();
  checkBufferSet(b);
  auto& pipes = pipe_runlists_[b];
  // Valid pipes are those that add_chunk_runs appended for this buffer set.
  if (p < 0 || static_cast<size_t>(p) >= pipes.size())
    throw std::out_of_range("Pipe index " + std::to_string(p) + " is out of range (" +
                            std::to_string(pipes.size()) + " pipes for buffer set " +
                            std::to_string(b) + ")");
  auto& list = pipes[p];
  try {
    list.execute();
    if (list.wait(waitLimit()) == std::cv_status::timeout) {
      if (level > 0) {
        wait_ml_debug(level);
        return;
      }
      const auto state = list.state();
      list.abort();
      throw std::runtime_error("runlist [buf_index=" + std::to_string(b) +
                               "][pipe_index=" + std::to_string(p) +
                               "] timed out! Command State=" + stateNumber(state));
    }
  } catch (const qel::runlist::command_error& e) {
    // Unlike the timeout branch, any nonzero level, including a negative one, goes to
    // wait_ml_debug.
    if (level != 0) {
      wait_ml_debug(level);
      return;
    }
    for (size_t i = 0; i < runs_.size(); ++i) {
      if (runs_[i] == e.get_run())
        throw std::runtime_error(std::string(e.what()) + ": runlist index " + std::to_string(i) +
                                 " failed! Error State=" + stateName(e.get_command_state()));
    }
    throw std::runtime_error(std::string(e.what()) + ": no run matched command_error!");
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace korvanrt
