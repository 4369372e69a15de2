/*
 * Validates an inference request against one partition's tensor lists before any device work. Each
 * input is matched by name, type-checked, shape-checked by the runtime's checker (which also
 * yields its batch count) and size-checked against the bytes its shape takes. Every failure
 * becomes an invalid_argument ServeError. The result holds pointers to the request's own inputs in
 * model order, so the request must outlive it, plus the chosen output indices.
 */
#include "request_checks.hpp"

#include <limits>
#include <string>

#include "datatypes.hpp"
#include "tensor_source.hpp"

namespace korvan::serve {

namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw ServeError(ErrorKind::invalid_argument, message);
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

std::string namesText(const std::vector<run::TensorInfo>& tensors) {
  std::string text;
  for (std::size_t i = 0; i < tensors.size(); ++i) text += (i ? ", " : "") + tensors[i].name;
  return text;
}

// Rewraps the runtime's lookup failure and appends the model's names so the caller sees what
// exists; refuse never returns, so no value is needed after it.
std::size_t findOrRefuse(const std::vector<run::TensorInfo>& tensors, const std::string& name,
                         const char* kind) {
  try {
    return run::findTensor(tensors, name, kind);
  } catch (const std::invalid_argument& e) {
    refuse(std::string(e.what()) + " (the model's " + kind + "s: " + namesText(tensors) + ")");
  }
}

// The byte count of a checked shape; the extents were bounded by the model's.
std::uint64_t byteCount(const std::vector<std::uint64_t>& shape, std::size_t elementSize) {
  // Starting from the element size means a zero extent gives 0 bytes and an empty shape gives one
  // element.
  std::uint64_t n = elementSize;
  for (auto d : shape) n *= d;
  return n;
}

}  // namespace

CheckedRequest checkRequest(const run::PartitionInfo& model, const InferenceRequest& request) {
  CheckedRequest checked;
  // Null marks an input not yet given, which catches duplicates here and missing inputs after the
  // loop.
  checked.inputs.assign(model.inputs.size(), nullptr);
  checked.inputTypes.resize(model.inputs.size());
  std::optional<std::uint64_t> batches;
  std::string firstName;
  for (const RequestInput& input : request.inputs) {
    const std::size_t i = findOrRefuse(model.inputs, input.name, "input");
    const run::TensorInfo& entry = model.inputs[i];
    if (checked.inputs[i] != nullptr) refuse("input " + input.name + " is given twice");
    const ElementType expected = run::callerType(entry);
    // bfloat16 may also come as UINT16 bit patterns.
    auto type = elementTypeOf(input.datatype);
    if (!type || !run::adoptElementType(*type, expected))
      refuse("input " + input.name + ": expected datatype " + protocolName(expected) + ", given " +
             (input.datatype.empty() ? "none" : input.datatype));
    run::GivenTensor given{expected, {}, {}};
    // Negative extents are refused before the cast, which would turn -1 into a huge unsigned
    // value.
    for (std::int64_t d : input.shape) {
      // Extents beyond 2^32 are refused by the shape comparison below.
      if (d < 0)
        refuse("input " + input.name + ": shape " + shapeText(input.shape) +
               " has a negative extent");
      given.shape.push_back(static_cast<std::uint64_t>(d));
    }
    std::uint64_t b = 0;
    try {
      // The checker returns how many model batches the first extent holds.
      b = run::checkGivenTensor(entry, given, "input");
    } catch (const std::invalid_argument& e) {
      refuse(e.what());
    }
    // Every input must carry the batch count of the first one; for example, with a model batch of
    // 4, first extents of 8 and 12 hold 2 and 3 batches and are refused.
    if (batches && *batches != b)
      refuse("input " + input.name + " holds " + std::to_string(b) + " batches, input " +
             firstName + " holds " + std::to_string(*batches));
    if (!batches) firstName = input.name;
    batches = b;
    const std::uint64_t bytes = byteCount(given.shape, pack::elementSize(expected));
    // The declared byte size must match the shape exactly, so the data needs no further length
    // checks.
    if (input.size != bytes)
      refuse("input " + input.name + ": shape " + shapeText(input.shape) + " of " +
             protocolName(expected) + " takes " + std::to_string(bytes) + " bytes, given " +
             std::to_string(input.size));
    checked.inputs[i] = &input;
    checked.inputTypes[i] = expected;
  }
  for (std::size_t i = 0; i < model.inputs.size(); ++i)
    if (checked.inputs[i] == nullptr)
      refuse("input " + model.inputs[i].name +
             " is missing (the model's inputs: " + namesText(model.inputs) + ")");
  // A model without inputs counts as one batch.
  checked.batches = batches.value_or(1);

  // No requested outputs means all of them in model order, each binary only if the request as a
  // whole asks for binary outputs.
  if (request.outputs.empty()) {
    for (std::size_t o = 0; o < model.outputs.size(); ++o) {
      checked.outputs.push_back(o);
      checked.binary.push_back(request.binaryOutputs);
    }
  } else {
    for (const RequestedOutput& output : request.outputs) {
      const std::size_t o = findOrRefuse(model.outputs, output.name, "output");
      for (std::size_t k : checked.outputs)
        if (k == o) refuse("output " + output.name + " is asked for twice");
      checked.outputs.push_back(o);
      // An output is binary if either it or the whole request asks for that.
      checked.binary.push_back(output.binary || request.binaryOutputs);
    }
  }
  return checked;
}

}  // namespace korvan::serve
