/*
 * Plans and creates a hardware runner's device buffers for inputs and outputs, weights and spill
 * scratch memory, and records each named buffer's device address and handle per buffer set. Sizes
 * come from the model's tensor descriptions and the external buffer JSON
 * (files_->externalBuffers()). Each input and output size is checked against the device shape
 * before its buffer is made. computeIoSizes fills the size and padding vectors that
 * createIoBuffers, makeIoSlot, ensurePrivateIo and ioWindow read later, so allocateInputOutputBOs
 * runs it first. namedAddresses_ and namedBos_ are indexed by buffer set and filled either for one
 * set or, when the set is negative, for all numThreads_ of them.
 */
#include <rapidjson/document.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "core/checked_size.hpp"
#include "device/qel_context.hpp"
#include "hw_runner/hw_error.hpp"
#include "hw_runner/hw_runner_impl.hpp"
#include "hw_runner/partition_files.hpp"
#include "hw_runner/weights_source.hpp"
#include "package_generated.h"
#include "txn/external_buffer_entry.hpp"

namespace korvanrt {

namespace {

// Bytes of one entry as the device holds it. The description's parser made
// sure that they fit 64 bits.
uint64_t hardwareSize(const IOParams& entry) {
  // Example: hwDims {1, 224, 224, 3} of bf16 starts the product at 2 and gives 301056 bytes, while
  // int8 starts at 1 and gives 150528.
  const std::string dtype = entry.hwDtype();
  // 16-bit device types take two bytes per element, as the device tensors
  // the runner converts into do.
  const bool wide = dtype == "bf16" || dtype == "fp16" || dtype == "int16" || dtype == "uint16";
  const auto bytes = checkedProduct(entry.hwDims(), wide ? 2 : 1);
  if (!bytes) HW_THROW("The device shape of " + entry.name() + " has more bytes than 2^64");
  return *bytes;
}

// Returns null both when `object` is not an object and when the key is absent, so callers treat a
// non-object entry as having no members.
const rapidjson::Value* memberOf(const rapidjson::Value& object, const char* key) {
  if (!object.IsObject()) return nullptr;
  const auto found = object.FindMember(key);
  return found == object.MemberEnd() ? nullptr : &found->value;
}

// An absent member reads as 0, which callers take as "not given". A present member of another JSON
// type, such as negative, fractional or a string, is an error naming the key and its owner.
uint64_t unsignedMember(const rapidjson::Value& object, const char* key, const char* what) {
  const rapidjson::Value* v = memberOf(object, key);
  if (v == nullptr) return 0;
  if (!v->IsUint64())
    throw std::runtime_error(std::string("external_buffer_id.json: \"") + key + "\" of " + what +
                             " is not an unsigned 64-bit integer");
  return v->GetUint64();
}

// An absent name reads as an empty string. A name of another JSON type is an error.
std::string nameOf(const rapidjson::Value& object) {
  const rapidjson::Value* v = memberOf(object, "name");
  if (v == nullptr) return {};
  if (!v->IsString()) throw std::runtime_error("external_buffer_id.json: \"name\" is not a string");
  return v->GetString();
}

// Used to total weight buffer sizes. A wrapped sum would allocate a buffer smaller than the
// sub-buffers carved from it.
uint64_t addChecked(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) HW_THROW("The weights need more than 2^64 bytes");
  return sum;
}

// Runs `fn` for every buffer set (`set` -1) or for `set` alone.
template <typename Fn>
void forSets(int set, int32_t count, Fn&& fn) {
  // Example: set 2 runs fn(2) only. Set -1 with count 3 runs fn(0), fn(1) and fn(2).
  if (set >= 0) {
    fn(static_cast<size_t>(set));
    return;
  }
  for (int32_t t = 0; t < count; ++t) fn(static_cast<size_t>(t));
}

}  // namespace

// Checks offset against the size first and then compares bytes with size - offset, so the
// subtraction cannot wrap and offset + bytes is never formed. A 4096-byte buffer holds 4000 bytes
// at offset 96, but not 4001.
void KorvanHWRunnerImpl::requireRoom(const qel::bo& bo, uint64_t bytes, uint64_t offset,
                                     const std::string& what) {
  if (!bo) HW_THROW(what + " has no device buffer");
  if (offset > bo.size() || bytes > bo.size() - offset)
    HW_THROW(what + " needs " + std::to_string(bytes) + " bytes at offset " +
             std::to_string(offset) + ", its device buffer holds " + std::to_string(bo.size()));
}

