/*
 * Reads a JSON model description into a ModelDescription. It refuses anything the writer cannot
 * use by throwing DescriptionError with a dotted path to the field, such as
 * "partitions[0].inputs[1].hw_shape". parseModelDescriptionText turns text into JSON, and
 * parseModelDescription checks the root settings. It then hands each partition to parsePartition,
 * which parses tensors, weights, spills and the op program through parseTensor, weightValues and
 * parseProgram. Rules that span several fields and depend on the package kind are checked only
 * after every partition has been parsed. Every object first passes checkKeys, so an unknown key
 * fails with a spelling hint.
 */
#include "model_description.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "host_tensor.hpp"
#include "model/pl_converter_routes.hpp"
#include "model/tensor_entry_checks.hpp"
#include "name_suggestion.hpp"

namespace korvan::pack {

namespace {

using Json = nlohmann::ordered_json;

// Joins a dotted path. At the root the path is empty and the key stands alone, so root errors read
// "name" rather than ".name"; at("partitions[0]", "inputs") gives "partitions[0].inputs".
std::string at(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}
// The index form adds no dot, so at("partitions", 2) gives "partitions[2]".
std::string at(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// The returned reference points into obj and lives as long as obj does.
const Json& require(const Json& obj, const std::string& path, const std::string& key) {
  if (!obj.contains(key)) throw DescriptionError(at(path, key), "missing");
  return obj.at(key);
}

std::string stringField(const Json& obj, const std::string& path, const std::string& key) {
  const auto& v = require(obj, path, key);
  if (!v.is_string()) throw DescriptionError(at(path, key), "must be a string");
  return v.get<std::string>();
}

// Only absence yields the fallback; a key that is present but not a string still fails in
// stringField.
std::string optionalString(const Json& obj, const std::string& path, const std::string& key,
                           const std::string& fallback) {
  return obj.contains(key) ? stringField(obj, path, key) : fallback;
}

// Floats such as 1.0 fail the integer test, even when their value is whole.
std::int64_t integerIn(const Json& v, const std::string& field, std::int64_t low,
                       std::int64_t high) {
  if (!v.is_number_integer()) throw DescriptionError(field, "must be an integer");
  const bool isUnsigned = v.is_number_unsigned();
  // Large positive JSON integers arrive as unsigned. Checking them against high before the cast
  // keeps a value above INT64_MAX from wrapping to a negative number and getting the wrong
  // message.
  if (isUnsigned && v.get<std::uint64_t>() > static_cast<std::uint64_t>(high))
    throw DescriptionError(field, "must be at most " + std::to_string(high));
  const auto x =
      isUnsigned ? static_cast<std::int64_t>(v.get<std::uint64_t>()) : v.get<std::int64_t>();
  if (x < low || x > high)
    throw DescriptionError(field,
                           "must lie in " + std::to_string(low) + " .. " + std::to_string(high));
  return x;
}

// An absent key returns the fallback without a range check, so the fallback may lie outside
// low..high: caller_batch uses 0 under a 1..1024 range.
std::int64_t integerField(const Json& obj, const std::string& path, const std::string& key,
                          std::int64_t low, std::int64_t high, std::int64_t fallback) {
  if (!obj.contains(key)) return fallback;
  return integerIn(obj.at(key), at(path, key), low, high);
}

// Only JSON true and false are accepted; 0, 1 or "true" are refused.
bool boolField(const Json& obj, const std::string& path, const std::string& key, bool fallback) {
  if (!obj.contains(key)) return fallback;
  if (!obj.at(key).is_boolean()) throw DescriptionError(at(path, key), "must be true or false");
  return obj.at(key).get<bool>();
}

void checkObject(const Json& v, const std::string& field) {
  if (!v.is_object()) throw DescriptionError(field.empty() ? "(root)" : field, "must be an object");
}

// A misspelled key would silently leave its field at the default (a "reLU"
// builds a convolution without ReLU): every key must be one the object takes.
void checkKeys(const Json& obj, const std::string& path, const std::vector<std::string>& known) {
  // Keys are checked in document order, because ordered_json keeps it, so the first unknown key
  // written is the one reported.
  for (const auto& [key, value] : obj.items())
    if (std::find(known.begin(), known.end(), key) == known.end())
      throw DescriptionError(at(path, key), "unknown key" + suggestionText(key, known));
}

const Json& arrayField(const Json& obj, const std::string& path, const std::string& key) {
  const auto& v = require(obj, path, key);
  if (!v.is_array()) throw DescriptionError(at(path, key), "must be an array");
  return v;
}

// Plain ASCII comparisons, so the result does not depend on locale.
bool plainNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Names end up in file names and JSON keys: keep them plain.
std::string nameField(const Json& obj, const std::string& path, const std::string& key) {
  auto name = stringField(obj, path, key);
  const bool plain =
      !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), plainNameChar);
  // "." and ".." consist only of allowed characters, yet they are refused because as file names
  // they would name a directory.
  if (!plain || name == "." || name == "..")
    throw DescriptionError(at(path, key),
                           "\"" + name + "\" must be 1 to 128 letters, digits, '_', '.' or '-'");
  return name;
}

// Each extent must lie in 1..65536, there must be 1 to 6 of them, and the product may be at most
// 2^24. [4096, 4096] passes exactly, while [4096, 4097] fails.
std::vector<std::uint64_t> shapeField(const Json& obj, const std::string& path,
                                      const std::string& key) {
  const auto& arr = arrayField(obj, path, key);
  if (arr.empty() || arr.size() > 6)
    throw DescriptionError(at(path, key), "must have 1 to 6 extents");
  std::vector<std::uint64_t> shape;
  for (std::size_t i = 0; i < arr.size(); ++i)
    shape.push_back(static_cast<std::uint64_t>(integerIn(arr[i], at(at(path, key), i), 1, 65536)));
  // An overflow_error from elementCount is reported as the same limit, since any product too large
  // to count is over 2^24 anyway. Six extents near 65536 give such a product.
  try {
    if (elementCount(shape) > (std::uint64_t{1} << 24))
      throw DescriptionError(at(path, key), "more than 2^24 elements");
  } catch (const std::overflow_error&) {
    throw DescriptionError(at(path, key), "more than 2^24 elements");
  }
  return shape;
}

// The invalid_argument message from parseElementType becomes the problem text, attached to this
// field's path.
ElementType typeField(const Json& obj, const std::string& path, const std::string& key) {
  const auto text = stringField(obj, path, key);
  try {
    return parseElementType(text);
  } catch (const std::invalid_argument& e) {
    throw DescriptionError(at(path, key), e.what());
  }
}

// Every element type other than fp32, bf16 and int8 collapses to other for the converter check.
korvanrt::pl::Element plElement(ElementType t) {
  switch (t) {
    case ElementType::fp32:
      return korvanrt::pl::Element::fp32;
    case ElementType::bf16:
      return korvanrt::pl::Element::bf16;
    case ElementType::int8:
      return korvanrt::pl::Element::int8;
    default:
      return korvanrt::pl::Element::other;
  }
}

// Letters of a layout that the writer knows how to place elements by.
bool knownLayout(const std::string& f) {
  // The three blocked layouts are fixed strings. Any other layout is 1 to 4 distinct letters from
  // N, C, H and W, so "NHWC" and "CHW" pass while "NNC" fails the set-size test and "NCHWX" fails
  // the length test.
  if (f == "HCWNC4" || f == "HCWNC8" || f == "Wo4HW4") return true;
  if (f.empty() || f.size() > 4 || f.find_first_not_of("NCHW") != std::string::npos) return false;
  return std::set<char>(f.begin(), f.end()).size() == f.size();
}

// The number of shape extents a layout takes: "NCHW" gives 4, "CHW" gives 3, Wo4HW4 gives 3 and
// HCWNC4 or HCWNC8 give 5.
std::uint64_t layoutRank(const std::string& f) {
  if (f == "Wo4HW4") return 3;
  return (f == "HCWNC4" || f == "HCWNC8") ? 5 : f.size();
}

// Formats are validated before shapes, so layoutRank is only ever asked about a known layout.
// isInput turns on the element-count comparison and is passed on to both runtime checks.
TensorDesc parseTensor(const Json& e, const std::string& path, bool isInput) {
  checkObject(e, path);
  checkKeys(e, path,
            {"name", "cpu_format", "cpu_dtype", "cpu_shape", "hw_format", "hw_dtype", "hw_shape",
             "scale_factor", "zero_point", "rt_transformations", "extra_padding_before",
             "pl_converter_kernel"});
  TensorDesc t;
  t.name = nameField(e, path, "name");
  t.cpuFormat = stringField(e, path, "cpu_format");
  t.hwFormat = stringField(e, path, "hw_format");
  // Both formats go through one loop so that the error names whichever key holds the bad layout.
  for (const auto& [key, value] : {std::pair{"cpu_format", t.cpuFormat}, {"hw_format", t.hwFormat}})
    if (!knownLayout(value))
      throw DescriptionError(at(path, key), "layout \"" + value +
                                                "\" is not one of NCHW-style letter orders, "
                                                "HCWNC4, HCWNC8 or Wo4HW4");
  t.cpuType = typeField(e, path, "cpu_dtype");
  t.hwType = typeField(e, path, "hw_dtype");
  t.cpuShape = shapeField(e, path, "cpu_shape");
  t.hwShape = shapeField(e, path, "hw_shape");
  // A Wo4HW4 tensor reaches the extent [2] check below only after this rank test has proved it has
  // three extents.
  if (t.cpuShape.size() != layoutRank(t.cpuFormat))
    throw DescriptionError(at(path, "cpu_shape"), "rank does not match cpu_format " + t.cpuFormat);
  if (t.hwShape.size() != layoutRank(t.hwFormat))
    throw DescriptionError(at(path, "hw_shape"), "rank does not match hw_format " + t.hwFormat);
  // The width-blocked layout holds [ceil(W / 4), H, 4].
  if (t.cpuFormat == "Wo4HW4" && t.cpuShape[2] != 4)
    throw DescriptionError(at(path, "cpu_shape"), "the last extent of Wo4HW4 must be 4");
  if (t.hwFormat == "Wo4HW4" && t.hwShape[2] != 4)
    throw DescriptionError(at(path, "hw_shape"), "the last extent of Wo4HW4 must be 4");
  // For inputs only, the hardware shape must hold at least as many elements as the CPU shape. cpu
  // [1,3,8,8] with hw [1,4,8,8] passes; the reverse fails.
  if (isInput && elementCount(t.hwShape) < elementCount(t.cpuShape))
    throw DescriptionError(at(path, "hw_shape"), "has fewer elements than cpu_shape");
  // Any JSON number is taken, integer or float; without the key the scale stays 1.0.
  if (e.contains("scale_factor")) {
    if (!e.at("scale_factor").is_number())
      throw DescriptionError(at(path, "scale_factor"), "must be a number");
    t.scale = e.at("scale_factor").get<double>();
  }
  // An absent zero_point leaves the optional empty, so "no zero point" stays distinct from 0.
  if (e.contains("zero_point"))
    t.zeroPoint = integerIn(e.at("zero_point"), at(path, "zero_point"), -128, 127);
  // Each entry must be an object with a string "transformation". Its value is only checked for
  // type, other keys in the entry are not checked, and the list is stored as written.
  if (e.contains("rt_transformations")) {
    const auto& list = e.at("rt_transformations");
    if (!list.is_array())
      throw DescriptionError(at(path, "rt_transformations"), "must be an array");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto p = at(at(path, "rt_transformations"), i);
      checkObject(list[i], p);
      stringField(list[i], p, "transformation");
    }
    // An empty array is stored as an empty, non-null value, and the check below treats it the same
    // as absence.
    t.rtTransformations = list;
  }
  // Range 0..2^20, default 0.
  t.paddingBefore =
      static_cast<std::uint64_t>(integerField(e, path, "extra_padding_before", 0, 1 << 20, 0));
  // Without a transformation list the runtime converts by the shapes alone.
  if (t.rtTransformations.is_null() || t.rtTransformations.empty()) {
    // extentFault returns an empty string when the shapes fit the formats; any message it returns
    // is reported against hw_shape.
    const std::string why = korvanrt::entry_checks::extentFault(
        isInput, t.cpuFormat, t.cpuShape.data(), t.cpuShape.size(), t.hwFormat, t.hwShape.data(),
        t.hwShape.size());
    if (!why.empty()) throw DescriptionError(at(path, "hw_shape"), why);
  }
  if (e.contains("pl_converter_kernel")) {
    t.plKernel = stringField(e, path, "pl_converter_kernel");
    // The runtime refuses a converter that does not convert its tensor.
    const std::string cpuType = elementTypeName(t.cpuType), hwType = elementTypeName(t.hwType);
    // The entry carries type names, element kinds, ranks and shape equality. sameShape compares
    // whole vectors, so both rank and every extent must match.
    korvanrt::pl::TensorEntry entry;
    entry.input = isInput;
    entry.cpuFormat = t.cpuFormat;
    entry.hwFormat = t.hwFormat;
    entry.cpuDtype = cpuType;
    entry.hwDtype = hwType;
    entry.cpuType = plElement(t.cpuType);
    entry.hwType = plElement(t.hwType);
    entry.cpuRank = t.cpuShape.size();
    entry.hwRank = t.hwShape.size();
    entry.sameShape = t.cpuShape == t.hwShape;
    // mismatch returns an empty string when the named kernel suits this entry.
    const std::string why = korvanrt::pl::mismatch(t.plKernel, entry);
    if (!why.empty()) throw DescriptionError(at(path, "pl_converter_kernel"), why);
  }
  return t;
}

