#pragma once

// The test-vector reference runner: executes a partition with the compiler's
// reference model (a Python module run by the embedded interpreter) instead
// of the device. The Python headers stay inside the runner's sources.

#include <any>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "runner/korvan_runner.hpp"

// The interpreter's object type (PyObject), declared without its headers.
struct _object;

namespace korvanrt {

// A flat view over the elements of one device tensor, by element type:
// float, int8, bfloat16 bit patterns, int16, bool.
using TVGTensorView = std::variant<std::span<float>, std::span<int8_t>, std::span<uint16_t>,
                                   std::span<int16_t>, std::span<bool>>;

class KorvanTVGRunner : public KorvanRunner {
 public:
  // `tvgFile` is the name of the partition's intermediate representation
  // ("par.subgraph.dse.mlir" or "tensor_dims.json"), `outputGenDir` the
  // directory holding the reference module. Of `options` only
  // "tvg_python_runtime_cfg" is read (a std::string, else KorvanRTException
  // naming the option and both types).
  // `deviceName` is not used.
  KorvanTVGRunner(const std::string& hsiPath, const std::string& partitionDir,
                  const std::string& tvgFile, const std::string& outputGenDir,
                  const std::string& deviceName, bool profiling, const OptionsMap& options);
  ~KorvanTVGRunner() override;

  // One reference execution into its own output directory.
  void executeDevice(const std::vector<client::ErtTensorType>& inputs,
                     const std::vector<client::ErtTensorType>& outputs) override;
  // Always throws: the reference model takes no bfloat16-only calls.
  void executeDevice(const std::vector<Bf16TensorView>& inputs,
                     const std::vector<Bf16TensorView>& outputs,
                     const std::vector<Bf16TensorView>& weights) override;

  // Executions of the partition so far.
  uint32_t batchCount() const;
  const std::string& pythonCfg() const { return pythonCfg_; }

 private:
  std::string partitionDir_;
  std::string tvgFile_;
  std::string outputGenDir_;
  std::string pythonCfg_;
  // Executions per partition directory; two threads executing one runner
  // each get their own count.
  std::unordered_map<std::string, uint32_t> batchCounts_;
  mutable std::mutex countMutex_;
};

// Major and minor version of the embedded interpreter, initialising it when
// nobody has.
std::pair<int, int> embeddedPythonVersion();

// The output directory of execution `count`:
// partitionDir/tvg_output.dir.<tensor_dims|mlir>.batch_<count>.
std::string tvgOutputDir(const std::string& partitionDir, const std::string& tvgFile,
                         uint32_t count);

// One reference execution: the device inputs to Python, its results into the
// device outputs.
void tvgTopUnified(const std::vector<TVGTensorView>& inputs,
                   const std::vector<TVGTensorView>& outputs, const std::string& partitionDir,
                   const std::string& tvgFile, const std::string& outputGenDir,
                   const HWClusterParams& params, uint32_t count, const std::string& pythonCfg);

// The call of gen_ifms_and_ofms.gen_ifms_and_ofms_runner. The lists of the
// result are appended to `outputValues` up to the first entry that is not a
// list of numbers or a change of the result while it is read (none when the
// call fails). Python errors are printed and cleared, never thrown.
void TVGModelUnified(const std::string& path, const std::vector<std::vector<float>>& inputValues,
                     const std::vector<std::vector<uint32_t>>& inputShapes,
                     const std::vector<std::vector<uint32_t>>& outputShapes,
                     std::vector<std::vector<float>>& outputValues,
                     const std::vector<std::string>& inputHwFormats,
                     const std::vector<std::string>& inputCpuFormats,
                     const std::vector<std::string>& outputHwFormats,
                     const std::vector<std::string>& outputCpuFormats,
                     const std::vector<std::string>& inputTypes,
                     const std::vector<std::string>& outputTypes, const std::string& outputGenDir,
                     const std::string& outputDir, const std::string& pythonCfg);

// "float", "int8" or "bfloat16" per view; int16 and bool views throw
// std::runtime_error "Unsupported tensor type".
void getFeatureMapDataType(const std::vector<TVGTensorView>& views,
                           std::vector<std::string>& typeNames);
// Every input element as a float, with the input's device shape.
void convert2vector(const std::vector<TVGTensorView>& inputs, const HWClusterParams& params,
                    std::vector<std::vector<float>>& values,
                    std::vector<std::vector<uint32_t>>& shapes);
void extractCpuOutShape(size_t count, const HWClusterParams& params,
                        std::vector<std::vector<uint32_t>>& shapes);
// "hw_format" (getTensorFormat) or "cpu_format" (getCpuFormat) of the first
// `count` inputs ("input") or outputs (anything else).
std::vector<std::string> getTensorFormat(size_t count, const HWClusterParams& params,
                                         const std::string& side);
std::vector<std::string> getCpuFormat(size_t count, const HWClusterParams& params,
                                      const std::string& side);
// "bfloat16": every value read as a bit pattern and widened to its float;
// other types unchanged.
std::vector<float> convertToFloatVec(const std::vector<float>& values, const std::string& type);
std::vector<std::vector<float>> convertToFloatVec2D(const std::vector<std::vector<float>>& values,
                                                    const std::vector<std::string>& types);
// The upper 16 bits of every float (truncation), as a float.
std::vector<float> convertFloatToBfloat16Vec(const std::vector<float>& values);
// New Python lists (a reference the caller owns); the interpreter lock must
// be held.
_object* vector2dToPylist(const std::vector<std::vector<float>>& values);
_object* vector2dToPylist(const std::vector<std::vector<uint32_t>>& values);
_object* vectorStringToPylist(const std::vector<std::string>& values);
// Writes the reference results into the output views; a missing list or one
// of another length fails (writeData).
void write2TensorArray(const std::vector<std::vector<float>>& values,
                       const std::vector<TVGTensorView>& outputs);
// Copies `values` into `count` elements at `dst`: floats as they are, int8
// and uint16 truncated toward zero with their low bits kept. Another number
// of values prints a warning and throws.
template <typename T>
void writeData(T* dst, const std::vector<float>& values, size_t count, size_t outputIndex);

}  // namespace korvanrt
