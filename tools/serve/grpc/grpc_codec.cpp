/*
 * Maps inference gRPC messages to and from the server's own request, response and metadata types.
 * For each request input it finds the datatype in a fixed table and computes the element count
 * from the shape with an overflow bound. It then either views the raw contents in place after
 * checking their length, or decodes the typed contents into the input's owned little-endian bytes.
 * Every malformed input throws ServeError(invalid_argument) through invalid(). Responses move each
 * output's bytes into raw_output_contents, and the metadata mappings copy their fields across.
 */
#include "grpc_codec.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvan::serve::grpc_codec {

namespace {

using Input = inference::ModelInferRequest::InferInputTensor;
using inference::InferTensorContents;
using Shape = google::protobuf::RepeatedField<std::int64_t>;

[[noreturn]] void invalid(const std::string& message) {
  throw ServeError(ErrorKind::invalid_argument, message);
}

// "[1, 3, 224]"; long shapes are cut short, the message stays readable.
std::string describe(const Shape& shape) {
  // A shape with 10 extents prints as "[e0, ..., e7, ... (10 extents)]": eight values, then the
  // total count.
  constexpr int kShown = 8;
  std::string out = "[";
  for (int i = 0; i < shape.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  if (shape.size() > kShown) out += ", ... (" + std::to_string(shape.size()) + " extents)";
  return out + "]";
}

// The element count of an input's shape. Negative extents are refused, and
// so are counts that no tensor can have: the limit keeps count * element
// size within 64 bits however large the extents are.
std::uint64_t elementCount(const Input& input) {
  // kLimit is about 2^59, so count * size stays under 2^63 for any element size up to 16 (the
  // table's largest is 8). Worked example: with extents [2^31, 2^31], count is 2^31 after the
  // first. At the second, kLimit / 2^31 is about 2^28, which is smaller, so the shape is refused.
  constexpr std::uint64_t kLimit = std::numeric_limits<std::int64_t>::max() / 16;
  std::uint64_t count = 1;
  for (const std::int64_t extent : input.shape()) {
    if (extent < 0)
      invalid("input " + input.name() + " has a negative extent in its shape " +
              describe(input.shape()));
    const auto e = static_cast<std::uint64_t>(extent);
    // A zero extent skips the check, which avoids dividing by zero, and sets count to 0. Every
    // later extent then leaves it at 0.
    if (e != 0 && count > kLimit / e)
      invalid("input " + input.name() + " has too many elements in its shape " +
              describe(input.shape()));
    count *= e;
  }
  return count;
}

// The field of InferTensorContents that carries a datatype's values.
enum class Field { bool_, int32, int64, uint32, uint64, fp32, fp64, bytes, raw_only };

// The names are indexed by Field. raw_only has no field, which is why there are eight names for
// nine enumerators.
constexpr std::array<std::string_view, 8> kFieldNames = {
    "bool_contents",   "int_contents",  "int64_contents", "uint_contents",
    "uint64_contents", "fp32_contents", "fp64_contents",  "bytes_contents"};

struct Datatype {
  std::string_view name;
  std::size_t size;  // bytes per element; 0: BYTES, length-prefixed elements
  Field field;
  // The range of the values of int_contents / uint_contents where the
  // field is wider than the type.
  bool ranged = false;
  std::int64_t min = 0, max = 0;
};

// int_contents and uint_contents carry 32-bit values, so the 8- and 16-bit types are marked ranged
// and checked against their own limits. FP16 and BF16 have no typed field at all.
constexpr std::array<Datatype, 14> kDatatypes = {{
    {"BOOL", 1, Field::bool_},
    {"UINT8", 1, Field::uint32, true, 0, 0xFF},
    {"UINT16", 2, Field::uint32, true, 0, 0xFFFF},
    {"UINT32", 4, Field::uint32},
    {"UINT64", 8, Field::uint64},
    {"INT8", 1, Field::int32, true, -0x80, 0x7F},
    {"INT16", 2, Field::int32, true, -0x8000, 0x7FFF},
    {"INT32", 4, Field::int32},
    {"INT64", 8, Field::int64},
    {"FP16", 2, Field::raw_only},
    {"BF16", 2, Field::raw_only},
    {"FP32", 4, Field::fp32},
    {"FP64", 8, Field::fp64},
    {"BYTES", 0, Field::bytes},
}};

// The name must match exactly, case included. Any other string throws after the scan of all 14
// entries.
const Datatype& datatypeOf(const Input& input) {
  for (const auto& type : kDatatypes)
    if (type.name == input.datatype()) return type;
  invalid("input " + input.name() + " has the unknown datatype '" + input.datatype() +
          "'; expected one of BOOL, UINT8, UINT16, UINT32, UINT64, INT8, INT16, INT32, INT64, "
          "FP16, BF16, FP32, FP64, BYTES");
}

// The number of values in each field of `contents`, in the order of Field.
std::array<int, 8> fieldCounts(const InferTensorContents& contents) {
  // The order must follow Field, because decodeContents indexes this array with
  // static_cast<size_t>(type.field).
  return {contents.bool_contents_size(),   contents.int_contents_size(),
          contents.int64_contents_size(),  contents.uint_contents_size(),
          contents.uint64_contents_size(), contents.fp32_contents_size(),
          contents.fp64_contents_size(),   contents.bytes_contents_size()};
}

// A contents message that is present but has every field empty counts as carrying nothing.
bool carriesContents(const Input& input) {
  if (!input.has_contents()) return false;
  for (const int count : fieldCounts(input.contents()))
    if (count > 0) return true;
  return false;
}

// Appends `value` little-endian in `size` bytes.
void putLe(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t size) {
  // Worked example: value 0x0102 with size 2 appends 0x02 and then 0x01.
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

template <typename Values>
void putIntegers(RequestInput& out, const Datatype& type, const Values& values) {
  std::size_t index = 0;
  for (const auto value : values) {
    // Every 32-bit source value fits in int64 for the range check. Worked example: INT8 with value
    // 200 is refused, and INT8 with value -1 passes and putLe writes 0xFF, since only type.size
    // bytes are kept.
    const auto wide = static_cast<std::int64_t>(value);
    if (type.ranged && (wide < type.min || wide > type.max))
      invalid("input " + out.name + " has the value " + std::to_string(wide) + " at element " +
              std::to_string(index) + ", out of the range of " + std::string(type.name) + " [" +
              std::to_string(type.min) + ", " + std::to_string(type.max) + "]");
    putLe(out.owned, static_cast<std::uint64_t>(value), type.size);
    ++index;
  }
}

// Decodes typed contents into the input's own bytes.
void decodeContents(const Input& input, const Datatype& type, std::uint64_t elements,
                    RequestInput& out) {
  const InferTensorContents& contents = input.contents();
  const auto counts = fieldCounts(contents);
  // This is checked first so FP16 and BF16 get their own message; only then is any field
  // inspected.
  if (type.field == Field::raw_only)
    invalid("input " + input.name() + " of datatype " + input.datatype() + " carries contents; " +
            input.datatype() + " values travel only as raw_input_contents");
  const auto expected = static_cast<std::size_t>(type.field);
  // A value in any field other than the datatype's own is refused, even when the right field also
  // holds values.
  for (std::size_t f = 0; f < counts.size(); ++f)
    if (f != expected && counts[f] > 0)
      invalid("input " + input.name() + " of datatype " + input.datatype() +
              " takes its values in " + std::string(kFieldNames[expected]) + ", not in " +
              std::string(kFieldNames[f]));
  // The count must match exactly. Worked example: shape [2, 3] needs 6 values.
  if (static_cast<std::uint64_t>(counts[expected]) != elements)
    invalid("input " + input.name() + " has " + std::to_string(counts[expected]) + " values in " +
            std::string(kFieldNames[expected]) + "; its shape " + describe(input.shape()) +
            " takes " + std::to_string(elements));

  // BYTES is skipped because its total size depends on each element's length.
  if (type.size != 0) out.owned.reserve(static_cast<std::size_t>(elements) * type.size);
  switch (type.field) {
    case Field::bool_:
      // One byte per bool, 0 or 1.
      for (const bool value : contents.bool_contents()) out.owned.push_back(value ? 1 : 0);
      break;
    case Field::int32:
      putIntegers(out, type, contents.int_contents());
      break;
    case Field::int64:
      putIntegers(out, type, contents.int64_contents());
      break;
    case Field::uint32:
      putIntegers(out, type, contents.uint_contents());
      break;
    case Field::uint64:
      // UINT64 uses the full width of its field, so no range check is needed.
      for (const std::uint64_t value : contents.uint64_contents()) putLe(out.owned, value, 8);
      break;
    case Field::fp32:
      for (const float value : contents.fp32_contents())
        putLe(out.owned, std::bit_cast<std::uint32_t>(value), 4);
      break;
    case Field::fp64:
      for (const double value : contents.fp64_contents())
        putLe(out.owned, std::bit_cast<std::uint64_t>(value), 8);
      break;
    case Field::bytes:
      // The raw form of BYTES: each element's length (4 bytes) and bytes.
      for (const std::string& value : contents.bytes_contents()) {
        // The 4-byte length prefix bounds each element to UINT32_MAX bytes.
        if (value.size() > std::numeric_limits<std::uint32_t>::max())
          invalid("input " + input.name() + " has an element longer than 4 GiB");
        putLe(out.owned, value.size(), 4);
        out.owned.insert(out.owned.end(), value.begin(), value.end());
      }
      break;
    case Field::raw_only:
      break;
  }
  out.adoptOwned();
}

// Checks raw contents against the input's shape and datatype.
void checkRaw(const Input& input, const Datatype& type, std::uint64_t elements,
              const std::string& raw) {
  // Fixed-size types only need a total length check. elementCount's bound keeps elements * size
  // from overflowing.
  if (type.size != 0) {
    const std::uint64_t expected = elements * type.size;
    if (raw.size() != expected)
      invalid("input " + input.name() + " has " + std::to_string(raw.size()) +
              " bytes of raw contents; its shape " + describe(input.shape()) + " of " +
              input.datatype() + " takes " + std::to_string(expected));
    return;
  }
  // BYTES: a 4-byte little-endian length before each element's bytes.
  std::uint64_t found = 0;
  std::size_t at = 0;
  while (at < raw.size()) {
    // Worked example: 6 bytes "02 00 00 00 61 62" give one element of length 2. A tail of 1 to 3
    // bytes is refused as a cut-short length.
    if (raw.size() - at < 4)
      invalid("input " + input.name() + " has raw BYTES contents cut short in a length");
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 4; ++i)
      length |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(raw[at + i])) << (8 * i);
    at += 4;
    // Comparing the remaining byte count, rather than at + length, cannot overflow.
    if (raw.size() - at < length)
      invalid("input " + input.name() + " has raw BYTES contents cut short in element " +
              std::to_string(found));
    at += length;
    ++found;
  }
  // Empty raw contents hold zero elements, so they pass only for a shape with a zero extent.
  if (found != elements)
    invalid("input " + input.name() + " has " + std::to_string(found) +
            " elements in its raw BYTES contents; its shape " + describe(input.shape()) +
            " takes " + std::to_string(elements));
}

template <typename Tensor>
void putShape(Tensor& tensor, const std::vector<std::int64_t>& shape) {
  tensor.mutable_shape()->Reserve(static_cast<int>(shape.size()));
  for (const std::int64_t extent : shape) tensor.add_shape(extent);
}

}  // namespace

