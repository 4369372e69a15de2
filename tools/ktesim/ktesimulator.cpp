// ktesimulator: runs a partition's device program on the emulated device for
// the simulator runner. Started in the partition's "ktecompiler" directory,
// it reads the device inputs and the weights as word files from data/, runs
// the program that the package writer put into the package directory
// (--pkg-dir, "Work") and writes the single device output to
// data/ofm32_0.txt. See README.md beside this file.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qel/fabpak_builder.hpp"
#include "qel/qel.hpp"
#include "qel/uuid.hpp"
#include "sim_runners/word_text.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace word_text = korvanrt::word_text;

// What went wrong, for standard error; the exit status is 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A command line the program does not take; the exit status is 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Printed on standard error after the specific message of every refused command line, before main
// returns 2.
constexpr const char* kUsage =
    "usage: ktesimulator --pkg-dir=DIR [--data-dir=DIR] [--timeout-ms=N] [--verbose]\n"
    "  --pkg-dir=DIR     the simulator's package directory (kte_layout.json, the program)\n"
    "  --data-dir=DIR    where the word files are (default: data)\n"
    "  --timeout-ms=N    longest simulated run in milliseconds, 0 for no limit (default 60000)\n"
    "  --verbose         report each step on standard output\n";

// Options left off the command line keep these defaults; pkgDir has none, and parseArguments
// refuses a line without it.
struct Settings {
  fs::path pkgDir;
  fs::path dataDir = "data";
  uint64_t timeoutMs = 60000;
  bool verbose = false;
};

// A directory the command line names must lie below the working directory
// (the partition's compiler directory): relative, without "..".
bool insideWorkingDirectory(const fs::path& dir) {
  // has_root_path refuses absolute paths and paths with a root name alike; the empty path is
  // refused as well.
  if (dir.empty() || dir.has_root_path()) return false;
  // Iterating a path yields its elements, so "a/../b" gives "a", "..", "b" and is refused, while
  // an element such as "..x" is not ".." and passes.
  for (const auto& part : dir)
    if (part == "..") return false;
  return true;
}

// Turns the text after "--pkg-dir=" or "--data-dir=" into a path, or throws a UsageError naming
// the option.
fs::path directoryArgument(std::string_view value, const std::string& option) {
  if (value.empty()) throw UsageError(option + " needs a directory");
  fs::path dir{std::string(value)};
  if (!insideWorkingDirectory(dir))
    throw UsageError(option + " must name a directory below the working directory, not \"" +
                     dir.string() + "\"");
  return dir;
}