// The weight's given values, or its generator (values produced when it is
// encoded).
void weightValues(WeightDesc& out, const Json& w, const std::string& path, std::uint64_t count) {
  // When both keys are present, "values" wins and the generator is never read, because checkKeys
  // allows both.
  if (w.contains("values")) {
    const auto& v = arrayField(w, path, "values");
    // count comes from the weight's shape, so a [2, 3] weight needs exactly 6 values.
    if (v.size() != count)
      throw DescriptionError(
          at(path, "values"),
          "has " + std::to_string(v.size()) + " values, the shape needs " + std::to_string(count));
    out.values.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_number()) throw DescriptionError(at(at(path, "values"), i), "must be a number");
      out.values.push_back(v[i].get<double>());
    }
    return;
  }
  // With neither key present, the error points at "values".
  if (!w.contains("generator"))
    throw DescriptionError(at(path, "values"), "missing (give values or generator)");
  const auto gp = at(path, "generator");
  const auto& g = w.at("generator");
  checkObject(g, gp);
  // Each number the generator omits keeps the WeightGenerator default. Note that keys "min" and
  // "max" fill the fields low and high.
  checkKeys(g, gp, {"kind", "first", "step", "min", "max", "seed"});
  const auto kind = stringField(g, gp, "kind");
  WeightGenerator gen;
  auto number = [&](const char* key, double& field) {
    if (!g.contains(key)) return;
    if (!g.at(key).is_number()) throw DescriptionError(at(gp, key), "must be a number");
    field = g.at(key).get<double>();
  };
  number("first", gen.first);
  number("step", gen.step);
  number("min", gen.low);
  number("max", gen.high);
  // The seed defaults to 7, the same as the struct default, so an absent seed and a missing
  // generator field agree.
  gen.seed = static_cast<std::uint32_t>(integerField(g, gp, "seed", 0, 0xffffffff, 7));
  // Ramp also accepts min, max and seed, which are type-checked but only uniform uses min and max.
  if (kind == "ramp") {
    gen.kind = WeightGenerator::Kind::ramp;
  } else if (kind == "uniform") {
    // Equal bounds are allowed, so min 0.5 with max 0.5 gives a constant.
    if (!(gen.low <= gen.high)) throw DescriptionError(at(gp, "min"), "must not exceed max");
    gen.kind = WeightGenerator::Kind::uniform;
  } else {
    throw DescriptionError(at(gp, "kind"), "\"" + kind + "\" is not ramp or uniform");
  }
  out.generator = gen;
}

