/*
 * Builds two text forms of one plain partition for the reference model: a JSON document
 * (tensorDimsJson) and an MLIR-style module (subgraphMlir). Both forms build the same ordered
 * Attributes list for each tensor and each operation, then render it with toJson or toMlir, so the
 * names, order and values agree between the two files. Weight entries take their offsets from
 * weightOffsets. Their byte counts are the element count times the element size. The weights file
 * name depends on whether the weights image is empty and on model.textWeights.
 */
#include "reference_ir.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "weights_image.hpp"

namespace korvan::pack {

namespace {

using Json = nlohmann::ordered_json;

// Names an operation in both forms: the "op" field in the JSON and the suffix after "korvan." in
// the MLIR text.
const char* opName(OpKind kind) {
  switch (kind) {
    case OpKind::copy:
      return "copy";
    case OpKind::fill:
      return "fill";
    case OpKind::add:
      return "add";
    case OpKind::conv1x1_bf16:
      return "conv1x1_bf16";
    case OpKind::conv1x1_int8:
      return "conv1x1_int8";
  }
  return "copy";
}

// Returns null when the partition's weights image is empty, so the JSON writes null for
// weights_file and the MLIR module leaves out korvan.weights_file. Otherwise the name depends only
// on model.textWeights.
const char* weightsFileName(const ModelDescription& model, const PartitionDesc& part) {
  if (weightsImageSize(part) == 0) return nullptr;
  return model.textWeights ? "wts32.txt" : "wts32.bin";
}

// A value of an attribute, in order of appearance: an integer, a string, a
// boolean, a list of integers or an operand (buffer and byte offset).
struct Attribute {
  // Only the field that matches kind is read: number for integer and for boolean (1 or 0), word
  // for text, items for list, place for operand.
  enum Kind { integer, text, boolean, list, operand } kind = integer;
  std::string name;
  std::int64_t number = 0;
  std::string word;
  std::vector<std::uint64_t> items;
  OperandDesc place;
};

using Attributes = std::vector<Attribute>;

// Each builder sets kind, name and the one field that its kind uses, leaving the other fields at
// their defaults.
Attribute integerAttr(const std::string& name, std::int64_t v) {
  Attribute a;
  a.kind = Attribute::integer;
  a.name = name;
  a.number = v;
  return a;
}
Attribute textAttr(const std::string& name, const std::string& v) {
  Attribute a;
  a.kind = Attribute::text;
  a.name = name;
  a.word = v;
  return a;
}
Attribute boolAttr(const std::string& name, bool v) {
  Attribute a;
  a.kind = Attribute::boolean;
  a.name = name;
  a.number = v ? 1 : 0;
  return a;
}
Attribute listAttr(const std::string& name, const std::vector<std::uint64_t>& v) {
  Attribute a;
  a.kind = Attribute::list;
  a.name = name;
  a.items = v;
  return a;
}
Attribute operandAttr(const std::string& name, const OperandDesc& o) {
  Attribute a;
  a.kind = Attribute::operand;
  a.name = name;
  a.place = o;
  return a;
}

// The attributes of one operation, shared by both forms.
Attributes opAttributes(const OpDesc& op) {
  Attributes a;
  // The order of the attributes here becomes the key order in the JSON and the printed order in
  // the MLIR. A convolution adds bias only when one is present, and adds the four quantization
  // parameters only for the int8 kind.
  switch (op.kind) {
    case OpKind::copy:
      a = {operandAttr("dst", op.dst), operandAttr("src", op.src),
           integerAttr("bytes", static_cast<std::int64_t>(op.bytes))};
      break;
    case OpKind::fill:
      a = {operandAttr("dst", op.dst), integerAttr("bytes", static_cast<std::int64_t>(op.bytes)),
           integerAttr("value", op.value)};
      break;
    case OpKind::add:
      a = {operandAttr("dst", op.dst), operandAttr("a", op.a), operandAttr("b", op.b),
           textAttr("type", elementTypeName(op.addType)),
           integerAttr("count", static_cast<std::int64_t>(op.count))};
      break;
    case OpKind::conv1x1_bf16:
    case OpKind::conv1x1_int8:
      a = {operandAttr("dst", op.dst), operandAttr("src", op.src),
           operandAttr("weights", op.weights)};
      if (op.bias) a.push_back(operandAttr("bias", *op.bias));
      a.push_back(integerAttr("height", op.height));
      a.push_back(integerAttr("width", op.width));
      a.push_back(integerAttr("batch", op.batch));
      a.push_back(integerAttr("in_channels", op.inChannels));
      a.push_back(integerAttr("out_channels", op.outChannels));
      a.push_back(boolAttr("relu", op.relu));
      if (op.kind == OpKind::conv1x1_int8) {
        a.push_back(integerAttr("in_zero", op.inZero));
        a.push_back(integerAttr("out_zero", op.outZero));
        a.push_back(integerAttr("multiplier", op.multiplier));
        a.push_back(integerAttr("shift", op.shift));
      }
      break;
  }
  return a;
}

// `index` is the position within the inputs list or within the outputs list, so input 0 and output
// 0 both carry index 0. bytes is hwBytes(), the size on the device side.
Attributes tensorAttributes(const TensorDesc& t, std::size_t index) {
  return {integerAttr("index", static_cast<std::int64_t>(index)),
          textAttr("hw_dtype", elementTypeName(t.hwType)),
          textAttr("hw_format", t.hwFormat),
          listAttr("hw_shape", t.hwShape),
          integerAttr("bytes", static_cast<std::int64_t>(t.hwBytes())),
          integerAttr("padding_before", static_cast<std::int64_t>(t.paddingBefore))};
}

// ordered_json keeps keys in the order they were first inserted, so the keys follow the Attributes
// order. Operands become {"buffer": name, "offset": n}.
Json toJson(const Attributes& attrs) {
  Json j = Json::object();
  for (const auto& a : attrs) {
    switch (a.kind) {
      case Attribute::integer:
        j[a.name] = a.number;
        break;
      case Attribute::text:
        j[a.name] = a.word;
        break;
      case Attribute::boolean:
        j[a.name] = a.number != 0;
        break;
      case Attribute::list:
        j[a.name] = a.items;
        break;
      case Attribute::operand:
        j[a.name] = {{"buffer", a.place.buffer}, {"offset", a.place.offset}};
        break;
    }
  }
  return j;
}

// @name, quoted unless it is made of letters, digits and _ . $ -.
std::string symbol(const std::string& name) {
  // "conv.0" prints as @conv.0, while "my buf" or an empty name prints as a JSON-quoted string
  // after the @, as in @"my buf". The cast to unsigned char keeps bytes above 127 valid input for
  // std::isalnum.
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' ||
           c == '-';
  });
  return "@" + (plain ? name : Json(name).dump());
}

