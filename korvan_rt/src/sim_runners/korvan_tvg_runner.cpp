// The reference runner's device step and the conversions between device
// tensors and the number lists of the reference model. The Python side is in
// tvg_python.cpp.

#include "sim_runners/korvan_tvg_runner.hpp"

#include <bit>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <type_traits>

#include "core/checked_size.hpp"
#include "core/option_cast.hpp"
#include "korvanrt/types.hpp"

namespace korvanrt {

namespace {

// The source location the runner's exceptions carry, with the line of each
// raise.
constexpr const char* kSource = "korvan_rt/src/KorvanTVGRunner";
constexpr int kOutputSizeLine = 150;
constexpr int kInputTypeLine = 692;
constexpr int kOutputTypeLine = 729;
constexpr int kBf16ViewsLine = 744;

// The runner reads no option but "tvg_python_runtime_cfg", and gives its
// base none.
RuntimeConfig noOptions() {
  return readRuntimeConfig(std::map<std::string, std::any>{});
}

// A flat view over a device tensor handle, by its element type.
TVGTensorView viewOf(const client::ErtTensorType& t, bool input, size_t index) {
  // Each message names the side and position, such as "Device output 2", and carries the input or
  // the output location constant, so callers can tell which tensor failed.
  const char* side = input ? "input" : "output";
  if (t.impl == nullptr)
    throw KorvanRTException(
        "Device " + std::string(side) + " " + std::to_string(index) + " has no tensor description",
        kSource, input ? kInputTypeLine : kOutputTypeLine);
  const client::TensorMetadataType& m = t.impl->getMetadata();
  const auto count = checkedProduct(m.shape);
  // checkedProduct gives no value when the product of the shape overflows; a count that fits its
  // type but not size_t is refused too, so the span length below is exact.
  if (!count || *count > SIZE_MAX)
    throw KorvanRTException("Device " + std::string(side) + " " + std::to_string(index) +
                                " has more elements than memory can hold",
                            kSource, input ? kInputTypeLine : kOutputTypeLine);
  const size_t n = static_cast<size_t>(*count);
  // A tensor with zero elements, such as shape {0, 5}, may have no host memory; its span is empty
  // and is never read or written.
  if (t.data == nullptr && n != 0)
    throw KorvanRTException(
        "Device " + std::string(side) + " " + std::to_string(index) + " has no host memory",
        kSource, input ? kInputTypeLine : kOutputTypeLine);
  // The span type fixes the variant index used later: float 0, int8 1, bfloat16 bit patterns as
  // uint16 2, int16 3, bool 4.
  switch (m.dtype) {
    case client::BF16:
      return std::span<uint16_t>(static_cast<uint16_t*>(t.data), n);
    case client::INT8:
      return std::span<int8_t>(static_cast<int8_t*>(t.data), n);
    case client::INT16:
      return std::span<int16_t>(static_cast<int16_t*>(t.data), n);
    case client::BOOL:
      return std::span<bool>(static_cast<bool*>(t.data), n);
    case client::FP32:
      return std::span<float>(static_cast<float*>(t.data), n);
    default:
      break;
  }
  // Reached only for a dtype the switch does not map to a span.
  if (input)
    throw KorvanRTException(
        "Unsupported input tensor type for TVG simulation: " + client::toString(m.dtype), kSource,
        kInputTypeLine);
  throw KorvanRTException(
      "Unsupported output tensor type for TVG simulation: " + client::toString(m.dtype), kSource,
      kOutputTypeLine);
}

// Marked noreturn so the switch default and the else branches of the visitors below need no value
// or break after it.
[[noreturn]] void unsupportedType() {
  throw std::runtime_error("Unsupported tensor type");
}

std::vector<std::string> formats(size_t count, const HWClusterParams& params,
                                 const std::string& side, bool hw) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Any side other than "input" reads the outputs.
    const IOParams entry = side == "input" ? params.getInput(i) : params.getOutput(i);
    out.push_back(hw ? entry.hwFormat() : entry.cpuFormat());
  }
  return out;
}

}  // namespace

