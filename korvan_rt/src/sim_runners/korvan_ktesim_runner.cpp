#include "sim_runners/korvan_ktesim_runner.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "core/checked_size.hpp"
#include "core/data_types.hpp"
#include "korvanrt/types.hpp"
#include "sim_runners/word_text.hpp"

namespace korvanrt {
namespace {

constexpr const char* kSource = "korvan_rt/src/KorvanKTESimRunner";
// Where the runner's long-standing failures are reported from.
constexpr int kLineSingleOutput = 31;
constexpr int kLineSimulatorFailed = 71;
constexpr int kLineNoOutputFile = 80;
constexpr int kLineTrailingData = 98;
constexpr int kLineBf16Views = 177;

[[noreturn]] void fail(const std::string& message, int line) {
  throw KorvanRTException(message, kSource, line);
}
#define KTESIM_THROW(message) fail((message), __LINE__)

const char* const kSingleOutput = "ktesimulation only supports a single ofm\n";

// The simulator's program (found through PATH) and its first argument.
const char* const kSimulatorProgram = "ktesimulator";
const char* const kPackageDirArgument = "--pkg-dir=./Work";

// The simulator's command without the options file, as text.
const char* const kSimulatorCommand = "ktesimulator --pkg-dir=./Work ";

// A tensor's bytes must be whole 32-bit words.
void requireWords(uint64_t bytes, const char* side, size_t index) {
  if (bytes % 4 != 0)
    KTESIM_THROW(std::string("ktesimulation: ") + side + " " + std::to_string(index) + " has " +
                 std::to_string(bytes) + " bytes, not a whole number of 32-bit words");
}

// Reads `size` bytes (a multiple of 4) of words from the text of `path`
// into `out`: each word is one hexadecimal number of at most 8 digits after
// optional white space, followed by white space or the end. After the last
// word only line feeds may follow.
void readWords(const std::string& text, const std::string& path, uint8_t* out, uint64_t size) {
  const uint64_t words = size / 4;
  size_t at = 0;
  for (uint64_t k = 0; k < words; ++k) {
    uint32_t word = 0;
    const word_text::Scan scan = word_text::next(text, at, word);
    if (scan == word_text::Scan::end)
      KTESIM_THROW("'" + path + "' ends after " + std::to_string(k) + " words: word " +
                   std::to_string(k) + " of the " + std::to_string(words) + " expected (" +
                   std::to_string(size) + " bytes) is missing");
    if (scan == word_text::Scan::notHex)
      KTESIM_THROW("'" + path + "': word " + std::to_string(k) +
                   " is not a 32-bit hexadecimal number");
    std::memcpy(out + 4 * k, &word, 4);
  }
  for (; at < text.size(); ++at)
    if (text[at] != '\n')
      fail("'" + path + "' has more data than expected. Expected " + std::to_string(size) +
               " bytes of data.",
           kLineTrailingData);
}

// The program `name` in the first absolute directory of PATH that holds it
// as an executable file. Relative entries (".", "") are skipped: the child
// starts in the package's directory, and a program shipped in the package
// must not be the one that runs.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t end = std::min(dirs.find(':'), dirs.size());
    const std::string_view dir = dirs.substr(0, end);
    dirs.remove_prefix(std::min(end + 1, dirs.size()));
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate))
      return candidate;
  }
  return {};
}

// Runs `arguments` (the first names the program, looked up through PATH)
// with `dir` as the working directory, inheriting the environment and the
// standard streams, and waits for it. True when it ran and exited with 0.
bool runProgram(const std::vector<std::string>& arguments, const std::string& dir) {
  const std::string program = findProgram(arguments.front());
  if (program.empty()) return false;
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  pid_t child = 0;
  int started = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  if (started == 0)
    started = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Characters a directory may hold and still be shown as it is.
bool plainPathCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("/._-+,:=@%", c) != nullptr;
}

std::string shellWord(const std::string& text) {
  bool plain = !text.empty();
  for (char c : text) plain = plain && plainPathCharacter(c);
  if (plain) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Bytes of a caller's or device tensor from its description.
uint64_t tensorBytes(const client::TensorMetadataType& m, const char* side, size_t index) {
  const auto bytes = checkedProduct(m.shape, elementSize(m.dtype));
  if (!bytes)
    KTESIM_THROW(std::string("ktesimulation: the shape of ") + side + " " + std::to_string(index) +
                 " has more bytes than 64 bits count");
  return *bytes;
}

}  // namespace

std::vector<std::string> kteSimOptionArguments(std::string_view text, const std::string& path) {
  std::vector<std::string> arguments;
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos)
      KTESIM_THROW("ktesimulation: line " + std::to_string(number) + " of " + path +
                   " holds a NUL byte, which no command-line option can carry");
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    arguments.emplace_back(line);
  }
  return arguments;
}

std::vector<std::string> kteSimArguments(const std::string& dir) {
  std::vector<std::string> arguments{kSimulatorProgram, kPackageDirArgument};
  const std::string path = dir + "/ktesim_cmd_opts.txt";
  if (std::ifstream opts(path, std::ios::binary); opts.is_open()) {
    const std::string text{std::istreambuf_iterator<char>(opts), std::istreambuf_iterator<char>()};
    for (auto& option : kteSimOptionArguments(text, path)) arguments.push_back(std::move(option));
  }
  return arguments;
}

