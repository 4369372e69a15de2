/*
 * Runs one inference of a hardware partition on a buffer set taken from the runner's queue and
 * returned when the inference ends. Both executeDevice overloads check the tensor counts, bind the
 * caller's tensors into the set's input and output sub-buffers, sync inputs to the device, run the
 * graph and sync outputs back. The tensor-view overload can split the run into weight chunks, each
 * planned and run on its own thread in chunk order through the promises, futures and thread list
 * of a ViewInference. setKernelArgs and resolveBuffer map connectivity buffer names to buffers,
 * and dumpBuffers writes buffers to files for inspection.
 */
#include <rapidjson/document.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <thread>

#include "core/env_integer.hpp"
#include "core/file_name_part.hpp"
#include "device/qel_context.hpp"
#include "hw_runner/hw_error.hpp"
#include "hw_runner/hw_runner_impl.hpp"
#include "hw_runner/partition_files.hpp"
#include "profiling/graphs.hpp"
#include "txn/pellix_qel.hpp"

namespace korvanrt {

// Local buffer lists of one tensor-view inference, shared by its chunk
// threads.
struct ViewInference {
  // The list-of-lists members are indexed by buffer set, and only the set this inference holds is
  // filled.
  std::vector<qel::bo> spills;
  std::vector<qel::bo> inputBos, outputBos;
  std::vector<std::vector<qel::bo>> inputSubs, outputSubs;
  std::vector<qel::bo> weights;
  std::vector<qel::bo> weightSubs;
  // When true, runChunk binds this inference's buffers as the set's kernel arguments before
  // running.
  bool rebind = false;
  // Chunk threads plan and bind one at a time.
  std::mutex bindMutex;
  // Chunk c plans its weights after chunk c - 1 has.
  std::vector<std::promise<void>> planned;
  std::vector<std::shared_future<void>> plannedFutures;
  // Chunk thread c reads entry c - 1 to join it.
  std::vector<std::thread> threads;
};

namespace {

// Gives a taken buffer set back to its queue however the inference ends.
class SetReturn {
 public:
  // The set goes back to the queue from the destructor, so a throw anywhere after the pop still
  // frees it for the next inference.
  SetReturn(ThreadsafeQueue<int32_t>& queue, int32_t set) : queue_(queue), set_(set) {}
  ~SetReturn() { queue_.push(set_); }
  SetReturn(const SetReturn&) = delete;
  SetReturn& operator=(const SetReturn&) = delete;