// For each input and output, finds the external buffer entry with the same name and takes its size
// and its padding before the tensor. A tensor with no entry, or an entry without a size, gets
// exactly its device byte count and no padding.
void KorvanHWRunnerImpl::computeIoSizes() {
  auto fill = [&](uint32_t count, auto getter, std::vector<uint64_t>& sizes,
                  std::vector<uint64_t>& pads, const char* side) {
    sizes.assign(count, 0);
    pads.assign(count, 0);
    for (uint32_t j = 0; j < count; ++j) {
      // params_->*getter calls the member function pointer (getInput or getOutput), so one lambda
      // serves both sides.
      const IOParams entry = (params_->*getter)(j);
      const std::string name = entry.name();
      // The first entry with a matching name wins, and later entries of the same name are ignored.
      for (const auto& member : files_->externalBuffers().GetObject()) {
        if (nameOf(member.value) != name) continue;
        sizes[j] = unsignedMember(member.value, "size_in_bytes", name.c_str());
        pads[j] = unsignedMember(member.value, "extra_padding_before", name.c_str());
        break;
      }
      // The device tensor is converted into and read from its device
      // buffer, after the padding: it must fit there.
      const uint64_t needed = hardwareSize(entry);
      if (sizes[j] == 0) sizes[j] = needed;
      // pad > size is tested first so that size - pad cannot wrap. With size 1024 and pad 64, a
      // needed 960 bytes fits and 961 throws.
      if (pads[j] > sizes[j] || needed > sizes[j] - pads[j])
        HW_THROW(std::string(side) + " " + name + " of " + params_->origin() +
                 ": its device shape " + shapeText(entry.hwDims()) + " of " + entry.hwDtype() +
                 " takes " + std::to_string(needed) +
                 " bytes and does not fit its device buffer of " + std::to_string(sizes[j]) +
                 " bytes (" + std::to_string(pads[j]) + " of them padding before it) in " +
                 files_->externalBufferOrigin());
    }
  };
  fill(params_->numInputs(), &HWClusterParams::getInput, inputSizes_, inputPadBefore_, "Input");
  fill(params_->numOutputs(), &HWClusterParams::getOutput, outputSizes_, outputPadBefore_,
       "Output");
}

// Sizes are computed even with host pointers because the padding is read later. With host pointers
// no pooled buffers are made and ioAllocated_ stays false, so getTensorsFromMemPool refuses.
void KorvanHWRunnerImpl::allocateInputOutputBOs(qel::bo& inputBo, qel::bo& outputBo,
                                                std::vector<qel::bo>& inputSubs,
                                                std::vector<qel::bo>& outputSubs, int set) {
  computeIoSizes();
  if (useHostPtr_) {
    ioAllocated_ = false;
    return;
  }
  createIoBuffers(inputBo, outputBo, inputSubs, outputSubs);
  recordIo(set, inputSubs, outputSubs);
  ioAllocated_ = true;
}

void KorvanHWRunnerImpl::createIoBuffers(qel::bo& inputBo, qel::bo& outputBo,
                                         std::vector<qel::bo>& inputSubs,
                                         std::vector<qel::bo>& outputSubs) {
  // Custom graphs and custom operator metadata double every buffer. Sizes {1000, 24} with scale 2
  // give a 2048-byte buffer with sub-buffers at offsets 0 and 2000.
  const uint64_t scale = files_->customGraph() || files_->hasCustomOpMetadata() ? 2 : 1;
  auto create = [&](uint32_t count, const std::vector<uint64_t>& sizes, qel::bo& whole,
                    std::vector<qel::bo>& subs) {
    // With no tensors on a side, `whole` and `subs` are left as they were.
    if (count == 0) return;
    uint64_t total = 0;
    for (const uint64_t s : sizes) total += s * scale;
    whole = qel::ext::bo(context_->device, total);
    subs.resize(count);
    uint64_t offset = 0;
    for (uint32_t j = 0; j < count; ++j) {
      const uint64_t size = sizes[j] * scale;
      // Each sub-buffer is a window into `whole` at consecutive offsets, so one allocation serves
      // every tensor on that side.
      subs[j] = qel::bo(whole, size, offset);
      offset += size;
    }
  };
  create(params_->numInputs(), inputSizes_, inputBo, inputSubs);
  create(params_->numOutputs(), outputSizes_, outputBo, outputSubs);
}

