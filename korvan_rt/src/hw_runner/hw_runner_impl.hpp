#pragma once

#include <rapidjson/document.h>

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hw_runner/io_pool.hpp"
#include "hw_runner/korvan_hw_runner.hpp"
#include "korvanrt/client.hpp"
#include "korvanrt/io_api.hpp"
#include "model/hw_cluster_params.hpp"
#include "qel/qel.hpp"
#include "runner/korvan_runner.hpp"
#include "txn/pellix_qel.hpp"
#include "txn/threadsafe_queue.hpp"

namespace trelm::fbs {
struct ModelPackage;
struct SharedEntry;
}  // namespace trelm::fbs

namespace korvanrt {

class pellix_qel;
class graphs;
struct timestamps;
// Working state of one tensor-view inference (local buffer lists, chunk
// threads).
struct ViewInference;

// Everything a hardware runner holds: its shared device context, its
// transaction runtime, its device buffers per buffer set and the queues that
// hand the buffer sets to concurrent inferences.
class KorvanHWRunnerImpl {
 public:
  KorvanHWRunnerImpl(const HWClusterParams& params, const HWRunnerSetup& setup,
                     const RuntimeConfig& config,
                     const std::map<std::string, CustomOpFunction>& customOps,
                     std::function<timestamps*(bool make)> profileRecord);
  ~KorvanHWRunnerImpl();
  KorvanHWRunnerImpl(const KorvanHWRunnerImpl&) = delete;
  KorvanHWRunnerImpl& operator=(const KorvanHWRunnerImpl&) = delete;

  // Device buffer planning. `set` -1 records the table entries of every
  // buffer set; an inference passes its own set so that it never writes
  // the entries of a set another inference uses.
  void allocateWeightBOs(qel::bo& weights, std::vector<qel::bo>& weightSubs, int chunk,
                         int set = -1);
  void allocateInputOutputBOs(qel::bo& inputBo, qel::bo& outputBo, std::vector<qel::bo>& inputSubs,
                              std::vector<qel::bo>& outputSubs, int set);
  void allocateSpillBOs(std::vector<qel::bo>& spills, int set = -1);
  void assignInputOutputBOs(std::vector<qel::bo>& inputSubs, std::vector<qel::bo>& outputSubs,
                            int set, const std::vector<client::ErtTensorType>& inputs,
                            const std::vector<client::ErtTensorType>& outputs);
  std::vector<qel::bo> getTensorsFromMemPool(const std::string& kind);
  void releaseTensorsToMemPool(const std::vector<client::ErtTensorType>& tensors);

  // Kernel arguments and execution.
  void recordRun() const;
  void setKernelArgs(std::vector<qel::bo>& spills, std::vector<qel::bo>& inputBos,
                     std::vector<std::vector<qel::bo>>& inputSubs, std::vector<qel::bo>& outputBos,
                     std::vector<std::vector<qel::bo>>& outputSubs, qel::bo& weights,
                     std::vector<qel::bo>& weightSubs, bool patch, int set);
  void executeDevice(const std::vector<client::ErtTensorType>& inputs,
                     const std::vector<client::ErtTensorType>& outputs);
  void executeDevice(const std::vector<Bf16TensorView>& inputs,
                     const std::vector<Bf16TensorView>& outputs,
                     const std::vector<Bf16TensorView>& weights);

  // Custom-operator weights: prepares (or loads from the cache file) the
  // "weightsExtend" entries of chunk `chunk` into their sub-buffers.
  void preProcCustOpWtsBuffer(std::vector<qel::bo>& weightSubs, qel::bo& weights, int chunk);

  // Staging for the runner base: a slot of device buffers laid out like a
  // buffer set's I/O buffers, and the window of a caller's own buffer where
  // tensor `j` lies (after its leading padding).
  std::unique_ptr<StagingSlot> makeIoSlot();
  StagingTensor ioWindow(const client::ErtTensorType& tensor, bool input, size_t j,
                         uint64_t bytes) const;

  pellix::qel_context* context() const { return context_; }
  int numThreads() const { return numThreads_; }
  pellix_qel* transactionRuntime() const { return qel_.get(); }
  // Whether every buffer set has its I/O buffers from construction on.
  bool ioAllocated() const { return ioAllocated_; }

 private:
  // Tests read the runner's state through it.
  friend class HWRunnerInspector;