// A bare string is shorthand for that buffer at offset 0. The object form allows an offset in
// 0..2^40, and the buffer only has to be a string here.
OperandDesc parseOperand(const Json& v, const std::string& field) {
  if (v.is_string()) return {v.get<std::string>(), 0};
  if (!v.is_object()) throw DescriptionError(field, "must be a buffer name or {buffer, offset}");
  checkKeys(v, field, {"buffer", "offset"});
  OperandDesc o;
  o.buffer = stringField(v, field, "buffer");
  o.offset = static_cast<std::uint64_t>(integerField(v, field, "offset", 0, 1ll << 40, 0));
  return o;
}

// "op" is read first because the allowed key set depends on it. An unknown op skips every key
// check and reaches the final error.
OpDesc parseOp(const Json& e, const std::string& path) {
  checkObject(e, path);
  OpDesc op;
  const auto kind = stringField(e, path, "op");
  auto operand = [&](const char* key) {
    return parseOperand(require(e, path, key), at(path, key));
  };
  // Dimensions are 1..65536; each one passes its own default when absent.
  auto u32 = [&](const char* key, std::uint32_t fallback) {
    return static_cast<std::uint32_t>(integerField(e, path, key, 1, 65536, fallback));
  };
  if (kind == "copy") checkKeys(e, path, {"op", "dst", "src", "bytes"});
  if (kind == "fill") checkKeys(e, path, {"op", "dst", "bytes", "value"});
  if (kind == "add") checkKeys(e, path, {"op", "dst", "a", "b", "type", "count"});
  if (kind == "conv1x1_bf16")
    checkKeys(e, path,
              {"op", "dst", "src", "weights", "bias", "height", "width", "batch", "in_channels",
               "out_channels", "relu"});
  if (kind == "conv1x1_int8")
    checkKeys(e, path,
              {"op", "dst", "src", "weights", "bias", "height", "width", "batch", "in_channels",
               "out_channels", "relu", "in_zero", "out_zero", "multiplier", "shift"});
  // copy and fill share one branch. bytes is required and may be 0; a copy has no "value" key, so
  // its value stays 0.
  if (kind == "copy" || kind == "fill") {
    op.kind = kind == "copy" ? OpKind::copy : OpKind::fill;
    op.dst = operand("dst");
    if (op.kind == OpKind::copy) op.src = operand("src");
    op.bytes = static_cast<std::uint64_t>(
        integerIn(require(e, path, "bytes"), at(path, "bytes"), 0, 1ll << 32));
    op.value = static_cast<std::uint8_t>(integerField(e, path, "value", 0, 255, 0));
  } else if (kind == "add") {
    op.kind = OpKind::add;
    op.dst = operand("dst");
    op.a = operand("a");
    op.b = operand("b");
    // typeField accepts any known element type, so the narrowing below is what limits add to three
    // types.
    op.addType = typeField(e, path, "type");
    if (op.addType != ElementType::bf16 && op.addType != ElementType::int8 &&
        op.addType != ElementType::fp32)
      throw DescriptionError(at(path, "type"), "must be bf16, int8 or float");
    // count is required and may be 0, up to 2^30.
    op.count = static_cast<std::uint64_t>(
        integerIn(require(e, path, "count"), at(path, "count"), 0, 1ll << 30));
  } else if (kind == "conv1x1_bf16" || kind == "conv1x1_int8") {
    op.kind = kind == "conv1x1_bf16" ? OpKind::conv1x1_bf16 : OpKind::conv1x1_int8;
    op.dst = operand("dst");
    op.src = operand("src");
    op.weights = operand("weights");
    // Bias stays empty when absent; every other operand of a convolution is required.
    if (e.contains("bias")) op.bias = operand("bias");
    op.height = u32("height", 1);
    op.width = u32("width", 1);
    op.batch = u32("batch", 1);
    op.inChannels = u32("in_channels", 8);
    op.outChannels = u32("out_channels", 8);
    op.relu = boolField(e, path, "relu", false);
    if (op.kind == OpKind::conv1x1_int8) {
      // The multiplier range is symmetric, so INT32_MIN is refused even though it fits the field.
      const auto i32 = std::numeric_limits<std::int32_t>::max();
      op.inZero = static_cast<std::int32_t>(integerField(e, path, "in_zero", -128, 127, 0));
      op.outZero = static_cast<std::int32_t>(integerField(e, path, "out_zero", -128, 127, 0));
      op.multiplier = static_cast<std::int32_t>(integerField(e, path, "multiplier", -i32, i32, 1));
      op.shift = static_cast<std::int32_t>(integerField(e, path, "shift", 0, 62, 0));
    }
  } else {
    throw DescriptionError(at(path, "op"), "\"" + kind +
                                               "\" is not copy, fill, add, conv1x1_bf16 or "
                                               "conv1x1_int8");
  }
  return op;
}