InferenceRequest toInferenceRequest(const inference::ModelInferRequest& message) {
  InferenceRequest request;
  request.modelName = message.model_name();
  request.modelVersion = message.model_version();
  request.id = message.id();

  // One raw entry anywhere puts the whole request in raw mode. Entries pair with inputs by index.
  const bool raw = message.raw_input_contents_size() > 0;
  if (raw && message.raw_input_contents_size() != message.inputs_size())
    invalid("the request has " + std::to_string(message.raw_input_contents_size()) +
            " raw_input_contents entries for " + std::to_string(message.inputs_size()) +
            " inputs; raw contents take one entry per input, in the order of the inputs");

  request.inputs.reserve(static_cast<std::size_t>(message.inputs_size()));
  for (int i = 0; i < message.inputs_size(); ++i) {
    const Input& input = message.inputs(i);
    // The datatype and the count are checked before the input is appended. A throw discards the
    // partly built request.
    const Datatype& type = datatypeOf(input);
    const std::uint64_t elements = elementCount(input);

    RequestInput& out = request.inputs.emplace_back();
    out.name = input.name();
    out.datatype = input.datatype();
    out.shape.assign(input.shape().begin(), input.shape().end());
    if (raw) {
      // Mixing the two ways of carrying values is refused per input, so a request uses only one of
      // them.
      if (carriesContents(input))
        invalid("input " + input.name() +
                " has contents although the request carries raw_input_contents; a request "
                "carries the values of all its inputs one way or the other");
      const std::string& bytes = message.raw_input_contents(i);
      checkRaw(input, type, elements, bytes);
      // No copy is made: data and size describe the string held inside the message.
      out.data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      out.size = bytes.size();
    } else if (carriesContents(input)) {
      decodeContents(input, type, elements, out);
    } else if (elements == 0) {
      out.adoptOwned();
    } else {
      invalid("input " + input.name() +
              " has no values: expected its contents or one raw_input_contents entry per input");
    }
  }

  request.outputs.reserve(static_cast<std::size_t>(message.outputs_size()));
  for (const auto& output : message.outputs()) request.outputs.push_back({output.name(), false});
  return request;
}