std::string kteSimCommandLine(const std::string& dir) {
  std::string command = kSimulatorCommand;
  if (std::ifstream opts(dir + "/ktesim_cmd_opts.txt"); opts.is_open()) {
    for (;;) {
      std::string line;
      const bool read = static_cast<bool>(std::getline(opts, line));
      if (!read) line.clear();
      command += " " + line;
      if (!read) break;
    }
  }
  return "cd " + shellWord(dir) + " && " + command;
}

KorvanKTESimRunner::KorvanKTESimRunner(const std::string& hsiPath, const std::string& partitionDir,
                                       const std::string& weightsPath,
                                       const std::string& /*deviceName*/, bool /*runnerFlag*/,
                                       bool profiling)
    : KorvanRunner(std::string(), hsiPath, &kteSimOptions_, profiling),
      compilerDir_(partitionDir + "/ktecompiler"),
      weightsFile_(weightsPath) {}

KorvanKTESimRunner::~KorvanKTESimRunner() = default;

void KorvanKTESimRunner::executeDevice(const std::vector<client::ErtTensorType>& inputs,
                                       const std::vector<client::ErtTensorType>& outputs) {
  if (outputs.size() != 1) fail(kSingleOutput, kLineSingleOutput);
  // Bfloat16 partitions move 16-bit elements, every other one bytes. Each
  // view covers its own tensor's bytes, whatever its element type.
  auto run = [&]<typename T>(T) {
    auto views = [&](const std::vector<client::ErtTensorType>& list, const char* side) {
      std::vector<TensorView<T>> out;
      out.reserve(list.size());
      for (size_t i = 0; i < list.size(); ++i) {
        const auto& m = callerMetadata(list[i], side, i);
        const uint64_t bytes = tensorBytes(m, side, i);
        requireWords(bytes, side, i);
        Shape shape =
            elementSize(m.dtype) == sizeof(T) ? toShape(m.shape) : Shape{bytes / sizeof(T)};
        out.emplace_back(static_cast<T*>(list[i].data), std::move(shape));
      }
      return out;
    };
    executeDeviceb4ByteAligned<T>(views(inputs, "input"), views(outputs, "output"), compilerDir_,
                                  weightsFile_, getHWClusterParams());
  };
  const bool bf16 = !inputs.empty() && callerMetadata(inputs[0], "input", 0).dtype == client::BF16;
  if (bf16)
    run(uint16_t{});
  else
    run(int8_t{});
}

void KorvanKTESimRunner::executeDevice(const std::vector<Bf16TensorView>&,
                                       const std::vector<Bf16TensorView>&,
                                       const std::vector<Bf16TensorView>&) {
  fail("Not implemented: KTE simulation from bfloat16, bfloat16 to bfloat16\n", kLineBf16Views);
}

template <typename T>
void KorvanKTESimRunner::executeDeviceb4ByteAligned(const std::vector<TensorView<T>>& inputs,
                                                    const std::vector<TensorView<T>>& outputs,
                                                    const std::string& dir,
                                                    const std::string& weights,
                                                    const HWClusterParams& params) {
  if (outputs.size() != 1) fail(kSingleOutput, kLineSingleOutput);
  // Everything that would leave partial words or files is refused before
  // the first file is written.
  if (inputs.size() != params.numInputs())
    KTESIM_THROW("ktesimulation: received " + std::to_string(inputs.size()) +
                 " inputs, the partition has " + std::to_string(params.numInputs()));
  if (params.numOutputs() != 1) fail(kSingleOutput, kLineSingleOutput);
  for (size_t i = 0; i < inputs.size(); ++i) requireWords(inputs[i].size() * sizeof(T), "input", i);
  const uint64_t outputBytes = outputs[0].size() * sizeof(T);
  requireWords(outputBytes, "output", 0);

  const std::lock_guard lock(simulationMutex_);
  const std::string data = dir + "/data";
  std::filesystem::create_directories(data);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string path = data + "/ifm32_" + std::to_string(i) + ".txt";
    const std::string text = word_text::format(reinterpret_cast<const uint8_t*>(inputs[i].data),
                                               inputs[i].size() * sizeof(T));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    if (!file) KTESIM_THROW("ktesimulation: could not write " + path);
  }
  std::filesystem::copy_file(weights, data + "/wts32.txt",
                             std::filesystem::copy_options::overwrite_existing);

  const std::vector<std::string> arguments = kteSimArguments(dir);
  // An output left by an earlier call must not pass for this one's.
  const std::string outputPath = data + "/ofm32_0.txt";
  std::error_code ignored;
  std::filesystem::remove(outputPath, ignored);
  if (!runProgram(arguments, dir)) fail("ktesimulator failed!", kLineSimulatorFailed);

  std::ifstream result(outputPath, std::ios::binary);
  if (!result.is_open()) fail("Could not open " + outputPath, kLineNoOutputFile);
  const std::string text{std::istreambuf_iterator<char>(result), std::istreambuf_iterator<char>()};
  readWords(text, outputPath, reinterpret_cast<uint8_t*>(outputs[0].data), outputBytes);
}

template void KorvanKTESimRunner::executeDeviceb4ByteAligned<int8_t>(
    const std::vector<TensorView<int8_t>>&, const std::vector<TensorView<int8_t>>&,
    const std::string&, const std::string&, const HWClusterParams&);
template void KorvanKTESimRunner::executeDeviceb4ByteAligned<uint16_t>(
    const std::vector<TensorView<uint16_t>>&, const std::vector<TensorView<uint16_t>>&,
    const std::string&, const std::string&, const HWClusterParams&);

}  // namespace korvanrt