  bool txnDevice_ = false;
  bool certDevice_ = false;
  const HWClusterParams* params_ = nullptr;
  std::string ctrlPktPath_;
  std::string ctrlPktPatchPath_;
  std::string customOpMetadataPath_;
  std::string partitionDir_;
  std::vector<std::string> extBufferPaths_;
  std::vector<std::string> txnPaths_;
  pellix::qel_context* context_ = nullptr;
  std::unique_ptr<pellix_qel> qel_;
  std::vector<std::map<std::string, uint64_t>> namedAddresses_;
  std::map<std::string, uint64_t> coalescedSpillOffsets_;
  std::vector<std::map<std::string, qel::bo>> namedBos_;
  int32_t numThreads_ = 1;
  bool customGraph_ = false;
  // Written by the weight planning of concurrent inferences.
  std::atomic<bool> weightsFromFile_ = true;
  bool useHostPtr_ = false;
  bool enablePreemption_ = false;
  bool ownOutputsUsed_ = false;
  std::vector<qel::bo> spillBos_;
  std::vector<qel::bo> outputBos_;
  std::vector<std::vector<qel::bo>> outputSubBos_;
  std::vector<qel::bo> inputBos_;
  qel::bo weightsBo_;
  std::vector<qel::bo> weightSubBos_;
  std::vector<std::vector<qel::bo>> inputSubBos_;
  std::vector<uint64_t> inputPadBefore_, outputPadBefore_, inputSizes_, outputSizes_;
  // The runner's profiling record, made on first need unless `make` is
  // false (the runner owns it).
  std::function<timestamps*(bool make)> profileRecord_;
  // Free buffer sets, taken by an inference for its whole run.
  ThreadsafeQueue<int32_t> execQueue_;
  IoPool ioPool_;
  rapidjson::Document customGraphConnectivity_;
  bool hasCustomOpMetadata_ = false;
  rapidjson::Document customOpConnectivity_;
  bool elfMode_ = false;
  std::string modelName_;
  std::unique_ptr<KorvanIOAPI> ownIoApi_;
  KorvanIOAPI* ioApi_ = nullptr;
  RuntimeConfig config_;
  int32_t partitionIndex_ = 0;
  uint64_t spillBytes_ = 0;
  graphs* graphs_ = nullptr;
  std::string weightsPath_;
  bool profiling_ = false;
  rapidjson::Document externalBuffers_;
  bool weightsAllocated_ = false;
  bool ioAllocated_ = false;
  bool spillAllocated_ = false;
  std::map<std::string, CustomOpFunction> customOps_;
  // One per run chunk of the "low mem" mode: concurrent inferences plan a
  // chunk's weights one at a time (held around allocateWeightBOs).
  std::array<std::mutex, 16> chunkLocks_;
  int32_t numRunChunks_ = 1;
  std::vector<int32_t> runChunkSizes_;
  std::vector<int32_t> weightCounts_;
  bool fromPackage_ = false;
  const uint8_t* packageBuffer_ = nullptr;
  uint64_t packageSize_ = 0;
  const trelm::fbs::ModelPackage* packageRoot_ = nullptr;
  const trelm::fbs::SubPartition* subPartition_ = nullptr;
  const trelm::fbs::SharedEntry* sharedEntry_ = nullptr;
  bool dumpL3Buffers_ = false;

  // Construction steps.
  void readOptions();
  // Finds the partition's files; throws when its configuration container is
  // missing.
  void discoverFiles(const std::vector<std::string>& listing);
  void readCustomGraphMetadata(const std::string& path);
  void readCustomOpMetadata();
  std::map<std::string, uint32_t> qosMap() const;
  std::vector<char> containerBytes(const std::string& containerPath) const;
  void createTransactionRuntime();
  void readExternalBuffers();
  void sizeBufferSets();
  void planMemoryMode();
  void buildRunLists(bool lowMem);

  // The partition's weights image: its size, and the memory that holds it
  // (`shared`, `sharedLength` bytes) or the function that writes it into a
  // buffer's memory. `origin` names the file or package it comes from.
  struct WeightsImage {
    uint64_t bytes = 0;
    void* shared = nullptr;
    uint64_t sharedLength = 0;
    std::function<void(uint8_t*)> fill;
    ReaderHandle reader{nullptr, [](KorvanIOReader*) {}};
    std::string origin;
  };
  WeightsImage findWeightsImage();
  // Throws unless every weight layer starts inside the image and the image
  // holds the weights buffer the external-buffer description states.
  void checkWeightLayers(const WeightsImage& image) const;
  // Throws unless every offset and size of the external-buffer description
  // and of the description's layers lies inside its buffer.
  void checkLayout() const;