// The response is consumed: its strings and output bytes are moved out, and they are left in
// moved-from states.
void toModelInferResponse(InferenceResponse&& response, inference::ModelInferResponse& message) {
  message.set_model_name(std::move(response.modelName));
  message.set_model_version(std::move(response.modelVersion));
  message.set_id(std::move(response.id));
  for (ResponseOutput& output : response.outputs) {
    auto& tensor = *message.add_outputs();
    tensor.set_name(std::move(output.name));
    tensor.set_datatype(std::move(output.datatype));
    putShape(tensor, output.shape);
    // raw_output_contents lines up with outputs by index, one entry appended per tensor.
    message.add_raw_output_contents(std::move(output.bytes));
  }
}

void toServerMetadataResponse(const ServerMetadata& metadata,
                              inference::ServerMetadataResponse& message) {
  message.set_name(metadata.name);
  message.set_version(metadata.version);
  for (const auto& extension : metadata.extensions) message.add_extensions(extension);
}

void toModelMetadataResponse(const ModelMetadata& metadata,
                             inference::ModelMetadataResponse& message) {
  message.set_name(metadata.name);
  for (const auto& version : metadata.versions) message.add_versions(version);
  message.set_platform(metadata.platform);
  // One lambda fills the input and output tensor metadata alike.
  const auto put = [](const TensorMetadata& from,
                      inference::ModelMetadataResponse::TensorMetadata& to) {
    to.set_name(from.name);
    to.set_datatype(from.datatype);
    putShape(to, from.shape);
  };
  for (const auto& input : metadata.inputs) put(input, *message.add_inputs());
  for (const auto& output : metadata.outputs) put(output, *message.add_outputs());
}

}  // namespace korvan::serve::grpc_codec
