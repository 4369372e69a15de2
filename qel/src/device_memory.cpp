/*
 * Emulates device memory as blocks of host memory, either freshly mapped or wrapped over caller
 * memory. Each block gets its own device address from one process-wide address space. Allocation
 * reserves the mapped length with the emulator state before mapping; the reservation is released
 * if mapping fails or when the block is destroyed. Addresses only grow and are never handed out
 * again. A map from start address to weak pointer lets resolve_address turn an address and length
 * into a host pointer of a live block, and block_cache remembers recent lookups so that hits skip
 * the shared lock.
 */
#include "device_memory.hpp"

#include <sys/mman.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "emulator_state.hpp"
#include "qel/qel.hpp"

namespace qel::detail {

namespace {

constexpr std::uint64_t page = 4096;

struct address_space {
  std::shared_mutex m;
  std::uint64_t next = address_base;
  std::map<std::uint64_t, std::weak_ptr<memory_block>> blocks;  // by address
};

address_space& space() {
  static auto* s = new address_space();  // outlives every block
  return *s;
}

std::uint64_t round_up(std::uint64_t v, std::uint64_t to) {
  return (v + to - 1) / to * to;
}

void assign_address(const std::shared_ptr<memory_block>& block) {
  auto& s = space();
  std::unique_lock lock(s.m);
  // Each block takes whole pages plus a guard gap, so an access running past a block's end lands
  // on no block. For example, a 5000-byte block takes 8192 + address_guard bytes of address space.
  // A zero-size block still takes one page, so its address is distinct.
  const auto span = round_up(block->size == 0 ? 1 : block->size, page) + address_guard;
  // The test is written as span > limit - next so that next + span cannot overflow.
  if (span > address_limit - s.next) throw error("qel: device address space exhausted");
  block->address = s.next;
  s.next += span;
  s.blocks.emplace(block->address, block);
}

}  // namespace

memory_block::~memory_block() {
  // address stays 0 when assign_address threw, and such a block was never added to the map.
  if (address != 0) {
    auto& s = space();
    std::unique_lock lock(s.m);
    s.blocks.erase(address);
  }
  // Wrapped caller memory has mapped 0, so it is never unmapped and was never reserved.
  if (mapped != 0) {
    munmap(host, mapped);
    emulator_state::get().release_memory(mapped);
  }
}

std::shared_ptr<memory_block> allocate_memory(std::uint64_t size) {
  if (size > address_limit - address_base)
    throw error("qel: cannot allocate " + std::to_string(size) + " bytes of device memory");
  const std::uint64_t length = round_up(size == 0 ? 1 : size, page);
  auto& state = emulator_state::get();
  // The reservation comes before mmap and is released just below if the mapping fails.
  state.reserve_memory(length);
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    state.release_memory(length);
    throw error("qel: cannot allocate " + std::to_string(size) + " bytes of device memory");
  }
  auto block = std::make_shared<memory_block>();
  block->host = static_cast<std::byte*>(p);
  block->size = size;
  block->mapped = length;
  assign_address(block);
  return block;
}

std::shared_ptr<memory_block> wrap_memory(void* host, std::uint64_t size) {
  if (host == nullptr) throw error("qel: host pointer of a user buffer is null");
  if (size > address_limit - address_base)
    throw error("qel: user buffer of " + std::to_string(size) + " bytes is too large");
  auto block = std::make_shared<memory_block>();
  block->host = static_cast<std::byte*>(host);
  block->size = size;
  assign_address(block);
  return block;
}

std::optional<resolved_memory> resolve_address(std::uint64_t address, std::uint64_t length) {
  auto& s = space();
  std::shared_lock lock(s.m);
  // upper_bound followed by a step back finds the block with the greatest start address that is
  // not above address.
  auto it = s.blocks.upper_bound(address);
  if (it == s.blocks.begin()) return std::nullopt;
  --it;
  auto block = it->second.lock();
  if (!block) return std::nullopt;
  const auto offset = address - block->address;
  // The checks avoid computing offset + length. Offset may equal size only when length is 0, so a
  // zero-length lookup one past the end still resolves.
  if (offset > block->size || length > block->size - offset) return std::nullopt;
  auto* const ptr = block->host + offset;
  return resolved_memory{std::move(block), ptr};
}

std::optional<resolved_memory> block_cache::resolve(std::uint64_t address, std::uint64_t length) {
  std::size_t slot = next_;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto& e = entries_[i];
    // An entry matches when address lies in [e.address, e.address + e.size]; an address of 0 marks
    // an unused entry.
    if (e.address == 0 || address < e.address || address - e.address > e.size) continue;
    auto block = e.block.lock();
    if (!block) {  // freed: the shared lookup decides, and may fill this entry
      slot = i;
      break;
    }
    const auto offset = address - e.address;
    // The offset is already known to be within size, so only the length needs checking.
    if (length > block->size - offset) return std::nullopt;
    auto* const ptr = block->host + offset;
    return resolved_memory{std::move(block), ptr};
  }
  auto found = resolve_address(address, length);
  if (found) {
    auto& e = entries_[slot];
    // Replacement is round-robin. Reusing a freed entry's slot leaves next_ where it is; otherwise
    // next_ advances, e.g. with 4 entries it moves from 3 back to 0.
    if (slot == next_) next_ = (next_ + 1) % entries_.size();
    e.address = found->block->address;
    e.size = found->block->size;
    e.block = found->block;
  }
  return found;
}

}  // namespace qel::detail