// The program may be empty. Each op's path names its index, such as "partitions[0].program[3]".
std::vector<OpDesc> parseProgram(const Json& obj, const std::string& path) {
  const auto& list = arrayField(obj, path, "program");
  std::vector<OpDesc> program;
  for (std::size_t i = 0; i < list.size(); ++i)
    program.push_back(parseOp(list[i], at(at(path, "program"), i)));
  return program;
}

// needsProgram is false for a custom graph, where a "program" key is refused because its programs
// come from operators. One name set covers inputs, outputs, weights and spills, so an input and a
// weight both named "x" are refused too.
PartitionDesc parsePartition(const Json& p, const std::string& path, bool needsProgram) {
  checkObject(p, path);
  if (needsProgram)
    checkKeys(p, path, {"inputs", "outputs", "weights", "spills", "program"});
  else
    checkKeys(p, path, {"inputs", "outputs", "weights", "spills"});
  PartitionDesc part;
  std::set<std::string> names;
  auto unique = [&](const std::string& name, const std::string& field) {
    if (!names.insert(name).second)
      throw DescriptionError(field, "name \"" + name + "\" is used twice");
  };
  const auto& inputs = arrayField(p, path, "inputs");
  const auto& outputs = arrayField(p, path, "outputs");
  // Both lists are required before either is parsed, so a missing "outputs" is reported even when
  // an input is faulty.
  if (inputs.empty()) throw DescriptionError(at(path, "inputs"), "needs at least one tensor");
  if (outputs.empty()) throw DescriptionError(at(path, "outputs"), "needs at least one tensor");
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto f = at(at(path, "inputs"), i);
    part.inputs.push_back(parseTensor(inputs[i], f, true));
    // Uniqueness is tested after the tensor parses, so a tensor's own errors come before a
    // duplicate-name error.
    unique(part.inputs.back().name, at(f, "name"));
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto f = at(at(path, "outputs"), i);
    part.outputs.push_back(parseTensor(outputs[i], f, false));
    unique(part.outputs.back().name, at(f, "name"));
  }
  if (p.contains("weights")) {
    const auto& list = arrayField(p, path, "weights");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto f = at(at(path, "weights"), i);
      checkObject(list[i], f);
      checkKeys(list[i], f, {"name", "dtype", "shape", "values", "generator"});
      WeightDesc w;
      w.name = nameField(list[i], f, "name");
      unique(w.name, at(f, "name"));
      w.type = typeField(list[i], f, "dtype");
      w.shape = shapeField(list[i], f, "shape");
      // The shape has already capped the count at 2^24, which bounds the values array.
      weightValues(w, list[i], f, elementCount(w.shape));
      part.weights.push_back(std::move(w));
    }
  }
  if (p.contains("spills")) {
    const auto& list = arrayField(p, path, "spills");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto f = at(at(path, "spills"), i);
      checkObject(list[i], f);
      checkKeys(list[i], f, {"name", "size"});
      SpillDesc s;
      s.name = nameField(list[i], f, "name");
      unique(s.name, at(f, "name"));
      // Size is required and lies in 1..2^30.
      s.size = static_cast<std::uint64_t>(
          integerIn(require(list[i], f, "size"), at(f, "size"), 1, 1ll << 30));
      part.spills.push_back(std::move(s));
    }
  }
  if (needsProgram) part.program = parseProgram(p, path);
  return part;
}

}  // namespace

