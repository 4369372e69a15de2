#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runner/korvan_runner.hpp"
#include "tensor/tensor_view.hpp"

namespace korvanrt {

namespace detail {
// The options map of a simulator runner: made before the runner base, which
// keeps a pointer to it, and kept for the runner's whole life.
struct KteSimOptionsHolder {
  OptionsMap kteSimOptions_;
};
}  // namespace detail

// Runs a partition on the tile-array simulator instead of the device. The
// base converts the caller's tensors; the device step writes the device
// inputs as text files of 32-bit words into <partition>/ktecompiler/data,
// copies the weights file there as "wts32.txt", starts "ktesimulator"
// (found through PATH) in <partition>/ktecompiler with the arguments
// "--pkg-dir=./Work" and each option of ktecompiler/ktesim_cmd_opts.txt
// (see kteSimArguments; no shell is involved), and reads the single device
// output back from data/ofm32_0.txt.
//
// Word files: one word per line as 8 lower-case hexadecimal digits; word k
// of a tensor is its bytes 4k to 4k + 3 in little-endian order.
//
// Calls on one runner take turns. The files live in the package directory,
// so two runners (or processes) on the same package directory must not
// simulate at the same time: they would overwrite each other's files.
class KorvanKTESimRunner : private detail::KteSimOptionsHolder, public KorvanRunner {
 public:
  // `hsiPath`: the partition's "korvanrt-hsi.json"; `weightsPath`: the
  // weights in text form. `deviceName` and `runnerFlag` are not used.
  KorvanKTESimRunner(const std::string& hsiPath, const std::string& partitionDir,
                     const std::string& weightsPath, const std::string& deviceName, bool runnerFlag,
                     bool profiling);
  ~KorvanKTESimRunner() override;

  void executeDevice(const std::vector<client::ErtTensorType>& inputs,
                     const std::vector<client::ErtTensorType>& outputs) override;
  // Not supported: always throws.
  void executeDevice(const std::vector<Bf16TensorView>& inputs,
                     const std::vector<Bf16TensorView>& outputs,
                     const std::vector<Bf16TensorView>& weights) override;

  // The simulation step over views of the device tensors (instantiated for
  // int8_t and uint16_t elements): `dir` is the compiler directory,
  // `weights` the weights file to copy.
  template <typename T>
  void executeDeviceb4ByteAligned(const std::vector<TensorView<T>>& inputs,
                                  const std::vector<TensorView<T>>& outputs, const std::string& dir,
                                  const std::string& weights, const HWClusterParams& params);

  const std::string& compilerDir() const { return compilerDir_; }
  const std::string& weightsFile() const { return weightsFile_; }

 private:
  std::string compilerDir_;
  std::string weightsFile_;
  std::mutex simulationMutex_;
};

extern template void KorvanKTESimRunner::executeDeviceb4ByteAligned<int8_t>(
    const std::vector<TensorView<int8_t>>&, const std::vector<TensorView<int8_t>>&,
    const std::string&, const std::string&, const HWClusterParams&);
extern template void KorvanKTESimRunner::executeDeviceb4ByteAligned<uint16_t>(
    const std::vector<TensorView<uint16_t>>&, const std::vector<TensorView<uint16_t>>&,
    const std::string&, const std::string&, const HWClusterParams&);

// The options of an options file's text `text` (read from `path`, named in
// messages): each line is one argument exactly as written, without its line
// feed and one carriage return before it. Lines that are empty or hold only
// blanks and tabs give none. A line holding a NUL byte is refused.
std::vector<std::string> kteSimOptionArguments(std::string_view text, const std::string& path);

// The simulator's argument vector for compiler directory `dir`:
// "ktesimulator", "--pkg-dir=./Work", then the options of
// <dir>/ktesim_cmd_opts.txt when it can be opened.
std::vector<std::string> kteSimArguments(const std::string& dir);

// The same run as a command line for people to read:
// "cd <dir> && ktesimulator --pkg-dir=./Work " followed, when
// <dir>/ktesim_cmd_opts.txt can be opened, by a blank and each of its lines,
// and one more blank. The directory is quoted when it holds anything outside
// plain path characters; the options are shown as they are.
std::string kteSimCommandLine(const std::string& dir);

}  // namespace korvanrt