KorvanTVGRunner::KorvanTVGRunner(const std::string& hsiPath, const std::string& partitionDir,
                                 const std::string& tvgFile, const std::string& outputGenDir,
                                 const std::string& /*deviceName*/, bool profiling,
                                 const OptionsMap& options)
    : KorvanRunner(std::string(), hsiPath, noOptions(), profiling),
      partitionDir_(partitionDir),
      tvgFile_(tvgFile),
      outputGenDir_(outputGenDir) {
  // Gives the partition an entry before any execution, so batchCount returns 0 instead of throwing
  // from at().
  batchCounts_[partitionDir_] = 0;
  if (auto found = options.find("tvg_python_runtime_cfg"); found != options.end())
    pythonCfg_ = optionAs<std::string>(found->second, "tvg_python_runtime_cfg");
}

KorvanTVGRunner::~KorvanTVGRunner() = default;

uint32_t KorvanTVGRunner::batchCount() const {
  std::lock_guard lock(countMutex_);
  return batchCounts_.at(partitionDir_);
}

void KorvanTVGRunner::executeDevice(const std::vector<client::ErtTensorType>& inputs,
                                    const std::vector<client::ErtTensorType>& outputs) {
  uint32_t count = 0;
  {
    std::lock_guard lock(countMutex_);
    // Taken and increased under the lock, so the first execution gets 1 (directory batch_1), and
    // two concurrent executions never get the same number.
    count = ++batchCounts_[partitionDir_];
  }
  std::vector<TVGTensorView> in, out;
  in.reserve(inputs.size());
  out.reserve(outputs.size());
  // The views are built after the count is taken, so an execution that fails here still uses up
  // its number and the next one gets the following directory.
  for (size_t i = 0; i < inputs.size(); ++i) in.push_back(viewOf(inputs[i], true, i));
  for (size_t i = 0; i < outputs.size(); ++i) out.push_back(viewOf(outputs[i], false, i));
  tvgTopUnified(in, out, partitionDir_, tvgFile_, outputGenDir_, getHWClusterParams(), count,
                pythonCfg_);
}

void KorvanTVGRunner::executeDevice(const std::vector<Bf16TensorView>&,
                                    const std::vector<Bf16TensorView>&,
                                    const std::vector<Bf16TensorView>&) {
  throw KorvanRTException("Not implemented: TVG simulation from bfloat16, bfloat16 to bfloat16\n",
                          kSource, kBf16ViewsLine);
}

std::string tvgOutputDir(const std::string& partitionDir, const std::string& tvgFile,
                         uint32_t count) {
  // Any file name other than "tensor_dims.json" counts as "mlir"; for example, "tensor_dims.json"
  // with count 3 gives partitionDir/tvg_output.dir.tensor_dims.batch_3.
  const std::string kind = tvgFile == "tensor_dims.json" ? "tensor_dims" : "mlir";
  return (std::filesystem::path(partitionDir) /
          ("tvg_output.dir." + kind + ".batch_" + std::to_string(count)))
      .string();
}

void tvgTopUnified(const std::vector<TVGTensorView>& inputs,
                   const std::vector<TVGTensorView>& outputs, const std::string& partitionDir,
                   const std::string& tvgFile, const std::string& outputGenDir,
                   const HWClusterParams& params, uint32_t count, const std::string& pythonCfg) {
  // Checked before any output, so getInput and getOutput below are only asked for positions the
  // partition has.
  if (inputs.size() != params.numInputs() || outputs.size() != params.numOutputs())
    throw std::invalid_argument("TVG run with " + std::to_string(inputs.size()) + " inputs and " +
                                std::to_string(outputs.size()) + " outputs, the partition has " +
                                std::to_string(params.numInputs()) + " and " +
                                std::to_string(params.numOutputs()));
  std::cout << "INFO: the directory for the partition is " << partitionDir << "\n\n";
  std::cout << "INFO: the irfile is: " << tvgFile << "\n\n";

  std::vector<std::string> inputTypes, outputTypes;
  getFeatureMapDataType(inputs, inputTypes);
  getFeatureMapDataType(outputs, outputTypes);
  std::vector<std::vector<float>> inputValues;
  std::vector<std::vector<uint32_t>> inputShapes, outputShapes;
  // Inputs go to the model with their hardware shape, while the outputs are described by their CPU
  // shape.
  convert2vector(inputs, params, inputValues, inputShapes);
  extractCpuOutShape(outputs.size(), params, outputShapes);
  const auto inHw = getTensorFormat(inputs.size(), params, "input");
  const auto inCpu = getCpuFormat(inputs.size(), params, "input");
  const auto outHw = getTensorFormat(outputs.size(), params, "output");
  const auto outCpu = getCpuFormat(outputs.size(), params, "output");

  const std::string path = (std::filesystem::path(partitionDir) / tvgFile).string();
  const std::string outputDir = tvgOutputDir(partitionDir, tvgFile, count);

  std::vector<std::vector<float>> outputValues;
  // Failures inside the model are printed rather than thrown; they leave outputValues short, and
  // write2TensorArray then throws for every output that got no list.
  TVGModelUnified(path, inputValues, inputShapes, outputShapes, outputValues, inHw, inCpu, outHw,
                  outCpu, inputTypes, outputTypes, outputGenDir, outputDir, pythonCfg);
  write2TensorArray(outputValues, outputs);
}

