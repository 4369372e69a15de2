/*
 * Reads a model package into a PackageInfo, either from a package directory or from an in-memory
 * package file that is verified with FlatBuffers before use. Both forms feed the same helpers:
 * parseText or readJsonFile produce JSON, applyPartitionInfo takes the package-wide members,
 * partitionOf turns each partition description into tensors and layer lists, and deviceBuffersOf
 * sums buffer sizes by kind. Any malformed required member ends in fail(), which throws
 * std::runtime_error prefixed with the file or entry it came from. The same PackageInfo is later
 * turned back into JSON and hashed for report identity.
 */
#include "package_info.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "name_suggestion.hpp"
#include "package_generated.h"

namespace korvan::run {

using pack::joinNames;
using pack::suggestionText;

namespace fs = std::filesystem;
using nlohmann::json;

bool looksLikePackageDirectory(const fs::path& dir) {
  // Filesystem errors are swallowed, so an unreadable marker counts as absent. Any one of the
  // three markers is enough.
  std::error_code ec;
  return fs::exists(dir / "partition-info.json", ec) ||
         fs::exists(dir / "custom_graph_metadata.json", ec) ||
         fs::exists(dir / "0" / "custom_op_metadata.json", ec);
}

namespace {

// Every parse error in this file goes through here, so callers see one exception type carrying the
// origin text.
[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(message);
}

json parseText(const std::string& text, const std::string& origin) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    fail(origin + ": not valid JSON: " + e.what());
  }
}

json readJsonFile(const fs::path& path) {
  // The whole file is read as raw bytes into a string before parsing.
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path.string() + ": cannot open");
  std::ostringstream text;
  text << in.rdbuf();
  return parseText(text.str(), path.string());
}

std::vector<std::uint64_t> shapeOf(const json& entry, const char* key, const std::string& origin) {
  std::vector<std::uint64_t> shape;
  const auto found = entry.find(key);
  // A missing key gives an empty shape rather than an error, but a key that is present must hold
  // an array of non-negative integers. For example, [1, 3, -1] fails and [1, 3, 224] is accepted.
  if (found == entry.end()) return shape;
  if (!found->is_array()) fail(origin + ": \"" + key + "\" is not an array");
  for (const auto& d : *found) {
    if (!d.is_number_integer() || d.get<std::int64_t>() < 0)
      fail(origin + ": \"" + key + "\" holds a value that is not a non-negative integer");
    shape.push_back(d.get<std::uint64_t>());
  }
  return shape;
}

