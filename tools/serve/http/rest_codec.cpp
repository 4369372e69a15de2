/*
 * Translates between the protocol's REST JSON, with binary tensor data after it, and the server's
 * request and response types. parseRestRequest parses the JSON part with rapidjson and decodes
 * each input either from nested "data" arrays into bytes it owns or as a span of the trailing body
 * bytes, refusing every inconsistency with ServeError(invalid_argument). encodeRestResponse writes
 * the answer's JSON, giving each output either its values or a binary_data_size, and moves the
 * binary outputs' bytes into RestBody in the same order, so JSON and pieces concatenated form the
 * body.
 */
#include "rest_codec.hpp"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "datatypes.hpp"

namespace korvan::serve {

namespace {

using rapidjson::Value;

[[noreturn]] void refuse(const std::string& message) {
  throw ServeError(ErrorKind::invalid_argument, message);
}

// Null when object has no member key; object must be a JSON object.
const Value* member(const Value& object, const char* key) {
  const auto it = object.FindMember(key);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// An absent optional member gives an empty string, so an absent id and an empty one look alike; a
// present member that is not a string is refused even when optional.
std::string stringMember(const Value& object, const char* key, const std::string& where,
                         bool required) {
  const Value* v = member(object, key);
  if (v == nullptr) {
    if (required) refuse(where + " has no \"" + key + "\"");
    return {};
  }
  if (!v->IsString()) refuse(where + ": \"" + key + "\" must be a string");
  return std::string(v->GetString(), v->GetStringLength());
}

// Element count of a shape, refusing negative extents and counts beyond
// 2^40 (no request that large fits the body limit).
std::uint64_t elementCount(const std::vector<std::int64_t>& shape, const std::string& where) {
  // Testing n against 2^40 / d before multiplying keeps n * d within 2^40 without overflow: for
  // [1024, 1024, 1024, 1024] the fourth extent finds n = 2^30, not above 2^40 / 1024, and n
  // becomes 2^40, while a further extent of 2 would be refused. A zero extent skips the test and
  // makes the count 0; an empty shape gives 1.
  std::uint64_t n = 1;
  for (std::int64_t d : shape) {
    if (d < 0) refuse(where + ": shape has a negative extent");
    if (d != 0 && n > (std::uint64_t{1} << 40) / static_cast<std::uint64_t>(d))
      refuse(where + ": shape holds too many elements");
    n *= static_cast<std::uint64_t>(d);
  }
  return n;
}

template <typename T>
void put(std::vector<std::uint8_t>& out, T value) {
  // Appends value's bytes in the host's byte order.
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// Appends one JSON element as `type`, range-checked.
void appendElement(std::vector<std::uint8_t>& out, const Value& v, ElementType type,
                   const std::string& where) {
  // Only values rapidjson holds as integers pass, so 3.0 or 1e2 are refused as well as values
  // outside [lo, hi].
  const auto integer = [&](std::int64_t lo, std::int64_t hi) -> std::int64_t {
    if (!v.IsInt64() || v.GetInt64() < lo || v.GetInt64() > hi)
      refuse(where + ": " + protocolName(type) +
             " data holds a value that is not an integer from " + std::to_string(lo) + " to " +
             std::to_string(hi));
    return v.GetInt64();
  };
  switch (type) {
    case ElementType::fp32: {
      if (!v.IsNumber()) refuse(where + ": FP32 data holds a value that is not a number");
      // Values within FP32's range are narrowed, losing precision; only magnitudes above its
      // largest finite value are refused.
      const double d = v.GetDouble();
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        refuse(where + ": FP32 data holds a value beyond the range of FP32");
      put(out, static_cast<float>(d));
      return;
    }
    case ElementType::int8:
      put(out, static_cast<std::int8_t>(integer(INT8_MIN, INT8_MAX)));
      return;
    case ElementType::uint8:
      put(out, static_cast<std::uint8_t>(integer(0, UINT8_MAX)));
      return;
    case ElementType::int16:
      put(out, static_cast<std::int16_t>(integer(INT16_MIN, INT16_MAX)));
      return;
    case ElementType::uint16:
      put(out, static_cast<std::uint16_t>(integer(0, UINT16_MAX)));
      return;
    case ElementType::int32:
      put(out, static_cast<std::int32_t>(integer(INT32_MIN, INT32_MAX)));
      return;
    case ElementType::boolean:
      if (!v.IsBool()) refuse(where + ": BOOL data holds a value that is not true or false");
      put(out, static_cast<std::uint8_t>(v.GetBool() ? 1 : 0));
      return;
    case ElementType::bf16:
      break;
  }
  // BF16 breaks out of the switch to here, so a BF16 input must come as binary data.
  refuse(where + ": BF16 data travels only in binary form");
}

// The elements of `data` (flat, or nested arrays) in row-major order,
// without recursion.
void decodeData(const Value& data, ElementType type, std::uint64_t count, RequestInput& input,
                const std::string& where) {
  // Walks the nested arrays with an explicit stack of (array, next index) pairs, appending each
  // non-array element as it is met, so bytes come out in row-major order. Only the total element
  // count is checked against the shape, not how the arrays nest; empty inner arrays add nothing.
  if (!data.IsArray()) refuse(where + ": \"data\" must be an array");
  // One reservation from the shape's count spares reallocations as elements arrive.
  input.owned.reserve(count * pack::elementSize(type));
  std::vector<std::pair<const Value*, rapidjson::SizeType>> stack{{&data, 0}};
  std::uint64_t seen = 0;
  while (!stack.empty()) {
    auto& [array, next] = stack.back();
    if (next == array->Size()) {
      stack.pop_back();
      continue;
    }
    const Value& v = (*array)[next++];
    if (v.IsArray()) {
      stack.emplace_back(&v, 0);
      continue;
    }
    // Refusing at the first element too many stops a long array before the rest is converted.
    if (++seen > count)
      refuse(where + ": \"data\" holds more than the " + std::to_string(count) +
             " elements of its shape");
    appendElement(input.owned, v, type, where);
  }
  if (seen != count)
    refuse(where + ": \"data\" holds " + std::to_string(seen) + " elements, its shape " +
           std::to_string(count));
  input.adoptOwned();
}

// An absent parameters object or key reads as false.
bool boolParameter(const Value* parameters, const char* key, const std::string& where) {
  if (parameters == nullptr) return false;
  const Value* v = member(*parameters, key);
  if (v == nullptr) return false;
  if (!v->IsBool()) refuse(where + ": parameter \"" + key + "\" must be true or false");
  return v->GetBool();
}

// Null when absent; a present member that is not an object is refused.
const Value* parametersOf(const Value& object, const std::string& where) {
  const Value* p = member(object, "parameters");
  if (p != nullptr && !p->IsObject()) refuse(where + ": \"parameters\" must be an object");
  return p;
}

}  // namespace

InferenceRequest parseRestRequest(std::string_view body,
                                  const std::optional<std::string>& jsonLength) {
  // Without the header the whole body is JSON, leaving no bytes for binary inputs.
  std::size_t headerLength = body.size();
  if (jsonLength) {
    const std::string& text = *jsonLength;
    // At most 19 digits keeps stoull within 64 bits, since nineteen nines are below 2^64.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
      refuse("Inference-Header-Content-Length \"" + text + "\" is not a byte count");
    const std::uint64_t n = std::stoull(text);
    if (n > body.size())
      refuse("Inference-Header-Content-Length " + text + " exceeds the body's " +
             std::to_string(body.size()) + " bytes");
    headerLength = static_cast<std::size_t>(n);
  }

  // Only the first headerLength bytes are parsed as JSON, with their UTF-8 encoding validated.
  rapidjson::Document doc;
  // Iterative: nesting depth costs no stack.
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(body.data(),
                                                                                    headerLength);
  if (doc.HasParseError())
    refuse(std::string("the request is not JSON: ") +
           rapidjson::GetParseError_En(doc.GetParseError()) + " (at byte " +
           std::to_string(doc.GetErrorOffset()) + ")");
  if (!doc.IsObject()) refuse("the request is not a JSON object");

  InferenceRequest request;
  request.id = stringMember(doc, "id", "the request", false);
  const Value* parameters = parametersOf(doc, "the request");
  // The request-wide choice of binary outputs; each output's own binary_data parameter is read
  // below.
  request.binaryOutputs = boolParameter(parameters, "binary_data_output", "the request");

  const Value* inputs = member(doc, "inputs");
  if (inputs == nullptr || !inputs->IsArray()) refuse("the request has no \"inputs\" list");
  // Binary inputs take consecutive spans after the JSON in the order of "inputs": with a 1000-byte
  // body, 200 bytes of JSON and two inputs of 400 bytes, the first spans bytes 200 to 600 and the
  // second 600 to 1000.
  std::size_t binaryAt = headerLength;
  request.inputs.reserve(inputs->Size());
  for (const Value& in : inputs->GetArray()) {
    if (!in.IsObject()) refuse("an entry of \"inputs\" is not an object");
    RequestInput& input = request.inputs.emplace_back();
    input.name = stringMember(in, "name", "an input", true);
    const std::string where = "input " + input.name;
    input.datatype = stringMember(in, "datatype", where, true);
    const Value* shape = member(in, "shape");
    if (shape == nullptr || !shape->IsArray()) refuse(where + " has no \"shape\" list");
    for (const Value& d : shape->GetArray()) {
      if (!d.IsInt64()) refuse(where + ": \"shape\" must hold integers");
      input.shape.push_back(d.GetInt64());
    }
    // The count is taken for binary inputs too, so the shape limits apply to them.
    const std::uint64_t count = elementCount(input.shape, where);
    const Value* inputParameters = parametersOf(in, where);
    const Value* binarySize =
        inputParameters ? member(*inputParameters, "binary_data_size") : nullptr;
    const Value* data = member(in, "data");
    if (binarySize != nullptr) {
      if (data != nullptr) refuse(where + " has both \"data\" and \"binary_data_size\"");
      if (!binarySize->IsUint64()) refuse(where + ": \"binary_data_size\" must be a byte count");
      const std::uint64_t size = binarySize->GetUint64();
      // binaryAt never passes body.size(), so this subtraction cannot wrap.
      if (size > body.size() - binaryAt)
        refuse(where + ": \"binary_data_size\" " + std::to_string(size) + " exceeds the " +
               std::to_string(body.size() - binaryAt) + " bytes left after the JSON");
      // The input points into body rather than copying it.
      input.data = reinterpret_cast<const std::uint8_t*>(body.data()) + binaryAt;
      input.size = static_cast<std::size_t>(size);
      binaryAt += input.size;
      continue;
    }
    if (data == nullptr) refuse(where + " has neither \"data\" nor \"binary_data_size\"");
    // The datatype is checked only for inputs given as JSON data.
    const auto type = elementTypeOf(input.datatype);
    if (!type)
      refuse(where + ": datatype \"" + input.datatype +
             "\" is not one this server exchanges (FP32, BF16, INT8, UINT8, INT16, UINT16, "
             "INT32, BOOL)");
    decodeData(*data, *type, count, input, where);
  }
  // Every byte after the JSON must belong to a binary input; with the header set and no binary
  // inputs, any bytes beyond its length are refused.
  if (binaryAt != body.size())
    refuse("the body holds " + std::to_string(body.size() - binaryAt) +
           " bytes after the JSON and the binary inputs");

  // Outputs are optional; an absent list leaves request.outputs empty.
  if (const Value* outputs = member(doc, "outputs")) {
    if (!outputs->IsArray()) refuse("\"outputs\" must be a list");
    for (const Value& out : outputs->GetArray()) {
      if (!out.IsObject()) refuse("an entry of \"outputs\" is not an object");
      RequestedOutput& output = request.outputs.emplace_back();
      output.name = stringMember(out, "name", "an output", true);
      output.binary = boolParameter(parametersOf(out, "output " + output.name), "binary_data",
                                    "output " + output.name);
    }
  }
  return request;
}

namespace {

template <typename T>
T get(const std::string& bytes, std::size_t i) {
  T v;
  // memcpy reads elements that may be unaligned in the string.
  std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
  return v;
}

void writeData(rapidjson::Writer<rapidjson::StringBuffer>& w, const ResponseOutput& out,
               ElementType type) {
  // Trailing bytes short of a whole element are not written.
  const std::size_t n = out.bytes.size() / pack::elementSize(type);
  w.StartArray();
  for (std::size_t i = 0; i < n; ++i) {
    switch (type) {
      case ElementType::fp32: {
        const float f = get<float>(out.bytes, i);
        if (std::isfinite(f))
          w.Double(static_cast<double>(f));
        else
          w.Null();  // JSON has no NaN or infinity
        break;
      }
      case ElementType::int8:
        w.Int(get<std::int8_t>(out.bytes, i));
        break;
      case ElementType::uint8:
        w.Uint(get<std::uint8_t>(out.bytes, i));
        break;
      case ElementType::int16:
        w.Int(get<std::int16_t>(out.bytes, i));
        break;
      case ElementType::uint16:
        w.Uint(get<std::uint16_t>(out.bytes, i));
        break;
      case ElementType::int32:
        w.Int(get<std::int32_t>(out.bytes, i));
        break;
      case ElementType::boolean:
        w.Bool(get<std::uint8_t>(out.bytes, i) != 0);
        break;
      // BF16 outputs never get here, since encodeRestResponse sends them as binary.
      case ElementType::bf16:
        break;
    }
  }
  w.EndArray();
}

}  // namespace

RestBody encodeRestResponse(InferenceResponse&& response) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  std::vector<ResponseOutput*> binary;
  w.StartObject();
  w.Key("model_name");
  w.String(response.modelName.c_str(), static_cast<rapidjson::SizeType>(response.modelName.size()));
  w.Key("model_version");
  w.String(response.modelVersion.c_str(),
           static_cast<rapidjson::SizeType>(response.modelVersion.size()));
  // An empty id is left out of the answer.
  if (!response.id.empty()) {
    w.Key("id");
    w.String(response.id.c_str(), static_cast<rapidjson::SizeType>(response.id.size()));
  }
  w.Key("outputs");
  w.StartArray();
  for (ResponseOutput& out : response.outputs) {
    // An output whose datatype elementTypeOf does not know also goes binary, since writeData could
    // not render it.
    const auto type = elementTypeOf(out.datatype);
    // 16-bit floats travel only in binary form.
    const bool asBinary = out.binary || !type || *type == ElementType::bf16;
    w.StartObject();
    w.Key("name");
    w.String(out.name.c_str(), static_cast<rapidjson::SizeType>(out.name.size()));
    w.Key("datatype");
    w.String(out.datatype.c_str(), static_cast<rapidjson::SizeType>(out.datatype.size()));
    w.Key("shape");
    w.StartArray();
    for (auto d : out.shape) w.Int64(d);
    w.EndArray();
    if (asBinary) {
      w.Key("parameters");
      w.StartObject();
      w.Key("binary_data_size");
      // The size is written before the bytes are moved out below.
      w.Uint64(out.bytes.size());
      w.EndObject();
      // Pointers keep the outputs' order; their bytes move only once the JSON is complete.
      binary.push_back(&out);
    } else {
      w.Key("data");
      writeData(w, out, *type);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();

  RestBody result;
  result.json.assign(buffer.GetString(), buffer.GetSize());
  // Each binary output's bytes are moved out of response, in the order they appear in the JSON.
  for (ResponseOutput* out : binary) result.binary.push_back(std::move(out->bytes));
  return result;
}

// The body's total length, which http_frontend gives as the streamed content length.
std::size_t RestBody::size() const {
  std::size_t total = json.size();
  for (const auto& b : binary) total += b.size();
  return total;
}

// Copies json and every binary piece into one string, reserved at size() up front.
std::string RestBody::joined() const {
  std::string body;
  body.reserve(size());
  body += json;
  for (const auto& b : binary) body += b;
  return body;
}

// Quotes and escapes text with rapidjson's writer, so a"b becomes "a\"b".
std::string jsonQuoted(const std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string restErrorBody(const std::string& message) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("error");
  w.String(message.c_str(), static_cast<rapidjson::SizeType>(message.size()));
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace korvan::serve