 private:
  ThreadsafeQueue<int32_t>& queue_;
  int32_t set_;
};

// Returns the first string of the array under `key`, or nullptr when the entry is no object or the
// member is missing, not an array, empty, or starts with a non-string.
const char* firstName(const rapidjson::Value& entry, const char* key) {
  if (!entry.IsObject()) return nullptr;
  const auto found = entry.FindMember(key);
  if (found == entry.MemberEnd() || !found->value.IsArray() || found->value.Empty() ||
      !found->value[0].IsString())
    return nullptr;
  return found->value[0].GetString();
}

}  // namespace

qel::bo KorvanHWRunnerImpl::resolveBuffer(const std::string& name, size_t set,
                                          std::vector<std::vector<qel::bo>>& inputSubs,
                                          std::vector<std::vector<qel::bo>>& outputSubs,
                                          std::vector<qel::bo>& spills,
                                          std::vector<qel::bo>& weightSubs) const {
  // The number after the first "ddr_" picks the buffer within its kind: "ifm_ddr_2" gives index 2
  // and "wts_ext_ddr_1" gives 1, while a name without "ddr_" uses index 0. std::stol throws when
  // no number follows.
  long index = 0;
  if (const size_t at = name.find("ddr_"); at != std::string::npos)
    index = std::stol(name.substr(at + 4));
  auto pick = [&](const std::vector<qel::bo>& list, const char* message) {
    if (index < 0 || static_cast<size_t>(index) >= list.size()) HW_THROW(message);
    return list[static_cast<size_t>(index)];
  };
  // Inputs and outputs are per set, and an unknown set yields an empty list so pick reports an
  // out-of-range index instead of reading past the outer list. Spills and weight sub-buffers are
  // shared by all sets.
  auto of = [&](std::vector<std::vector<qel::bo>>& lists) -> const std::vector<qel::bo>& {
    static const std::vector<qel::bo> none;
    return set < lists.size() ? lists[set] : none;
  };
  // Kinds are tested in this order, and the first substring found decides the kind.
  if (name.find("ifm_ddr") != std::string::npos)
    return pick(of(inputSubs),
                "ERROR!  Connectivity Input Buffer Index above number of input buffers!");
  if (name.find("spill_ddr") != std::string::npos)
    return pick(spills, "ERROR!  Connectivity Spill Buffer Index above number of spill buffers!");
  if (name.find("wts_ext_ddr") != std::string::npos)
    return pick(weightSubs,
                "ERROR!  Connectivity Weight Buffer Index above number of weight buffers!");
  if (name.find("ofm_ddr") != std::string::npos)
    return pick(of(outputSubs),
                "ERROR!  Connectivity Output Buffer Index above number of output buffers!");
  HW_THROW("ERROR! Invalid buffer name " + name);
}

// The process-wide execution log is written only by runners that profile,
// so only they add to it: otherwise it would grow with every inference of a
// long-running process and never be read.
void KorvanHWRunnerImpl::recordRun() const {
  if (profiling_) graphs_->record_graph_run(modelName_, static_cast<uint32_t>(partitionIndex_));
}

void KorvanHWRunnerImpl::setKernelArgs(std::vector<qel::bo>& spills, std::vector<qel::bo>& inputBos,
                                       std::vector<std::vector<qel::bo>>& inputSubs,
                                       std::vector<qel::bo>& outputBos,
                                       std::vector<std::vector<qel::bo>>& outputSubs,
                                       qel::bo& weights, std::vector<qel::bo>& weightSubs,
                                       bool patch, int set) {
  // Nothing is bound unless txnDevice_ or certDevice_ is set.
  if (!txnDevice_ && !certDevice_) return;
  // The buffer sets to bind: all of them, or `set`.
  const size_t firstSet = set < 0 ? 0 : static_cast<size_t>(set);
  // A negative set binds every set, e.g. set -1 with 4 threads binds sets 0 to 3, while set 2
  // binds only set 2.
  const size_t endSet = set < 0 ? static_cast<size_t>(numThreads_) : firstSet + 1;
  auto bind = [&](const rapidjson::Value& entry, size_t t, uint32_t subgraph, bool outputAsSpill) {
    const char* in = firstName(entry, "inputs");
    const char* wts = firstName(entry, "weights");
    const char* out = firstName(entry, "outputs");
    if (in == nullptr || out == nullptr) HW_THROW("Connectivity entry without inputs or outputs");
    const qel::bo input = resolveBuffer(in, t, inputSubs, outputSubs, spills, weightSubs);
    const qel::bo weight = wts != nullptr
                               ? resolveBuffer(wts, t, inputSubs, outputSubs, spills, weightSubs)
                               : qel::bo();
    const qel::bo output = resolveBuffer(out, t, inputSubs, outputSubs, spills, weightSubs);
    // The runtime takes an operator's spill slot from its buffer
    // description, where a spill buffer shares the slot of the input or
    // output it is bound as; binding that slot empty would clear the
    // operator's own input or output. So the spill argument is the
    // operator's spill buffer, when it names one.
    qel::bo spill;
    if (outputAsSpill)
      spill = output;
    else if (std::string(in).find("spill_ddr") != std::string::npos)
      spill = input;
    else if (std::string(out).find("spill_ddr") != std::string::npos)
      spill = output;
    if (patch)
      qel_->patch_argument(weight, input, output, spill, subgraph, static_cast<uint32_t>(t));
    else
      qel_->set_argument(weight, input, output, spill, subgraph, static_cast<uint32_t>(t));
  };

  // In a custom graph each subgraph is one operator, bound from the connectivity entry of the same
  // index for every chosen set; entries beyond the subgraph count are ignored. Without transaction
  // files or a package there is nothing to bind.
  if (files_->customGraph()) {
    if (files_->transactionPaths().empty() && !files_->fromPackage()) return;
    const size_t ops = static_cast<size_t>(qel_->num_subgraphs_);
    const rapidjson::Value& connectivity = files_->graphConnectivity();
    if (!connectivity.IsArray() || connectivity.Size() < ops)
      HW_THROW("Number of custom ops does not match connectivity in custom_graph_metadata.json!");
    for (size_t m = 0; m < ops; ++m)
      for (size_t t = firstSet; t < endSet; ++t)
        bind(connectivity[static_cast<rapidjson::SizeType>(m)], t, static_cast<uint32_t>(m), false);
    return;
  }
  // A single bound custom operator uses the first customOpConnectivity entry as subgraph 0, with
  // its output also passed as the spill buffer.
  if (files_->customOpBound()) {
    for (size_t t = firstSet; t < endSet; ++t) bind(files_->customOpConnectivity()[0], t, 0, true);
    return;
  }
  // Other graphs bind through the named addresses; only the patch path takes the set and the
  // sub-buffer lists, while the set path takes the whole input and output buffers.
  if (patch) {
    qel_->patch_arguments(namedAddresses_, namedBos_, weights, inputSubs, outputSubs, spills,
                          *params_, set);
  } else {
    qel_->set_arguments(namedAddresses_, namedBos_, weights, inputBos, outputBos, spills);
  }
}

void KorvanHWRunnerImpl::executeDevice(const std::vector<client::ErtTensorType>& inputs,
                                       const std::vector<client::ErtTensorType>& outputs) {
  requireContext();
  // This overload relies on weights and spills prepared up front; only the tensor-view overload
  // can allocate them per inference.
  if (!weightsAllocated_ || !spillAllocated_)
    HW_THROW("Some QEL BOs were not initialized, cannot continue!");
  if (inputs.size() != params_->numInputs())
    HW_THROW("Mismatch in number of input tensors. Expected:" +
             std::to_string(params_->numInputs()) + " Actual:" + std::to_string(inputs.size()));
  if (outputs.size() != params_->numOutputs())
    HW_THROW("Mismatch in number of output tensors. Expected:" +
             std::to_string(params_->numOutputs()) + "Actual:" + std::to_string(outputs.size()));
  openInterval("Create I/O BOs");
  int32_t b = -1;
  // Blocks until a buffer set is free; a negative set is treated as shutdown.
  execQueue_.waitAndPop(b);
  if (b < 0) HW_THROW("The runner is shutting down");
  SetReturn giveBack(execQueue_, b);
  const size_t set = static_cast<size_t>(b);

  // Whether any output needs copying back is a property of this inference,
  // not of the runner, so concurrent inferences keep their own.
  bool ownOutputs = false;
  // Binds the caller's tensors into this set's sub-buffers and reports in ownOutputs whether any
  // output must be copied back after the run.
  assignTensors(boundInputSubs_[set], boundOutputSubs_[set], b, inputs, outputs, ownOutputs, true,
                !tensorSlotsReady_);
  // Weights and spills keep their binding. A graph's operators name their
  // spill buffers in the connectivity, so they are resolved again from the
  // runner's own list.
  if (tensorSlotsReady_) {
    // With slots known, only this set's tensor slots are patched; otherwise every kernel argument
    // of this set is patched, with spills only for a custom graph and an empty weights buffer.
    qel_->patch_tensors(inputSlots_, boundInputSubs_[set], outputSlots_, boundOutputSubs_[set], b);
  } else {
    std::vector<qel::bo> spills = files_->customGraph() ? spillBos_ : std::vector<qel::bo>();
    qel::bo noWeights;
    setKernelArgs(spills, inputBos_, boundInputSubs_, outputBos_, boundOutputSubs_, noWeights,
                  weightSubBos_, true, b);
  }
  closeInterval();
  openInterval("Input Sync");
  for (size_t j = 0; j < inputs.size(); ++j) {
    const qel::bo& sub = boundInputSubs_[set][j];
    const uint64_t pad = inputPadBefore_[j];
    // The sync starts after the leading padding and covers the tensor's own size; a tensor without
    // a description syncs the rest of the buffer, e.g. 4096 bytes with 64 of padding syncs 4032,
    // and padding that fills the buffer syncs nothing.
    const uint64_t size = inputs[j].impl != nullptr ? inputs[j].impl->getMetadata().size
                          : sub.size() > pad        ? sub.size() - pad
                                                    : 0;
    sub.sync(qel::bo::direction::to_device, size, pad);
  }
  closeInterval();
  openInterval("Kernel Execution");
  // A failed run is rethrown as a hardware error naming the subgraph, and the set still returns to
  // the queue through giveBack.
  try {
    recordRun();
    qel_->run_graph(b);
  } catch (const std::exception& e) {
    HW_THROW("Subgraph " + modelName_ + " execution failed: " + e.what());
  }
  closeInterval();
  openInterval("Output Sync");
  for (size_t j = 0; j < outputs.size(); ++j) {
    const qel::bo& sub = boundOutputSubs_[set][j];
    // The whole buffer, padding included, comes back from the device before any copy.
    sub.sync(qel::bo::direction::from_device, sub.size(), 0);
    // Tensors bound to their own buffer already hold their output there.
    if (!ownOutputs || outputs[j].data == nullptr || outputs[j].hasBo) continue;
    if (outputs[j].impl == nullptr)
      HW_THROW("Output " + std::to_string(j) + " has no tensor description");
    // The tensor starts after its leading padding, where the device wrote it.
    const uint64_t size = outputs[j].impl->getMetadata().size;
    requireRoom(sub, size, outputPadBefore_[j], "Output " + std::to_string(j));
    sub.read(outputs[j].data, size, outputPadBefore_[j]);
  }
  closeInterval();
}

void KorvanHWRunnerImpl::executeDevice(const std::vector<Bf16TensorView>& inputs,
                                       const std::vector<Bf16TensorView>& outputs,
                                       const std::vector<Bf16TensorView>&) {
  requireContext();
  if (inputs.size() != params_->numInputs())
    HW_THROW("Mismatch in number of input tensors. Expected:" +
             std::to_string(params_->numInputs()) + " Actual:" + std::to_string(inputs.size()));
  if (outputs.size() != params_->numOutputs())
    HW_THROW("Mismatch in number of output tensors. Expected:" +
             std::to_string(params_->numOutputs()) + "Actual:" + std::to_string(outputs.size()));
  int32_t b = -1;
  execQueue_.waitAndPop(b);
  if (b < 0) HW_THROW("The runner is shutting down");
  SetReturn giveBack(execQueue_, b);
  const size_t set = static_cast<size_t>(b);

  ViewInference local;
  local.inputBos.resize(static_cast<size_t>(numThreads_));
  local.outputBos.resize(static_cast<size_t>(numThreads_));
  local.weightSubs.resize(weightSubBos_.size());
  local.weights.resize(1);
  // Without runner-wide spills, this inference allocates its own for set b and must bind them.
  if (!spillAllocated_) {
    local.spills.resize(spillBos_.size());
    allocateSpillBOs(local.spills, b);
    local.rebind = true;
  } else {
    local.spills = spillBos_;
  }
  // Only this inference's set is filled: the other sets' lists belong to the
  // inferences that hold them.
  local.inputSubs.resize(static_cast<size_t>(numThreads_));
  local.outputSubs.resize(static_cast<size_t>(numThreads_));
  if (ioAllocated_) {
    // The set's private buffers: the pooled ones may be lent to a caller.
    ensurePrivateIo(set);
    local.inputSubs[set] = privateIo_[set].inputSubs;
    local.outputSubs[set] = privateIo_[set].outputSubs;
  } else {
    // Without pooled I/O, fresh buffers are created for this set alone.
    createIoBuffers(local.inputBos[set], local.outputBos[set], local.inputSubs[set],
                    local.outputSubs[set]);
  }
  recordIo(b, local.inputSubs[set], local.outputSubs[set]);
  // Kernel arguments are always rebound, so the buffers chosen above replace whatever this set had
  // bound before.
  local.rebind = true;

  openInterval("Input Sync");
  for (size_t j = 0; j < inputs.size(); ++j) {
    // Views hold bf16 elements, so a 1024-element view writes 2048 bytes, starting after the
    // input's leading padding.
    const uint64_t bytes = inputs[j].size() * sizeof(bf16_t);
    const qel::bo& sub = local.inputSubs[set].at(j);
    requireRoom(sub, bytes, inputPadBefore_[j], "Input " + std::to_string(j));
    sub.write(inputs[j].data, bytes, inputPadBefore_[j]);
    sub.sync(qel::bo::direction::to_device, bytes, inputPadBefore_[j]);
  }
  closeInterval();
  openInterval("Kernel Execution");
  // Weights not allocated up front, with more than one chunk, run as a pipeline: one thread per
  // chunk, each allocating its chunk's weights and running its stage after its predecessor.
  if (!weightsAllocated_ && numRunChunks_ > 1) {
    const size_t chunks = static_cast<size_t>(numRunChunks_);
    local.weights.resize(chunks);
    local.planned.resize(chunks);
    // Shared futures let chunk c wait for the planning result of chunk c - 1, including a failure
    // it reports.
    for (auto& p : local.planned) local.plannedFutures.push_back(p.get_future().share());
    std::vector<std::exception_ptr> errors(chunks);
    // Reserving keeps the thread list from moving while started threads index into it.
    local.threads.reserve(chunks);
    try {
      for (size_t c = 0; c < chunks; ++c)
        local.threads.emplace_back([this, b, c, &local, &errors] {
          try {
            runChunk(b, static_cast<int32_t>(c), local);
          } catch (...) {
            // Each chunk's failure is kept apart and rethrown only after all threads are joined,
            // the lowest chunk index first.
            errors[c] = std::current_exception();
          }
          // Every chunk thread joins its predecessor, so joining the last
          // one joins them all, whatever failed.
          if (c > 0 && local.threads[c - 1].joinable()) local.threads[c - 1].join();
        });
    } catch (...) {
      // A thread could not start: the chunks started so far still end.
      for (size_t c = local.threads.size(); c < chunks; ++c) {
        try {
          // Chunks that never started get the start failure as their planning result.
          local.planned[c].set_exception(std::current_exception());
        } catch (...) {
        }
      }
      // Joining the last started thread joins the whole chain before the error propagates.
      if (!local.threads.empty()) local.threads.back().join();
      throw;
    }
    // One join covers every chunk through the chain of joins in the thread bodies.
    local.threads.back().join();
    for (const auto& error : errors)
      if (error) std::rethrow_exception(error);
  } else {
    if (local.weights.size() < 1) local.weights.resize(1);
    // A single call on this thread runs the whole graph as chunk 0.
    runChunk(b, 0, local);
  }
  closeInterval();
  openInterval("Output Sync");
  for (size_t j = 0; j < outputs.size(); ++j) {
    // Each output is synced back from after its padding and copied into the caller's view.
    const uint64_t bytes = outputs[j].size() * sizeof(bf16_t);
    const qel::bo& sub = local.outputSubs[set].at(j);
    requireRoom(sub, bytes, outputPadBefore_[j], "Output " + std::to_string(j));
    sub.sync(qel::bo::direction::from_device, bytes, outputPadBefore_[j]);
    sub.read(outputs[j].data, bytes, outputPadBefore_[j]);
  }
  closeInterval();
}

void KorvanHWRunnerImpl::runChunk(int32_t b, int32_t c, ViewInference& local) {
  const size_t chunk = static_cast<size_t>(c);
  // Chunked only when the pipeline created the planning promises; a direct call has none to
  // fulfil.
  const bool chunked = !local.planned.empty();
  {
    std::promise<void>* done = chunked ? &local.planned[chunk] : nullptr;
    try {
      // The promise is fulfilled on success and on failure, so the next chunk's wait ends either
      // way.
      if (!weightsAllocated_) {
        // Concurrent inferences plan a chunk one at a time, each after its
        // own previous chunk.
        std::lock_guard chunkLock(chunkLocks_.at(chunk));
        // get() rethrows a failed predecessor's error, which then passes to this chunk's own
        // promise.
        if (c > 0 && chunked) local.plannedFutures[chunk - 1].get();
        std::lock_guard bindLock(local.bindMutex);
        // Only local.weights[0] is passed to setKernelArgs below; later chunks keep their weights
        // buffer in local.weights[chunk].
        allocateWeightBOs(local.weights[chunk], local.weightSubs, c, b);
        local.rebind = true;
      } else {
        std::lock_guard bindLock(local.bindMutex);
        local.weights[0] = weightsBo_;
        local.weightSubs = weightSubBos_;
      }
      // bindMutex is taken again in its own scope, because the lock above has already been
      // released and std::mutex cannot be locked twice by one thread.
      if (local.rebind) {
        std::lock_guard bindLock(local.bindMutex);
        setKernelArgs(local.spills, local.inputBos, local.inputSubs, local.outputBos,
                      local.outputSubs, local.weights[0], local.weightSubs, true, b);
      }
      if (done != nullptr) done->set_value();
    } catch (...) {
      if (done != nullptr) done->set_exception(std::current_exception());
      throw;
    }
  }
  try {
    recordRun();
    // Preallocated weights run the whole graph. Otherwise each chunk joins its predecessor's
    // thread before its pipe stage, so stages run in chunk order; after that join the thread is no
    // longer joinable, and the thread body skips its own join.
    if (weightsAllocated_) {
      qel_->run_graph(b);
    } else {
      if (c > 0 && chunked && local.threads[chunk - 1].joinable()) local.threads[chunk - 1].join();
      qel_->run_graph_pipe(b, c);
    }
  } catch (const std::exception& e) {
    HW_THROW("Subgraph " + modelName_ + " execution failed: " + e.what());
  }
}

void KorvanHWRunnerImpl::dumpBuffers() const {
  // DUMP_L3_BUFFERS is a bit mask: 1 dumps spills, 2 inputs, 4 outputs and 8 weight sub-buffers,
  // while 0 or a negative value dumps nothing.
  const int v = envInteger("DUMP_L3_BUFFERS", 0);
  if (v <= 0) return;
  std::cout << "Finished Execution and Dumping L3 Buffers..." << std::endl;
  const std::string stem =
      fileNamePart(modelName_) + "_id_" + std::to_string(partitionIndex_) + "_";
  // In a custom graph only the first half of each I/O and weight buffer is written, e.g. 2048
  // bytes of a 4096-byte buffer; spills are always written whole.
  const uint64_t divisor = files_->customGraph() ? 2 : 1;
  // Each file starts with the byte count as a native 8-byte integer, followed by that many bytes
  // of the buffer after it is synced from the device. Empty buffers and files that cannot be
  // opened are skipped without notice.
  auto dump = [](const qel::bo& bo, const std::string& file, uint64_t d) {
    if (!bo) return;
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) return;
    bo.sync(qel::bo::direction::from_device, bo.size(), 0);
    const uint64_t n = bo.size() / d;
    std::fwrite(&n, sizeof n, 1, out);
    if (n > 0) std::fwrite(bo.map(), 1, n, out);
    std::fclose(out);
  };
  const auto& spillNames = params_->spillNames();
  if (v & 1)
    for (size_t k = 0; k < spillBos_.size(); ++k)
      dump(spillBos_[k],
           "spillBO_" + stem +
               (k < spillNames.size() ? fileNamePart(spillNames[k]) : std::to_string(k)) + ".bin",
           1);
  // Each set's I/O buffers as its runs last saw them; the pooled buffers of
  // a set that never ran.
  auto lastBound = [](const std::vector<std::vector<qel::bo>>& bound,
                      const std::vector<std::vector<qel::bo>>& pooled, size_t t,
                      size_t j) { return bound[t][j] ? bound[t][j] : pooled[t][j]; };
  // File names carry the model, partition, set and buffer index, e.g.
  // inputSubBO_<model>_id_<partition>_<set>_<j>.bin.
  for (size_t t = 0; t < inputSubBos_.size(); ++t) {
    const std::string setStem = stem + std::to_string(t) + "_";
    if (v & 2)
      for (size_t j = 0; j < inputSubBos_[t].size(); ++j)
        dump(lastBound(boundInputSubs_, inputSubBos_, t, j),
             "inputSubBO_" + setStem + std::to_string(j) + ".bin", divisor);
    if (v & 4)
      for (size_t j = 0; j < outputSubBos_[t].size(); ++j)
        dump(lastBound(boundOutputSubs_, outputSubBos_, t, j),
             "outputBO_" + setStem + std::to_string(j) + ".bin", divisor);
  }
  if (v & 8)
    for (size_t k = 0; k < weightSubBos_.size(); ++k)
      dump(weightSubBos_[k], "weightsSubBO_" + stem + std::to_string(k) + ".bin", divisor);
}

}  // namespace korvanrt