void getFeatureMapDataType(const std::vector<TVGTensorView>& views,
                           std::vector<std::string>& typeNames) {
  for (const auto& v : views) {
    // Only the first three variant alternatives have a model type name; int16 and bool views
    // throw.
    switch (v.index()) {
      case 0:
        typeNames.emplace_back("float");
        break;
      case 1:
        typeNames.emplace_back("int8");
        break;
      case 2:
        typeNames.emplace_back("bfloat16");
        break;
      default:
        unsupportedType();
    }
  }
}

void convert2vector(const std::vector<TVGTensorView>& inputs, const HWClusterParams& params,
                    std::vector<std::vector<float>>& values,
                    std::vector<std::vector<uint32_t>>& shapes) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::vector<float> v;
    std::visit(
        [&](const auto& view) {
          using T = typename std::decay_t<decltype(view)>::value_type;
          if constexpr (std::is_same_v<T, float> || std::is_same_v<T, int8_t> ||
                        std::is_same_v<T, uint16_t>) {
            v.reserve(view.size());
            // int8 values and uint16 bit patterns, 0 to 65535, are all exact in a float, so the
            // model sees the stored values unchanged.
            for (const T x : view) v.push_back(static_cast<float>(x));
          } else {
            unsupportedType();
          }
        },
        inputs[i]);
    values.push_back(std::move(v));
    const IOParams entry = params.getInput(i);
    // The second argument of getShape is the name of the shape asked for; here it is the hardware
    // shape in the input's hardware format.
    shapes.push_back(entry.getShape(entry.hwFormat(), "hw_shape").dims());
  }
}

void extractCpuOutShape(size_t count, const HWClusterParams& params,
                        std::vector<std::vector<uint32_t>>& shapes) {
  for (size_t i = 0; i < count; ++i) {
    const IOParams entry = params.getOutput(i);
    shapes.push_back(entry.getShape(entry.cpuFormat(), "cpu_shape").dims());
  }
}

std::vector<std::string> getTensorFormat(size_t count, const HWClusterParams& params,
                                         const std::string& side) {
  return formats(count, params, side, true);
}

std::vector<std::string> getCpuFormat(size_t count, const HWClusterParams& params,
                                      const std::string& side) {
  return formats(count, params, side, false);
}

std::vector<float> convertToFloatVec(const std::vector<float>& values, const std::string& type) {
  // Any type other than "bfloat16" returns a copy of the list unchanged.
  if (type != "bfloat16") return values;
  std::vector<float> out;
  out.reserve(values.size());
  for (const float v : values) {
    // The values are bit patterns below 2^16; anything else is truncated
    // to its low bits, never converted out of range.
    const double d = std::trunc(static_cast<double>(v));
    uint32_t bits = 0;
    // NaN and infinities become bit pattern 0, that is 0.0f; fmod keeps the value inside int64
    // range before the casts.
    if (std::isfinite(d))
      bits = static_cast<uint32_t>(static_cast<int64_t>(std::fmod(d, 4294967296.0)));
    // The shift drops everything above the low 16 bits: 16256.0 (0x3F80) becomes 0x3F800000, which
    // is 1.0f, and -1.0 becomes 0xFFFF0000.
    out.push_back(std::bit_cast<float>(bits << 16));
  }
  return out;
}