// `set` must index an existing buffer set: at() throws std::out_of_range otherwise.
void KorvanHWRunnerImpl::recordIo(int set, const std::vector<qel::bo>& inputSubs,
                                  const std::vector<qel::bo>& outputSubs) {
  auto record = [&](const std::vector<qel::bo>& subs, auto getter) {
    for (uint32_t j = 0; j < subs.size(); ++j) {
      const std::string name = (params_->*getter)(j).name();
      namedAddresses_.at(set)[name] = subs[j].address();
      namedBos_.at(set)[name] = subs[j];
    }
  };
  record(inputSubs, &HWClusterParams::getInput);
  record(outputSubs, &HWClusterParams::getOutput);
}

// True when any weight array has a nonzero device size. An array with a zero extent takes 0 bytes
// and needs no room.
bool KorvanHWRunnerImpl::weightArraysNeedRoom() const {
  for (uint32_t k = 0; k < params_->numWeights(); ++k)
    if (hardwareSize(params_->getWeight(k)) > 0) return true;
  return false;
}

// Compares the weights image with the layer offsets and the external weights buffers, so a bad
// image fails with a message naming the files involved.
void KorvanHWRunnerImpl::checkWeightLayers(const WeightsImage& image) const {
  const auto& names = params_->weightNames();
  const auto& offsets = params_->weightOffsets();
  // Prepared weights (custom operators) are made at run time; their layers
  // get no address from an image.
  if (image.bytes == 0 && params_->numWeightsExtend() > 0) return;
  // With no image but named layers, the message depends on where the weights were expected: the
  // package or a file.
  if (image.bytes == 0 && !names.empty()) {
    std::string layers;
    for (const auto& name : names) layers += (layers.empty() ? "" : ", ") + name;
    if (files_->fromPackage())
      HW_THROW("The model package holds no weights for model " + modelName_ + ", partition " +
               std::to_string(partitionIndex_) + ", but " + params_->origin() +
               " places the weight layers " + layers + " in them");
    HW_THROW("The weights file " + image.origin + " is missing or empty (and no wts32.txt is " +
             "beside it), but " + params_->origin() + " places the weight layers " + layers +
             " in it");
  }
  // The loop stops at the shorter of the two lists. Offset 100 words is byte 400 and needs an
  // image of at least 401 bytes. A negative offset is refused before it is cast to unsigned.
  for (size_t k = 0; k < names.size() && k < offsets.size(); ++k) {
    // Offsets count 32-bit words; a layer must start inside the image.
    if (offsets[k] < 0 || 4 * static_cast<uint64_t>(offsets[k]) >= image.bytes)
      HW_THROW("Weight layer " + names[k] + " of " + params_->origin() + " at offset " +
               std::to_string(offsets[k]) + " (32-bit words) lies outside the " +
               std::to_string(image.bytes) + " bytes of the weights " + image.origin);
  }
  if (names.empty() || !files_->externalBuffers().IsObject()) return;
  // The compiled program reaches the whole weights buffer it was built for.
  for (const auto& member : files_->externalBuffers().GetObject()) {
    const std::string name = nameOf(member.value);
    // classifyBuffer picks out the weights entries by name. Each one must fit inside the image.
    if (classifyBuffer(name, false) != BufferClass::Weights) continue;
    const uint64_t size = unsignedMember(member.value, "size_in_bytes", name.c_str());
    if (size > image.bytes)
      HW_THROW("The weights buffer " + name + " of " + files_->externalBufferOrigin() + " takes " +
               std::to_string(size) + " bytes, but the weights " + image.origin + " hold only " +
               std::to_string(image.bytes));
  }
}

