// Kernel arguments of the runs and patching of the control packets.

#include <rapidjson/document.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "model/hw_cluster_params.hpp"
#include "txn/external_buffer_entry.hpp"
#include "txn/pellix_qel.hpp"

namespace korvanrt {

namespace {

constexpr uint64_t kLow48 = (uint64_t{1} << 48) - 1;

// Assembles the 8 bytes at p as a little-endian value: byte 7 is shifted in first, so byte 0 ends
// up lowest.
uint64_t loadLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Writes the low `bytes` bytes of v at p in little-endian order; the rest of v is dropped.
void storeLe(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Binds a 4-byte zero. In ELF mode it takes the place of arguments 1 and 2 and of a missing
// weights buffer.
void setZero4(qel::run& run, int index) {
  run.set_arg_at_index(index, uint32_t{0});
}

// Map lookups by a name held in JSON storage: the key string is reused per
// thread so that re-binding does not allocate once it has grown.
template <typename Map>
const typename Map::mapped_type& lookup(const Map& map, std::string_view name) {
  thread_local std::string key;
  key.assign(name);
  return map.at(key);
}

// Same key reuse as lookup. A name that is absent gives nullptr instead of the exception that
// map.at throws.
template <typename Map>
const typename Map::mapped_type* find(const Map& map, std::string_view name) {
  thread_local std::string key;
  key.assign(name);
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Returns a writable reference into the per-subgraph argument index table of class c. Any class
// other than the four named ones selects the control-packet table. .at(s) throws std::out_of_range
// when s is past the tables that appendDefaultIndices filled.
int32_t& classTable(pellix_qel& q, BufferClass c, size_t s) {
  switch (c) {
    case BufferClass::Input:
      return q.ifm_arg_idx_.at(s);
    case BufferClass::Output:
      return q.ofm_arg_idx_.at(s);
    case BufferClass::Weights:
      return q.wts_arg_idx_.at(s);
    case BufferClass::Spill:
      return q.spill_arg_idx_.at(s);
    default:
      return q.ctrl_pkt_arg_idx_.at(s);
  }
}

// The returned view points into the JSON storage behind p. It stays valid only while that document
// lives.
std::string_view tensorName(const IOParams& p) {
  const auto* e = p.entry();
  if (e == nullptr || !e->IsObject()) throw std::runtime_error("Tensor entry is not an object");
  auto it = e->FindMember("name");
  if (it == e->MemberEnd() || !it->value.IsString())
    throw std::runtime_error("Tensor entry has no string \"name\"");
  return {it->value.GetString(), it->value.GetStringLength()};
}

}  // namespace

// An empty handle maps to 0. Otherwise the device address is the buffer address shifted by
// kAddressOffset.
uint64_t pellix_qel::deviceAddress(const qel::bo& bo) {
  return bo ? bo.address() + kAddressOffset : 0;
}

// Any std::exception raised while reading the address also yields 0, so this never throws a
// std::exception.
uint64_t pellix_qel::deviceAddressOrZero(const qel::bo& bo) {
  try {
    return deviceAddress(bo);
  } catch (const std::exception&) {
    return 0;
  }
}

// b is widened to int64_t so that a negative int32_t buffer set index still fails the b < 0 test.
// Valid indices are 0 to num_buffer_sets_ - 1.
void pellix_qel::checkBufferSet(int64_t b) const {
  if (b < 0 || b >= num_buffer_sets_)
    throw std::out_of_range("Buffer set index " + std::to_string(b) + " is out of range (" +
                            std::to_string(num_buffer_sets_) + " buffer sets)");
}

qel::run& pellix_qel::runAt(uint32_t s, uint32_t b) {
  checkBufferSet(b);
  if (s >= static_cast<uint32_t>(num_subgraphs_))
    throw std::out_of_range("Subgraph index " + std::to_string(s) + " is out of range (" +
                            std::to_string(num_subgraphs_) + " subgraphs)");
  // Runs are stored buffer-set-major. With 3 subgraphs, buffer set 2 and subgraph 1 give 2 * 3 + 1
  // = 7.
  return runs_[static_cast<size_t>(b) * num_subgraphs_ + s];
}

const rapidjson::Value& pellix_qel::externalBuffers(size_t s) const {
  // An entry stays Null when its description had no "external_buffers" object. Such a subgraph is
  // rejected here rather than iterated.
  if (s >= external_buffers_.size() || !external_buffers_[s].IsObject())
    throw std::runtime_error("Subgraph " + std::to_string(s) +
                             " has no \"external_buffers\" object in its external_buffer_id.json");
  return external_buffers_[s];
}

void pellix_qel::writePatchedWord(size_t b, const ControlPacketPatch& patch, uint64_t address) {
  if (b >= ctrl_pkt_mapped_.size() || ctrl_pkt_mapped_[b] == nullptr)
    throw std::runtime_error("Control packet of buffer set " + std::to_string(b) +
                             " was not loaded; cannot patch " + patch.name);
  // The patch touches an 8-byte word. With a 64-byte packet, offset 56 passes and offset 57
  // throws.
  if (patch.offset < 0 || static_cast<uint64_t>(patch.offset) + 8 > ctrl_pkt_size_)
    throw std::runtime_error("Control packet patch of " + patch.name + " at offset " +
                             std::to_string(patch.offset) + " lies outside the control packet");
  const auto offset = static_cast<size_t>(patch.offset);
  // The base always comes from the pristine copy, never from the mapped packet, so patching again
  // replaces the earlier address instead of adding to it. Only the low 48 bits of the stored word
  // are kept. Example: stored low bits 0x100 and address 0x20000000 give 0x20000100.
  const uint64_t value = (loadLe64(ctrl_pkt_pristine_[b].data() + offset) & kLow48) + address;
  uint8_t* word = ctrl_pkt_mapped_[b] + offset;
  // Only bytes 0 to 5 of the word are written, 4 then 2, so bytes 6 and 7 of the mapped packet
  // keep what they held.
  storeLe(word, value, 4);
  storeLe(word + 4, value >> 32, 2);
}

void pellix_qel::set_argument(const qel::bo& weights, const qel::bo& input, const qel::bo& output,
                              const qel::bo& spill, uint32_t s, uint32_t b) {
  auto& run = runAt(s, b);
  const uint64_t wts = deviceAddressOrZero(weights);
  const uint64_t ifm = deviceAddressOrZero(input);
  const uint64_t ofm = deviceAddressOrZero(output);
  const uint64_t spl = deviceAddressOrZero(spill);

  // The subgraph's description overrides the default argument index of each classified buffer. A
  // qel_id from 0 to 4 maps to argument qel_id + 3, so qel_id 2 moves that class to argument 5.
  for (const auto& m : externalBuffers(s).GetObject()) {
    const auto e = readExternalBufferEntry(m.value);
    const auto c = classifyBuffer(e.name, true);
    if (c != BufferClass::None && e.qel_id <= 4)
      classTable(*this, c, s) = static_cast<int32_t>(e.qel_id) + 3;
  }

  // In ELF mode, argument 0 is 3, arguments 1 and 2 are zero words, and buffers are bound as
  // handles. A missing spill buffer leaves its argument as it was.
  if (elf_mode_) {
    run.set_arg_at_index(0, uint64_t{3});
    setZero4(run, 1);
    setZero4(run, 2);
    if (weights)
      run.set_arg_at_index(wts_arg_idx_[s], weights);
    else
      setZero4(run, wts_arg_idx_[s]);
    run.set_arg_at_index(ifm_arg_idx_[s], input);
    run.set_arg_at_index(ofm_arg_idx_[s], output);
    if (spill) run.set_arg_at_index(spill_arg_idx_[s], spill);
    return;
  }
  const auto& instr = instr_bos_.at(s);
  // In transaction mode, argument 0 is 2, argument 1 is the instruction buffer and argument 2 its
  // size in 4-byte words: 4096 bytes give 1024. The feature maps are bound as raw device addresses
  // and the control packet argument as 0.
  run.set_arg_at_index(0, uint64_t{2});
  run.set_arg_at_index(1, instr);
  run.set_arg_at_index(2, uint64_t{instr.size() / 4});
  run.set_arg_at_index(wts_arg_idx_[s], wts);
  run.set_arg_at_index(ifm_arg_idx_[s], ifm);
  run.set_arg_at_index(ofm_arg_idx_[s], ofm);
  run.set_arg_at_index(ctrl_pkt_arg_idx_[s], uint64_t{0});
  if (spill) run.set_arg_at_index(spill_arg_idx_[s], spl);
}

void pellix_qel::patch_argument(const qel::bo& weights, const qel::bo& input, const qel::bo& output,
                                const qel::bo& spill, uint32_t s, uint32_t b) {
  auto& run = runAt(s, b);
  if (elf_mode_) {
    // Empty handles are treated as in set_argument: no weights bind four
    // zero bytes, no spill buffer leaves its argument as it is.
    if (weights)
      run.set_arg_at_index(wts_arg_idx_[s], weights);
    else
      setZero4(run, wts_arg_idx_[s]);
    run.set_arg_at_index(ifm_arg_idx_[s], input);
    run.set_arg_at_index(ofm_arg_idx_[s], output);
    if (spill) run.set_arg_at_index(spill_arg_idx_[s], spill);
    return;
  }
  // Unlike set_argument, an empty spill handle here binds address 0. Arguments 0 to 2 and the
  // index tables are not touched, so they keep what set_argument bound.
  run.set_arg_at_index(wts_arg_idx_[s], deviceAddressOrZero(weights));
  run.set_arg_at_index(ifm_arg_idx_[s], deviceAddressOrZero(input));
  run.set_arg_at_index(ofm_arg_idx_[s], deviceAddressOrZero(output));
  run.set_arg_at_index(spill_arg_idx_[s], deviceAddressOrZero(spill));
}

void pellix_qel::set_arguments(const AddressMaps& addresses, const BufferMaps& buffers,
                               const qel::bo& /*weights*/, const std::vector<qel::bo>& inputs,
                               const std::vector<qel::bo>& outputs,
                               const std::vector<qel::bo>& /*spills*/) {
  // Only subgraph 0 is bound. Each input buffer selects one buffer set, and outputs.at(b) throws
  // when there are fewer outputs than inputs.
  const auto& described = externalBuffers(0);
  for (size_t b = 0; b < inputs.size(); ++b) {
    auto& run = runAt(0, static_cast<uint32_t>(b));
    const uint64_t ifm = deviceAddress(inputs[b]);
    const uint64_t ofm = deviceAddress(outputs.at(b));
    uint64_t ctrlPkt = 0;

    if (patch_ctrl_pkt_) {
      // A buffer set without a control packet buffer keeps ctrlPkt at 0.
      if (b < ctrl_pkt_bos_.size()) ctrlPkt = deviceAddress(ctrl_pkt_bos_[b]);
      for (size_t k = 0; k < ctrl_pkt_patches_.size(); ++k) {
        const auto& patch = ctrl_pkt_patches_[k];
        // Collects, per fully qualified name, the indices of every patch with that name. The
        // duplicate check keeps repeated calls from growing the lists, and later re-binding writes
        // every word in a list.
        auto& indices = patch_indices_[patch.name];
        if (std::find(indices.begin(), indices.end(), static_cast<int32_t>(k)) == indices.end())
          indices.push_back(static_cast<int32_t>(k));

        const auto& named = addresses.at(b);
        // An explicit address for the name wins. Otherwise the name chooses the input or output
        // address, and weights or spill names get 0, which leaves just the stored low 48 bits. A
        // name that matches none is reported, and its word keeps its current content.
        if (auto it = named.find(patch.name); it != named.end()) {
          writePatchedWord(b, patch, it->second + kAddressOffset);
        } else if (patch.name.find("ifm_ddr") != std::string::npos) {
          writePatchedWord(b, patch, ifm);
        } else if (patch.name.find("ofm_ddr") != std::string::npos) {
          writePatchedWord(b, patch, ofm);
        } else if (patch.name.find("wts_ddr") != std::string::npos ||
                   patch.name.find("spill") != std::string::npos) {
          writePatchedWord(b, patch, 0);
        } else {
          std::cerr << "Fully qualified name " << patch.name
                    << " does not contain ifm_ddr, wts_ddr or ofm_ddr!" << std::endl;
        }
      }
      // Synced once after every patch of the packet is written, so the device sees them all
      // together.
      if (b < ctrl_pkt_bos_.size() && ctrl_pkt_bos_[b])
        ctrl_pkt_bos_[b].sync(qel::bo::direction::to_device);
    }

    for (const auto& m : described.GetObject()) {
      const auto e = readExternalBufferEntry(m.value);
      // Every described name is recorded here, so that later re-binding only
      // reads this map (it may run on several threads at once).
      qel_id_by_name_.insert_or_assign(std::string(e.name), static_cast<int32_t>(e.qel_id));
      // Described names that are absent from this buffer set's map are recorded but left unbound.
      // Transaction mode binds only qel_id 0 to 4, as device addresses.
      const auto* bo = find(buffers.at(b), e.name);
      if (bo == nullptr) continue;
      if (elf_mode_)
        run.set_arg_at_index(static_cast<int>(e.qel_id) + 3, *bo);
      else if (e.qel_id <= 4)
        run.set_arg_at_index(static_cast<int>(e.qel_id) + 3, deviceAddress(*bo));
    }

    if (elf_mode_) {
      run.set_arg_at_index(0, uint64_t{3});
      setZero4(run, 1);
      setZero4(run, 2);
    } else {
      const auto& instr = instr_bos_.at(0);
      run.set_arg_at_index(0, uint64_t{2});
      run.set_arg_at_index(1, instr);
      run.set_arg_at_index(2, uint64_t{instr.size() / 4});
      run.set_arg_at_index(ctrl_pkt_arg_idx_[0], patch_ctrl_pkt_ ? ctrlPkt : uint64_t{0});
    }
  }
}

void pellix_qel::patch_arguments(const AddressMaps& addresses, const BufferMaps& buffers,
                                 const qel::bo& weights,
                                 const std::vector<std::vector<qel::bo>>& inputs,
                                 const std::vector<std::vector<qel::bo>>& outputs,
                                 const std::vector<qel::bo>& spills, const HWClusterParams& params,
                                 int32_t b) {
  auto& run = runAt(0, static_cast<uint32_t>(b));
  const auto& named = addresses.at(b);
  // A name that set_arguments did not record binds slot 0.
  auto slotOf = [&](std::string_view name) {
    auto it = qel_id_by_name_.find(name);
    return it == qel_id_by_name_.end() ? 0 : it->second;
  };
  // Binds a coalesced buffer at the slot recorded under key. When patching is on, it then writes
  // each layer's address from the address map into the control packet. named.at throws for a layer
  // name that has no address.
  auto bindLayers = [&](const qel::bo& bo, std::string_view key,
                        const std::vector<std::string>& layers) {
    const int32_t id = slotOf(key);
    if (elf_mode_)
      run.set_arg_at_index(id + 3, bo);
    else if (id <= 4)
      run.set_arg_at_index(id + 3, deviceAddress(bo));
    if (patch_ctrl_pkt_)
      for (const auto& name : layers) get_addr_and_apply(named.at(name) + kAddressOffset, b, name);
  };
  auto bindTensors = [&](uint32_t count, auto entryAt) {
    for (uint32_t j = 0; j < count; ++j) {
      const auto name = tensorName(entryAt(j));
      // Each tensor's address comes from the address map by name, and lookup throws when the name
      // is absent. In ELF mode the bound buffer is also looked up by name in this buffer set's
      // map.
      const uint64_t a = lookup(named, name) + kAddressOffset;
      const int32_t id = slotOf(name);
      if (elf_mode_)
        run.set_arg_at_index(id + 3, lookup(buffers.at(b), name));
      else if (id <= 4)
        run.set_arg_at_index(id + 3, a);
      if (patch_ctrl_pkt_) {
        auto it = patch_indices_.find(name);
        if (it == patch_indices_.end())
          throw std::runtime_error("buffer name " + std::string(name) +
                                   " was not added during control packet evaulation from "
                                   "external_buffer_id.json" +
                                   "unordered_map::at");
        // Every packet word recorded under the tensor's name gets the same address.
        for (int32_t k : it->second) writePatchedWord(b, ctrl_pkt_patches_[k], a);
      }
    }
  };

  if (weights) bindLayers(weights, "coalesed_weights", params.weightNames());
  if (!spills.empty() && spills.front())
    bindLayers(spills.front(), "coalesed_spills", params.spillNames());
  // The inputs and outputs vectors only gate the binding. The buffers themselves come from the
  // name-keyed maps.
  if (static_cast<size_t>(b) < inputs.size() && !inputs[b].empty())
    bindTensors(params.numInputs(), [&](uint32_t j) { return params.getInput(j); });
  if (static_cast<size_t>(b) < outputs.size() && !outputs[b].empty())
    bindTensors(params.numOutputs(), [&](uint32_t j) { return params.getOutput(j); });
  if (patch_ctrl_pkt_ && static_cast<size_t>(b) < ctrl_pkt_bos_.size() && ctrl_pkt_bos_[b])
    ctrl_pkt_bos_[b].sync(qel::bo::direction::to_device);
}

// Resolves a name once into its argument index and patch list, so patch_tensors can bind without
// any name lookups.
pellix_qel::tensor_slot pellix_qel::find_tensor_slot(std::string_view name) const {
  tensor_slot slot;
  slot.name.assign(name);
  // A name that set_arguments did not record binds slot 0.
  const auto id = qel_id_by_name_.find(name);
  const int32_t qelId = id == qel_id_by_name_.end() ? 0 : id->second;
  // In transaction mode a qel_id above 4 leaves arg at its default, and patch_tensors binds only
  // arg >= 0. Example: qel_id 1 gives argument 4.
  if (elf_mode_ || qelId <= 4) slot.arg = qelId + 3;
  if (patch_ctrl_pkt_) {
    const auto found = patch_indices_.find(name);
    if (found == patch_indices_.end())
      throw std::runtime_error("buffer name " + slot.name +
                               " was not added during control packet evaulation from "
                               "external_buffer_id.json" +
                               "unordered_map::at");
    slot.patches = found->second;
  }
  return slot;
}

void pellix_qel::patch_tensors(const std::vector<tensor_slot>& inputSlots,
                               const std::vector<qel::bo>& inputs,
                               const std::vector<tensor_slot>& outputSlots,
                               const std::vector<qel::bo>& outputs, int32_t b) {
  auto& run = runAt(0, static_cast<uint32_t>(b));
  // Buffers pair with slots by position. Extra buffers are ignored, and fewer buffers than slots
  // throws before anything is bound.
  auto bind = [&](const std::vector<tensor_slot>& slots, const std::vector<qel::bo>& buffers) {
    if (buffers.size() < slots.size())
      throw std::runtime_error("Buffer set " + std::to_string(b) + " has " +
                               std::to_string(buffers.size()) + " buffers for " +
                               std::to_string(slots.size()) + " tensors");
    for (size_t j = 0; j < slots.size(); ++j) {
      const tensor_slot& slot = slots[j];
      const qel::bo& bo = buffers[j];
      // The address is taken from the handle directly, with no empty-handle check as deviceAddress
      // has.
      const uint64_t a = bo.address() + kAddressOffset;
      if (slot.arg >= 0) {
        if (elf_mode_)
          run.set_arg_at_index(slot.arg, bo);
        else
          run.set_arg_at_index(slot.arg, a);
      }
      for (int32_t k : slot.patches)
        writePatchedWord(static_cast<size_t>(b), ctrl_pkt_patches_[static_cast<size_t>(k)], a);
    }
  };
  bind(inputSlots, inputs);
  bind(outputSlots, outputs);
  // Inputs are written before outputs, then the packet is synced once.
  if (patch_ctrl_pkt_ && static_cast<size_t>(b) < ctrl_pkt_bos_.size() && ctrl_pkt_bos_[b])
    ctrl_pkt_bos_[b].sync(qel::bo::direction::to_device);
}

void pellix_qel::get_addr_and_apply(uint64_t address, int32_t b, const std::string& name) {
  checkBufferSet(b);
  // Names come from set_arguments, which fills patch_indices_. A name it never saw throws instead
  // of leaving stale words.
  auto it = patch_indices_.find(name);
  if (it == patch_indices_.end())
    throw std::runtime_error("buffer name " + name +
                             " was not added during control packet evaulation from "
                             "external_buffer_id.json" +
                             "unordered_map::at");
  for (int32_t k : it->second)
    writePatchedWord(static_cast<size_t>(b), ctrl_pkt_patches_[k], address);
}

}  // namespace korvanrt