// At most 12 decimal digits keep the value below 10^12, so the multiply-and-add cannot wrap a
// uint64_t; "60000" goes 6, 60, 600, 6000, 60000. Leading zeros are accepted ("007" is 7), while
// signs, spaces and an empty text are refused.
uint64_t parseCount(std::string_view text, const std::string& option) {
  uint64_t value = 0;
  if (text.empty() || text.size() > 12) throw UsageError(option + " takes a number of 0 or more");
  for (char c : text) {
    if (c < '0' || c > '9') throw UsageError(option + " takes a number of 0 or more");
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Every option but --verbose takes the form "--name=value"; a repeated option keeps its last
// value, and empty arguments are skipped.
Settings parseArguments(int argc, char** argv) {
  Settings s;
  bool havePkgDir = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto valueOf = [&](std::string_view name) -> std::optional<std::string_view> {
      // The '=' test keeps "--pkg-dirx=a" from matching "--pkg-dir", and the length test requires
      // at least the '='; "--pkg-dir=" yields an empty value, which directoryArgument refuses, and
      // a bare "--pkg-dir" ends up as an unknown option.
      if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
        return arg.substr(name.size() + 1);
      return std::nullopt;
    };
    if (arg.empty()) continue;
    if (auto v = valueOf("--pkg-dir")) {
      s.pkgDir = directoryArgument(*v, "--pkg-dir");
      havePkgDir = true;
    } else if (auto d = valueOf("--data-dir")) {
      s.dataDir = directoryArgument(*d, "--data-dir");
    } else if (auto t = valueOf("--timeout-ms")) {
      s.timeoutMs = parseCount(*t, "--timeout-ms");
    } else if (arg == "--verbose") {
      s.verbose = true;
    } else {
      throw UsageError("unknown option \"" + std::string(arg) + "\"");
    }
  }
  // Checked after the loop, so --pkg-dir may appear anywhere on the line.
  if (!havePkgDir) throw UsageError("--pkg-dir is required");
  return s;
}

// The data directory a command line names (the last --data-dir with a
// value), also when the line is refused; none when it lies outside the
// working directory.
std::optional<fs::path> dataDirOf(int argc, char** argv) {
  // Starts from the default "data", so a refused line without --data-dir still points main at
  // data/ofm32_0.txt; unlike parseArguments it reads every argument without stopping at a bad one.
  fs::path dir = Settings{}.dataDir;
  const std::string_view prefix = "--data-dir=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // "--data-dir=" with nothing after it is passed over here and leaves the earlier value in
    // place.
    if (arg.size() > prefix.size() && arg.substr(0, prefix.size()) == prefix)
      dir = std::string(arg.substr(prefix.size()));
  }
  // The same test as directoryArgument, so main never removes a file outside the working
  // directory.
  if (!insideWorkingDirectory(dir)) return std::nullopt;
  return dir;
}

// Reads the whole file as bytes; `what` only names the kind of file in the message when it cannot
// be opened.
std::string readFile(const fs::path& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot open " + std::string(what) + " " + path.string());
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // bad() marks a failed read; reaching the end of the file is expected and does not count.
  if (in.bad()) throw Failure("cannot read " + path.string());
  return text;
}

// Exactly `bytes` / 4 words (hexadecimal numbers of at most 8 digits
// separated by white space) from the word file `path` into `out`.
void readWordFile(const fs::path& path, uint8_t* out, uint64_t bytes) {
  // The expected count is bytes / 4; readLayout has already made input and weight sizes whole
  // words.
  const std::string text = readFile(path, "the word file");
  const uint64_t expected = bytes / 4;
  uint64_t k = 0;
  for (size_t at = 0;;) {
    uint32_t word = 0;
    const word_text::Scan scan = word_text::next(text, at, word);
    if (scan == word_text::Scan::end) break;
    if (scan == word_text::Scan::notHex)
      throw Failure(path.string() + ": word " + std::to_string(k) +
                    " is not a 32-bit hexadecimal number");
    // Tested before the copy, so a surplus word never lands past out + bytes; with 16 bytes, 4
    // words are expected and a fifth fails here.
    if (k == expected)
      throw Failure(path.string() + " holds more than the " + std::to_string(expected) +
                    " words (" + std::to_string(bytes) + " bytes) expected");
    // Each word goes into memory in host byte order.
    std::memcpy(out + 4 * k, &word, 4);
    ++k;
  }
  // Too few words fail too, so a successful read always fills all `bytes` bytes.
  if (k != expected)
    throw Failure(path.string() + " holds " + std::to_string(k) + " words, expected " +
                  std::to_string(expected) + " (" + std::to_string(bytes) + " bytes)");
}

// `bytes` (a multiple of 4) as a word file, replacing `path` only once it
// is complete.
void writeWordFile(const fs::path& path, const uint8_t* data, uint64_t bytes) {
  // The text goes first to path + ".partial" and is renamed over path only once written and
  // closed, so no half-written output file ever carries the final name.
  const std::string text = word_text::format(data, bytes);
  const fs::path partial = fs::path(path).concat(".partial");
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // Closing before the test makes a failed flush count as a failed write.
    if (!out) throw Failure("cannot write " + partial.string());
  }
  // The fs::rename overload without an error_code throws on failure, and main reports that like a
  // Failure.
  fs::rename(partial, path);
}