// Refuses coalesced offsets past the end of their buffer and negative spill offsets or sizes, so
// spill planning sees only non-negative values.
void KorvanHWRunnerImpl::checkLayout() const {
  for (const auto& member : files_->externalBuffers().GetObject()) {
    const std::string name = nameOf(member.value);
    const rapidjson::Value* parts = memberOf(member.value, "coalesed_buffers");
    if (parts == nullptr || !parts->IsArray()) continue;
    const uint64_t size = unsignedMember(member.value, "size_in_bytes", name.c_str());
    for (const auto& part : parts->GetArray()) {
      const uint64_t offset = unsignedMember(part, "offset_in_bytes", "a coalesced buffer");
      // An offset of 0 passes even when the size is 0, because 0 also stands for an absent member.
      if (offset != 0 && offset >= size)
        HW_THROW("Coalesced buffer " + nameOf(part) + " of " + name + " in " +
                 files_->externalBufferOrigin() + " at offset " + std::to_string(offset) +
                 " lies outside its buffer of " + std::to_string(size) + " bytes");
    }
  }
  const auto& names = params_->spillNames();
  const auto& offsets = params_->spillOffsets();
  for (size_t i = 0; i < names.size() && i < offsets.size(); ++i)
    if (offsets[i] < 0)
      HW_THROW("Spill layer " + names[i] + " of " + params_->origin() +
               " has the negative offset " + std::to_string(offsets[i]));
  for (const int64_t size : params_->spillSizes())
    if (size < 0)
      HW_THROW("A spill layer of " + params_->origin() + " has the negative size " +
               std::to_string(size));
}

void KorvanHWRunnerImpl::allocateWeightBOs(qel::bo& weights, std::vector<qel::bo>& weightSubs,
                                           int chunk, int set) {
  // The caller holds chunk `chunk`'s lock (chunkLocks_).
  // Checked against the layers when the runner was made.
  WeightsImage image = weights_->find();
  const uint64_t imageBytes = image.bytes;
  void* const shared = image.shared;
  const std::function<void(uint8_t*)>& fill = image.fill;

  const uint32_t arrayCount = params_->numWeights();
  const uint32_t extendCount = params_->numWeightsExtend();
  // weightCounts_ holds running totals, so chunk c covers extend entries from weightCounts_[c-1]
  // up to weightCounts_[c]. Counts {3, 5} give chunk 1 entries 3 and 4.
  const size_t start = chunk > 0 ? static_cast<size_t>(weightCounts_.at(chunk - 1)) : 0;
  const size_t end = static_cast<size_t>(weightCounts_.at(static_cast<size_t>(chunk)));
  if (end < start || end > weightSubs.size())
    HW_THROW("Weight chunk " + std::to_string(chunk) + " lies outside the prepared weights");

  std::vector<uint64_t> sizes;
  const bool present = imageBytes > 0;
  bool prepared = false;
  // Four cases. With an image, sizes list every weight array. With no image but prepared weights,
  // sizes list only this chunk's extend entries. Arrays with no image leave nothing to place, so
  // the method returns. With nothing at all, the weights count as from a file with no buffer.
  if (present) {
    weightsFromFile_ = true;
    for (uint32_t k = 0; k < arrayCount; ++k) sizes.push_back(hardwareSize(params_->getWeight(k)));
  } else if (extendCount > 0) {
    weightsFromFile_ = false;
    prepared = true;
    for (size_t i = start; i < end; ++i) sizes.push_back(hardwareSize(params_->getWeightExtend(i)));
  } else if (arrayCount > 0) {
    weightsFromFile_ = false;
    return;
  } else {
    weightsFromFile_ = true;
  }

  // The shared block is given to the device as it is, without a copy.
  if (present && shared != nullptr) {
    // Exactly the image: the device refuses a layer that runs past its end,
    // even where the memory goes on to the end of a page.
    weights = qel::ext::bo(context_->device, shared, imageBytes);
    weights.sync(qel::bo::direction::to_device, imageBytes, 0);
  } else if (present) {
    // The buffer holds the image followed by room for every weight array. Only the first
    // imageBytes are synced to the device.
    uint64_t total = imageBytes;
    for (const uint64_t s : sizes) total = addChecked(total, s);
    weights = qel::ext::bo(context_->device, total);
    fill(weights.map<uint8_t*>());
    weights.sync(qel::bo::direction::to_device, imageBytes, 0);
  } else if (prepared) {
    uint64_t total = 0;
    for (const uint64_t s : sizes) total = addChecked(total, s);
    // An empty chunk gets no buffer.
    if (total > 0) weights = qel::ext::bo(context_->device, total);
  }

  // Each layer's address is the buffer's base plus 4 bytes per word of offset, so base 0x1000 with
  // offset 16 gives 0x1040.
  if (!prepared) {
    const auto& names = params_->weightNames();
    const auto& offsets = params_->weightOffsets();
    if (weights) {
      const uint64_t base = weights.address();
      forSets(set, numThreads_, [&](size_t t) {
        for (size_t k = 0; k < names.size() && k < offsets.size(); ++k)
          namedAddresses_[t][names[k]] = base + 4 * static_cast<uint64_t>(offsets[k]);
        // "coalesed_weights" names the whole buffer only when it came from an image.
        if (present) namedBos_[t]["coalesed_weights"] = weights;
      });
    }
  }

  // With an image, sizes has one entry per weight array, which can be fewer than the chunk's
  // range.
  if (end > start && sizes.size() < end - start)
    HW_THROW("The weights image describes " + std::to_string(sizes.size()) +
             " weight buffers, the chunk needs " + std::to_string(end - start));
  uint64_t offset = 0;
  // Sub-buffers are laid out from offset 0 of `weights` in the chunk's order. A zero-size entry
  // keeps an empty handle and takes no space.
  for (size_t i = start; i < end; ++i) {
    const uint64_t size = sizes[i - start];
    if (size > 0) weightSubs[i] = qel::bo(weights, size, offset);
    offset += size;
  }

  // Only prepared weights (no image) of a non-empty chunk go through preProcCustOpWtsBuffer.
  if (extendCount > 0 && !weightsFromFile_ && end > start)
    preProcCustOpWtsBuffer(weightSubs, weights, chunk);

  // Each non-empty sub-buffer's address is recorded under the name of its extend entry.
  forSets(set, numThreads_, [&](size_t t) {
    for (size_t i = start; i < end; ++i)
      if (weightSubs[i])
        namedAddresses_[t][params_->getWeightExtend(i).name()] = weightSubs[i].address();
  });
}

