/*
 * Lends whole buffer sets from a per-side queue of free set indices and takes them back by looking
 * the returned list up in a map keyed by the buffers themselves. lend waits on that queue, so open
 * must fill it first; giveBack tries the input side before the output side.
 */
#include "hw_runner/io_pool.hpp"

namespace korvanrt {

size_t BoVectorHash::operator()(const std::vector<qel::bo>& list) const {
  uint64_t h = list.size();
  // Each buffer's device address is mixed into a seed that starts at the list length, so an empty
  // list hashes to 0.
  for (const auto& bo : list) h ^= bo.address() + 0x9E3779B9ull + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

void IoPool::open(size_t sets) {
  std::lock_guard lock(mutex_);
  for (Side* side : {&inputs_, &outputs_}) {
    side->lent.assign(sets, false);
    for (size_t t = 0; t < sets; ++t) side->free.push(static_cast<int32_t>(t));
  }
}

bool IoPool::lend(bool input, const std::vector<std::vector<qel::bo>>& buffers,
                  std::vector<qel::bo>& lent) {
  Side& side = input ? inputs_ : outputs_;
  int32_t set = -1;
  side.free.waitAndPop(set);
  if (set < 0) return false;
  lent = buffers.at(static_cast<size_t>(set));
  std::lock_guard lock(mutex_);
  side.setOf[lent] = set;
  side.lent.at(static_cast<size_t>(set)) = true;
  return true;
}

void IoPool::giveBack(const std::vector<qel::bo>& list) {
  std::lock_guard lock(mutex_);
  if (!giveBack(inputs_, list)) giveBack(outputs_, list);
}

bool IoPool::giveBack(Side& side, const std::vector<qel::bo>& list) {
  const auto found = side.setOf.find(list);
  if (found == side.setOf.end()) return false;
  const auto set = static_cast<size_t>(found->second);
  if (side.lent.at(set)) {
    side.lent[set] = false;
    side.free.push(found->second);
  }
  return true;
}

}  // namespace korvanrt