// {name = value, ...} in the MLIR attribute syntax; operands as @name[offset].
std::string toMlir(const Attributes& attrs) {
  // Integer bytes 64, boolean relu true and operand dst at buffer out, offset 128, print as {bytes
  // = 64, relu = true, dst = @out[128]}. Strings are escaped by the JSON rules, and lists print as
  // [1, 2, 3].
  std::ostringstream s;
  s << "{";
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    const auto& a = attrs[i];
    if (i != 0) s << ", ";
    s << a.name << " = ";
    switch (a.kind) {
      case Attribute::integer:
        s << a.number;
        break;
      case Attribute::text:
        s << Json(a.word).dump();
        break;
      case Attribute::boolean:
        s << (a.number != 0 ? "true" : "false");
        break;
      case Attribute::list:
        s << "[";
        for (std::size_t k = 0; k < a.items.size(); ++k) s << (k ? ", " : "") << a.items[k];
        s << "]";
        break;
      case Attribute::operand:
        s << symbol(a.place.buffer) << "[" << a.place.offset << "]";
        break;
    }
  }
  s << "}";
  return s.str();
}

}  // namespace

// partitions.at throws std::out_of_range for an index past the last partition. Each tensor entry
// is created with its name first and then merged with the shared attributes, so "name" is always
// the first key.
std::string tensorDimsJson(const ModelDescription& model, std::size_t index) {
  const PartitionDesc& part = model.partitions.at(index);
  Json doc;
  doc["format"] = "korvan-tensor-dims";
  doc["version"] = 1;
  doc["model"] = model.name;
  doc["partition"] = index;
  Json inputs = Json::array(), outputs = Json::array();
  for (std::size_t i = 0; i < part.inputs.size(); ++i) {
    Json t = {{"name", part.inputs[i].name}};
    t.update(toJson(tensorAttributes(part.inputs[i], i)));
    inputs.push_back(t);
  }
  for (std::size_t i = 0; i < part.outputs.size(); ++i) {
    Json t = {{"name", part.outputs[i].name}};
    t.update(toJson(tensorAttributes(part.outputs[i], i)));
    outputs.push_back(t);
  }
  doc["inputs"] = inputs;
  doc["outputs"] = outputs;
  const char* file = weightsFileName(model, part);
  doc["weights_file"] = file ? Json(file) : Json();
  Json weights = Json::array();
  // weightOffsets gives one offset per weight, in the order of part.weights. bytes is the product
  // of the shape times the element size: bf16 of shape [4, 8] gives 32 * 2 = 64 bytes. An empty
  // shape counts as one element.
  const auto offsets = weightOffsets(part);
  for (std::size_t k = 0; k < part.weights.size(); ++k) {
    const auto& w = part.weights[k];
    std::uint64_t count = 1;
    for (auto d : w.shape) count *= d;
    weights.push_back({{"name", w.name},
                       {"dtype", elementTypeName(w.type)},
                       {"offset", offsets[k]},
                       {"bytes", count * elementSize(w.type)}});
  }
  doc["weights"] = weights;
  Json spills = Json::array();
  for (const auto& s : part.spills) spills.push_back({{"name", s.name}, {"bytes", s.size}});
  doc["spills"] = spills;
  Json program = Json::array();
  for (const auto& op : part.program) {
    Json j = {{"op", opName(op.kind)}};
    j.update(toJson(opAttributes(op)));
    program.push_back(j);
  }
  doc["program"] = program;
  // dump(2) indents by two spaces, and the added newline ends the file on a line break.
  return doc.dump(2) + "\n";
}

