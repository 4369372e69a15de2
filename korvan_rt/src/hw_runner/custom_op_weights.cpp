/*
 * Prepares the weights of custom operators for the device and loads the part of them that belongs
 * to one weight chunk. On first use it reads the named constants from wts.bin at the offsets
 * listed in custom_op_constinfo.json and turns each into bf16. It then runs the matching custom
 * operator, or a plain copy, to build every prepared weight entry. It writes the chunk's entries
 * to their device buffers and stores all entries, back to back in entry order, in wts_preproc.bin.
 * Later calls find that file and read only the chunk's byte range from it, while CacheWriter keeps
 * the stored file either whole or absent.
 */
#include <rapidjson/document.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/checked_size.hpp"
#include "hw_runner/hw_error.hpp"
#include "hw_runner/hw_runner_impl.hpp"
#include "hw_runner/partition_files.hpp"
#include "tensor/aligned_allocator.hpp"
#include "tensor/quant/number_formats.hpp"

namespace korvanrt {

namespace {

namespace fs = std::filesystem;
using Bf16Buffer = std::vector<uint16_t, aligned_4k_allocator<uint16_t>>;

// Returns the value stored under `key` in the entry's JSON object, or nullptr when the entry has
// no object or no such member.
const rapidjson::Value* member(const IOParams& entry, const char* key) {
  const rapidjson::Value* e = entry.entry();
  if (e == nullptr || !e->IsObject()) return nullptr;
  const auto found = e->FindMember(key);
  return found == e->MemberEnd() ? nullptr : &found->value;
}

// Callers treat "UNKNOWN" as an entry that names no operator: such a weight entry matches every
// custom operator, and such a constant becomes an input by default.
std::string opNameOf(const IOParams& entry) {
  const rapidjson::Value* v = member(entry, "op_name");
  return v != nullptr && v->IsString() ? v->GetString() : "UNKNOWN";
}

// The element count of `shape`, or nothing when it does not fit 64 bits.
std::optional<uint64_t> product(const std::vector<uint64_t>& shape) {
  // An empty shape yields 1, as for a scalar, and any zero dimension yields 0.
  uint64_t n = 1;
  for (const uint64_t d : shape)
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  return n;
}

// Element counts of the prepared weight entries, in entry order.
std::vector<uint64_t> extendCounts(const HWClusterParams& params) {
  std::vector<uint64_t> counts;
  for (uint32_t e = 0; e < params.numWeightsExtend(); ++e)
    counts.push_back(checkedProduct(params.getWeightExtend(e).hwDims()).value());
  return counts;
}

// The cache is written under a temporary name and renamed when complete, so
// that a later run never loads a partial file. The temporary file is removed
// when preparation ends early.
class CacheWriter {
 public:
  // The temporary name adds the process id and thread id, so that runners preparing the same cache
  // at once each write their own file in the target's directory.
  explicit CacheWriter(const fs::path& path) : path_(path) {
    std::ostringstream name;
    name << path.filename().string() << ".tmp." << ::getpid() << "." << std::this_thread::get_id();
    temp_ = path.parent_path() / name.str();
    out_.open(temp_, std::ios::binary | std::ios::trunc);
    if (!out_)
      throw std::runtime_error("Failed to open the file " + path.string() + " for writing.");
  }
  // Runs when preparation throws or returns before commit, including when the model has no entry
  // in the constant map.
  ~CacheWriter() {
    if (!committed_) {
      out_.close();
      std::error_code ignored;
      fs::remove(temp_, ignored);
    }
  }
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;

  void append(const void* data, size_t bytes) {
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    if (!out_) throw std::runtime_error("Failed to write the file " + path_.string() + ".");
  }
  // Closing flushes the stream and surfaces a failed final write before the rename, so the target
  // name appears only with complete contents; if rename throws, committed_ stays false and the
  // temporary file is removed.
  void commit() {
    out_.close();
    if (!out_) throw std::runtime_error("Failed to write the file " + path_.string() + ".");
    fs::rename(temp_, path_);
    committed_ = true;
  }

