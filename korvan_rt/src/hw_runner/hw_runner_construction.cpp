/*
 * Builds and tears down the hardware runner of one model partition. The constructor names the
 * device generation and opens the partition's files and weights image. It takes the device
 * context, creates the transaction runtime from package entries or loose transaction files, and
 * sizes one buffer set per configured thread. It then allocates device buffers as far as the
 * memory mode allows, binds kernel arguments and builds the run lists. The order matters: buffer
 * sets are sized before any allocation indexes them, and the run lists need the runtime's subgraph
 * count. The destructor writes dumps and profiles first, then drops buffers that may lie over the
 * weights reader's memory before that reader goes.
 */
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "core/env_integer.hpp"
#include "core/file_io_api.hpp"
#include "device/qel_context.hpp"
#include "hw_runner/hw_error.hpp"
#include "hw_runner/hw_runner_impl.hpp"
#include "hw_runner/partition_files.hpp"
#include "hw_runner/weights_source.hpp"
#include "model/package.hpp"
#include "package_generated.h"
#include "profiling/graphs.hpp"
#include "profiling/profile_files.hpp"
#include "profiling/timestamps.hpp"
#include "txn/cert_qel.hpp"
#include "txn/external_buffer_entry.hpp"
#include "txn/pellix_qel.hpp"