  // Execution helpers.
  qel::bo resolveBuffer(const std::string& name, size_t set,
                        std::vector<std::vector<qel::bo>>& inputSubs,
                        std::vector<std::vector<qel::bo>>& outputSubs, std::vector<qel::bo>& spills,
                        std::vector<qel::bo>& weightSubs) const;
  void requireContext() const;
  // Sizes and leading padding of every input and output inside its buffer.
  void computeIoSizes();
  // Whole and per-tensor I/O buffers laid out as every buffer set's are.
  void createIoBuffers(qel::bo& inputBo, qel::bo& outputBo, std::vector<qel::bo>& inputSubs,
                       std::vector<qel::bo>& outputSubs);
  // Records per-tensor I/O buffers in buffer set `set`'s tables.
  void recordIo(int set, const std::vector<qel::bo>& inputSubs,
                const std::vector<qel::bo>& outputSubs);
  // Binds one inference's tensors; `ownOutputs` tells whether any output
  // came without a buffer of its own.
  // With `privateFallback`, a tensor without a buffer of its own is bound to
  // the set's private buffers, else to the entry the list already holds.
  // With `recordNames`, the set's name-keyed tables are updated too (the
  // name-based argument patching reads them).
  void assignTensors(std::vector<qel::bo>& inputSubs, std::vector<qel::bo>& outputSubs, int set,
                     const std::vector<client::ErtTensorType>& inputs,
                     const std::vector<client::ErtTensorType>& outputs, bool& ownOutputs,
                     bool privateFallback, bool recordNames = true);
  // Finds the argument slots of every input and output once, for
  // partitions whose runs bind their tensors by name alone.
  void prepareTensorSlots();
  // Creates buffer set `set`'s private I/O buffers on its first need.
  void ensurePrivateIo(size_t set);
  void runChunk(int32_t set, int32_t chunk, ViewInference& inference);
  // Throws unless `bytes` at `offset` lie inside `bo`.
  static void requireRoom(const qel::bo& bo, uint64_t bytes, uint64_t offset,
                          const std::string& what);
  // Profiling: opens interval `label` on this runner's record (when it has
  // none open) or closes it.
  void openInterval(const char* label);
  void closeInterval();
  void dumpBuffers() const;
  // "inference_summary_<model>_<partition>.json" and the process-wide event
  // log, when profiling is on.
  void writeProfiles() const;

  std::string memoryMode_ = "performance";
  // Argument slots of every input and output (see prepareTensorSlots);
  // empty when the runs are bound by name at each inference.
  std::vector<pellix_qel::tensor_slot> inputSlots_, outputSlots_;
  bool tensorSlotsReady_ = false;
  // The description's tensor names, read once.
  std::vector<std::string> inputNames_, outputNames_;
  std::string containerPath_;
  // Guards the runner-wide planning state that per-inference planning
  // touches (spill offsets, spill running offset).
  std::mutex planningMutex_;
  // Per buffer set, what its runs are bound to: caller, staging or private
  // buffers. Written only by the inference that holds the set.
  std::vector<std::vector<qel::bo>> boundInputSubs_, boundOutputSubs_;
  // Per buffer set, the runner's own buffers for tensors that arrive without
  // one, made on first need. The pooled buffers (inputSubBos_,
  // outputSubBos_) are only ever lent, so an inference never writes a buffer
  // that the pool has lent to another caller.
  std::vector<std::vector<qel::bo>> privateInputSubs_, privateOutputSubs_;
  std::vector<qel::bo> privateInputBos_, privateOutputBos_;
  std::vector<uint8_t> privateReady_;  // bytes: sets are written by different threads
  // Guards the label and times of the runner's profiling record while the
  // device intervals are opened and closed.
  std::mutex profilingMutex_;
  // The reader whose mapping of the weights file backs the weights buffers,
  // with the mapping and the file's size (guarded by planningMutex_).
  ReaderHandle weightsMapping_{nullptr, [](KorvanIOReader*) {}};
  void* mappedWeights_ = nullptr;
  uint64_t mappedWeightsSize_ = 0;
  // Where the external-buffer description came from, for messages.
  std::string externalBufferOrigin_ = "external_buffer_id.json";
  // The partition's external-buffer description text (kept for parsing).
  std::string externalBufferText_;
};

}  // namespace korvanrt
