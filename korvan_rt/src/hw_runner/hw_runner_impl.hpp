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
class PartitionFiles;
class WeightsSource;
struct WeightsImage;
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

  // Construction steps.
  void readOptions();
  std::map<std::string, uint32_t> qosMap() const;
  void createTransactionRuntime();
  void sizeBufferSets();
  void planMemoryMode();
  void buildRunLists(bool lowMem);

  // Whether the weight arrays need room after the weights image.
  bool weightArraysNeedRoom() const;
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

  // What the runner executes and how, fixed at construction.
  const HWClusterParams* params_ = nullptr;
  RuntimeConfig config_;
  // The runner's profiling record, made on first need unless `make` is
  // false (the runner owns it).
  std::function<timestamps*(bool make)> profileRecord_;
  std::string modelName_;
  int32_t partitionIndex_ = 0;
  bool profiling_ = false;
  std::map<std::string, CustomOpFunction> customOps_;
  bool txnDevice_ = false;
  bool certDevice_ = false;
  int32_t numThreads_ = 1;  // buffer sets
  std::string memoryMode_ = "performance";
  bool useHostPtr_ = false;
  bool enablePreemption_ = false;
  bool dumpL3Buffers_ = false;
  std::unique_ptr<KorvanIOAPI> ownIoApi_;
  KorvanIOAPI* ioApi_ = nullptr;
  graphs* graphs_ = nullptr;
  // The partition's files or package entries, and its weights image; both
  // outlive every device buffer below (buffers may lie over their memory).
  std::unique_ptr<PartitionFiles> files_;
  std::unique_ptr<WeightsSource> weights_;

  // The device and the transaction runtime that runs the partition on it.
  pellix::qel_context* context_ = nullptr;
  std::unique_ptr<pellix_qel> qel_;

  // The description's tensors, read once: names, bytes and leading padding
  // inside their device buffers, and argument slots (see
  // prepareTensorSlots; empty when the runs are bound by name at each
  // inference).
  std::vector<std::string> inputNames_, outputNames_;
  std::vector<uint64_t> inputPadBefore_, outputPadBefore_, inputSizes_, outputSizes_;
  std::vector<pellix_qel::tensor_slot> inputSlots_, outputSlots_;
  bool tensorSlotsReady_ = false;

  // What construction allocated in the memory mode.
  bool weightsAllocated_ = false;
  bool ioAllocated_ = false;
  bool spillAllocated_ = false;

  // Runner-wide device buffers: the weights (whole and per layer) and the
  // spills.
  qel::bo weightsBo_;
  std::vector<qel::bo> weightSubBos_;
  std::vector<qel::bo> spillBos_;
  // Written by the weight planning of concurrent inferences.
  std::atomic<bool> weightsFromFile_ = true;
  // Guards the runner-wide planning state that per-inference planning
  // touches: the coalesced spill offsets and the running spill offset.
  std::mutex planningMutex_;
  std::map<std::string, uint64_t> coalescedSpillOffsets_;
  uint64_t spillBytes_ = 0;

  // Run chunks of the "low mem" mode. One lock per chunk: concurrent
  // inferences plan a chunk's weights one at a time (held around
  // allocateWeightBOs).
  std::array<std::mutex, 16> chunkLocks_;
  int32_t numRunChunks_ = 1;
  std::vector<int32_t> runChunkSizes_;
  std::vector<int32_t> weightCounts_;

  // Buffer sets. An inference takes a free set from the queue for its whole
  // run; every per-set entry below is written only by the inference that
  // holds the set (or by construction).
  ThreadsafeQueue<int32_t> execQueue_;
  // Per set, the name-keyed argument tables the transaction runtime reads.
  std::vector<std::map<std::string, uint64_t>> namedAddresses_;
  std::vector<std::map<std::string, qel::bo>> namedBos_;
  // Per set, the pooled I/O buffers (whole and per tensor), lent to callers
  // through the pool.
  std::vector<qel::bo> inputBos_, outputBos_;
  std::vector<std::vector<qel::bo>> inputSubBos_, outputSubBos_;
  IoPool ioPool_;
  // Per set, what its runs are bound to: caller, staging or private
  // buffers.
  std::vector<std::vector<qel::bo>> boundInputSubs_, boundOutputSubs_;
  // A buffer set's own buffers for tensors that arrive without one, made on
  // first need. The pooled buffers (inputSubBos_, outputSubBos_) are only
  // ever lent, so an inference never writes a buffer that the pool has lent
  // to another caller.
  struct PrivateIo {
    qel::bo inputBo, outputBo;
    std::vector<qel::bo> inputSubs, outputSubs;
    bool ready = false;
  };
  // One per buffer set, written only by the inference that holds the set.
  std::vector<PrivateIo> privateIo_;
  // Guards the label and times of the runner's profiling record while the
  // device intervals are opened and closed.
  std::mutex profilingMutex_;
};

}  // namespace korvanrt
