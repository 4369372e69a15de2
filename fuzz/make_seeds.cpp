// Writes the seed corpora of the fuzz targets: files of the example packages
// the build generated (and of the descriptions they came from), forms derived
// from them (compressed modules, instruction buffers) and a few requests and
// option texts that no package holds.
//
// make_seeds EXAMPLES_BUILD_DIR EXAMPLES_SOURCE_DIR CORPUS_DIR

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<char>;

// A file that cannot be opened yields an empty vector rather than an error.
Bytes readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes seeds under root/target, numbering each target's files from seed-1 in the order added, so
// the same inputs in the same order give the same names.
class Corpus {
 public:
  explicit Corpus(fs::path root) : root_(std::move(root)) {}

  void add(const std::string& target, const Bytes& bytes) {
    const fs::path dir = root_ / target;
    fs::create_directories(dir);
    const fs::path file = dir / ("seed-" + std::to_string(++count_[target]));
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void add(const std::string& target, const std::string& text) {
    add(target, Bytes(text.begin(), text.end()));
  }

 private:
  fs::path root_;
  std::map<std::string, int> count_;
};

// compressBound sizes the buffer for the worst case and compress2 then sets size to the bytes
// written; on any zlib failure an empty vector is returned, which callers still add as an empty
// seed.
Bytes compress(const Bytes& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  Bytes out(size);
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    return {};
  out.resize(size);
  return out;
}

void putLe32(Bytes& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A transaction as the runtime hands it to the device: an op header (type 0,
// op size) in front.
Bytes instructionBuffer(const Bytes& transaction) {
  // For a 100-byte transaction the buffer is 108 bytes: word 0 holds 0 and word 4 holds 108, so
  // the op size counts its own 8-byte header.
  Bytes out(8 + transaction.size());
  putLe32(out, 0, 0);
  putLe32(out, 4, static_cast<uint32_t>(out.size()));
  std::memcpy(out.data() + 8, transaction.data(), transaction.size());
  return out;
}

// A debug-server request: path, offset, count (host byte order).
Bytes request(const std::string& path, uint32_t offset, uint32_t count) {
  // The path fills the front of a zeroed 512-byte field, so a shorter path is NUL-terminated by
  // the padding; offset sits at 512 and count at 516.
  Bytes out(520, '\0');
  std::memcpy(out.data(), path.data(), path.size());
  std::memcpy(out.data() + 512, &offset, 4);
  std::memcpy(out.data() + 516, &count, 4);
  return out;
}

// A converter run as the pl_converter target reads it: the converter's
// position, then per argument a kind (0, 1: buffers; 3: 4-byte, 4: 8-byte
// value; 5: 64-bit float) and the value's bytes.
struct PlArg {
  uint8_t kind;
  uint64_t value;
};
Bytes plRun(uint8_t converter, const std::vector<PlArg>& args) {
  Bytes out{static_cast<char>(converter)};
  for (const auto& a : args) {
    out.push_back(static_cast<char>(a.kind));
    // Kind 3 carries 4 value bytes, kinds 4 and above 8, and lower kinds none; converter 0 with
    // in, out, u32(3) gives 00 00 01 03 03 00 00 00.
    const size_t width = a.kind == 3 ? 4 : a.kind >= 4 ? 8 : 0;
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(a.value >> (8 * i)));
  }
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Protocol buffer wire form, as much as the gRPC requests need: varint
// fields (wire type 0), length-delimited ones (2) and packed varints.
Bytes varint(uint64_t value) {
  Bytes out;
  do {
    // Seven bits per byte, low group first, high bit set while more follow; 300 becomes AC 02 and
    // 0 becomes a single 00.
    const auto low = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
    out.push_back(static_cast<char>(value ? low | 0x80 : low));
  } while (value);
  return out;
}
Bytes pbVarint(int number, uint64_t value) {
  // The key is the field number shifted left by three with wire type 0 below it; pbVarint(2, 1) is
  // 10 01.
  return varint(static_cast<uint64_t>(number) << 3) + varint(value);
}
Bytes pbBytes(int number, const Bytes& payload) {
  // Tag with wire type 2, then the payload length as a varint; pbBytes(1, "m") gives 0A 01 6D.
  return varint((static_cast<uint64_t>(number) << 3) | 2) + varint(payload.size()) + payload;
}
Bytes pbBytes(int number, const std::string& text) {
  return pbBytes(number, Bytes(text.begin(), text.end()));
}
// Negative values as the wire has them: sign-extended to 64 bits.
Bytes pbPacked(int number, const std::vector<int64_t>& values) {
  Bytes payload;
  // A negative value becomes a 10-byte varint because its cast sets the top bit; -2 encodes as FE,
  // eight FF bytes, then 01.
  for (const int64_t v : values) payload = payload + varint(static_cast<uint64_t>(v));
  return pbBytes(number, payload);
}
Bytes pbFloats(int number, const std::vector<float>& values) {
  Bytes payload(values.size() * 4);
  std::memcpy(payload.data(), values.data(), payload.size());
  return pbBytes(number, payload);
}
// ModelInferRequest.InferInputTensor: name, datatype, shape, contents.
Bytes inferInput(const std::string& name, const std::string& datatype,
                 const std::vector<int64_t>& shape, const Bytes& contents = {}) {
  // Fields 1 to 3 are always written; contents (field 5) only when non-empty, so the default
  // leaves the tensor without typed contents.
  Bytes out = pbBytes(1, name) + pbBytes(2, datatype) + pbPacked(3, shape);
  return contents.empty() ? out : out + pbBytes(5, contents);
}

}  // namespace

int main(int argc, char** argv) {
  // Exits with status 2 and a usage line unless given exactly three paths.
  if (argc != 4) {
    std::cerr << "usage: make_seeds EXAMPLES_BUILD_DIR EXAMPLES_SOURCE_DIR CORPUS_DIR\n";
    return 2;
  }
  const fs::path examples = argv[1], sources = argv[2], root = argv[3];
  std::error_code ec;
  // The root is cleared first so seeds of an earlier run cannot linger and numbering restarts; a
  // missing root is not an error.
  fs::remove_all(root, ec);
  Corpus corpus(root);

  // Package files, by name, in a stable order.
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(examples))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // Sorting fixes the order that recursive_directory_iterator leaves unspecified, keeping seed
  // numbers stable.
  std::sort(files.begin(), files.end());
  // A file name can feed several targets; equal_range below visits every target listed for it, so
  // external_buffer_id.json and ml_txn.elf each give two seeds.
  const std::multimap<std::string, std::string> byName = {
      {"korvanrt-hsi.json", "hsi_description"},
      {"external_buffer_id.json", "external_buffers"},
      {"external_buffer_id.json", "ctrl_pkt_patch_ext"},
      {"ctrlPktPatch.json", "ctrl_pkt_patch_text"},
      {"partition-info.json", "partition_info"},
      {"custom_op_metadata.json", "custom_op_metadata"},
      {"custom_graph_metadata.json", "graph_metadata"},
      {"ml_txn.bin", "transaction"},
      {"ml_txn.elf", "elf_module_host"},
      {"ml_txn.elf", "elf_module_device"},
  };
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    const auto bytes = readAll(file);
    const auto [first, last] = byName.equal_range(name);
    for (auto it = first; it != last; ++it) corpus.add(it->second, bytes);
    const std::string extension = file.extension().string();
    if (extension == ".kpkg") corpus.add("package", bytes);
    if (extension == ".fabpak") corpus.add("fabpak", bytes);
    if (extension == ".npy") corpus.add("npy", bytes);
    if (name == "ml_txn.bin") corpus.add("program", instructionBuffer(bytes));
    if (name == "ml_txn.elf") {
      const auto packed = compress(bytes);
      corpus.add("elf_module_host", packed);
      corpus.add("elf_inflate", packed);
    }
  }
  for (const auto& entry : fs::directory_iterator(sources))
    if (entry.path().extension() == ".json") corpus.add("pack_description", readAll(entry.path()));