// Walks the spill layers in order. A new spill handle opens at each layer whose offset is 0, or at
// every layer when sizes is empty or its first size is 0, as long as unused handles remain in
// `spills`. Layers that open nothing belong to the last handle opened.
void KorvanHWRunnerImpl::allocateSpillBOs(std::vector<qel::bo>& spills, int set) {
  const auto& names = params_->spillNames();
  const auto& offsets = params_->spillOffsets();
  const auto& sizes = params_->spillSizes();
  if (names.empty()) return;
  // spillBytes_ and coalescedSpillOffsets_ are member state, so planning runs under
  // planningMutex_.
  std::lock_guard lock(planningMutex_);
  spillBytes_ = 0;
  size_t j = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool layerOffsetZero = i < offsets.size() && offsets[i] == 0;
    const bool starts =
        j < spills.size() && (layerOffsetZero || sizes.empty() || sizes.front() == 0);
    if (starts) {
      uint64_t size = 0;
      if (i < sizes.size() && sizes[i] > 0) {
        size = static_cast<uint64_t>(sizes[i]);
      } else {
        // Every entry whose name contains "spills" is visited. The last one's size wins, and the
        // coalesced offsets of all of them are merged.
        for (const auto& member : files_->externalBuffers().GetObject()) {
          const std::string name = nameOf(member.value);
          if (name.find("spills") == std::string::npos) continue;
          size = unsignedMember(member.value, "size_in_bytes", name.c_str());
          const rapidjson::Value* parts = memberOf(member.value, "coalesed_buffers");
          if (parts != nullptr && parts->IsArray())
            for (const auto& part : parts->GetArray())
              coalescedSpillOffsets_[nameOf(part)] =
                  unsignedMember(part, "offset_in_bytes", "a coalesced spill");
        }
      }
      // A handle that is already set keeps its buffer, and spillBytes_ does not count it.
      if (!spills[j]) {
        // Spills planned for one inference while other buffer sets may run
        // get memory of their own: the halves of a chunked graph run as
        // separate device jobs, and another inference's jobs in between
        // would overwrite a shared scratch area.
        const bool perInference = set >= 0 && numThreads_ > 1;
        // Otherwise each group is a window at offset spillBytes_ into the context's shared spill
        // buffer. The shared buffer is sized by the configured maximum, else by the first spills
        // entry, else by the context's default.
        if (txnDevice_ && !dumpL3Buffers_ && !perInference) {
          qel::bo* base = nullptr;
          if (const auto& limit = config_.maxSpillBufferSize) {
            base = &context_->get_spill_bo(*limit);
          } else {
            const rapidjson::Value* first = nullptr;
            for (const auto& member : files_->externalBuffers().GetObject())
              if (nameOf(member.value).find("spills") != std::string::npos) {
                first = &member.value;
                break;
              }
            base = first != nullptr ? &context_->get_spill_bo(unsignedMember(
                                          *first, "size_in_bytes", "the spill buffer"))
                                    : &context_->get_spill_bo();
          }
          spills[j] = qel::bo(*base, size, spillBytes_);
        } else {
          spills[j] = qel::ext::bo(context_->device, size);
        }
        // The running total becomes the next group's offset in the shared spill buffer.
        spillBytes_ += size;
      }
      ++j;
    } else if (j == 0) {
      HW_THROW("Spill layer " + names[i] + " lies in no spill buffer");
    }
    // operator[] inserts 0 for a layer without a coalesced offset, which places it at the start of
    // its spill buffer.
    const uint64_t inside = coalescedSpillOffsets_[names[i]];
    // A 4096-byte spill buffer accepts offsets up to 4095.
    if (inside != 0 && inside >= spills[j - 1].size())
      HW_THROW("Spill layer " + names[i] + " at offset " + std::to_string(inside) + " of " +
               files_->externalBufferOrigin() + " lies outside its spill buffer of " +
               std::to_string(spills[j - 1].size()) + " bytes");
    const uint64_t address = spills[j - 1].address() + inside;
    forSets(set, numThreads_, [&](size_t t) { namedAddresses_[t][names[i]] = address; });
  }
  // at(0) throws when `spills` is empty.
  forSets(set, numThreads_, [&](size_t t) { namedBos_[t]["coalesed_spills"] = spills.at(0); });
}