std::uint64_t TensorDesc::hwBytes() const {
  // Element count times element size of the hardware type; 128 elements of a 2-byte type give 256.
  return elementCount(hwShape) * elementSize(hwType);
}

std::optional<std::size_t> ddrIndex(const std::string& name, const std::string& prefix) {
  // rfind at position 0 tests for the prefix. The rest must be 1 to 4 characters, which keeps the
  // value at most 9999, so v cannot overflow.
  if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() || name.size() > prefix.size() + 4)
    return std::nullopt;
  std::size_t v = 0;
  // "ifm_ddr_2" gives 2 and "ifm_ddr_0012" gives 12; "ifm_ddr_" and "ifm_ddr_x" give nullopt.
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<std::size_t>(name[i] - '0');
  }
  return v;
}

// Root scalars are parsed first, then every partition, then the rules that depend on the kind,
// which read partitions[0].
ModelDescription parseModelDescription(const Json& doc) {
  checkObject(doc, "");
  checkKeys(doc, "",
            {"name", "kind", "program_form", "compress_elf", "elf_argument_base", "weights_file",
             "device_batch_size", "caller_batch", "fabpak_name", "seed", "partitions", "custom_op",
             "operators"});
  ModelDescription d;
  d.name = nameField(doc, "", "name");
  const auto kind = optionalString(doc, "", "kind", "plain");
  if (kind == "plain")
    d.kind = PackageKind::plain;
  else if (kind == "custom_graph")
    d.kind = PackageKind::customGraph;
  else if (kind == "custom_op")
    d.kind = PackageKind::customOp;
  else
    throw DescriptionError("kind", "\"" + kind + "\" is not plain, custom_graph or custom_op");
  const auto form = optionalString(doc, "", "program_form", "transaction");
  if (form == "transaction")
    d.form = ProgramForm::transaction;
  else if (form == "elf")
    d.form = ProgramForm::elf;
  else
    throw DescriptionError("program_form", "\"" + form + "\" is not transaction or elf");
  d.compressElf = boolField(doc, "", "compress_elf", false);
  if (d.compressElf && d.form != ProgramForm::elf)
    throw DescriptionError("compress_elf", "needs program_form elf");
  // 0..3 is accepted as an integer first and then narrowed to 0 or 3, so 1 and 2 get the specific
  // message.
  d.elfArgumentBase =
      static_cast<std::uint32_t>(integerField(doc, "", "elf_argument_base", 0, 3, 3));
  if (d.elfArgumentBase != 0 && d.elfArgumentBase != 3)
    throw DescriptionError("elf_argument_base", "must be 3 (argument = qel_id + 3) or 0");
  const auto weightsFile = optionalString(doc, "", "weights_file", "binary");
  if (weightsFile != "binary" && weightsFile != "text")
    throw DescriptionError("weights_file", "\"" + weightsFile + "\" is not binary or text");
  d.textWeights = weightsFile == "text";
  // Left empty when absent, unlike callerBatch, whose 0 stands for "the description's own batch".
  if (doc.contains("device_batch_size"))
    d.deviceBatchSize = integerIn(doc.at("device_batch_size"), "device_batch_size", 1, 1024);
  d.callerBatch = static_cast<std::uint64_t>(integerField(doc, "", "caller_batch", 1, 1024, 0));
  if (doc.contains("fabpak_name")) {
    d.fabpakName = nameField(doc, "", "fabpak_name");
    // ".fabpak" is 7 characters, so a size of at least 8 requires a non-empty stem: "a.fabpak"
    // passes, ".fabpak" fails.
    if (d.fabpakName.size() < 8 || d.fabpakName.compare(d.fabpakName.size() - 7, 7, ".fabpak") != 0)
      throw DescriptionError("fabpak_name", "must end in .fabpak");
  }
  d.seed = static_cast<std::uint32_t>(integerField(doc, "", "seed", 0, 0xffffffff, 1));

  const auto& parts = arrayField(doc, "", "partitions");
  if (parts.empty()) throw DescriptionError("partitions", "needs at least one partition");
  if (parts.size() > 64) throw DescriptionError("partitions", "at most 64 partitions");
  // Both custom kinds work on exactly one partition; the later checks rely on this when they read
  // partitions[0].
  if (d.kind != PackageKind::plain && parts.size() != 1)
    throw DescriptionError("partitions", "custom-operator packages have exactly one partition");
  for (std::size_t i = 0; i < parts.size(); ++i)
    d.partitions.push_back(
        parsePartition(parts[i], at("partitions", i), d.kind != PackageKind::customGraph));

  // The path uses the tensor's name rather than its index, giving for example
  // "partitions[0].x.extra_padding_before".
  if (d.kind != PackageKind::plain) {
    const auto& part = d.partitions[0];
    for (const auto* list : {&part.inputs, &part.outputs})
      for (const auto& t : *list)
        if (t.paddingBefore)
          throw DescriptionError("partitions[0]." + t.name + ".extra_padding_before",
                                 "custom operators take no padding in front of tensors");
  }
  if (d.kind == PackageKind::customGraph) {
    if (d.form != ProgramForm::transaction)
      throw DescriptionError("program_form", "custom graphs are written as transaction binaries");
    if (!d.partitions[0].weights.empty())
      throw DescriptionError("partitions[0].weights", "custom graphs take no weights image");
    const auto& ops = arrayField(doc, "", "operators");
    if (ops.empty()) throw DescriptionError("operators", "needs at least one operator");
    // Operator names must be unique among themselves and must also differ from the model's own
    // name.
    std::set<std::string> names;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const auto f = at("operators", i);
      checkObject(ops[i], f);
      checkKeys(ops[i], f, {"name", "input", "output", "weights", "program"});
      OperatorDesc op;
      op.name = nameField(ops[i], f, "name");
      if (!names.insert(op.name).second || op.name == d.name)
        throw DescriptionError(at(f, "name"), "\"" + op.name + "\" is used twice");
      // Input and output only have to be strings; weights defaults to empty when absent.
      op.input = stringField(ops[i], f, "input");
      op.output = stringField(ops[i], f, "output");
      op.weights = optionalString(ops[i], f, "weights", "");
      op.program = parseProgram(ops[i], f);
      d.operators.push_back(std::move(op));
    }
  } else if (doc.contains("operators")) {
    throw DescriptionError("operators", "only a custom_graph has operators");
  }
  if (d.kind == PackageKind::customOp) {
    const auto f = std::string("custom_op");
    const auto& op = require(doc, "", "custom_op");
    checkObject(op, f);
    checkKeys(op, f, {"name", "input", "output"});
    d.opName = nameField(op, f, "name");
    d.opInput = optionalString(op, f, "input", "ifm_ddr_0");
    d.opOutput = optionalString(op, f, "output", "ofm_ddr_0");
    const auto& part = d.partitions[0];
    // The defaults ifm_ddr_0 and ofm_ddr_0 always name an existing tensor, because each partition
    // has at least one input and one output. With two inputs, only ifm_ddr_0 or ifm_ddr_1 is
    // accepted.
    const auto in = ddrIndex(d.opInput, "ifm_ddr_");
    if (!in || *in >= part.inputs.size())
      throw DescriptionError("custom_op.input", "must be ifm_ddr_<i> of an input");
    const auto out = ddrIndex(d.opOutput, "ofm_ddr_");
    if (!out || *out >= part.outputs.size())
      throw DescriptionError("custom_op.output", "must be ofm_ddr_<i> of an output");
  }
  return d;
}

ModelDescription parseModelDescriptionText(const std::string& text) {
  Json doc;
  try {
    // JSON syntax errors are reported under "(text)"; every content error comes from
    // parseModelDescription.
    doc = Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw DescriptionError("(text)", std::string("not valid JSON: ") + e.what());
  }
  return parseModelDescription(doc);
}

}  // namespace korvan::pack