std::string textOf(const json& entry, const char* key) {
  const auto found = entry.find(key);
  // A missing member and a member of another type both give an empty string, so optional text
  // fields never fail.
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::vector<TensorInfo> tensorsOf(const json& description, const char* key,
                                  const std::string& origin) {
  std::vector<TensorInfo> tensors;
  const auto list = description.find(key);
  // A description without the list has no tensors of that kind. A list of the wrong type, or an
  // entry that is not an object, is fatal.
  if (list == description.end()) return tensors;
  if (!list->is_array()) fail(origin + ": \"" + key + "\" is not an array");
  for (const auto& entry : *list) {
    if (!entry.is_object()) fail(origin + ": an entry of \"" + key + "\" is not an object");
    TensorInfo t;
    t.name = textOf(entry, "name");
    t.cpuDtype = textOf(entry, "cpu_dtype");
    t.hwDtype = textOf(entry, "hw_dtype");
    t.cpuFormat = textOf(entry, "cpu_format");
    t.hwFormat = textOf(entry, "hw_format");
    t.cpuShape = shapeOf(entry, "cpu_shape", origin);
    t.hwShape = shapeOf(entry, "hw_shape", origin);
    // Optional numbers of the wrong type are skipped silently. The scale accepts any number, while
    // the zero point needs an integer.
    if (auto s = entry.find("scale_factor"); s != entry.end() && s->is_number())
      t.scale = s->get<double>();
    if (auto z = entry.find("zero_point"); z != entry.end() && z->is_number_integer())
      t.zeroPoint = z->get<std::int64_t>();
    // The transformations are stored as given, of any JSON type, and stay null when absent.
    if (auto r = entry.find("rt_transformations"); r != entry.end()) t.rtTransformations = *r;
    t.plKernel = textOf(entry, "pl_converter_kernel");
    tensors.push_back(std::move(t));
  }
  return tensors;
}

std::vector<std::string> layerNames(const json& description, const char* key) {
  std::vector<std::string> names;
  const auto group = description.find(key);
  // Malformed or missing groups give an empty list. A non-object layer is skipped, but an object
  // layer without a name adds an empty string.
  if (group == description.end() || !group->is_object()) return names;
  const auto layers = group->find("layers");
  if (layers == group->end() || !layers->is_array()) return names;
  for (const auto& layer : *layers)
    if (layer.is_object()) names.push_back(textOf(layer, "name"));
  return names;
}

PartitionInfo partitionOf(int index, const json& description, const std::string& origin) {
  // partition is numbered by the caller. The batch size is only set when it is an integer.
  if (!description.is_object()) fail(origin + ": the description is not a JSON object");
  PartitionInfo p;
  p.index = index;
  p.inputs = tensorsOf(description, "inputs", origin);
  p.outputs = tensorsOf(description, "outputs", origin);
  if (auto d = description.find("device_batch_size");
      d != description.end() && d->is_number_integer())
    p.deviceBatchSize = d->get<std::int64_t>();
  p.weightLayers = layerNames(description, "weights");
  p.spillLayers = layerNames(description, "spills");
  return p;
}

// Sizes by kind from an external-buffer description; nothing when it is not
// one (the runtime reports a broken description when it loads).
std::optional<DeviceBufferSizes> deviceBuffersOf(const json& doc, const PartitionInfo& p) {
  // Any entry without an unsigned "size_in_bytes" is skipped. Entries that share a name add up, so
  // two 1024-byte entries named after one input give inputs = 2048.
  if (!doc.is_object() || !doc.contains("external_buffers") || !doc["external_buffers"].is_object())
    return std::nullopt;
  DeviceBufferSizes sizes;
  const auto isOneOf = [](const std::string& name, const std::vector<TensorInfo>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const TensorInfo& t) { return t.name == name; });
  };
  for (const auto& [key, entry] : doc["external_buffers"].items()) {
    if (!entry.is_object()) continue;
    const auto size = entry.find("size_in_bytes");
    if (size == entry.end() || !size->is_number_unsigned()) continue;
    const auto bytes = size->get<std::uint64_t>();
    const std::string name = entry.value("name", std::string());
    // The fixed names are matched first, then the partition's inputs, then its outputs. A name
    // that is both an input and an output counts as an input, and anything unmatched lands in
    // "other".
    if (name == "coalesed_weights")
      sizes.weights += bytes;
    else if (name == "coalesed_spills")
      sizes.spills += bytes;
    else if (name == "runtime_control_packet")
      sizes.controlPacket += bytes;
    else if (isOneOf(name, p.inputs))
      sizes.inputs += bytes;
    else if (isOneOf(name, p.outputs))
      sizes.outputs += bytes;
    else
      sizes.other += bytes;
  }
  return sizes;
}

// "partition-info.json" members shared by both forms.
int applyPartitionInfo(PackageInfo& info, const json& doc, const std::string& origin) {
  // "modelname" and a count of 1 to 1024 are required. runner_type and profiling are optional and
  // leave the defaults in PackageInfo otherwise.
  if (!doc.is_object()) fail(origin + ": not a JSON object");
  const auto name = doc.find("modelname");
  if (name == doc.end() || !name->is_string()) fail(origin + ": no \"modelname\" string");
  info.modelName = name->get<std::string>();
  if (auto r = doc.find("runner_type"); r != doc.end() && r->is_string())
    info.runnerType = r->get<std::string>();
  const auto count = doc.find("num_kte_partitions");
  if (count == doc.end() || !count->is_number_integer() || count->get<std::int64_t>() < 1 ||
      count->get<std::int64_t>() > 1024)
    fail(origin + ": no valid \"num_kte_partitions\"");
  if (auto p = doc.find("vistrel_profiling_enabled"); p != doc.end() && p->is_boolean())
    info.profilingEnabled = p->get<bool>();
  // This is the number of partition descriptions the caller must then read. The range check above
  // keeps it within an int.
  return count->get<int>();
}

// korvan-pack writes NAME/NAME/ and NAME/NAME.kpkg: a user naming NAME/ means
// one of them.
std::string packagesInsideText(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // An unreadable directory sets ec and ends the loop, which gives an empty hint.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path& p = entry.path();
    if (entry.is_directory(ec) ? looksLikePackageDirectory(p) : p.extension() == ".kpkg")
      found.push_back(p.string());
  }
  if (found.empty()) return {};
  // The list is sorted by full path first. stable_partition then moves entries whose stem equals
  // the directory name to the front and keeps that sorted order. In "resnet" holding "other.kpkg",
  // "resnet/" and "resnet.kpkg", the result is resnet, resnet.kpkg, other.kpkg, so the suggestion
  // names "resnet/resnet".
  std::sort(found.begin(), found.end());
  const std::string name = dir.filename().string();
  // The writer's own pair first.
  std::stable_partition(found.begin(), found.end(), [&](const std::string& f) {
    const auto stem = fs::path(f).stem().string();
    return stem == name;
  });
  return "; did you mean " + found.front() + "?" +
         (found.size() > 1 ? " (packages here: " + joinNames(found) + ")" : "");
}