// The layout file's description of the partition.
struct TensorLayout {
  // bytes is the tensor itself; paddingBefore bytes precede it in its device buffer, which is
  // allocated as paddingBefore + bytes, and only the part after the padding is read from or
  // written to a word file.
  std::string name;
  uint64_t bytes = 0, paddingBefore = 0;
};
// A buffer of the simulation plus a byte offset into it; index chooses among the inputs or outputs
// and stays 0 for the other buffers.
struct Place {
  std::string buffer;  // input, output, weights, spills, control_packet
  uint64_t index = 0;  // inputs and outputs
  uint64_t offset = 0;
};
// A control-packet word that receives the device address of place.
struct Patch {
  Place place;
  uint64_t word = 0;  // byte offset of the word in the control packet
};
// A kernel argument that receives a view of place's buffer starting at its offset.
struct Binding {
  Place place;
  int argument = 0;
};
// Everything readLayout takes from kte_layout.json; elf chooses between an ELF module and a raw
// transaction program.
struct Layout {
  bool elf = false;
  std::string program;
  std::vector<TensorLayout> inputs, outputs;
  uint64_t weightsBytes = 0, spillBytes = 0, controlPacketBytes = 0;
  std::vector<Patch> patches;
  std::vector<Binding> arguments;
};

// 2^40 bytes; keeping every size below it lets sums such as paddingBefore + bytes or word + 8 stay
// far from uint64_t overflow.
constexpr uint64_t kSizeLimit = uint64_t{1} << 40;

// A missing key, a negative or fractional number, a text, or a value of 2^40 or more all fail with
// the same message.
uint64_t sizeMember(const Json& j, const char* key, const std::string& where) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned() || it->get<uint64_t>() >= kSizeLimit)
    throw Failure(where + ": \"" + key + "\" must be a byte count");
  return it->get<uint64_t>();
}

std::string stringMember(const Json& j, const char* key, const std::string& where) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) throw Failure(where + ": \"" + key + "\" must be a text");
  return it->get<std::string>();
}

// Needs l.inputs and l.outputs already filled to check index, which is why readLayout reads the
// tensor lists before patches and arguments; offset is optional and defaults to 0.
Place placeOf(const Json& j, const Layout& l, const std::string& where) {
  Place p;
  p.buffer = stringMember(j, "buffer", where);
  if (p.buffer == "input" || p.buffer == "output") {
    p.index = sizeMember(j, "index", where);
    const auto count = p.buffer == "input" ? l.inputs.size() : l.outputs.size();
    if (p.index >= count)
      throw Failure(where + ": " + p.buffer + " " + std::to_string(p.index) + " does not exist");
  } else if (p.buffer != "weights" && p.buffer != "spills" && p.buffer != "control_packet") {
    throw Failure(where + ": unknown buffer \"" + p.buffer + "\"");
  }
  if (j.contains("offset")) p.offset = sizeMember(j, "offset", where);
  return p;
}