  // Hand-written inputs follow, starting with two option documents, the second nesting its options
  // inside a trelm_partition pass after an unrelated pass.
  corpus.add(
      "config_file",
      R"({"num_of_trelmrt_threads":2,"rounding_mode":"ROUND_NEAREST_EVEN",)"
      R"("perf_mem_trade_off":["a","b"],"use_host_ptr":true,"pl_converter_fabpak_path":[1,2]})");
  corpus.add("config_file",
             R"({"passes":[{"name":"other"},{"name":"trelm_partition","trelm_config":)"
             R"({"tvg_python_runtime_cfg":[0.5,1],"num_of_trelmrt_threads":4}}]})");
  // One key=value per line, no trailing newline; fbs_buffer_size exceeds 2^32 (4294967296).
  corpus.add("run_options",
             "num_of_trelmrt_threads=4\nvistrel_profiling=true\ngops=10\nrounding_mode=x\n"
             "custom=7\nflag=false\nfbs_buffer_size=12345678901");

  corpus.add("ktesim_options", "--verbose\n--timeout-ms=20000\n");
  // Mixes a CRLF line, an empty line, a whitespace-only line, shell metacharacters and a last line
  // without a newline.
  corpus.add("ktesim_options", "--data-dir=data\r\n\n  \t\n--verbose; echo x > y #\r\n$(id)`id`");