// The runtime takes a partition directory holding a file whose name
// contains ".elf" for an ELF module, else its ml_txn.bin.
std::string directoryProgramForm(const fs::path& partitionDir) {
  std::error_code ec;
  bool transaction = false;
  for (const auto& entry : fs::directory_iterator(partitionDir, ec)) {
    const std::string name = entry.path().filename().string();
    // A name containing ".elf" decides the form at once, even if ml_txn.bin is also present. With
    // neither, or with an unreadable directory, the form is empty.
    if (name.find(".elf") != std::string::npos) return "elf";
    if (name == "ml_txn.bin") transaction = true;
  }
  return transaction ? "transaction" : "";
}

void readDirectory(PackageInfo& info) {
  const fs::path& dir = info.path;
  // The layouts are tried in a fixed order: custom graph, then custom op, then the plain
  // partition-info layout. The first marker found decides the kind.
  if (fs::exists(dir / "custom_graph_metadata.json")) {
    info.kind = "custom_graph";
    const fs::path file = dir / "custom_graph_metadata.json";
    const json doc = readJsonFile(file);
    // A custom graph has exactly one partition, described by the metadata file itself. Its model
    // name is the directory name, and programForm stays empty.
    info.partitions.push_back(partitionOf(0, doc, file.string()));
    if (auto ops = doc.find("custom_ops_list"); ops != doc.end() && ops->is_array())
      for (const auto& op : *ops)
        if (op.is_string()) info.customOps.push_back(op.get<std::string>());
    info.modelName = dir.filename().string();
    return;
  }
  if (fs::exists(dir / "0" / "custom_op_metadata.json")) {
    info.kind = "custom_op";
    const json meta = readJsonFile(dir / "0" / "custom_op_metadata.json");
    if (meta.is_object()) info.customOps.push_back(textOf(meta, "op_name"));
    const fs::path file = dir / "0" / "korvanrt-hsi.json";
    // A custom op describes its single partition in 0/korvanrt-hsi.json. That file must exist,
    // because readJsonFile fails otherwise.
    info.partitions.push_back(partitionOf(0, readJsonFile(file), file.string()));
    info.modelName = dir.filename().string();
    info.programForm = directoryProgramForm(dir / "0");
    return;
  }
  const fs::path infoFile = dir / "partition-info.json";
  // The hint lists packages found inside the directory, for a user who named the outer directory
  // that korvan-pack writes.
  if (!fs::exists(infoFile))
    fail(dir.string() +
         ": not a model package (no partition-info.json, custom_graph_metadata.json "
         "or 0/custom_op_metadata.json)" +
         packagesInsideText(dir));
  const int count = applyPartitionInfo(info, readJsonFile(infoFile), infoFile.string());
  // Every partition from 0 to count-1 needs its own korvanrt-hsi.json, and the external-buffer
  // description is optional. deviceBuffersOf gets the partition just pushed, because it classifies
  // buffers by that partition's tensor names.
  for (int i = 0; i < count; ++i) {
    const fs::path file = dir / std::to_string(i) / "korvanrt-hsi.json";
    info.partitions.push_back(partitionOf(i, readJsonFile(file), file.string()));
    const fs::path buffers = dir / std::to_string(i) / "external_buffer_id.json";
    if (fs::exists(buffers))
      info.partitions.back().deviceBuffers =
          deviceBuffersOf(readJsonFile(buffers), info.partitions.back());
  }
  info.programForm = directoryProgramForm(dir / "0");
}

std::string bytesText(const flatbuffers::Vector<std::uint8_t>* bytes) {
  // A missing vector and an empty one both give an empty string, which the callers treat as
  // absent.
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

void readMemoryFile(PackageInfo& info) {
  const std::string origin = info.path.string();
  // Opening at the end (ios::ate) lets tellg give the file size, so the page-aligned buffer is
  // sized once before a single read from the start.
  std::ifstream in(info.path, std::ios::binary | std::ios::ate);
  if (!in) fail(origin + ": cannot open");
  const std::streamoff size = in.tellg();
  if (size < 0) fail(origin + ": cannot read");
  info.bytes.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(info.bytes.data()), size)) fail(origin + ": cannot read");
}