// Any error throws a Failure that names the file and the JSON path of the faulty entry, for
// instance "kte_layout.json: patches[2]".
Layout readLayout(const fs::path& file) {
  const std::string where = file.string();
  Json doc;
  try {
    doc = Json::parse(readFile(file, "the layout file"));
  } catch (const Json::exception& e) {
    throw Failure(where + ": " + e.what());
  }
  if (!doc.is_object()) throw Failure(where + ": not a JSON object");
  if (!doc.contains("format") || doc["format"] != 1)
    throw Failure(where + ": unknown \"format\" (1 is known)");
  Layout l;
  const std::string form = stringMember(doc, "program_form", where);
  if (form != "transaction" && form != "elf")
    throw Failure(where + ": \"program_form\" must be \"transaction\" or \"elf\"");
  l.elf = form == "elf";
  l.program = stringMember(doc, "program", where);
  auto tensors = [&](const char* key) {
    std::vector<TensorLayout> list;
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_array())
      throw Failure(where + ": \"" + key + "\" must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      const std::string at = where + ": " + key + "[" + std::to_string(i) + "]";
      const Json& t = (*it)[i];
      TensorLayout tl{stringMember(t, "name", at), sizeMember(t, "bytes", at),
                      sizeMember(t, "padding_before", at)};
      // Word files hold 32-bit words, so a tensor must be a whole number of them.
      if (tl.bytes % 4 != 0)
        throw Failure(at + ": " + std::to_string(tl.bytes) + " bytes are not whole 32-bit words");
      list.push_back(tl);
    }
    return list;
  };
  l.inputs = tensors("inputs");
  l.outputs = tensors("outputs");
  // Only data/ofm32_0.txt is ever written, hence exactly one output.
  if (l.outputs.size() != 1)
    throw Failure(where + ": the simulator runs partitions of exactly one output, this one has " +
                  std::to_string(l.outputs.size()));
  l.weightsBytes = sizeMember(doc, "weights_bytes", where);
  if (l.weightsBytes % 4 != 0) throw Failure(where + ": \"weights_bytes\" is not whole words");
  l.spillBytes = sizeMember(doc, "spill_bytes", where);
  l.controlPacketBytes = sizeMember(doc, "control_packet_bytes", where);
  for (const char* key : {"patches", "arguments"})
    if (!doc.contains(key) || !doc[key].is_array())
      throw Failure(where + ": \"" + key + "\" must be a list");
  for (size_t i = 0; i < doc["patches"].size(); ++i) {
    const std::string at = where + ": patches[" + std::to_string(i) + "]";
    Patch p{placeOf(doc["patches"][i], l, at), sizeMember(doc["patches"][i], "word", at)};
    // A patch writes 6 bytes, but the whole 8-byte word must fit: a 64-byte control packet takes
    // words at bytes 0 to 56.
    if (p.word + 8 > l.controlPacketBytes)
      throw Failure(at + ": word at byte " + std::to_string(p.word) +
                    " lies outside the control packet of " + std::to_string(l.controlPacketBytes) +
                    " bytes");
    l.patches.push_back(p);
  }
  for (size_t i = 0; i < doc["arguments"].size(); ++i) {
    const std::string at = where + ": arguments[" + std::to_string(i) + "]";
    // A buffer may go to any argument below 64, and an ELF kernel may take one at argument 0 as
    // well.
    const uint64_t argument = sizeMember(doc["arguments"][i], "argument", at);
    // 0 to 2 select and hold the program of a transaction kernel.
    if (argument >= 64 || (!l.elf && argument < 3))
      throw Failure(at + ": argument " + std::to_string(argument) + " cannot take a buffer");
    // Arguments are below 64 here, so the cast to int cannot lose anything.
    l.arguments.push_back({placeOf(doc["arguments"][i], l, at), static_cast<int>(argument)});
  }
  return l;
}

// Holds references to the settings and the layout, which must outlive it, and owns every device
// buffer, so the buffers live until the run has finished and the output is written.
class Simulation {
 public:
  Simulation(const Settings& settings, const Layout& layout) : s_(settings), l_(layout) {}