namespace korvanrt {

// `params` is held by pointer, so it must outlive the runner; the config and the custom-op map are
// copied into members.
KorvanHWRunnerImpl::KorvanHWRunnerImpl(const HWClusterParams& params, const HWRunnerSetup& setup,
                                       const RuntimeConfig& config,
                                       const std::map<std::string, CustomOpFunction>& customOps,
                                       std::function<timestamps*(bool make)> profileRecord)
    : params_(&params),
      config_(config),
      profileRecord_(std::move(profileRecord)),
      modelName_(setup.modelName),
      partitionIndex_(static_cast<int32_t>(setup.partitionIndex)),
      profiling_(setup.profiling),
      customOps_(customOps) {
  const std::string& deviceName = setup.deviceName;
  graphs_ = &graphs::get_instance();
  graphs_->record_graph_init(modelName_, static_cast<uint32_t>(partitionIndex_));

  // A caller's IO API is borrowed; otherwise the runner makes and owns one, and ioApi_ points at
  // whichever is in use.
  if (config_.ioApi != nullptr) {
    ioApi_ = config_.ioApi;
  } else {
    ownIoApi_ = std::make_unique<IOAPI>();
    ioApi_ = ownIoApi_.get();
  }
  // Both the early return for an unknown device and the normal end of construction close this
  // interval.
  if (profiling_) openInterval("Initialization");

  files_ = std::make_unique<PartitionFiles>(*params_, config_, *ioApi_, setup.partitionDir,
                                            modelName_, partitionIndex_);
  // The last argument is true when the description lists weights either by count or by name.
  weights_ =
      std::make_unique<WeightsSource>(*files_, *ioApi_, setup.weightsPath, weightArraysNeedRoom(),
                                      params_->numWeights() > 0 || !params_->weightNames().empty());
  // This runs before anything is sized by numThreads_, since it rejects any count outside 1 to 8.
  readOptions();

  // Names compare case-sensitively, so "TMK" falls into the warning branch; only "nd2" selects the
  // certificate-based runtime.
  if (deviceName == "Tamsk" || deviceName == "Pavik" || deviceName == "tmk" ||
      deviceName == "pvk") {
    txnDevice_ = true;
  } else if (deviceName == "nd2") {
    certDevice_ = true;
  } else {
    // An unknown device generation leaves the runner without a context;
    // inferences are refused (see requireContext). Say so now: the refusal
    // itself only reads "context not initialized".
    std::cout << "WARNING: "
              << (deviceName.empty() ? std::string("no device was named (Options::deviceName)")
                                     : "unknown device \"" + deviceName + "\"")
              << ": the partition " << partitionIndex_ << " of " << modelName_
              << " has no device context and refuses every inference (\"context not "
                 "initialized\"); set Options::deviceName to tmk, pvk, Tamsk or Pavik "
                 "(transaction binaries) or nd2 (ELF modules)"
              << std::endl;
    if (profiling_) closeInterval();
    return;
  }

  // Discovery runs first because the context is requested with the container bytes it provides.
  files_->discover();
  context_ = &pellix::qel_context::get_instance(files_->containerBytes(), "DPU", qosMap());
  if (context_ == nullptr)
    throw std::invalid_argument("QEL Hardware Context not valid!  Cannot run on Pellix hardware!");

  // The tensor names are gathered once here; prepareTensorSlots looks each one up later.
  for (uint32_t j = 0; j < params_->numInputs(); ++j)
    inputNames_.push_back(params_->getInput(j).name());
  for (uint32_t j = 0; j < params_->numOutputs(); ++j)
    outputNames_.push_back(params_->getOutput(j).name());
  createTransactionRuntime();
  files_->readExternalBuffers();
  checkLayout();
  sizeBufferSets();
  planMemoryMode();
  // Arguments are bound without patching over whatever the memory mode allocated; in "balanced"
  // and "low mem" some of these buffers are still default-constructed here.
  setKernelArgs(spillBos_, inputBos_, inputSubBos_, outputBos_, outputSubBos_, weightsBo_,
                weightSubBos_, false, -1);
  // Only "low mem" splits the subgraphs into chunks; the other modes add one whole run per buffer
  // set.
  buildRunLists(memoryMode_ == "low mem");
  prepareTensorSlots();
  if (profiling_) closeInterval();
}

KorvanHWRunnerImpl::~KorvanHWRunnerImpl() {
  try {
    // Dumps and profiles are written while every buffer still exists.
    dumpBuffers();
  } catch (...) {
    // Dumps are a debugging aid; a failing one must not end the process.
  }
  try {
    writeProfiles();
  } catch (...) {
    // Neither may a profiling file that cannot be written.
  }
  // Buffers over the reader's memory of the weights file go before the
  // reader that owns the memory.
  qel_.reset();
  namedBos_.clear();
  weightSubBos_.clear();
  weightsBo_ = qel::bo();
}

void KorvanHWRunnerImpl::writeProfiles() const {
  // The record is fetched with make=false, so a runner that never opened an interval writes no
  // summary; the graph log is written regardless.
  if (!profiling_) return;
  if (const timestamps* record = profileRecord_ ? profileRecord_(false) : nullptr)
    writeProfileRecord(record->json_,
                       inferenceSummaryFileName(modelName_, static_cast<uint32_t>(partitionIndex_)),
                       false);
  graphs_->toJSON(kGraphLogFile);
}

void KorvanHWRunnerImpl::readOptions() {
  // The buffer-set count doubles as the thread count: each set serves one concurrent inference.
  numThreads_ = config_.bufferSets;
  enablePreemption_ = config_.enablePreemption;
  if (numThreads_ > 8)
    HW_THROW("Number of TRELM Runtime threads (num_of_trelmrt_threads) cannot exceed 8!");
  // A runner needs at least one buffer set to serve anything.
  if (numThreads_ < 1)
    HW_THROW("Number of TRELM Runtime threads (num_of_trelmrt_threads) must be at least 1!");
}

std::map<std::string, uint32_t> KorvanHWRunnerImpl::qosMap() const {
  return config_.qos;
}

void KorvanHWRunnerImpl::createTransactionRuntime() {
  if (files_->fromPackage()) {
    if (certDevice_)
      qel_ = std::make_unique<cert_qel>(files_->subPartition(), numThreads_, context_);
    else
      qel_ = std::make_unique<pellix_qel>(files_->subPartition(), numThreads_, context_);
  } else {
    auto open = [&](const std::string& path) {
      // errno is cleared so the value read right after the open reflects only that open; an empty
      // path yields a null handle with a no-op deleter and opens nothing.
      errno = 0;
      return path.empty() ? ReaderHandle(nullptr, [](KorvanIOReader*) {})
                          : ioApi_->open_reader(path.c_str());
    };
    // Why a file that did not open could not be read, from the file access
    // layer's errno (which a caller's layer may leave unset).
    auto reason = [](int err) {
      return err != 0 ? std::string(std::strerror(err)) : std::string("no reader for it");
    };
    std::vector<ReaderHandle> txn, ext;
    std::vector<KorvanIOReader*> txnReaders, extReaders;
    for (const auto& p : files_->transactionPaths()) {
      auto reader = open(p);
      // errno is captured at once, before later calls can change it.
      const int err = errno;
      // An empty transaction path is allowed and passes a null reader on; a non-empty path that
      // fails to open is fatal.
      if (!reader && !p.empty())
        throw std::runtime_error("Transaction not valid! Cannot read " + p + ": " + reason(err));
      txn.push_back(std::move(reader));
      txnReaders.push_back(txn.back().get());
    }
    for (const auto& p : files_->externalBufferPaths()) {
      auto reader = open(p);
      const int err = errno;
      // A missing file keeps the transaction runtime's "not found" error.
      if (!reader && !p.empty() && err != 0 && err != ENOENT)
        throw KorvanRTException(
            "ERROR!  external_buffer_id.json cannot be read: " + p + ": " + reason(err),
            "korvan_rt/include/pellix_qel", 180);
      ext.push_back(std::move(reader));
      extReaders.push_back(ext.back().get());
    }
    if (certDevice_) {
      qel_ = std::make_unique<cert_qel>(txnReaders, nullptr, nullptr, numThreads_, context_,
                                        extReaders);
    } else {
      // These two handles, like txn and ext, are destroyed when this block ends.
      ReaderHandle ctrl = open(files_->controlPacketPath());
      ReaderHandle patch = open(files_->controlPacketPatchPath());
      qel_ = std::make_unique<pellix_qel>(txnReaders, ctrl.get(), patch.get(), numThreads_,
                                          context_, extReaders);
    }
  }
  // A timeout of 0 means no limit and a negative one is rejected; for example, 1500 sets a wait
  // limit of 1500 ms.
  if (const auto& ms = config_.deviceTimeoutMs) {
    if (*ms < 0)
      HW_THROW("device_timeout_ms must be 0 (no limit) or more, not " + std::to_string(*ms));
    qel_->set_wait_limit(std::chrono::milliseconds(*ms));
  }
  // The certificate runtime gets the same argument positions for every run: weights 0, inputs 1,
  // outputs 2 and control packet 3.
  if (certDevice_) {
    const size_t runs = qel_->runs_.size();
    for (size_t r = 0; r < runs; ++r) {
      qel_->wts_arg_idx_.push_back(0);
      qel_->ifm_arg_idx_.push_back(1);
      qel_->ofm_arg_idx_.push_back(2);
      qel_->ctrl_pkt_arg_idx_.push_back(3);
    }
  }
}

void KorvanHWRunnerImpl::sizeBufferSets() {
  // Every set index from 0 to numThreads_-1 starts out free in the queue; an inference pops one
  // and holds it for its whole run.
  for (int32_t t = 0; t < numThreads_; ++t) execQueue_.push(t);
  const size_t sets = static_cast<size_t>(numThreads_);
  ioPool_.open(sets);
  const size_t inputs = params_->numInputs(), outputs = params_->numOutputs();
  namedAddresses_.resize(sets);
  namedBos_.resize(sets);
  outputBos_.resize(sets);
  inputBos_.resize(sets);
  // One default buffer per tensor per set; for example, 2 sets and 3 inputs give a 2×3 table.
  inputSubBos_.assign(sets, std::vector<qel::bo>(inputs));
  outputSubBos_.assign(sets, std::vector<qel::bo>(outputs));
  inputPadBefore_.assign(inputs, 0);
  inputSizes_.assign(inputs, 0);
  outputPadBefore_.assign(outputs, 0);
  outputSizes_.assign(outputs, 0);
  weightSubBos_.resize(params_->numWeightsExtend());
  const auto& sizes = params_->spillSizes();
  const size_t layers = params_->spillNames().size();
  // There is one spill buffer per layer when the first spill size is nonzero, else one shared
  // buffer. For example, layers {a,b,c} with sizes {0,…} give 1 buffer, sizes {64,…} give 3, and
  // no layers give 0.
  const bool ownPerLayer = layers == 0 || (!sizes.empty() && sizes.front() != 0);
  spillBos_.resize(ownPerLayer ? layers : 1);
  boundInputSubs_.assign(sets, std::vector<qel::bo>(inputs));
  boundOutputSubs_.assign(sets, std::vector<qel::bo>(outputs));
  privateIo_.assign(sets, PrivateIo{});
  computeIoSizes();
}

void KorvanHWRunnerImpl::planMemoryMode() {
  memoryMode_ = config_.memoryMode;
  useHostPtr_ = config_.useHostPtr;
  // Only bit 0 of DUMP_L3_BUFFERS turns dumps on: 3 enables them, 2 does not.
  dumpL3Buffers_ = (envInteger("DUMP_L3_BUFFERS", 0) & 1) != 0;

  if (memoryMode_ != "performance" && memoryMode_ != "balanced" && memoryMode_ != "low mem")
    HW_THROW("Invalid 'perf_mem_trade_off' mode " + memoryMode_ +
             " specified, set from {performance, balanced, low mem}");
  // The weight layers are checked once, here, in every mode: "low mem"
  // plans the weights again at every inference.
  checkWeightLayers(weights_->find());
  // Allocation grows with the mode: "low mem" allocates nothing here, "balanced" only the weights,
  // and "performance" the weights, the spills and every set's I/O buffers.
  if (memoryMode_ == "low mem") return;

  // The modes without chunks run as a single chunk 0, whose count covers every extended weight.
  weightCounts_.push_back(static_cast<int32_t>(params_->numWeightsExtend()));
  {
    // Chunk 0's lock is held just as an inference's chunk planning holds it.
    std::lock_guard chunkLock(chunkLocks_[0]);
    allocateWeightBOs(weightsBo_, weightSubBos_, 0);
  }
  weightsAllocated_ = true;
  if (memoryMode_ == "balanced") return;
  allocateSpillBOs(spillBos_);
  spillAllocated_ = true;
  for (int32_t t = 0; t < numThreads_; ++t)
    allocateInputOutputBOs(inputBos_[t], outputBos_[t], inputSubBos_[t], outputSubBos_[t], t);
}

void KorvanHWRunnerImpl::buildRunLists(bool lowMem) {
  if (!lowMem) {
    qel_->preemption_ = enablePreemption_;
    for (int32_t t = 0; t < numThreads_; ++t) qel_->add_run(t);
    return;
  }
  const int32_t n = qel_->num_subgraphs_;
  runChunkSizes_.clear();
  // Subgraphs are halved, with the larger part first: n=5 gives {3,2}, n=1 gives {1}, and n=0
  // gives no chunks, so numRunChunks_ is 0.
  if (n > 0) runChunkSizes_.push_back((n + 1) / 2);
  if (n - (n + 1) / 2 > 0) runChunkSizes_.push_back(n - (n + 1) / 2);
  numRunChunks_ = static_cast<int32_t>(runChunkSizes_.size());
  qel_->add_chunk_runs(runChunkSizes_);
  // Per chunk, the running number of distinct prepared-weight buffers its
  // operators read. A partition without graph connectivity has all its
  // prepared weights in the first chunk.
  weightCounts_.clear();
  const rapidjson::Value& connectivity = files_->graphConnectivity();
  if (!files_->customGraph() || !connectivity.IsArray() || connectivity.Empty()) {
    for (int32_t c = 0; c < numRunChunks_; ++c)
      weightCounts_.push_back(static_cast<int32_t>(params_->numWeightsExtend()));
    return;
  }
  std::vector<std::string> names;
  // `entry` runs on across chunks, so each chunk takes the next runChunkSizes_ entries of the
  // connectivity in order; chunks past the array's end only repeat the last count.
  rapidjson::SizeType entry = 0;
  for (const int32_t size : runChunkSizes_) {
    for (int32_t k = 0; k < size && entry < connectivity.Size(); ++k, ++entry) {
      const auto& e = connectivity[entry];
      if (!e.IsObject()) continue;
      const auto w = e.FindMember("weights");
      if (w == e.MemberEnd() || !w->value.IsArray() || w->value.Empty() || !w->value[0].IsString())
        continue;
      const std::string name = w->value[0].GetString();
      // An entry counts only its first weights name, only when that name contains "wts_ext_ddr",
      // and each distinct name only once. The count accumulates and is capped at numWeightsExtend:
      // chunk 0 naming A,B and chunk 1 naming B,C give counts 2 and 3.
      if (name.find("wts_ext_ddr") != std::string::npos &&
          std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
    }
    weightCounts_.push_back(
        static_cast<int32_t>(std::min<size_t>(names.size(), params_->numWeightsExtend())));
  }
}

void KorvanHWRunnerImpl::requireContext() const {
  if (context_ == nullptr || !qel_) HW_THROW("context not initialized");
}

void KorvanHWRunnerImpl::openInterval(const char* label) {
  // make=true creates the record on its first use.
  if (!profiling_ || !profileRecord_) return;
  timestamps* record = profileRecord_(true);
  std::lock_guard lock(profilingMutex_);
  // Only the first open sets the label and start; an open while a label is set is ignored, so the
  // outer interval is kept.
  if (record->label_.empty()) {
    record->label_ = label;
    record->start_ = timestamps::clock::now();
  }
}

void KorvanHWRunnerImpl::closeInterval() {
  if (!profiling_ || !profileRecord_) return;
  timestamps* record = profileRecord_(true);
  std::lock_guard lock(profilingMutex_);
  record->end();
}

void KorvanHWRunnerImpl::prepareTensorSlots() {
  // Graphs and custom operators bind their runs from their connectivity,
  // and the certificate-based runtime binds its own way.
  tensorSlotsReady_ = false;
  // Slots are precomputed only for a transaction device with a runtime and without a custom graph
  // or custom-op binding; otherwise tensorSlotsReady_ stays false.
  if (!txnDevice_ || certDevice_ || qel_ == nullptr || files_->customGraph() ||
      files_->customOpBound())
    return;
  try {
    for (const auto& name : inputNames_) inputSlots_.push_back(qel_->find_tensor_slot(name));
    for (const auto& name : outputNames_) outputSlots_.push_back(qel_->find_tensor_slot(name));
    tensorSlotsReady_ = true;
  } catch (const std::exception&) {
    // A tensor the control packet does not know: binding by name at each
    // inference reports it.
    inputSlots_.clear();
    outputSlots_.clear();
  }
}

}  // namespace korvanrt
