/*
 * The runner base turns a partition description into per-tensor bindings and runs one inference at
 * a time through them. Construction reads the description from an in-memory package or from the
 * file at `hsiPath`, then sets the rounding mode, the programmable-logic converters and the
 * binding records, in that order. `execute` checks the caller's tensors and converts each input
 * into device-side memory, which is the caller's own device window or a pooled staging slot. It
 * points a reused frame of device handles at that memory, hands the frame to the subclass's
 * `executeDevice`, and converts each output back. Profiling records phases and per-tensor sections
 * under `runnerId_`.
 */
#include "runner/korvan_runner.hpp"

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "core/checked_size.hpp"
#include "core/data_types.hpp"
#include "core/env_integer.hpp"
#include "core/file_io_api.hpp"
#include "korvanrt/types.hpp"
#include "model/tensor_entry_checks.hpp"
#include "profiling/timestamps.hpp"
#include "runner/runner_profiling.hpp"
#include "tensor/pipeline/conversion.hpp"

namespace korvanrt {
namespace {

constexpr const char* kSource = "korvan_rt/src/KorvanRunner";
// Every runner error carries this file's source tag and the throwing line, so a message can be
// traced to its check.
#define RUNNER_THROW(message) throw KorvanRTException((message), kSource, __LINE__)

// Formats a pointer as text; the runner's own address becomes `runnerId_`, the key of its
// profiling record, and no two live runners share it.
std::string addressText(const void* p) {
  std::ostringstream s;
  s << p;
  return s.str();
}

// Caller-to-device type pairs an input may take: FP32 may go to INT8, INT16 or BF16, BOOL only to
// INT8, and the other types only to themselves; `execute` checks this before staging.
bool supportedInputPair(client::DataType cpu, client::DataType dev) {
  using namespace client;
  return (cpu == FP32 && (dev == INT8 || dev == INT16 || dev == BF16)) ||
         (cpu == INT8 && dev == INT8) || (cpu == INT16 && dev == INT16) ||
         (cpu == BF16 && dev == BF16) || (cpu == BOOL && dev == INT8);
}

// Argument order is device type first, then caller type. An INT8 device output may leave as INT8,
// FP32 or BOOL, while a BF16 one never leaves as INT8.
bool supportedOutputPair(client::DataType dev, client::DataType cpu) {
  using namespace client;
  return (dev == BF16 && (cpu == FP32 || cpu == BF16)) ||
         (dev == INT8 && (cpu == INT8 || cpu == FP32 || cpu == BOOL)) ||
         (dev == INT16 && (cpu == INT16 || cpu == FP32));
}

// Bytes of one device element of type "hw_dtype"; 0 for a type without a
// device buffer format.
uint64_t deviceElementBytes(const std::string& hwDtype) {
  // For example, "int16" device dims [2,3] give 6 elements times 2, which is a 12-byte device
  // buffer.
  if (hwDtype == "bf16" || hwDtype == "fp16" || hwDtype == "int16") return 2;
  if (hwDtype == "int8" || hwDtype == "uint8" || hwDtype == "bool") return 1;
  return 0;
}

// The description's element counts were checked to fit 64 bits when it was
// read.
uint64_t elementCount(const std::vector<uint32_t>& dims) {
  return checkedProduct(dims).value();
}

// What a frame slot holds (see execute).
constexpr uint8_t kDeviceHandle = 1, kCallerHandle = 2;

// Compares every metadata field; a cached copy of a caller's device-format handle is reused only
// when this holds.
bool sameDescription(const client::TensorMetadataType& a, const client::TensorMetadataType& b) {
  return a.name == b.name && a.dtype == b.dtype && a.size == b.size && a.shape == b.shape &&
         a.format == b.format && a.strides == b.strides && a.dimOrder == b.dimOrder &&
         a.scale == b.scale && a.zeroPoint == b.zeroPoint && a.roundingMode == b.roundingMode;
}

HostTensor hostTensorOf(void* data, const client::TensorMetadataType& metadata) {
  return HostTensor{data, metadata.dtype, toShape(metadata.shape)};
}

}  // namespace

// Every public constructor ends in the protected one, which does the actual setup.
KorvanRunner::KorvanRunner(const std::string& partitionDir, const std::string& hsiPath,
                           OptionsMap* options, bool profiling)
    : KorvanRunner(partitionDir, hsiPath, readRuntimeConfig(options), profiling) {}

KorvanRunner::KorvanRunner(const trelm::fbs::SubPartition* subPartition, OptionsMap* options,
                           bool profiling)
    : KorvanRunner(subPartition, readRuntimeConfig(options), profiling) {}

// A null package makes the target constructor read the description from `hsiPath`.
KorvanRunner::KorvanRunner(const std::string& partitionDir, const std::string& hsiPath,
                           const RuntimeConfig& config, bool profiling,
                           const CustomOperators& operators)
    : KorvanRunner(nullptr, partitionDir, hsiPath, config, profiling, operators) {}

// Empty directory and path: the description comes from the package only.
KorvanRunner::KorvanRunner(const trelm::fbs::SubPartition* subPartition,
                           const RuntimeConfig& config, bool profiling,
                           const CustomOperators& operators)
    : KorvanRunner(subPartition, std::string(), std::string(), config, profiling, operators) {}

KorvanRunner::KorvanRunner(const trelm::fbs::SubPartition* subPartition,
                           const std::string& partitionDir, const std::string& hsiPath,
                           const RuntimeConfig& config, bool profiling,
                           const CustomOperators& operators)
    : inputCustomOps_(operators.input),
      outputCustomOps_(operators.output),
      partitionDir_(partitionDir),
      config_(config) {
  // Runs first because `profiling_` is passed to the `HWClusterParams` constructor just below.
  initCommon(profiling);
  if (subPartition != nullptr) {
    params_ = std::make_shared<HWClusterParams>(subPartition, profiling_);
  } else {
    // A caller's file access, or the local files when it gives none (or null).
    IOAPI localFiles;
    // `localFiles` lives until the constructor's block ends, long enough for the reader to be used
    // here.
    KorvanIOAPI* api = config_.ioApi != nullptr ? config_.ioApi : &localFiles;
    auto reader = api->open_reader(hsiPath.c_str());
    params_ = std::make_shared<HWClusterParams>(reader.get(), profiling_);
  }
  // Needs `params_`, since the chosen mode is stored there; bindings are prepared last, once the
  // description and converters exist.
  applyRoundingMode();
  pl_init();
  prepareBindings();
}

void KorvanRunner::checkEntryExtents() const {
  // Reports a device tensor that cannot hold its CPU tensor; an empty reason from `extentFault`
  // means the entry passes.
  auto check = [](const IOParams& entry, bool input) {
    // Entries with a transformation list are skipped: the list, not the plain formats, decides how
    // the shapes map.
    if (entry.numRtTransforms() > 0) return;  // the list maps the shapes
    const std::vector<uint32_t> cpu = entry.cpuDims(), hw = entry.hwDims();
    const std::string why = entry_checks::extentFault(
        input, entry.cpuFormat(), cpu.data(), cpu.size(), entry.hwFormat(), hw.data(), hw.size());
    if (!why.empty())
      RUNNER_THROW(std::string(input ? "input" : "output") + " \"" + entry.name() + "\": " + why);
  };
  for (uint32_t i = 0; i < params_->numInputs(); ++i) check(params_->getInput(i), true);
  for (uint32_t i = 0; i < params_->numOutputs(); ++i) check(params_->getOutput(i), false);
}

KorvanRunner::~KorvanRunner() = default;

void KorvanRunner::initCommon(bool profiling) {
  options_ = config_.source;
  profiling_ = profiling;
  // The id is the runner's address as text, unique among runners alive at once.
  runnerId_ = addressText(static_cast<const void*>(this));
}

void KorvanRunner::applyRoundingMode() {
  // The default applies when the option is absent. Any value other than the two accepted names
  // throws `std::invalid_argument` before anything is stored.
  roundingMode_ = client::ROUND_NEAREST_EVEN;
  if (config_.roundingMode) {
    const std::string& value = *config_.roundingMode;
    if (value == "round-to-nearest-even") {
      roundingMode_ = client::ROUND_NEAREST_EVEN;
    } else if (value == "truncate") {
      roundingMode_ = client::TRUNCATE;
    } else {
      throw std::invalid_argument("Invalid rounding mode '" + value +
                                  "', choose from 'round-to-nearest-even' or 'truncate'");
    }
  }
  params_->setRoundingMode(roundingMode_);
}

// The base has no memory pool: it hands out no buffers and takes none back.
std::vector<qel::bo> KorvanRunner::getTensorsFromMemPool(const std::string&) {
  return {};
}

void KorvanRunner::releaseTensorsToMemPool(const std::vector<client::ErtTensorType>&) {}

// The base has no device; subclasses with one override these, and calling them here always throws.
const qel::device& KorvanRunner::getDevice() const {
  throw std::runtime_error("Device not available in base KorvanRunner implementation");
}

const qel::hw_context& KorvanRunner::getHwContext() const {
  throw std::runtime_error("HW Context not available in base KorvanRunner implementation");
}

// A non-null record already in the map under this id is returned even when the runner did not make
// it. Otherwise a new owned record is made, unless `make` is false, in which case the result is
// null.
timestamps* KorvanRunner::profileRecord(bool make) {
  std::lock_guard lock(recordsMutex_);
  auto found = timestamps_.find(runnerId_);
  if (found != timestamps_.end() && found->second != nullptr) return found->second;
  if (!make) return nullptr;
  ownedRecords_.push_back(std::make_unique<timestamps>());
  timestamps_[runnerId_] = ownedRecords_.back().get();
  return ownedRecords_.back().get();
}

void KorvanRunner::openPhase(const char* label) {
  if (!profiling_) return;
  timestamps* record = profileRecord();
  // Only the first phase opened on a record sets its label and start; later calls keep both and
  // rely on `end()` alone.
  if (record->label_.empty()) {
    record->label_ = label;
    record->start_ = timestamps::clock::now();
  }
}

void KorvanRunner::closePhase() {
  if (profiling_) profileRecord()->end();
}

ConversionContext KorvanRunner::conversionContext(std::unique_ptr<SectionRecorder>& recorder) {
  // `recorder` must outlive the returned context, which keeps only its raw pointer; without
  // profiling it stays null.
  if (profiling_) recorder = std::make_unique<TimestampSections>(*profileRecord());
  return ConversionContext{static_cast<int>(params_->roundingMode()), recorder.get(),
                           referenceConversions_, this};
}

void KorvanRunner::incr_run() {
  // `at` throws when no record exists; `execute` calls this only while profiling, after
  // `openPhase` has made one.
  ++timestamps_.at(runnerId_)->count_;
}

void KorvanRunner::preprocess_input(const HostTensor& cpuTensor, const HostTensor& deviceTensor,
                                    const IOParams& entry, bool usePL, kernel_params_& params,
                                    int position) {
  // Each call builds its own context and recorder, so direct conversions profile like `execute`'s.
  std::unique_ptr<SectionRecorder> recorder;
  const ConversionContext ctx = conversionContext(recorder);
  preprocessInput(ctx, cpuTensor, deviceTensor, entry, usePL, params, position);
}

void KorvanRunner::postprocess_output(const HostTensor& deviceTensor, const HostTensor& cpuTensor,
                                      const IOParams& entry, bool usePL, kernel_params_& params) {
  std::unique_ptr<SectionRecorder> recorder;
  const ConversionContext ctx = conversionContext(recorder);
  postprocessOutput(ctx, deviceTensor, cpuTensor, entry, usePL, params);
}

void KorvanRunner::preprocess_input(client::ErtTensorType& cpuTensor,
                                    client::ErtTensorType& deviceTensor, const IOParams& entry,
                                    bool usePL, kernel_params_& params, int position) {
  // A device-format source needs no conversion: its handle is copied across as it is.
  if (cpuTensor.isHwFormat) {
    deviceTensor = cpuTensor;
    return;
  }
  const auto& from = callerMetadata(cpuTensor, "Input", static_cast<size_t>(position));
  const auto& to = callerMetadata(deviceTensor, "Device input", static_cast<size_t>(position));
  preprocess_input(hostTensorOf(cpuTensor.data, from), hostTensorOf(deviceTensor.data, to), entry,
                   usePL, params, position);
}

void KorvanRunner::postprocess_output(client::ErtTensorType& deviceTensor,
                                      client::ErtTensorType& cpuTensor, const IOParams& entry,
                                      bool usePL, kernel_params_& params) {
  if (deviceTensor.isHwFormat) {
    cpuTensor = deviceTensor;
    return;
  }
  // Outputs take no position here, so messages name index 0.
  const auto& from = callerMetadata(deviceTensor, "Device output", 0);
  const auto& to = callerMetadata(cpuTensor, "Output", 0);
  postprocess_output(hostTensorOf(deviceTensor.data, from), hostTensorOf(cpuTensor.data, to), entry,
                     usePL, params);
}

const client::TensorMetadataType& KorvanRunner::callerMetadata(const client::ErtTensorType& tensor,
                                                               const char* side,
                                                               size_t index) const {
  // Without an implementation there is no description to convert from, so this throws naming the
  // side and index.
  if (tensor.impl == nullptr)
    RUNNER_THROW(std::string(side) + " " + std::to_string(index) + " has no tensor description");
  return tensor.impl->getMetadata();
}

void KorvanRunner::appendDeviceTensor(std::vector<client::ErtTensorType>& list,
                                      const client::ErtTensorType& caller,
                                      const client::TensorMetadataType* metadata, void* data) {
  if (metadata == nullptr) {
    list.emplace_back(caller);
    return;
  }
  list.emplace_back(caller, *metadata);
  // The new handle points at staging or window memory, so the inherited flags are cleared here;
  // `point` later sets `hasBo` where device memory is bound.
  list.back().data = data;
  list.back().hasBo = false;
  list.back().isHwFormat = false;
}

void KorvanRunner::prepareBindings() {
  // Any value above 0 sends every conversion down the reference route; unset means 0.
  referenceConversions_ = envInteger("KORVANRT_REFERENCE_CONVERSIONS", 0) > 0;
  auto prepare = [this](const IOParams& entry, bool input) {
    IoBinding b(entry);
    b.cpuDims = entry.cpuDims();
    b.cpuElements = elementCount(b.cpuDims);
    const std::vector<uint32_t> hw = entry.hwDims();
    // For example, hw dims [1,4,4,8] give 128 elements; as "int8" that is a 128-byte device
    // buffer.
    b.hwElements = elementCount(hw);
    const std::string hwDtype = entry.hwDtype();
    b.device.name = entry.name();
    const uint64_t elementBytes = deviceElementBytes(hwDtype);
    // No buffer format leaves size 0 and records the error; `execute` raises it only when an
    // inference reaches this tensor.
    if (elementBytes == 0) {
      b.deviceTypeError =
          "Tensor " + b.device.name + ": hw_dtype \"" + hwDtype + "\" has no device buffer format";
      return b;
    }
    b.device.size = b.hwElements * elementBytes;
    b.device.dtype = stringToDataType(hwDtype);
    b.device.shape = hw;
    try {
      // An unknown caller type leaves the route as default-constructed, which is planned, so
      // `routeServes` is false and each inference takes the general pipeline.
      b.cpuType = stringToDataType(entry.cpuDtype());
    } catch (const std::exception&) {
      // Callers describe their own tensors; the planned route serves them.
      return b;
    }
    b.route = input ? prepareInputRoute(entry, b.cpuType, b.device.dtype, referenceConversions_)
                    : prepareOutputRoute(entry, b.device.dtype, b.cpuType, referenceConversions_);
    return b;
  };
  const HWClusterParams& params = *params_;
  // Clearing keeps a repeated call from appending a second set of records.
  inputBindings_.clear();
  outputBindings_.clear();
  for (uint32_t i = 0; i < params.numInputs(); ++i)
    inputBindings_.push_back(prepare(params.getInput(i), true));
  for (uint32_t i = 0; i < params.numOutputs(); ++i)
    outputBindings_.push_back(prepare(params.getOutput(i), false));
}

void KorvanRunner::execute(std::vector<client::ErtTensorType>& inputs,
                           std::vector<client::ErtTensorType>& outputs) {
  // Forwards to the const overload; the caller's handles are never modified.
  execute(static_cast<const std::vector<client::ErtTensorType>&>(inputs),
          static_cast<const std::vector<client::ErtTensorType>&>(outputs));
}

void KorvanRunner::execute(const std::vector<client::ErtTensorType>& inputs,
                           const std::vector<client::ErtTensorType>& outputs) {
  // Counts must match the bindings exactly, since positions index `inputBindings_` and
  // `outputBindings_` directly.
  if (inputs.size() != inputBindings_.size())
    RUNNER_THROW("Received " + std::to_string(inputs.size()) + " inputs, expected " +
                 std::to_string(inputBindings_.size()));
  if (outputs.size() != outputBindings_.size())
    RUNNER_THROW("Received " + std::to_string(outputs.size()) + " outputs, expected " +
                 std::to_string(outputBindings_.size()));

  // Labels are built only while profiling records them.
  auto section = [&](const char* label, size_t i, auto&& work) {
    // Without profiling, the work runs bare and no label string is built.
    if (!profiling_) {
      work();
      return;
    }
    const std::string text = label + std::to_string(i);
    timestamps* record = profileRecord();
    record->start_section(text);
    work();
    record->accum_section(text);
  };

  openPhase("Input Quantization and Transformation");
  std::unique_ptr<SectionRecorder> recorder;
  const ConversionContext ctx = conversionContext(recorder);
  // The device-side tensors live in the caller's own device buffers where
  // it brought some (the I/O tensor pool), else in a reused staging slot.
  StagingPool::Lease slot;
  auto target = [&](const client::ErtTensorType& caller, bool input, size_t i,
                    uint64_t bytes) -> StagingTensor {
    // The caller's own device window wins. Otherwise one staging slot is leased on first need and
    // shared by every tensor of this inference.
    if (StagingTensor own = deviceWindow(caller, input, i, bytes); own.data != nullptr) return own;
    if (!slot) slot = staging_.acquire([this] { return makeStagingSlot(); });
    const StagingTensor& staged = input ? slot->inputs.at(i) : slot->outputs.at(i);
    // A staged buffer smaller than the device size is refused rather than overrun.
    if (staged.bytes < bytes)
      RUNNER_THROW(std::string(input ? "Input " : "Output ") + std::to_string(i) +
                   ": the device tensor of " + std::to_string(bytes) +
                   " bytes does not fit its buffer of " + std::to_string(staged.bytes) + " bytes");
    return staged;
  };
  DeviceFramePool::Lease frame = frames_.acquire();
  // A frame last used with another tensor count is emptied and its ready marks zeroed, so every
  // handle is rebuilt. `reserve` keeps the later push_backs from reallocating.
  if (frame->inputs.size() != inputs.size()) {
    frame->inputs.clear();
    frame->inputs.reserve(inputs.size());
    frame->inputReady.assign(inputs.size(), 0);
  }
  if (frame->outputs.size() != outputs.size()) {
    frame->outputs.clear();
    frame->outputs.reserve(outputs.size());
    frame->outputReady.assign(outputs.size(), 0);
  }
  // Points position i of a frame's list at this inference's tensor: the
  // caller's own handle for device-format tensors, else the handle with the
  // device description, sharing the caller's device buffer object, over
  // `where` (bound as it is when it is device memory).
  auto point = [&](std::vector<client::ErtTensorType>& list, std::vector<uint8_t>& held, size_t i,
                   const client::ErtTensorType& caller, const client::TensorMetadataType* device,
                   const StagingTensor& where) {
    // What the slot holds: a handle with the device description, or one
    // like the caller's device-format handle (same description).
    const uint8_t wanted = device != nullptr ? kDeviceHandle : kCallerHandle;
    // A device handle is reused whenever the slot holds that kind. A caller-like handle is reused
    // only when it also has the caller's exact description.
    const bool reusable =
        held[i] == wanted &&
        (device != nullptr ||
         (list[i].impl != nullptr && caller.impl != nullptr &&
          sameDescription(list[i].impl->getMetadata(), caller.impl->getMetadata())));
    if (!reusable) {
      std::vector<client::ErtTensorType> made;
      appendDeviceTensor(made, caller, device, where.data);
      // Positions are filled in order from 0, so when the list is shorter a push_back lands
      // exactly at i.
      if (list.size() <= i)
        list.push_back(made.back());
      else
        list[i] = made.back();
      held[i] = wanted;
    }
    client::ErtTensorType& t = list[i];
    // Index and offset belong to this inference and are refreshed even on a reused handle.
    t.index = caller.index;
    t.offset = caller.offset;
    if (device == nullptr) {
      // A device-format tensor keeps the caller's data, flags and buffer object as they are.
      t.data = caller.data;
      t.hasBo = caller.hasBo;
      t.isHwFormat = caller.isHwFormat;
      if (t.impl != nullptr && caller.impl != nullptr) t.impl->setBo(caller.impl->getBo());
      return;
    }
    t.data = where.data;
    t.hasBo = false;
    t.isHwFormat = false;
    if (t.impl != nullptr) {
      // The caller's buffer object is shared by default, or an empty one when the caller has no
      // implementation.
      t.impl->setBo(caller.impl != nullptr ? caller.impl->getBo() : qel::bo());
      // Device memory is bound as it is: the device step neither writes nor
      // reads it back.
      if (where.bo) {
        t.impl->setBo(where.bo);
        t.hasBo = true;
      }
    }
  };

  for (size_t i = 0; i < inputs.size(); ++i) {
    const IoBinding& b = inputBindings_[i];
    const auto& meta = callerMetadata(inputs[i], "Input", i);
    // Exact counts: a shape whose count wraps must not pass for another.
    const auto e = checkedProduct(meta.shape);
    const uint64_t expected = inputs[i].isHwFormat ? b.hwElements : b.cpuElements;
    if (e != expected)
      RUNNER_THROW("Input " + std::to_string(i) + " number of elements mismatch: received " +
                   (e ? std::to_string(*e) : shapeText(meta.shape) + " (overflow)") + " expected " +
                   std::to_string(expected));
    if (inputs[i].isHwFormat) {
      point(frame->inputs, frame->inputReady, i, inputs[i], nullptr, {});
      continue;
    }
    // The converter is used only when the context is open, this input is enabled, and its kernel
    // entry exists.
    const bool usePL = plActive_ && i < inputPlEnabled_.size() && inputPlEnabled_[i] &&
                       inputPlParams_.count(static_cast<int>(i)) != 0;
    StagingTensor where;
    section("Init input ", i, [&] {
      // The stored binding error and the type-pair check come before staging, so a refused tensor
      // never takes a slot.
      if (!b.deviceTypeError.empty()) RUNNER_THROW(b.deviceTypeError);
      if (!supportedInputPair(meta.dtype, b.device.dtype))
        RUNNER_THROW("Input " + std::to_string(i) + ": no conversion from " +
                     client::toString(meta.dtype) + " to " + client::toString(b.device.dtype));
      where = target(inputs[i], true, i, b.device.size);
      point(frame->inputs, frame->inputReady, i, inputs[i], &b.device, where);
    });
    // The prepared route applies only without the converter and when the caller's type is the one
    // it was prepared for. Every other case takes the general pipeline, with default kernel
    // parameters when no converter is used.
    if (!usePL && b.routeServes(meta.dtype)) {
      b.route(ctx, inputs[i].data, where.data);
    } else {
      kernel_params_ plParams;
      if (usePL) plParams = inputPlParams_.at(static_cast<int>(i));
      preprocessInput(ctx, hostTensorOf(inputs[i].data, meta),
                      HostTensor{where.data, b.device.dtype, toShape(b.device.shape)}, b.entry,
                      usePL, plParams, static_cast<int>(i));
    }
  }

  for (size_t i = 0; i < outputs.size(); ++i) {
    // Device-format outputs are written by the device straight into the caller's handle and skip
    // conversion afterwards.
    if (outputs[i].isHwFormat) {
      point(frame->outputs, frame->outputReady, i, outputs[i], nullptr, {});
      continue;
    }
    const IoBinding& b = outputBindings_[i];
    section("Init output ", i, [&] {
      if (!b.deviceTypeError.empty()) RUNNER_THROW(b.deviceTypeError);
      point(frame->outputs, frame->outputReady, i, outputs[i], &b.device,
            target(outputs[i], false, i, b.device.size));
    });
  }

  closePhase();
  // The device step runs between the two profiling phases, so its time falls in neither conversion
  // phase.
  executeDevice(frame->inputs, frame->outputs);
  openPhase("Output DeQuantization and Transformation");

  for (size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].isHwFormat) continue;
    const IoBinding& b = outputBindings_[i];
    section("Postprocess output ", i, [&] {
      const bool usePL = plActive_ && i < outputPlEnabled_.size() && outputPlEnabled_[i] &&
                         outputPlParams_.count(static_cast<int>(i)) != 0;
      const auto& meta = callerMetadata(outputs[i], "Output", i);
      // The pair is checked only after the device ran, so a refused output type still costs the
      // device run.
      if (!supportedOutputPair(b.device.dtype, meta.dtype))
        throw std::invalid_argument(
            "Invalid input/output type combination for output processing: "
            ". Please check tensor type compatibility.");
      // Reads from the frame handle's memory, which `point` set to the window or staging buffer
      // this output was given.
      const void* device = frame->outputs[i].data;
      if (!usePL && b.routeServes(meta.dtype)) {
        b.route(ctx, device, outputs[i].data);
        return;
      }
      kernel_params_ plParams;
      if (usePL) plParams = outputPlParams_.at(static_cast<int>(i));
      postprocessOutput(
          ctx, HostTensor{const_cast<void*>(device), b.device.dtype, toShape(b.device.shape)},
          hostTensorOf(outputs[i].data, meta), b.entry, usePL, plParams);
    });
  }

  closePhase();
  openPhase("Object Destruction");
  // Returning the staging slot to the pool is timed as its own phase. The frame lease returns when
  // `execute` leaves.
  slot = StagingPool::Lease();
  closePhase();
  if (profiling_) incr_run();
}

// Bindings without a device buffer format get a 0-byte buffer, but `execute` throws their error
// before asking for it.
std::unique_ptr<StagingSlot> KorvanRunner::makeStagingSlot() {
  // Zero-filled host memory of every tensor's device size; a tensor whose
  // device type has no buffer format gets none and is refused when used.
  auto slot = std::make_unique<StagingSlot>();
  auto add = [&](const IoBinding& b, std::vector<StagingTensor>& list) {
    auto& memory = slot->host.emplace_back(b.device.size);
    list.push_back(StagingTensor{memory.data(), b.device.size, qel::bo()});
  };
  // Reserved once for every input and output, so the emplace_backs below never reallocate the
  // list.
  slot->host.reserve(inputBindings_.size() + outputBindings_.size());
  for (const IoBinding& b : inputBindings_) add(b, slot->inputs);
  for (const IoBinding& b : outputBindings_) add(b, slot->outputs);
  return slot;
}

// The base never offers a caller window, so every converted tensor uses staging memory.
StagingTensor KorvanRunner::deviceWindow(const client::ErtTensorType&, bool, size_t, uint64_t) {
  return {};
}

}  // namespace korvanrt
