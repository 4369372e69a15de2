#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "qel/qel.hpp"
#include "txn/threadsafe_queue.hpp"

namespace korvanrt {

// Hash of a list of buffer handles by their device addresses; lists compare
// equal when they hold the same buffer objects in the same order.
struct BoVectorHash {
  size_t operator()(const std::vector<qel::bo>& list) const;
};

// The I/O tensor pool: lends the pooled input or output buffers of a whole
// buffer set to a caller and takes them back. Inputs and outputs are lent
// separately, each set at most once at a time.
class IoPool {
 public:
  // Makes sets 0 to sets - 1 free on both sides.
  void open(size_t sets);

  // Waits for a free set and lends its buffers (`buffers` lists every set's);
  // false when the pool is shut down.
  bool lend(bool input, const std::vector<std::vector<qel::bo>>& buffers,
            std::vector<qel::bo>& lent);
  // Takes back the set whose buffers are `list`; a list never lent, or a set
  // already back, changes nothing, so that releasing twice cannot hand one
  // set to two callers.
  void giveBack(const std::vector<qel::bo>& list);

 private:
  struct Side {
    ThreadsafeQueue<int32_t> free;
    std::unordered_map<std::vector<qel::bo>, int32_t, BoVectorHash> setOf;
    std::vector<bool> lent;
  };
  bool giveBack(Side& side, const std::vector<qel::bo>& list);

  // Guards the maps and flags of both sides (the queues lock themselves).
  std::mutex mutex_;
  Side inputs_, outputs_;
};

}  // namespace korvanrt