  // Sets up a device context and kernel, allocates and fills the buffers, patches the control
  // packet, sets the kernel arguments, runs within the time limit and writes the single output.
  void run() {
    // The container registered on device 0 is built in memory with the one kernel "DPU"; the
    // program itself comes from the package directory.
    qel::device device(0);
    const auto id = qel::uuid::from_string("6b746573-696d-756c-6174-6f7200000001");
    const auto container = qel::fabpak_builder(id).add_kernel("DPU").build();
    device.register_fabpak(qel::fabpak(container));
    const qel::hw_context ctx(device, id, qel::hw_context::qos_type{});

    // For the ELF form the file is parsed as a module; for the transaction form it is copied
    // behind a header into an instruction buffer.
    const std::string programText = readFile(s_.pkgDir / l_.program, "the program");
    qel::kernel kernel;
    qel::module module;
    if (l_.elf) {
      module = qel::module(qel::elf(programText.data(), programText.size()));
      kernel = qel::ext::kernel(ctx, module, "DPU");
    } else {
      kernel = qel::kernel(ctx, "DPU");
    }

    // Every buffer of the program, inputs and weights filled from the word
    // files.
    for (size_t i = 0; i < l_.inputs.size(); ++i) {
      // Input i is read from ifm32_i.txt: an input with paddingBefore 64 and bytes 256 gets a
      // 320-byte buffer whose bytes 64 to 319 take 64 words of data/ifm32_1.txt when i is 1.
      const auto& t = l_.inputs[i];
      inputs_.push_back(allocate(ctx, t.paddingBefore + t.bytes));
      readWordFile(s_.dataDir / ("ifm32_" + std::to_string(i) + ".txt"),
                   inputs_.back().map<uint8_t*>() + t.paddingBefore, t.bytes);
    }
    // Outputs are allocated but not filled; only output 0 is read back after the run.
    for (const auto& t : l_.outputs) outputs_.push_back(allocate(ctx, t.paddingBefore + t.bytes));
    weights_ = allocate(ctx, l_.weightsBytes);
    // With no weights the buffer stays empty and wts32.txt is not opened at all.
    if (l_.weightsBytes != 0)
      readWordFile(s_.dataDir / "wts32.txt", weights_.map<uint8_t*>(), l_.weightsBytes);
    spills_ = allocate(ctx, l_.spillBytes);
    controlPacket_ = allocate(ctx, l_.controlPacketBytes);
    for (const auto& p : l_.patches) {
      // The low 48 bits of the word receive the buffer's device address
      // (+0x80000000, the device's view of host memory) plus the offset.
      const uint64_t address = bufferOf(p.place).address() + 0x80000000ull + p.place.offset;
      // bufferOf throws when a patch names an empty buffer, so a patch of "weights" with
      // weights_bytes 0 fails here.
      uint8_t* word = controlPacket_.map<uint8_t*>() + p.word;
      // Little-endian: address 0x123456789 writes the bytes 89 67 45 23 01 00, and the top two
      // bytes of the 8-byte word are left untouched.
      for (int b = 0; b < 6; ++b) word[b] = static_cast<uint8_t>(address >> (8 * b));
    }
    say("layout read: " + std::to_string(l_.inputs.size()) + " inputs, " +
        std::to_string(l_.weightsBytes) + " bytes of weights");

    qel::run run(kernel);
    qel::bo instructions;
    if (l_.elf) {
      // Argument 0 receives 3 unless some binding already targets argument 0.
      bool first = false;
      for (const auto& a : l_.arguments) first = first || a.argument == 0;
      if (!first) run.set_arg_at_index(0, uint64_t{3});
    } else {
      // Op header (type 0, size) and the transaction, in whole words.
      const uint32_t header[2] = {0, static_cast<uint32_t>(8 + programText.size())};
      // Header plus program rounded up to whole words: a 13-byte program gives 21, rounded to 24
      // bytes, and argument 2 receives 6 words while the header keeps the unrounded 21.
      const size_t size = (8 + programText.size() + 3) / 4 * 4;
      instructions = qel::bo(ctx, size, kernel.group_id(1));
      instructions.write(header, 8, 0);
      instructions.write(programText.data(), programText.size(), 8);
      run.set_arg_at_index(0, uint64_t{2});
      run.set_arg_at_index(1, instructions);
      run.set_arg_at_index(2, uint64_t{size / 4});
    }
    // Set after the fixed arguments; a binding to argument 0 of an ELF kernel therefore replaces
    // the default 3.
    for (const auto& a : l_.arguments) {
      const qel::bo& whole = bufferOf(a.place);
      // An offset equal to the buffer's size is refused too, since it would leave an empty view.
      if (a.place.offset >= whole.size())
        throw Failure("argument " + std::to_string(a.argument) + ": offset " +
                      std::to_string(a.place.offset) + " lies outside its buffer");
      // The view runs from the offset to the end of the buffer: 256 bytes of weights with offset
      // 64 give a 192-byte view.
      run.set_arg_at_index(a.argument,
                           qel::bo(whole, whole.size() - a.place.offset, a.place.offset));
    }

    const auto started = std::chrono::steady_clock::now();
    run.start();
    // On a timeout the run is aborted and the Failure skips the output, so the data directory is
    // left without ofm32_0.txt.
    if (run.wait2(std::chrono::milliseconds(s_.timeoutMs)) == std::cv_status::timeout) {
      run.abort();
      throw Failure("the program did not finish within " + std::to_string(s_.timeoutMs) + " ms");
    }
    say("program ran in " +
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count()) +
        " us");

