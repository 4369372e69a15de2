// The user-model paths of older callers: the user library runs the model and
// exchanges serialized argument lists with the session.

#include <cstring>
#include <iostream>

#include "core/checked_size.hpp"
#include "core/data_types.hpp"
#include "core/error.hpp"
#include "session/private_impl.hpp"

namespace korvanrt::client {

namespace {

// Lets a call site resolve and call an optional entry point in one expression: the pointer comes
// back unchanged, and a null one throws with the library path and the entry's name.
template <typename Fn>
Fn require(Fn fn, const std::string& library, const char* entry) {
  if (fn == nullptr)
    KORVAN_THROW("ERROR: The user model library " + library + " has no " + entry + " entry point");
  return fn;
}

// Each dimension is followed by a comma: {1,3,224} gives "1,3,224,", and an empty shape gives "".
std::string dimsText(const std::vector<uint64_t>& shape) {
  std::string text;
  for (const auto d : shape) text += std::to_string(d) + ",";
  return text;
}

}  // namespace

float* PrivateImpl::forward(const float* input) {
  return require(userForward, userLibPath, "forward")(input);
}

// The batch argument is not used; the call is only wrapped in the "KorvanRT Total" timing.
float* PrivateImpl::forward(uint32_t, const float* input) {
  timestampStart("KorvanRT Total");
  float* result = forward(input);
  timestampEnd("KorvanRT Total");
  return result;
}

// The user library's run returns a status. 0 is success and is the only case that records the end
// timestamp. 1 means a shape mismatch and 3 means an input-count mismatch; both first print
// details. Any other status is rethrown as BadArgsException carrying that status.
void PrivateImpl::forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) {
  timestampStart("KorvanRT Total");
  const auto run = require(userRun, userLibPath, "run");
  const std::vector<uint8_t> list = serializeArgs(inputs, outputs);
  const int32_t status = run(modelId, list.data());
  if (status == 0) {
    timestampEnd("KorvanRT Total");
    return;
  }
  if (status == 1) {
    const auto expected = getIfmShapes();
    // Only the first mismatching input is reported, comparing up to the shorter of the two lists.
    // If none differ, status 1 still throws, with nothing printed.
    for (size_t i = 0; i < inputs.size() && i < expected.size(); ++i) {
      if (inputs[i].shape == expected[i]) continue;
      std::cerr << "Shapes do not match for Input " << i << ". Expected (" << dimsText(expected[i])
                << "), got (" << dimsText(inputs[i].shape) << ")" << std::endl;
      break;
    }
    throw BadArgsException(1);
  }
  // The library's own argument list is read back only to print the expected input count.
  if (status == 3) {
    const uint64_t size = require(userArgsSize, userLibPath, "argument size")();
    std::vector<uint8_t> buffer(size);
    require(userGetArgs, userLibPath, "argument list")(buffer.data());
    std::vector<Tensor> expectedIn, expectedOut;
    deserializeArgs(buffer.data(), size, expectedIn, expectedOut);
    std::cerr << "Number of Inputs do not match. Expected " << expectedIn.size() << ", got "
              << inputs.size() << std::endl;
    throw BadArgsException(3);
  }
  throw BadArgsException(status);
}

// Each side's Tensor list is sized and shaped from the model's argument list. Records are placed
// by their index rather than their order, and a repeated index overwrites the earlier data. A
// tensor that no record names keeps its default data.
void PrivateImpl::forward(std::vector<ErtIoType>& inputs, std::vector<ErtIoType>& outputs) {
  const auto inShapes = getIfmShapes();
  const auto outShapes = getOfmShapes();
  auto build = [](const std::vector<ErtIoType>& records,
                  const std::vector<std::vector<uint64_t>>& shapes, const char* side,
                  const std::string& sizeError) {
    std::vector<Tensor> tensors(shapes.size());
    for (size_t k = 0; k < shapes.size(); ++k) tensors[k].shape = shapes[k];
    for (const auto& r : records) {
      if (r.index < 0 || static_cast<size_t>(r.index) >= shapes.size())
        KORVAN_THROW(std::string("ERROR: ") + side + " index " + std::to_string(r.index) +
                     " is outside the model's " + std::to_string(shapes.size()) + " tensors");
      Tensor& t = tensors[static_cast<size_t>(r.index)];
      // For example, shape {1,4} with a 4-byte type needs r.size 16. If checkedProduct finds no
      // size (the product overflows), it compares unequal, so this throws as well.
      if (checkedProduct(t.shape, datatypeToSize(r.dtype)) != r.size) KORVAN_THROW(sizeError);
      t.data = r.data;
    }
    return tensors;
  };
  const auto ins =
      build(inputs, inShapes, "Input",
            std::string("Tensor sizes for ORT IFMs do not match expected IFM sizes for ") +
                "this partition");
  auto outs = build(outputs, outShapes, "Output",
                    std::string("Tensor sizes for ORT OFMs do not match expected OFM sizes for ") +
                        "this partition");
  forward(ins, outs);
}

// Each call queries the library again: it asks for the list size, fills a buffer of that size,
// deserializes it and keeps only the input shapes.
std::vector<std::vector<uint64_t>> PrivateImpl::getIfmShapes() const {
  const uint64_t size = require(userArgsSize, userLibPath, "argument size")();
  std::vector<uint8_t> buffer(size);
  require(userGetArgs, userLibPath, "argument list")(buffer.data());
  std::vector<Tensor> inputs, outputs;
  deserializeArgs(buffer.data(), size, inputs, outputs);
  std::vector<std::vector<uint64_t>> shapes;
  for (const auto& t : inputs) shapes.push_back(t.shape);
  return shapes;
}

// Same query as getIfmShapes, keeping the output shapes instead.
std::vector<std::vector<uint64_t>> PrivateImpl::getOfmShapes() const {
  const uint64_t size = require(userArgsSize, userLibPath, "argument size")();
  std::vector<uint8_t> buffer(size);
  require(userGetArgs, userLibPath, "argument list")(buffer.data());
  std::vector<Tensor> inputs, outputs;
  deserializeArgs(buffer.data(), size, inputs, outputs);
  std::vector<std::vector<uint64_t>> shapes;
  for (const auto& t : outputs) shapes.push_back(t.shape);
  return shapes;
}

}  // namespace korvanrt::client