  // One valid run per argument table of the converters.
  {
    // in and out are the buffer kinds 0 and 1, one is the 4-byte value 1, and unit is kind 5
    // holding the bits of the double 1.0.
    const PlArg in{0, 0}, out{1, 0}, one{3, 1}, unit{5, 0x3ff0000000000000ull};
    auto u32 = [](uint64_t v) { return PlArg{3, v}; };
    auto u64 = [](uint64_t v) { return PlArg{4, v}; };
    // Converter positions 0, 1, 4, 8 and 6 each get one run of seventeen arguments.
    corpus.add("pl_converter",
               plRun(0, {in, out, u32(3), u32(4), u64(1), u64(3), u64(2), u64(2), one, one, u64(1),
                         u64(8), u64(2), u64(2), u32(8), one, unit}));
    corpus.add("pl_converter", plRun(1, {in, out, u32(1), u32(5), one, one, u64(3), u64(5), one,
                                         one, one, one, u64(3), u64(5), one, one, unit}));
    corpus.add("pl_converter",
               plRun(4, {in, out, u32(4), u32(3), u64(1), u64(8), u64(2), u64(2), u64(8), one,
                         u64(1), u64(3), u64(2), u64(2), one, one, one}));
    corpus.add("pl_converter", plRun(8, {in, out, u32(2), u32(2), u64(2), one, u64(3), u64(4), one,
                                         one, u64(2), one, u64(3), u64(4), one, one, one}));
    corpus.add("pl_converter", plRun(6, {in, out, u32(3), u32(3), u64(1), u64(2), u64(3), u64(4),
                                         one, one, u64(1), u64(2), u64(3), u64(4), one, one, one}));
  }

  // Inferences of the converter route: fault (0 none, 1-4 failure states, 5
  // hang; +8 asynchronous), its run (0 input converter, 1 main run, 2 output
  // converter), input seed and exponent.
  corpus.add("pl_route_faults", Bytes{0, 0, 1, 16});
  // Each four-byte group is one inference; this seed hangs the input converter with seed 7,
  // exponent 16, then runs cleanly with seed 9, exponent 18.
  corpus.add("pl_route_faults", Bytes{5, 0, 7, 16, 0, 0, 9, 18});
  corpus.add("pl_route_faults", Bytes{5 + 8, 2, 3, 12, 0 + 8, 0, 4, 20});
  corpus.add("pl_route_faults", Bytes{1, 2, 5, 16, 2 + 8, 0, 6, 16, 0, 0, 8, 16});