 private:
  fs::path path_, temp_;
  std::ofstream out_;
  bool committed_ = false;
};

}  // namespace

void KorvanHWRunnerImpl::preProcCustOpWtsBuffer(std::vector<qel::bo>& weightSubs, qel::bo& weights,
                                                int chunk) {
  // Constants come from the custom graph's model directory or the package directory unless
  // config_.constLocation overrides it; the cache stays under that directory in a folder named
  // after this model whatever the override.
  const std::string modelDir = files_->customGraph() ? files_->modelDir() : files_->packageDir();
  std::string constDir = modelDir;
  if (config_.constLocation) constDir = *config_.constLocation;
  const fs::path wtsPath = fs::path(constDir) / "wts.bin";
  const fs::path infoPath = fs::path(constDir) / "custom_op_constinfo.json";
  const fs::path cachePath = fs::path(modelDir) / modelName_ / "wts_preproc.bin";

  const std::vector<uint64_t> counts = extendCounts(*params_);
  // weightCounts_ holds running totals of entries per chunk, so chunk c covers entries
  // [weightCounts_[c-1], weightCounts_[c]); with totals {3, 5}, chunk 1 covers entries 3 and 4.
  // at() throws for a chunk past the table.
  const size_t start = chunk > 0 ? static_cast<size_t>(weightCounts_.at(chunk - 1)) : 0;
  const size_t end = static_cast<size_t>(weightCounts_.at(static_cast<size_t>(chunk)));
  if (end < start || end > counts.size() || end > weightSubs.size())
    HW_THROW("Weight chunk " + std::to_string(chunk) + " lies outside the prepared weights");

  // The cache holds 2 bytes per element per entry; with counts {4, 4, 8, 2, 6} and chunk 1 above,
  // the read skips 2*(4+4+8) = 32 bytes and takes 2*(2+6) = 16 bytes. The whole range lands in
  // `weights`, and the file's length is the only check against the current counts.
  if (fs::exists(cachePath)) {
    std::ifstream in(cachePath, std::ios::binary);
    if (!in)
      throw std::runtime_error("Failed to open the file " + cachePath.string() + " for reading.");
    uint64_t skip = 0, bytes = 0;
    for (size_t e = 0; e < start; ++e) skip += 2 * counts[e];
    for (size_t e = start; e < end; ++e) bytes += 2 * counts[e];
    // A chunk without elements leaves the buffer untouched.
    if (bytes == 0) return;
    if (!weights || weights.size() < bytes)
      HW_THROW("The prepared weights of chunk " + std::to_string(chunk) +
               " do not fit their buffer");
    in.seekg(static_cast<std::streamoff>(skip));
    in.read(weights.map<char*>(), static_cast<std::streamsize>(bytes));
    if (!in || static_cast<uint64_t>(in.gcount()) != bytes)
      HW_THROW("The file " + cachePath.string() + " holds fewer prepared weights than expected");
    weights.sync(qel::bo::direction::to_device, bytes, 0);
    return;
  }

  std::ifstream wts(wtsPath, std::ios::binary);
  if (!wts)
    throw std::runtime_error("Failed to open the file " + wtsPath.string() + " for reading.");
  // Created before the constants are read, so an unwritable cache path fails before any work; any
  // throw or early return below removes the temporary file.
  CacheWriter cache(cachePath);
  nlohmann::json info;
  {
    std::ifstream text(infoPath);
    if (!text) throw std::runtime_error("Unable to open file: " + infoPath.string());
    try {
      info = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      throw std::runtime_error(e.what());
    }
  }

  std::vector<std::string> names;
  std::vector<Bf16Buffer> constants;
  std::vector<client::OpsTensor> constantTensors;
  std::vector<uint64_t> constantCounts;
  try {
    const auto& map = info.at("subgraph_const_map");
    // A model absent from the map gets no prepared weights and no cache, so every later call
    // repeats this parse.
    if (!map.contains(modelName_)) return;
    names = map.at(modelName_).get<std::vector<std::string>>();
    // Constant k is taken to describe weight entry k, so both lists must be the same length.
    if (names.size() != params_->numWeights())
      HW_THROW("    Number of constants from External Runtime (" + std::to_string(names.size()) +
               ") and numWeights (" + std::to_string(params_->numWeights()) + ") are not same");
    const int rounding = static_cast<int>(params_->roundingMode());
    for (size_t k = 0; k < names.size(); ++k) {
      const auto& record = info.at("constinfo").at(names[k]);
      const std::string type = record.at("type").get<std::string>();
      const uint64_t size = record.at("size").get<uint64_t>();
      const auto shape = record.at("shape").get<std::vector<uint64_t>>();
      const uint64_t offset = record.at("offset").get<uint64_t>();
      wts.seekg(static_cast<std::streamoff>(offset));
      if (!wts)
        throw std::runtime_error("Failed to seek to the specified position in the wts file.");
      if (shape.empty()) HW_THROW("    Invalid weight tensor shape. Weight tensor shape is empty ");
      const std::optional<uint64_t> count = product(shape);
      const IOParams entry = params_->getWeight(k);
      // A bf16 device type means the stored constant is float32, rounded to bf16 with the runner's
      // rounding mode; any other device type requires a constant already stored as bf16, which is
      // copied unchanged.
      const bool fromFloat = entry.hwDtype() == "bf16";
      if (!fromFloat && type != "bf16") HW_THROW("    Currently only support bfloat16 datatype ");
      // The stored constant must hold every element it claims.
      uint64_t needed = 0;
      if (!count || __builtin_mul_overflow(*count, fromFloat ? 4u : 2u, &needed))
        HW_THROW("Constant " + names[k] + " has a shape of more elements than can be counted");
      const uint64_t m = *count;
      if (size < needed)
        HW_THROW("Constant " + names[k] + " holds " + std::to_string(size) + " bytes, its " +
                 std::to_string(m) + " elements need " + std::to_string(needed));
      // size may exceed needed; all size bytes are read, but only the first needed bytes are used.
      std::vector<char> raw(size);
      wts.read(raw.data(), static_cast<std::streamsize>(size));
      if (!wts || static_cast<uint64_t>(wts.gcount()) != size)
        HW_THROW("Failed to read the specified amount of data.");
      // At least as many elements as the constant's device shape names, so
      // that an operator reading by that shape stays inside the buffer.
      constants.emplace_back(std::max<uint64_t>(m, checkedProduct(entry.hwDims()).value()));
      constantCounts.push_back(m);
      if (fromFloat) {
        std::vector<float> values(m);
        std::memcpy(values.data(), raw.data(), m * 4);
        float_to_bfloat16_avx512_unrolled(values.data(), constants.back().data(), m, rounding);
      } else {
        std::memcpy(constants.back().data(), raw.data(), m * 2);
      }
      // Each tensor points into its buffer in `constants`; moving an inner vector when the outer
      // one grows keeps its heap storage, so these pointers stay valid.
      client::OpsTensor t;
      t.data = constants.back().data();
      const TensorDims dims = entry.hwShape();
      t.shape.assign(dims.dims().begin(), dims.dims().end());
      t.dtype = entry.hwDtype();
      constantTensors.push_back(t);
    }
  } catch (const nlohmann::json::type_error&) {
    throw;
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(e.what());
  }
  wts.close();

  for (size_t e = 0; e < counts.size(); ++e) {
    const IOParams entry = params_->getWeightExtend(e);
    Bf16Buffer result(counts[e]);
    client::OpsTensor output;
    output.data = result.data();
    const TensorDims dims = entry.hwShape();
    output.shape.assign(dims.dims().begin(), dims.dims().end());
    output.dtype = entry.hwDtype();
    const std::string opName = opNameOf(entry);

    // Picks the last operator in customOps_ whose key occurs in the entry's op name; an entry
    // without an op name takes the last operator of all. With no match, the entry is filled by a
    // copy below.
    CustomOpFunction fn = nullptr;
    for (const auto& [key, candidate] : customOps_)
      if (opName == "UNKNOWN" || opName.find(key) != std::string::npos) fn = candidate;

    std::vector<client::OpsTensor> inputs;
    std::vector<size_t> inputConstants;
    const rapidjson::Value* wanted = member(entry, "wts_name");
    // Inputs follow the entry's wts_name list position by position, each name looked up among the
    // constants. Positions past that list, or every position when the list is absent, take
    // constant k only when it names no operator; inputConstants keeps each input's constant index
    // for the copy path.
    for (size_t k = 0; k < names.size(); ++k) {
      if (wanted != nullptr && wanted->IsArray() && wanted->Size() > k) {
        const auto& w = (*wanted)[static_cast<rapidjson::SizeType>(k)];
        const std::string name = w.IsString() ? w.GetString() : "";
        const auto found = std::find(names.begin(), names.end(), name);
        if (found == names.end()) HW_THROW("Could not find the weight_name " + name);
        inputConstants.push_back(static_cast<size_t>(found - names.begin()));
        inputs.push_back(constantTensors[inputConstants.back()]);
      } else {
        const std::string constOp = opNameOf(params_->getWeight(k));
        if (constOp == "UNKNOWN") {
          inputConstants.push_back(k);
          inputs.push_back(constantTensors[k]);
        }
      }
    }
    std::vector<client::OpsTensor> outputs{output};
    if (fn != nullptr) {
      fn(inputs, outputs);
    } else {
      // Without an operator the first input is copied, so its constant must hold at least
      // counts[e] elements, e.g. 8 for an entry of shape 2x4.
      if (inputs.empty())
        HW_THROW("Prepared weight " + std::to_string(e) + " has no constant to copy from");
      const uint64_t available = constantCounts[inputConstants.front()];
      if (available < counts[e])
        HW_THROW("Prepared weight " + std::to_string(e) + " needs " + std::to_string(counts[e]) +
                 " elements, its constant holds " + std::to_string(available));
      std::memcpy(result.data(), inputs.front().data, counts[e] * 2);
    }
    // The operator must keep writing into `result` and leave an output shape of exactly counts[e]
    // elements, or the device data and the cache layout would disagree.
    if (outputs.size() != 1 || outputs[0].data != result.data() ||
        product(outputs[0].shape) != std::optional<uint64_t>(counts[e]))
      HW_THROW("Tensor size and shape must align in number of elements, this is inconsistent!");
    const uint64_t bytes = counts[e] * 2;
    // Only the chunk's entries go to the device, but every entry goes to the cache so a later call
    // for any chunk finds its range there.
    if (e >= start && e < end && bytes > 0) {
      weightSubs[e].write(result.data(), bytes, 0);
      weightSubs[e].sync(qel::bo::direction::to_device, bytes, 0);
    }
    cache.append(result.data(), bytes);
  }
  // Reached only when every entry was prepared; commit makes the cache visible to later calls.
  cache.commit();
}

}  // namespace korvanrt