// Binds with no private fallback, and the ownOutputs flag is discarded.
void KorvanHWRunnerImpl::assignInputOutputBOs(std::vector<qel::bo>& inputSubs,
                                              std::vector<qel::bo>& outputSubs, int set,
                                              const std::vector<client::ErtTensorType>& inputs,
                                              const std::vector<client::ErtTensorType>& outputs) {
  bool ownOutputs = false;
  assignTensors(inputSubs, outputSubs, set, inputs, outputs, ownOutputs, false);
}

void KorvanHWRunnerImpl::assignTensors(std::vector<qel::bo>& inputSubs,
                                       std::vector<qel::bo>& outputSubs, int set,
                                       const std::vector<client::ErtTensorType>& inputs,
                                       const std::vector<client::ErtTensorType>& outputs,
                                       bool& ownOutputs, bool privateFallback, bool recordNames) {
  auto bind = [&](const client::ErtTensorType& tensor, size_t j, bool input,
                  std::vector<qel::bo>& subs) {
    const std::string& name = (input ? inputNames_ : outputNames_).at(j);
    const char* side = input ? "Input" : "Output";
    // A tensor that brings its own device buffer must carry the expected name, otherwise its
    // buffer would feed another tensor's slot.
    if (tensor.hasBo) {
      if (tensor.impl == nullptr || tensor.impl->getMetadata().name != name)
        HW_THROW(std::string(side) + " " + std::to_string(j) +
                 " is bound to a buffer of another tensor; expected " + name);
      subs.at(j) = tensor.impl->getBo();
    } else {
      // With host pointers, a tensor without its own buffer always ends in this error. The warning
      // is printed for inputs only.
      if (useHostPtr_) {
        if (input)
          std::cout << "WARNING: User ptr based QEL::BO creation will fail for Tamsk and Pavik on "
                       "Linux"
                    << std::endl;
        HW_THROW(std::string(side) + " user buffer ptr " + std::to_string(j) +
                 " for BO creation is not 4k aligned!");
      }
      // The tensor's own buffer comes first, then the set's private buffers when allowed.
      // Otherwise subs[j] keeps what it already held.
      if (tensor.impl != nullptr && tensor.impl->getBo()) {
        subs.at(j) = tensor.impl->getBo();
      } else if (privateFallback) {
        // Never a pooled buffer: the pool may have lent it to another caller.
        const size_t t = static_cast<size_t>(set);
        ensurePrivateIo(t);
        subs.at(j) = (input ? privateIo_[t].inputSubs : privateIo_[t].outputSubs).at(j);
      }
      // Set for any output bound without a buffer of its own.
      if (!input) ownOutputs = true;
      // Input data is copied after the padding, and only once the buffer is known to have room for
      // it.
      if (input && tensor.data != nullptr) {
        if (tensor.impl == nullptr)
          HW_THROW("Input " + std::to_string(j) + " has no tensor description");
        const uint64_t size = tensor.impl->getMetadata().size;
        requireRoom(subs.at(j), size, inputPadBefore_.at(j), "Input " + std::to_string(j));
        subs.at(j).write(tensor.data, size, inputPadBefore_.at(j));
      }
    }
    // Records the bound buffer's address and handle under the tensor's name for this set.
    if (recordNames) {
      namedAddresses_.at(set)[name] = subs.at(j).address();
      namedBos_.at(set)[name] = subs.at(j);
    }
  };
  for (size_t j = 0; j < inputs.size(); ++j) bind(inputs[j], j, true, inputSubs);
  for (size_t j = 0; j < outputs.size(); ++j) bind(outputs[j], j, false, outputSubs);
}

