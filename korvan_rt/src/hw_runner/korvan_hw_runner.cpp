/*
 * Builds a hardware runner from partition files, from a sub-partition of an in-memory package, or
 * from a setup whose options are already read. The first two pack their arguments into an
 * HWRunnerSetup and delegate to the third. That constructor builds the base runner, creates the
 * KorvanHWRunnerImpl that holds the device state, and then bounds the staging pool by the impl's
 * thread count. Device calls are forwarded to the impl. Staging slots and device windows come from
 * the impl only when it allocated its own I/O buffers; otherwise they fall back to host memory or
 * an empty window.
 */
#include "hw_runner/korvan_hw_runner.hpp"

#include "device/qel_context.hpp"
#include "hw_runner/hw_error.hpp"
#include "hw_runner/hw_runner_impl.hpp"

namespace korvanrt {

namespace {

HWRunnerSetup filesSetup(const std::string& hsiPath, const std::string& partitionDir,
                         const std::string& modelName, uint32_t partitionIndex,
                         const std::string& weightsPath, const std::string& deviceName,
                         bool profiling) {
  HWRunnerSetup setup;
  setup.hsiPath = hsiPath;
  setup.partitionDir = partitionDir;
  setup.modelName = modelName;
  setup.partitionIndex = partitionIndex;
  setup.weightsPath = weightsPath;
  setup.deviceName = deviceName;
  setup.profiling = profiling;
  return setup;
}

HWRunnerSetup packageSetup(const trelm::fbs::SubPartition* subPartition,
                           const std::string& modelName, uint32_t partitionIndex,
                           const std::string& deviceName, bool profiling) {
  HWRunnerSetup setup;
  setup.subPartition = subPartition;
  // Package setups carry "." as their directory, but the delegating constructor passes an empty
  // directory to the base whenever subPartition is set.
  setup.partitionDir = ".";
  setup.modelName = modelName;
  setup.partitionIndex = partitionIndex;
  setup.deviceName = deviceName;
  setup.profiling = profiling;
  return setup;
}

// Of the caller's custom operators, only the weight initialisers are carried into the runner.
CustomOperators weightOperators(const std::map<std::string, CustomOpFunction>& initWeights) {
  CustomOperators operators;
  operators.initWeights = initWeights;
  return operators;
}

}  // namespace

// `txnPath` and `runnerFlag` are not read: the runner finds its transaction
// binaries in the partition directory itself.
KorvanHWRunner::KorvanHWRunner(const std::string& hsiPath, const std::string& partitionDir,
                               const std::string& modelName, const uint32_t& partitionIndex,
                               const std::string& /*txnPath*/, const std::string& weightsPath,
                               const std::string& deviceName, bool /*runnerFlag*/, bool profiling,
                               const OptionsMap& options,
                               std::map<std::string, CustomOpFunction>& customOps)
    : KorvanHWRunner(filesSetup(hsiPath, partitionDir, modelName, partitionIndex, weightsPath,
                                deviceName, profiling),
                     readRuntimeConfig(const_cast<OptionsMap*>(&options)),
                     weightOperators(customOps)) {}

KorvanHWRunner::KorvanHWRunner(const trelm::fbs::SubPartition* subPartition,
                               const std::string& modelName, const uint32_t& partitionIndex,
                               const std::string& deviceName, bool /*runnerFlag*/, bool profiling,
                               const OptionsMap& options,
                               std::map<std::string, CustomOpFunction>& customOps)
    : KorvanHWRunner(packageSetup(subPartition, modelName, partitionIndex, deviceName, profiling),
                     readRuntimeConfig(const_cast<OptionsMap*>(&options)),
                     weightOperators(customOps)) {}

// The base runner is built first, so params_ and config() are ready when the impl is made.
KorvanHWRunner::KorvanHWRunner(const HWRunnerSetup& setup, const RuntimeConfig& config,
                               const CustomOperators& operators)
    : KorvanRunner(setup.subPartition, setup.subPartition != nullptr ? "" : setup.partitionDir,
                   setup.hsiPath, config, setup.profiling, operators) {
  // The callback captures this, so profile records the impl asks for come from this runner's
  // profileRecord.
  impl_ =
      std::make_shared<KorvanHWRunnerImpl>(*params_, setup, this->config(), operators.initWeights,
                                           [this](bool make) { return profileRecord(make); });
  // This has to run after impl_ exists, because the limit is read from the impl's thread count.
  boundStaging();
}

// Reports one concurrent inference per impl thread, the same count the staging limit is built on.
size_t KorvanHWRunner::concurrency() const {
  return static_cast<size_t>(impl_->numThreads());
}

void KorvanHWRunner::boundStaging() {
  // Two staging slots per buffer set: one inference's conversions while
  // another's runs on the device.
  staging_.setLimit(2 * static_cast<size_t>(impl_->numThreads()));
}

std::unique_ptr<StagingSlot> KorvanHWRunner::makeStagingSlot() {
  // Device buffers when the runner has I/O buffers of its own; otherwise
  // (host-pointer mode, or I/O planned per inference) host memory, which
  // the device step handles as it is told to.
  if (!impl_->ioAllocated()) return KorvanRunner::makeStagingSlot();
  return impl_->makeIoSlot();
}

StagingTensor KorvanHWRunner::deviceWindow(const client::ErtTensorType& caller, bool input,
                                           size_t index, uint64_t bytes) {
  // Without runner-owned I/O buffers no window is offered, and a default-built StagingTensor is
  // returned.
  if (!impl_->ioAllocated()) return {};
  return impl_->ioWindow(caller, input, index, bytes);
}

KorvanHWRunner::~KorvanHWRunner() {
  // Releases this runner's share of the impl in the destructor body, before the base runner is
  // torn down; the impl's callback refers to this object.
  impl_.reset();
}

void KorvanHWRunner::executeDevice(const std::vector<client::ErtTensorType>& inputs,
                                   const std::vector<client::ErtTensorType>& outputs) {
  impl_->executeDevice(inputs, outputs);
}

void KorvanHWRunner::executeDevice(const std::vector<Bf16TensorView>& inputs,
                                   const std::vector<Bf16TensorView>& outputs,
                                   const std::vector<Bf16TensorView>& weights) {
  impl_->executeDevice(inputs, outputs, weights);
}

pellix::qel_context* KorvanHWRunner::get_context() const {
  return impl_->context();
}

std::vector<qel::bo> KorvanHWRunner::getTensorsFromMemPool(const std::string& which) {
  return impl_->getTensorsFromMemPool(which);
}

void KorvanHWRunner::releaseTensorsToMemPool(const std::vector<client::ErtTensorType>& tensors) {
  impl_->releaseTensorsToMemPool(tensors);
}

const qel::device& KorvanHWRunner::getDevice() const {
  // Both accessors throw rather than dereference a null context pointer taken from the impl.
  if (impl_->context() == nullptr) HW_THROW("context not initialized");
  return impl_->context()->device;
}

const qel::hw_context& KorvanHWRunner::getHwContext() const {
  if (impl_->context() == nullptr) HW_THROW("context not initialized");
  return impl_->context()->hw_context;
}

}  // namespace korvanrt