// The descriptions inside info.bytes (verified first).
void readMemoryPackage(PackageInfo& info, const std::string& model) {
  const std::string origin = info.path.string();
  flatbuffers::Verifier verifier(info.bytes.data(), info.bytes.size());
  // Verification has to come before GetModelPackage: the accessors below trust the offsets inside
  // the buffer.
  if (!trelm::fbs::VerifyModelPackageBuffer(verifier))
    fail(origin + ": not a valid in-memory model package");
  const auto* root = trelm::fbs::GetModelPackage(info.bytes.data());
  if (root->models() == nullptr || root->models()->size() == 0)
    fail(origin + ": the package holds no models");
  // Every entry's name is collected before selection, so an error can list the choices and the
  // JSON report can print them.
  for (const auto* entry : *root->models())
    info.modelsInFile.push_back(entry->name() != nullptr ? entry->name()->str() : std::string());

  const trelm::fbs::ModelEntry* entry = nullptr;
  if (model.empty()) {
    if (root->models()->size() > 1)
      fail(origin + ": the package holds several models; choose one with --model (" +
           joinNames(info.modelsInFile) + ")");
    entry = root->models()->Get(0);
  } else {
    // The loop does not stop at the first match, so among entries with the same name the last one
    // is selected.
    for (const auto* candidate : *root->models())
      if (candidate->name() != nullptr && candidate->name()->str() == model) entry = candidate;
    if (entry == nullptr)
      fail(origin + ": no model named \"" + model + "\"" +
           suggestionText(model, info.modelsInFile));
  }
  info.modelName = entry->name() != nullptr ? entry->name()->str() : std::string();
  const auto* subs = entry->sub_partitions();
  if (subs == nullptr || subs->size() == 0) fail(origin + ": model has no sub-partitions");

  // Custom ops take precedence. A custom-graph entry skips the partition info, so runner type and
  // profiling keep their defaults, as they do for an entry with neither.
  if (entry->custom_ops() != nullptr && entry->custom_ops()->size() > 0) {
    info.kind = "custom_graph";
    for (const auto* op : *entry->custom_ops()) info.customOps.push_back(op->str());
  } else if (entry->partition_info() != nullptr) {
    const std::string piOrigin = origin + " (" + info.modelName + ": partition-info.json)";
    const std::string name = info.modelName;
    const int count =
        applyPartitionInfo(info, parseText(entry->partition_info()->str(), piOrigin), piOrigin);
    // applyPartitionInfo overwrote modelName with the document's "modelname", so the entry's name
    // is restored here.
    info.modelName = name;  // the entry's key selects the model
    // The count from the description must match the number of stored sub-partitions. For example,
    // "num_kte_partitions": 2 with 3 stored sub-partitions fails.
    if (static_cast<std::size_t>(count) != subs->size())
      fail(piOrigin + ": " + std::to_string(count) + " partitions described, " +
           std::to_string(subs->size()) + " stored");
  }
  for (flatbuffers::uoffset_t i = 0; i < subs->size(); ++i) {
    const std::string hsiOrigin =
        origin + " (" + info.modelName + ": partition " + std::to_string(i) + " description)";
    const std::string text = bytesText(subs->Get(i)->hsi());
    // Each sub-partition must carry a non-empty description. Its external-buffer description may
    // be missing or empty.
    if (text.empty()) fail(hsiOrigin + ": missing");
    info.partitions.push_back(
        partitionOf(static_cast<int>(i), parseText(text, hsiOrigin), hsiOrigin));
    const std::string buffers = bytesText(subs->Get(i)->external_buffer_json());
    if (!buffers.empty())
      info.partitions.back().deviceBuffers =
          deviceBuffersOf(parseText(buffers, origin + " (" + info.modelName + ": partition " +
                                                 std::to_string(i) + " external buffers)"),
                          info.partitions.back());
  }
  // The program form comes from sub-partition 0 only. It stays empty when that sub-partition
  // carries no transaction binary.
  if (const auto* txn = subs->Get(0)->transaction(); txn != nullptr && txn->binary() != nullptr)
    info.programForm = txn->binary()->is_elf() != 0 ? "elf" : "transaction";
}

}  // namespace

PackageInfo readPackage(const fs::path& path, const std::string& model) {
  PackageInfo info;
  info.path = path;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A status error and a missing path both report "no such package".
  if (ec || status.type() == fs::file_type::not_found) fail(path.string() + ": no such package");
  if (fs::is_directory(status)) {
    info.form = PackageForm::directory;
    readDirectory(info);
  } else {
    info.form = PackageForm::memory;
    readMemoryFile(info);
    readMemoryPackage(info, model);
  }
  return info;
}

