/*
 * Validates a partition's interface description, given as JSON text, and fills a HWClusterParams
 * with the result. Each constructor turns its source into a byte range: caller memory, the whole
 * of a reader's file, or the hsi text of a package sub-partition. It then hands that range to
 * Parser. Parser checks the text in one pass and copies the inputs, outputs, weights and
 * weightsExtend lists into documents of their own. It also collects the names and offsets of the
 * weight and spill layers, the fabpak name and the PLC output mode. The count and entry accessors
 * then read only these retained documents.
 */
#include "model/hw_cluster_params.hpp"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/checked_size.hpp"
#include "core/error.hpp"
#include "core/file_io_api.hpp"
#include "model/package.hpp"

namespace korvanrt {
namespace {

// Used as the label in messages whenever the description has no file name of its own, and always
// for package descriptions.
constexpr const char* kHsiFile = "korvanrt-hsi.json";
constexpr const char* kParseError = "korvanrt-hsi.json parse error!";
// Retained parts are deep-copied recursively; deeper documents are refused
// before any copy is made.
constexpr size_t kMaxNesting = 256;
// The widest element of any tensor type, in bytes.
constexpr uint64_t kMaxElementBytes = 8;

using Json = rapidjson::Value;

// Gives null when the key is absent. Every caller checks IsObject on the value before passing it
// here.
const Json* member(const Json& object, const char* key) {
  const auto found = object.FindMember(key);
  return found == object.MemberEnd() ? nullptr : &found->value;
}

// Greatest nesting depth of a parse tree, walked without recursion.
size_t nestingDepth(const Json& root) {
  // A stack of (node, depth) pairs, with the root at depth 1. For {"a":[1]} the object is at depth
  // 1, the array at 2 and the number at 3, so the result is 3.
  std::vector<std::pair<const Json*, size_t>> pending{{&root, 1}};
  size_t deepest = 0;
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    // Once one node is past the limit, the result already exceeds kMaxNesting and the caller
    // rejects the document, so the rest of the tree is not walked.
    if (depth > kMaxNesting) break;
    if (value->IsArray()) {
      for (const Json& element : value->GetArray()) pending.emplace_back(&element, depth + 1);
    } else if (value->IsObject()) {
      for (const auto& m : value->GetObject()) pending.emplace_back(&m.value, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

// Validates a parsed description and fills a HWClusterParams. Checks run in
// file order: inputs, outputs, weights, weightsExtend, spills, the rest.
class HWClusterParams::Parser {
 public:
  Parser(HWClusterParams& params, HsiSource source, const char* fileName, bool profiling)
      : params_(params), source_(source), fileName_(fileName), profiling_(profiling) {}

  void parse(const char* data, size_t size) {
    // Set before any check runs. A file description takes the reader's name, or kHsiFile when that
    // name is null or empty.
    params_.origin_ =
        source_ == HsiSource::File ? fileLabel() : std::string(kHsiFile) + " of the model package";
    rapidjson::Document document;
    // The iterative flag keeps the parser's own stack flat however deep the text nests, and the
    // explicit size means the text needs no terminator.
    document.Parse<rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag>(data, size);
    if (document.HasParseError()) reportParseError(document);
    // This must come before readRoot, because CopyFrom in retainTensors copies recursively.
    if (nestingDepth(document) > kMaxNesting) {
      fail("the document is nested deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    if (!document.IsObject()) fail("the document must be a JSON object");
    readRoot(document);
  }

 private:
  std::string fileLabel() const {
    if (source_ == HsiSource::File && fileName_ != nullptr && *fileName_ != '\0') return fileName_;
    return kHsiFile;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(fileLabel() + ": " + what);
  }

  // A package error reports only the fixed text and code 401. A file error adds rapidjson's
  // message and the byte offset of the fault.
  [[noreturn]] void reportParseError(const rapidjson::Document& document) const {
    if (source_ == HsiSource::Package) {
      std::cerr << kParseError << "\n";
      throw KorvanRTException(kParseError, "korvan_rt/src/HWClusterParams", 401);
    }
    const std::string message = std::string(kParseError) + " " + fileLabel() + ": " +
                                rapidjson::GetParseError_En(document.GetParseError()) +
                                " (offset " + std::to_string(document.GetErrorOffset()) + ")";
    std::cerr << message << "\n";
    KORVAN_THROW(message);
  }

  // The key is printed to stderr, but the exception text is always the same. For a file source
  // with a null name, nothing is printed.
  [[noreturn]] void missingKey(const char* key) const {
    const std::string prefix = std::string("ERROR: ") + key + " entry missing in ";
    if (source_ == HsiSource::Package) {
      std::cerr << prefix << kHsiFile << "\n";
    } else if (fileName_ != nullptr) {
      std::cerr << prefix << fileName_ << "\n";
    }
    throw std::runtime_error("Invalid runtime json");
  }

  static std::string at(const std::string& list, size_t index) {
    return list + "[" + std::to_string(index) + "]";
  }

  const Json& requireObject(const Json& value, const std::string& where) const {
    if (!value.IsObject()) fail(where + " must be an object");
    return value;
  }

  // The explicit length keeps any NUL bytes inside the string.
  std::string requireString(const Json& entry, const char* key, const std::string& where) const {
    const Json* value = member(entry, key);
    if (value == nullptr) missingKey(key);
    if (!value->IsString()) fail(std::string("\"") + key + "\" of " + where + " must be a string");
    return std::string(value->GetString(), value->GetStringLength());
  }

  // IsInt holds only for values that fit 32 signed bits, so 2147483648 or 1.5 fail here.
  int64_t requireInt32(const Json& value, const char* key, const std::string& where) const {
    if (!value.IsInt()) {
      fail(std::string("\"") + key + "\" of " + where +
           " must be an integer in -2147483648..2147483647");
    }
    return value.GetInt();
  }

  // Element count of the shape under `key`. Its bytes, at up to 8 per
  // element, must fit 64 bits, so that no later size computation wraps.
  uint64_t requireShape(const Json& entry, const char* key, const std::string& where) const {
    // Every extent must be a non-negative int, so each fits uint32. For example, [1,3,224,224]
    // gives 150528 elements.
    const Json* shape = member(entry, key);
    const std::string fault = std::string("\"") + key + "\" of " + where +
                              " must be an array of integers in 0..2147483647";
    if (shape == nullptr || !shape->IsArray()) fail(fault);
    std::vector<uint32_t> extents;
    extents.reserve(shape->Size());
    for (const Json& d : shape->GetArray()) {
      if (!d.IsInt() || d.GetInt() < 0) fail(fault);
      extents.push_back(static_cast<uint32_t>(d.GetInt()));
    }
    const auto count = checkedProduct(extents);
    // The bound leaves room for 8 bytes per element. A count above UINT64_MAX/8 fails even when
    // the product itself fits 64 bits.
    if (!count || *count > UINT64_MAX / kMaxElementBytes) {
      const Json* name = member(entry, "name");
      fail(std::string("\"") + key + "\" " + shapeText(extents) + " of " + where + " (\"" +
           (name != nullptr && name->IsString() ? name->GetString() : "") +
           "\") has too many elements: their bytes overflow 64 bits");
    }
    return *count;
  }

  // One tensor entry. Returns the CPU and hardware element counts.
  std::pair<uint64_t, uint64_t> checkTensor(const Json& entry, const std::string& where) const {
    // All six keys are checked for presence before any type is checked. So a missing key always
    // gets the "Invalid runtime json" report, even when an earlier key has the wrong type.
    requireObject(entry, where);
    static constexpr const char* kRequired[] = {"name",      "scale_factor", "cpu_format",
                                                "cpu_dtype", "hw_format",    "hw_dtype"};
    for (const char* key : kRequired) {
      if (member(entry, key) == nullptr) missingKey(key);
    }
    for (const char* key : {"name", "cpu_format", "cpu_dtype", "hw_format", "hw_dtype"}) {
      requireString(entry, key, where);
    }
    if (!member(entry, "scale_factor")->IsNumber()) {
      fail("\"scale_factor\" of " + where + " must be a number");
    }
    // zero_point and pl_converter_kernel are optional, but each must have the right type when
    // present.
    if (const Json* zeroPoint = member(entry, "zero_point")) {
      requireInt32(*zeroPoint, "zero_point", where);
    }
    if (const Json* kernel = member(entry, "pl_converter_kernel"); kernel && !kernel->IsString()) {
      fail("\"pl_converter_kernel\" of " + where + " must be a string");
    }
    const uint64_t cpuCount = requireShape(entry, "cpu_shape", where);
    const uint64_t hwCount = requireShape(entry, "hw_shape", where);
    return {cpuCount, hwCount};
  }

  // Copies `list` into a document of its own and checks every entry.
  std::unique_ptr<rapidjson::Document> retainTensors(const Json& list, const std::string& label,
                                                     bool compareSizes) const {
    // Every entry is checked before anything is copied, so a failure leaves the target document
    // untouched.
    for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
      const auto [cpuCount, hwCount] = checkTensor(list[i], at(label, i));
      // Only inputs are compared. A cpu_shape of [1,3] (3 elements) with an hw_shape of [1,2] (2
      // elements) throws.
      if (compareSizes && hwCount < cpuCount) {
        std::cout << "ERROR: Hardware tensor size cannot be smaller than CPU tensor size for input "
                  << i << std::endl;
        std::cout << "    CPU tensor size=" << cpuCount << " Hardware tensor size=" << hwCount
                  << std::endl;
        throw std::runtime_error(
            "Invalid input tensor shapes specified in korvanrt-hsi.json for the model");
      }
    }
    // The copy lives in its own allocator, so it outlives the parse document that is destroyed
    // when parse returns.
    auto copy = std::make_unique<rapidjson::Document>();
    copy->CopyFrom(list, copy->GetAllocator());
    return copy;
  }

  const Json& requireArray(const Json& root, const char* key) const {
    const Json* list = member(root, key);
    if (list == nullptr || !list->IsArray()) fail(std::string("\"") + key + "\" must be an array");
    return *list;
  }

  const Json& layersOf(const Json& holder, const char* owner) const {
    const Json* layers = member(holder, "layers");
    if (layers == nullptr || !layers->IsArray()) {
      fail(std::string("\"layers\" of \"") + owner + "\" must be an array");
    }
    return *layers;
  }

  // Names and offsets are pushed in pairs and stay the same length. Sizes are pushed only for
  // layers that carry "size", so spill sizes need not line up with spill names by index.
  void readLayers(const Json& layers, const char* owner, std::vector<std::string>& names,
                  std::vector<int64_t>& offsets, std::vector<int64_t>* sizes) const {
    for (rapidjson::SizeType i = 0; i < layers.Size(); ++i) {
      const std::string where = at(std::string(owner) + ".layers", i);
      const Json& layer = requireObject(layers[i], where);
      std::string name = requireString(layer, "name", where);
      const Json* offset = member(layer, "offset");
      if (offset == nullptr) missingKey("offset");
      offsets.push_back(requireInt32(*offset, "offset", where));
      names.push_back(std::move(name));
      if (sizes == nullptr) continue;
      if (const Json* size = member(layer, "size")) {
        sizes->push_back(requireInt32(*size, "size", where));
      }
    }
  }

  // Only "inputs" and "outputs" are required; the other keys are read only when present.
  void readRoot(const Json& root) {
    params_.inputs_ = retainTensors(requireArray(root, "inputs"), "inputs", true);
    params_.outputs_ = retainTensors(requireArray(root, "outputs"), "outputs", false);

    // An array is a tensor list. An object contributes layers only when it has a "layers" key, and
    // an object without one is accepted with nothing read.
    if (const Json* weights = member(root, "weights")) {
      if (weights->IsArray()) {
        params_.weights_ = retainTensors(*weights, "weights", false);
      } else if (weights->IsObject()) {
        if (weights->HasMember("layers")) {
          readLayers(layersOf(*weights, "weights"), "weights", params_.weightNames_,
                     params_.weightOffsets_, nullptr);
        }
      } else {
        fail("\"weights\" must be an array or an object");
      }
    }

    // A weightsExtend that is present but not an array is ignored rather than refused.
    if (const Json* extend = member(root, "weightsExtend"); extend && extend->IsArray()) {
      params_.weightsExtend_ = retainTensors(*extend, "weightsExtend", false);
    }

    // A spills object must carry a "layers" array; layersOf fails otherwise.
    if (const Json* spills = member(root, "spills")) {
      if (!spills->IsObject()) fail("\"spills\" must be an object");
      readLayers(layersOf(*spills, "spills"), "spills", params_.spillNames_, params_.spillOffsets_,
                 &params_.spillSizes_);
    }

    if (const Json* fabpak = member(root, "fabpak_name")) {
      if (!fabpak->IsString()) fail("\"fabpak_name\" must be a string");
      params_.fabpakName_.assign(fabpak->GetString(), fabpak->GetStringLength());
    }

    // This is the default. With profiling set and no "plc_output_mode" in "tgr_runtime_control",
    // the mode stays 1.
    params_.plcOutputMode_ = profiling_ ? 1 : 0;
    if (const Json* control = member(root, "tgr_runtime_control")) {
      if (!control->IsObject()) fail("\"tgr_runtime_control\" must be an object");
      if (const Json* mode = member(*control, "plc_output_mode")) {
        params_.plcOutputMode_ =
            static_cast<int32_t>(requireInt32(*mode, "plc_output_mode", "\"tgr_runtime_control\""));
      }
    }
  }

  HWClusterParams& params_;
  HsiSource source_;
  const char* fileName_;
  bool profiling_;
};

// The lists start as empty documents of null type, so a list the description leaves out counts as
// 0 entries and not as a null pointer.
HWClusterParams::HWClusterParams(const char* data, size_t size, bool profiling, HsiSource source,
                                 const char* fileName)
    : inputs_(std::make_unique<rapidjson::Document>()),
      outputs_(std::make_unique<rapidjson::Document>()),
      weights_(std::make_unique<rapidjson::Document>()),
      weightsExtend_(std::make_unique<rapidjson::Document>()) {
  // A null pointer with size 0 is parsed as empty text. Rapidjson reports empty text as a parse
  // error, so the call still throws.
  if (data == nullptr && size != 0)
    throw std::invalid_argument("HWClusterParams: no description text");
  Parser(*this, source, fileName, profiling).parse(data == nullptr ? "" : data, size);
}

HWClusterParams::HWClusterParams(KorvanIOReader* reader, bool profiling)
    : inputs_(std::make_unique<rapidjson::Document>()),
      outputs_(std::make_unique<rapidjson::Document>()),
      weights_(std::make_unique<rapidjson::Document>()),
      weightsExtend_(std::make_unique<rapidjson::Document>()) {
  // The reader is only read here. It stays open for its owner to release.
  if (reader == nullptr) throw std::invalid_argument("KorvanRT HSI JSON path not valid!");
  const std::string text = readWholeFile(*reader);
  Parser(*this, HsiSource::File, reader->name(), profiling).parse(text.data(), text.size());
}

HWClusterParams::HWClusterParams(const trelm::fbs::SubPartition* subPartition, bool profiling)
    : inputs_(std::make_unique<rapidjson::Document>()),
      outputs_(std::make_unique<rapidjson::Document>()),
      weights_(std::make_unique<rapidjson::Document>()),
      weightsExtend_(std::make_unique<rapidjson::Document>()) {
  if (subPartition == nullptr) KORVAN_THROW("Model package sub-partition is missing");
  // A private copy: the package bytes need not be NUL-terminated.
  const std::string text(hsiText(*subPartition));
  Parser(*this, HsiSource::Package, nullptr, profiling).parse(text.data(), text.size());
}

HWClusterParams::~HWClusterParams() = default;

namespace {

// Any list that is not an array counts as empty. This covers lists never filled, such as weights
// given as an object or left out.
uint32_t arraySize(const rapidjson::Document& list) {
  return list.IsArray() ? list.Size() : 0;
}

IOParams entryOf(const rapidjson::Document& list, size_t j, const char* label) {
  const uint32_t count = arraySize(list);
  // The index is checked against the same count the num* accessors report, so an index beyond it
  // throws before any element access.
  if (j >= count) {
    throw std::out_of_range(std::string("HWClusterParams: ") + label + " index " +
                            std::to_string(j) + " is beyond the " + std::to_string(count) +
                            " entries");
  }
  // IOParams is given the address of an entry inside the retained document, which belongs to this
  // object.
  return IOParams(&list[static_cast<rapidjson::SizeType>(j)]);
}

}  // namespace

uint32_t HWClusterParams::numInputs() const {
  return arraySize(*inputs_);
}
uint32_t HWClusterParams::numOutputs() const {
  return arraySize(*outputs_);
}
uint32_t HWClusterParams::numWeights() const {
  return arraySize(*weights_);
}
uint32_t HWClusterParams::numWeightsExtend() const {
  return arraySize(*weightsExtend_);
}

IOParams HWClusterParams::getInput(size_t j) const {
  return entryOf(*inputs_, j, "input");
}
IOParams HWClusterParams::getOutput(size_t j) const {
  return entryOf(*outputs_, j, "output");
}
IOParams HWClusterParams::getWeight(size_t j) const {
  return entryOf(*weights_, j, "weight");
}
IOParams HWClusterParams::getWeightExtend(size_t j) const {
  return entryOf(*weightsExtend_, j, "weightsExtend");
}

}  // namespace korvanrt