// Private buffers are created on first use from the sizes computeIoSizes left, and reused after
// that.
void KorvanHWRunnerImpl::ensurePrivateIo(size_t set) {
  // Only the inference holding `set` gets here for it.
  PrivateIo& own = privateIo_.at(set);
  if (own.ready) return;
  createIoBuffers(own.inputBo, own.outputBo, own.inputSubs, own.outputSubs);
  own.ready = true;
}

// Each staging tensor points past its padding into a mapped sub-buffer. The pad is clamped to the
// buffer size so the remaining length cannot wrap: 1024 bytes with pad 64 leave 960 bytes starting
// 64 in.
std::unique_ptr<StagingSlot> KorvanHWRunnerImpl::makeIoSlot() {
  auto slot = std::make_unique<StagingSlot>();
  std::vector<qel::bo> inputSubs, outputSubs;
  createIoBuffers(slot->inputBuffer, slot->outputBuffer, inputSubs, outputSubs);
  auto fill = [](const std::vector<qel::bo>& subs, const std::vector<uint64_t>& pads,
                 std::vector<StagingTensor>& list) {
    for (size_t j = 0; j < subs.size(); ++j) {
      const uint64_t pad = std::min<uint64_t>(pads.at(j), subs[j].size());
      list.push_back(
          StagingTensor{static_cast<uint8_t*>(subs[j].map()) + pad, subs[j].size() - pad, subs[j]});
    }
  };
  fill(inputSubs, inputPadBefore_, slot->inputs);
  fill(outputSubs, outputPadBefore_, slot->outputs);
  return slot;
}

// Returns an empty window when the tensor has no description or no buffer. Otherwise it checks
// that `bytes` fit after the padding and exposes everything past the pad.
StagingTensor KorvanHWRunnerImpl::ioWindow(const client::ErtTensorType& tensor, bool input,
                                           size_t j, uint64_t bytes) const {
  if (tensor.impl == nullptr) return {};
  const qel::bo& bo = tensor.impl->getBo();
  if (!bo) return {};
  const auto& pads = input ? inputPadBefore_ : outputPadBefore_;
  const uint64_t pad = j < pads.size() ? pads[j] : 0;
  requireRoom(bo, bytes, pad, std::string(input ? "Input " : "Output ") + std::to_string(j));
  return StagingTensor{static_cast<uint8_t*>(bo.map()) + pad, bo.size() - pad, bo};
}

// `kind` must be exactly "input" or "output". lend() fills `subs` from the pool and returns false
// once the pool is shut down.
std::vector<qel::bo> KorvanHWRunnerImpl::getTensorsFromMemPool(const std::string& kind) {
  requireContext();
  if (!ioAllocated_) HW_THROW("I/O BOs not allocated yet, cannot get tensors from pool");
  const bool input = kind == "input";
  if (!input && kind != "output") HW_THROW("Unknown buffer type requested: " + kind);
  // The pooled buffers are only ever lent: inferences bind them but never
  // put other buffers in their place.
  std::vector<qel::bo> subs;
  if (!ioPool_.lend(input, input ? inputSubBos_ : outputSubBos_, subs))
    HW_THROW("The buffer pool is shut down");
  return subs;
}

// Any failure, including a tensor without an implementation, is rethrown as a hardware error
// carrying the original message.
void KorvanHWRunnerImpl::releaseTensorsToMemPool(
    const std::vector<client::ErtTensorType>& tensors) {
  try {
    std::vector<qel::bo> list;
    list.reserve(tensors.size());
    for (const auto& t : tensors) {
      if (t.impl == nullptr) throw std::runtime_error("tensor without implementation");
      list.push_back(t.impl->getBo());
    }
    ioPool_.giveBack(list);
  } catch (const std::exception& e) {
    HW_THROW(std::string("Error releasing buffers: ") + e.what());
  }
}

}  // namespace korvanrt