// The module is named partition_<index>, and every string in it is JSON-escaped. The body lists
// inputs, outputs, weights and spills, then the program inside func.func @main, each in
// description order.
std::string subgraphMlir(const ModelDescription& model, std::size_t index) {
  const PartitionDesc& part = model.partitions.at(index);
  std::ostringstream s;
  s << "// Partition " << index << " of model " << Json(model.name).dump()
    << " for the reference model, written by korvan-pack.\n";
  s << "module @partition_" << index << " attributes {korvan.model = " << Json(model.name).dump();
  if (const char* file = weightsFileName(model, part))
    s << ", korvan.weights_file = " << Json(file).dump();
  s << "} {\n";
  for (std::size_t i = 0; i < part.inputs.size(); ++i)
    s << "  korvan.input " << symbol(part.inputs[i].name) << " "
      << toMlir(tensorAttributes(part.inputs[i], i)) << "\n";
  for (std::size_t i = 0; i < part.outputs.size(); ++i)
    s << "  korvan.output " << symbol(part.outputs[i].name) << " "
      << toMlir(tensorAttributes(part.outputs[i], i)) << "\n";
  // The offsets and byte counts match the weights array of tensorDimsJson, so both forms describe
  // the same weights image.
  const auto offsets = weightOffsets(part);
  for (std::size_t k = 0; k < part.weights.size(); ++k) {
    const auto& w = part.weights[k];
    std::uint64_t count = 1;
    for (auto d : w.shape) count *= d;
    s << "  korvan.weight " << symbol(w.name) << " "
      << toMlir({textAttr("dtype", elementTypeName(w.type)),
                 integerAttr("offset", static_cast<std::int64_t>(offsets[k])),
                 integerAttr("bytes", static_cast<std::int64_t>(count * elementSize(w.type)))})
      << "\n";
  }
  for (const auto& sp : part.spills)
    s << "  korvan.spill " << symbol(sp.name) << " "
      << toMlir({integerAttr("bytes", static_cast<std::int64_t>(sp.size))}) << "\n";
  s << "  func.func @main() {\n";
  for (const auto& op : part.program)
    s << "    korvan." << opName(op.kind) << " " << toMlir(opAttributes(op)) << "\n";
  s << "    func.return\n  }\n}\n";
  return s.str();
}

}  // namespace korvan::pack