PackageInfo readPackageBytes(PageBytes bytes, const std::string& origin, const std::string& model) {
  PackageInfo info;
  info.form = PackageForm::memory;
  // origin becomes the path, so messages name it. packageConverterContainer later finds nothing on
  // disk for it unless a file of that name exists.
  info.path = origin;
  info.bytes = std::move(bytes);
  readMemoryPackage(info, model);
  return info;
}

namespace {

json tensorJson(const TensorInfo& t) {
  json j = {{"name", t.name},
            {"cpu", {{"dtype", t.cpuDtype}, {"format", t.cpuFormat}, {"shape", t.cpuShape}}},
            {"hw", {{"dtype", t.hwDtype}, {"format", t.hwFormat}, {"shape", t.hwShape}}}};
  // Scale, zero point and transformations only appear in the JSON when the package gave them.
  if (t.scale) j["scale"] = *t.scale;
  if (t.zeroPoint) j["zero_point"] = *t.zeroPoint;
  if (!t.rtTransformations.is_null()) j["rt_transformations"] = t.rtTransformations;
  return j;
}

json deviceBuffersJson(const DeviceBufferSizes& d) {
  return {{"weights_bytes", d.weights},
          {"inputs_bytes", d.inputs},
          {"outputs_bytes", d.outputs},
          {"spills_bytes", d.spills},
          {"control_packet_bytes", d.controlPacket},
          {"other_bytes", d.other}};
}

}  // namespace

json packageInfoJson(const PackageInfo& info, const std::optional<fs::path>& referenceDir) {
  json partitions = json::array();
  for (const auto& p : info.partitions) {
    json inputs = json::array(), outputs = json::array();
    for (const auto& t : p.inputs) inputs.push_back(tensorJson(t));
    for (const auto& t : p.outputs) outputs.push_back(tensorJson(t));
    json entry = {{"index", p.index},
                  {"inputs", inputs},
                  {"outputs", outputs},
                  {"weights", p.weightLayers},
                  {"spills", p.spillLayers}};
    if (p.deviceBatchSize) entry["device_batch_size"] = *p.deviceBatchSize;
    if (p.deviceBuffers) entry["device_buffers"] = deviceBuffersJson(*p.deviceBuffers);
    partitions.push_back(entry);
  }
  json doc = {{"package", info.path.string()},
              {"form", info.form == PackageForm::directory ? "directory" : "memory"},
              {"model", info.modelName},
              {"kind", info.kind},
              {"runner_type", info.runnerType},
              {"profiling_enabled", info.profilingEnabled},
              {"custom_ops", info.customOps},
              {"partitions", partitions},
              {"reference", referenceDir ? json(referenceDir->string()) : json(nullptr)}};
  // "models_in_file" is only written for the in-memory form, because only that form fills the
  // list.
  if (info.form == PackageForm::memory) doc["models_in_file"] = info.modelsInFile;
  return doc;
}

namespace {

struct Fnv1a64 {
  // These are the 64-bit FNV-1a offset basis and prime. Each byte is XORed in and then multiplied,
  // and the product wraps modulo 2^64.
  std::uint64_t state = 0xcbf29ce484222325ull;
  void add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) state = (state ^ bytes[i]) * 0x100000001b3ull;
  }
};

}  // namespace

std::string packageContentHash(const PackageInfo& info) {
  Fnv1a64 hash;
  if (info.form == PackageForm::memory) {
    hash.add(info.bytes.data(), info.bytes.size());
  } else {
    std::vector<fs::path> files;
    // Any filesystem error here throws, as does an unopenable file below. Sorting the full paths
    // makes the order independent of directory iteration.
    for (const auto& entry : fs::recursive_directory_iterator(info.path))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<char> buffer(1 << 16);
    for (const auto& file : files) {
      const std::string name = fs::relative(file, info.path).generic_string();
      // The name is hashed with its terminating NUL, so names and contents cannot run into one
      // another.
      hash.add(name.c_str(), name.size() + 1);
      std::ifstream in(file, std::ios::binary);
      if (!in) throw std::runtime_error(file.string() + ": cannot read");
      // A short final read fails, but its bytes are still in gcount and are hashed before the loop
      // ends. A 100000-byte file is hashed as 65536 bytes and then 34464.
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        hash.add(buffer.data(), static_cast<std::size_t>(in.gcount()));
      const std::uint64_t end = 0xff;  // separates a file's bytes from the next name
      hash.add(&end, 1);
    }
  }
  // The state is printed zero-padded to 16 hex digits, so every hash has the same length.
  return fmt::format("fnv1a64:{:016x}", hash.state);
}

}  // namespace korvan::run