  // REST requests: the header's value plus one (little-endian), then the body.
  {
    const std::string json =
        R"({"id":"1","inputs":[{"name":"image","shape":[1,8,2,2],"datatype":"INT8",)"
        R"("parameters":{"binary_data_size":32}},{"name":"mask","shape":[1,2,2,2],)"
        R"("datatype":"FP32","data":[[1,2],[3,4],[5,6],[7,8]]}],)"
        R"("outputs":[{"name":"mask_out","parameters":{"binary_data":true}}]})";
    const std::uint32_t header = static_cast<std::uint32_t>(json.size()) + 1;
    Bytes seed(4);
    std::memcpy(seed.data(), &header, 4);
    seed.insert(seed.end(), json.begin(), json.end());
    // The INT8 image is 1*8*2*2 = 32 one-byte elements, matching binary_data_size 32 and the 32
    // bytes of 7 after the JSON.
    seed.insert(seed.end(), 32, 7);
    corpus.add("rest_request", seed);
    const std::string plain =
        R"({"inputs":[{"name":"image","shape":[2,8,2,2],"datatype":"INT8","data":[)"
        R"(1,2,3]},{"name":"mask","shape":[1,2,2,2],"datatype":"BOOL","data":[true]}],)"
        R"("parameters":{"binary_data_output":true}})";
    // A zero leading word, which the plus-one encoding never yields for a header, then JSON whose
    // data counts differ from the shapes (64 and 8 declared, 3 and 1 given).
    Bytes none(4, 0);
    none.insert(none.end(), plain.begin(), plain.end());
    corpus.add("rest_request", none);
  }

  corpus.add("debug_client", request("a.bin", 0, 64) + request("b.bin", 4000, 200));
  // Ends with the termination command at zero offset and count, the only form the debug_client
  // target does not redirect.
  corpus.add("debug_client", request("a.bin", 10, 5000) + request("TERMINATE_CONNECTION", 0, 0));
  corpus.add("debug_client", request("a.bin", 5000, 1) + request("a.bin", 0, 0));

  // ModelInferRequest: model_name 1, model_version 2, id 3, parameters 4 (map
  // entries: key 1, value 2), inputs 5, outputs 6 (name 1), raw contents 7.
  // InferTensorContents: bool 1, int 2, int64 3, uint 4, fp32 6, bytes 8.
  {
    const std::string target = "grpc_request";
    // FP32 shape {1,2,2} is 4 elements of 4 bytes, matching the 16 raw bytes in field 7.
    corpus.add(target, pbBytes(1, "loopback_nhwc") + pbBytes(3, "req-1") +
                           pbBytes(5, inferInput("input", "FP32", {1, 2, 2})) +
                           pbBytes(6, pbBytes(1, "output")) + pbBytes(7, Bytes(16, '\x01')));
    corpus.add(target, pbBytes(1, "loopback_two_inputs") + pbBytes(2, "1") +
                           pbBytes(5, inferInput("image", "INT8", {2, 2},
                                                 pbPacked(2, {1, -2, 127, -128}))) +
                           pbBytes(5, inferInput("mask", "FP32", {2}, pbFloats(6, {0.5f, -1.0f}))));
    // 300 lies outside the UINT8 range; BOOL and INT64 use fields 1 and 3.
    corpus.add(target, pbBytes(1, "m") +
                           pbBytes(5, inferInput("a", "UINT8", {3}, pbPacked(4, {0, 255, 300}))) +
                           pbBytes(5, inferInput("b", "BOOL", {2}, pbPacked(1, {1, 0}))) +
                           pbBytes(5, inferInput("c", "INT64", {1}, pbPacked(3, {-5}))));
    const Bytes parameter = pbBytes(1, "priority") + pbBytes(2, pbVarint(2, 1));
    // The raw entries pair with the inputs in order: 4 bytes for BF16 {2,1}, and for BYTES {2} a
    // 4-byte length 2, "hi", then a length 0.
    corpus.add(target, pbBytes(1, "m") + pbBytes(4, parameter) +
                           pbBytes(5, inferInput("h", "BF16", {2, 1})) +
                           pbBytes(5, inferInput("s", "BYTES", {2})) +
                           pbBytes(7, Bytes(4, '\x7f')) +
                           pbBytes(7, Bytes{2, 0, 0, 0, 'h', 'i', 0, 0, 0, 0}));
    // BYTES with typed contents in field 8, and an FP16 tensor whose 0 dimension gives zero
    // elements and no contents.
    corpus.add(target, pbBytes(1, "m") +
                           pbBytes(5, inferInput("s", "BYTES", {1}, pbBytes(8, "text"))) +
                           pbBytes(5, inferInput("z", "FP16", {0, 7})));
  }
  return 0;
}