    // Only the tensor is written back, without the padding in front of it.
    const auto& out = l_.outputs[0];
    writeWordFile(s_.dataDir / "ofm32_0.txt", outputs_[0].map<const uint8_t*>() + out.paddingBefore,
                  out.bytes);
  }

 private:
  // A buffer of `size` bytes; an empty one stands for a buffer the program
  // does not have.
  static qel::bo allocate(const qel::hw_context& ctx, uint64_t size) {
    // A default qel::bo tests false, which is how bufferOf recognises a buffer the layout gave no
    // bytes.
    if (size == 0) return {};
    return qel::bo(ctx, size, 0);
  }

  // Maps a Place to its buffer; at() throws for an index out of range, although placeOf has
  // already checked it.
  const qel::bo& bufferOf(const Place& p) const {
    const qel::bo* bo = nullptr;
    if (p.buffer == "input") bo = &inputs_.at(p.index);
    if (p.buffer == "output") bo = &outputs_.at(p.index);
    if (p.buffer == "weights") bo = &weights_;
    if (p.buffer == "spills") bo = &spills_;
    if (p.buffer == "control_packet") bo = &controlPacket_;
    if (bo == nullptr || !*bo) throw Failure("the program names the empty buffer " + p.buffer);
    return *bo;
  }

  // Reports to standard output only with --verbose.
  void say(const std::string& line) const {
    if (s_.verbose) std::cout << "ktesimulator: " << line << std::endl;
  }

  // References, not copies: main keeps settings and layout alive until run returns.
  const Settings& s_;
  const Layout& l_;
  std::vector<qel::bo> inputs_, outputs_;
  qel::bo weights_, spills_, controlPacket_;
};

}  // namespace

int main(int argc, char** argv) {
  // A failed run leaves no output behind, not even an earlier one; a
  // refused command line neither.
  std::error_code ignored;
  Settings settings;
  try {
    // A UsageError is handled apart from the later failures because it needs the usage text and
    // exit status 2.
    settings = parseArguments(argc, argv);
  } catch (const UsageError& e) {
    // The data directory is found again from the raw arguments, since parseArguments gave no
    // Settings; a removal error is ignored.
    if (const auto dataDir = dataDirOf(argc, argv)) fs::remove(*dataDir / "ofm32_0.txt", ignored);
    std::cerr << "ktesimulator: " << e.what() << "\n" << kUsage;
    return 2;
  }
  try {
    // Removed before anything else, so any later failure leaves no stale output that looks like
    // this run's.
    fs::remove(settings.dataDir / "ofm32_0.txt", ignored);
    const Layout layout = readLayout(settings.pkgDir / "kte_layout.json");
    Simulation(settings, layout).run();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ktesimulator: " << e.what() << std::endl;
    return 1;
  }
}