std::vector<std::vector<float>> convertToFloatVec2D(const std::vector<std::vector<float>>& values,
                                                    const std::vector<std::string>& types) {
  std::vector<std::vector<float>> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    out.push_back(i < types.size() ? convertToFloatVec(values[i], types[i]) : values[i]);
  return out;
}

std::vector<float> convertFloatToBfloat16Vec(const std::vector<float>& values) {
  std::vector<float> out;
  out.reserve(values.size());
  // The low 16 bits are dropped, not rounded: 1.0f (0x3F800000) becomes 16256.0f, and 1.00390625f
  // (0x3F808000) becomes 16256.0f too.
  for (const float v : values) out.push_back(static_cast<float>(std::bit_cast<uint32_t>(v) >> 16));
  return out;
}

namespace {

// Truncation toward zero, low bits kept: values outside the target's range
// wrap instead of being undefined.
template <typename T>
T truncated(float v) {
  if (!std::isfinite(v)) return T{0};
  const double t = std::trunc(static_cast<double>(v));
  // fmod keeps the sign, and the result stays below 65536 in magnitude, so it fits int32.
  // Converting that int32 to T then keeps its low bits: 70000.7 gives 4464, which is 4464 as
  // uint16 and 112 as int8, and -1.5 gives -1, which is 65535 as uint16.
  const double wrapped = std::fmod(t, 65536.0);
  return static_cast<T>(static_cast<int32_t>(wrapped));
}

}  // namespace

template <typename T>
void writeData(T* dst, const std::vector<float>& values, size_t count, size_t outputIndex) {
  // The lengths are compared before any element is written, so a mismatch leaves the output
  // untouched.
  if (count != values.size()) {
    std::cout << "WARNING: output size set by runner is " << count << ", "
              << "while the size of data arr from TVG is " << values.size() << ".\n";
    throw KorvanRTException("Output size mismatch at output_" + std::to_string(outputIndex) +
                                ", data output size is " + std::to_string(values.size()) +
                                ", model output size is " + std::to_string(count),
                            kSource, kOutputSizeLine);
  }
  for (size_t i = 0; i < count; ++i) {
    // Floats are copied without conversion; only the integer element types go through truncated.
    if constexpr (std::is_same_v<T, float>)
      dst[i] = values[i];
    else
      dst[i] = truncated<T>(values[i]);
  }
}

// Instantiated for the three element types that write2TensorArray writes, so calls through the
// header template link from other sources.
template void writeData<float>(float*, const std::vector<float>&, size_t, size_t);
template void writeData<int8_t>(int8_t*, const std::vector<float>&, size_t, size_t);
template void writeData<uint16_t>(uint16_t*, const std::vector<float>&, size_t, size_t);

void write2TensorArray(const std::vector<std::vector<float>>& values,
                       const std::vector<TVGTensorView>& outputs) {
  // Static, so the reference taken below stays valid for every output.
  static const std::vector<float> kNone;
  for (size_t i = 0; i < outputs.size(); ++i) {
    // A list the reference model did not give counts as an empty one, so an
    // output is never left as it was without an error.
    const bool given = i < values.size();
    const std::vector<float>& list = given ? values[i] : kNone;
    std::visit(
        [&](const auto& view) {
          using T = typename std::decay_t<decltype(view)>::value_type;
          if constexpr (std::is_same_v<T, float> || std::is_same_v<T, int8_t> ||
                        std::is_same_v<T, uint16_t>) {
            // An empty output with no list would otherwise pass writeData, because both counts are
            // 0; a non-empty one fails there against the empty list.
            if (!given && view.empty())
              throw KorvanRTException("Output size mismatch at output_" + std::to_string(i) +
                                          ", the reference model gave no data for it",
                                      kSource, kOutputSizeLine);
            writeData<T>(view.data(), list, view.size(), i);
          } else {
            // int16 and bool output views reach this branch and throw std::runtime_error.
            unsupportedType();
          }
        },
        outputs[i]);
  }
}

}  // namespace korvanrt
