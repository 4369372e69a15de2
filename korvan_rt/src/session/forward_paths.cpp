// The inference entry points of a session that end in a runner.

#include <sstream>

#include "core/checked_size.hpp"
#include "core/data_types.hpp"
#include "core/error.hpp"
#include "profiling/timestamps.hpp"
#include "runner/korvan_runner.hpp"
#include "session/private_impl.hpp"

namespace korvanrt::client {

namespace {

// Bytes of a caller's tensor of `shape`; a shape whose bytes do not fit 64
// bits is refused rather than wrapped into a small size.
uint64_t byteCount(const std::vector<uint64_t>& shape, uint64_t elementBytes,
                   const std::string& what) {
  // The product of every dimension and `elementBytes`, e.g. shape {2, 3} at 4 bytes gives 24; an
  // empty result means the count overflowed 64 bits.
  const auto bytes = checkedProduct(shape, elementBytes);
  if (!bytes)
    KORVAN_THROW(what + " shape " + shapeText(shape) + " has more bytes than 64 bits can count");
  return *bytes;
}

// Runner descriptions hold 32-bit dimensions, so each 64-bit dimension of a record is checked
// before it is narrowed; a dimension of 5000000000 throws instead of being truncated.
std::vector<uint32_t> narrowShape(const std::vector<uint64_t>& shape, const std::string& what) {
  std::vector<uint32_t> dims;
  dims.reserve(shape.size());
  for (const auto d : shape) {
    if (d > UINT32_MAX) KORVAN_THROW(what + " dimension " + std::to_string(d) + " is too large");
    dims.push_back(static_cast<uint32_t>(d));
  }
  return dims;
}

// Position `index` of a record list of `count` entries.
size_t positionOf(int32_t index, size_t count, const char* side) {
  // Only the range is checked. Two records with the same index both pass, and the later one
  // overwrites that slot in the callers below.
  if (index < 0 || static_cast<size_t>(index) >= count)
    KORVAN_THROW(std::string("ERROR: ") + side + " index " + std::to_string(index) +
                 " is outside the " + std::to_string(count) + " tensors given");
  return static_cast<size_t>(index);
}

// The runner's view of one slot 5 record: "ifm_<k>"/"ofm_<k>", the record's
// shape and type; 16-bit types the device exchanges as byte pairs are
// described as INT8 with the last dimension doubled.
TensorMetadataType recordMetadata(const ErtIoTypeNew& record, const std::string& name, bool input) {
  // The check comes first because the byte-pair case below reads `shape.back()`.
  if (record.shape.empty())
    KORVAN_THROW(input ? "IFM shape cannot be empty" : "OFM shape cannot be empty");
  TensorMetadataType meta;
  meta.name = name;
  meta.shape = narrowShape(record.shape, input ? "IFM" : "OFM");
  const DataType type = stringToDataType(record.dtype);
  // Inputs are matched on the dtype string "uint16", outputs on the parsed type INT16.
  const bool bytePairs = input ? record.dtype == "uint16" : type == INT16;
  const char* side = input ? "IFM" : "OFM";
  if (bytePairs) {
    meta.dtype = INT8;
    // Guards the doubling below. For example, an input of shape {4, 3} and dtype "uint16" becomes
    // INT8 {4, 6} with a size of 24 bytes.
    if (meta.shape.back() > UINT32_MAX / 2)
      KORVAN_THROW(std::string(side) + " dimension " + std::to_string(meta.shape.back()) +
                   " is too large");
    meta.shape.back() *= 2;
    // The size comes from the record's own 64-bit shape at 2 bytes per element, which equals the
    // byte count of the doubled INT8 shape.
    meta.size = byteCount(record.shape, 2, side);
  } else {
    meta.dtype = type;
    meta.size = byteCount(record.shape, datatypeToSize(record.dtype), side);
  }
  return meta;
}

}  // namespace

void PrivateImpl::forward(std::vector<ErtIoTypeNew>& inputs, std::vector<ErtIoTypeNew>& outputs,
                          std::vector<ErtIoTypeNew>& weights) {
  timestampStart("KorvanRT preparation");
  // Custom-operator sessions skip the metadata conversion. Records are placed by index with their
  // 64-bit shape and dtype string, and the weights are passed through as given.
  if (isCustomOp || isCustomGraph) {
    // Both lists are sized by record count, so every index must be below that count. A position no
    // record names keeps a default-constructed entry.
    std::vector<OpsTensor> ins(inputs.size()), outs(outputs.size());
    auto place = [](std::vector<OpsTensor>& list, const ErtIoTypeNew& r, bool input) {
      OpsTensor& t = list[positionOf(r.index, list.size(), input ? "Input" : "Output")];
      if (r.shape.empty())
        KORVAN_THROW(input ? "IFM shape cannot be empty" : "OFM shape cannot be empty");
      t.data = r.data;
      t.shape = r.shape;
      t.dtype = r.dtype;
    };
    for (const auto& r : inputs) place(ins, r, true);
    for (const auto& r : outputs) place(outs, r, false);
    timestampEnd("KorvanRT preparation");
    executeRunnerCustOps(ins, outs, weights);
    return;
  }
  // Each record becomes a handle named "ifm_<k>"/"ofm_<k>" at its own index. Slicing by the device
  // batch is left to executeRunnerOn.
  std::vector<ErtTensorType> ins(inputs.size()), outs(outputs.size());
  auto fill = [](std::vector<ErtTensorType>& list, const ErtIoTypeNew& r, bool input) {
    const size_t k = positionOf(r.index, list.size(), input ? "Input" : "Output");
    const auto meta = recordMetadata(r, (input ? "ifm_" : "ofm_") + std::to_string(k), input);
    list[k] = ErtTensorType(meta);
    list[k].data = r.data;
    list[k].index = static_cast<int32_t>(k);
  };
  for (const auto& r : inputs) fill(ins, r, true);
  for (const auto& r : outputs) fill(outs, r, false);
  timestampEnd("KorvanRT preparation");
  executeRunnerOn(ins, outs);
}

void PrivateImpl::forwardErtTensor(const std::vector<ErtTensorType>& inputs,
                                   std::vector<ErtTensorType>& outputs) {
  executeRunnerOn(inputs, outputs);
}

void PrivateImpl::forwardErtTensorBatch(const std::vector<std::vector<ErtTensorType>>& inputs,
                                        std::vector<std::vector<ErtTensorType>>& outputs) {
  // The batches run one after another on this thread. An exception from one batch stops the
  // batches after it.
  if (inputs.size() != outputs.size())
    KORVAN_THROW("Number of input and output tensors must match");
  for (size_t b = 0; b < inputs.size(); ++b) executeRunnerOn(inputs[b], outputs[b]);
}

void PrivateImpl::executeRunner(std::vector<ErtTensorType> inputs,
                                std::vector<ErtTensorType> outputs) {
  executeRunnerOn(inputs, outputs);
}

void PrivateImpl::executeRunnerCustOps(std::vector<OpsTensor> inputs,
                                       std::vector<OpsTensor> outputs,
                                       std::vector<ErtIoTypeNew> weights) {
  // A missing runner 0 is reported with the same error as a null one.
  const auto found = runners.find(0);
  if (found == runners.end() || found->second == nullptr)
    throw std::runtime_error("ERROR: " + options.modelName +
                             " HW runner not initialized properly, cannot continue!");
  KorvanRunner& runner = *found->second;
  const HWClusterParams& params = runner.getHWClusterParams();
  // Counts must match the description exactly; here nothing is sliced by device_batch_size.
  if (inputs.size() != params.numInputs()) KORVAN_THROW("Number of Inputs not matching! ");
  if (outputs.size() != params.numOutputs()) KORVAN_THROW("Number of Outputs not matching! ");
  runner.execute(inputs, outputs, weights);
}

void PrivateImpl::executeRunnerNew(uint32_t cluster, const uint8_t* args) {
  std::ostringstream key;
  // The key joins this session's address with the cluster number, so each session keeps its own
  // record per cluster.
  key << static_cast<const void*>(this) << cluster;
  const std::string label = "Forward Cluster " + std::to_string(cluster);
  const bool profiling = vistrelProfiling;
  if (profiling) {
    // Records are shared by every thread that runs clusters, so lookups and updates happen under
    // profileMutex.
    std::lock_guard lock(profileMutex);
    timestamps& record = profileRecord(key.str(), label);
    // Only the first call for a key sets the label and start time; later calls keep that start.
    if (record.label_.empty()) {
      record.label_ = label;
      record.start_ = timestamps::clock::now();
    }
  }

  // The user library supplies one argument-size function per cluster. A cluster beyond that table,
  // or one without an entry, is refused before `args` is read.
  if (cluster >= userClusterArgsSize.size() || userClusterArgsSize[cluster] == nullptr)
    KORVAN_THROW("ERROR: The user model library " + userLibPath +
                 " has no argument size entry point for cluster " + std::to_string(cluster));
  // The length of `args` comes from the library's entry point, not from the caller.
  const uint64_t size = userClusterArgsSize[cluster]();
  std::vector<Tensor> inputs, outputs;
  deserializeArgs(args, size, inputs, outputs);

  const auto found = runners.find(cluster);
  if (found == runners.end() || found->second == nullptr)
    throw std::runtime_error("ERROR: HW runner " + std::to_string(cluster) +
                             " not initialized properly, cannot continue!");
  KorvanRunner& runner = *found->second;
  const HWClusterParams& params = runner.getHWClusterParams();
  if (inputs.size() != params.numInputs()) KORVAN_THROW("Number of Inputs not matching! ");
  if (outputs.size() != params.numOutputs()) KORVAN_THROW("Number of Outputs not matching! ");

  auto handles = [&](const std::vector<Tensor>& tensors, bool input) {
    std::vector<ErtTensorType> list;
    list.reserve(tensors.size());
    for (size_t i = 0; i < tensors.size(); ++i) {
      const IOParams entry = input ? params.getInput(i) : params.getOutput(i);
      // The type comes from the description's CPU dtype, while shape and data come from the
      // deserialized tensor. UINT16 is not in the list, so it takes the default branch and throws.
      const DataType type = stringToDataType(entry.cpuDtype());
      switch (type) {
        case FP32:
        case INT8:
        case UINT8:
        case BOOL:
        case INT16:
        case BF16:
        case FP16:
          break;
        default:
          throw std::runtime_error(std::string("ERROR: Unsupported ") +
                                   (input ? "input" : "output") + " dtype: " + toString(type));
      }
      TensorMetadataType meta;
      meta.name = entry.name();
      meta.dtype = type;
      meta.shape = narrowShape(tensors[i].shape, input ? "Input" : "Output");
      meta.size = byteCount(tensors[i].shape, elementSize(type), input ? "Input" : "Output");
      ErtTensorType& t = list.emplace_back();
      t.impl = ErtTensorType::createImpl(t.libPath, meta);
      t.data = tensors[i].data;
      t.index = static_cast<int32_t>(i);
    }
    return list;
  };
  auto ins = handles(inputs, true);
  auto outs = handles(outputs, false);
  // The handles go to the runner directly, with no slicing.
  runner.execute(ins, outs);

  // `profiling` was read on entry, so the record this call started is the one closed here.
  if (profiling) {
    std::lock_guard lock(profileMutex);
    profileRecord(key.str(), label).end();
  }
}

}  // namespace korvanrt::client
