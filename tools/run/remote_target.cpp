/*
 * Describes the model as it travels, picks the gRPC or HTTP caller, and checks each answer's
 * outputs. remoteModel takes input names from the partition and values from the gathered inputs,
 * pointing into their bytes rather than holding them, so those inputs must outlive every caller;
 * output sizes come from the caller-side type and shape. Both callers drive one AnswerCheck per
 * answer: begin() clears the seen flags, output() runs once for each output the server names, and
 * end() fails for any model output that never came. Every failure throws with the server named.
 */
#include "remote_target.hpp"

#include <fmt/core.h>

#include <stdexcept>

#include "datatypes.hpp"
#include "tensor_source.hpp"

namespace korvan::run {

namespace {

std::string shapeOf(const WireTensor& t) {
  std::string text = "[";
  for (std::size_t i = 0; i < t.shape.size(); ++i)
    text += (i ? ", " : "") + std::to_string(t.shape[i]);
  return text + "]";
}

}  // namespace

// Inputs pair with partition inputs by index; inputs.tensors.at(i) throws if fewer tensors were
// gathered than the partition has inputs.
RemoteModel remoteModel(const PartitionInfo& partition, const ModelInputs& inputs) {
  RemoteModel model;
  for (std::size_t i = 0; i < partition.inputs.size(); ++i) {
    const HostTensor& tensor = inputs.tensors.at(i);
    WireTensor& t = model.inputs.emplace_back();
    t.name = partition.inputs[i].name;
    t.datatype = serve::protocolName(tensor.type);
    for (const auto d : tensor.shape) t.shape.push_back(static_cast<std::int64_t>(d));
    t.bytes = tensor.bytes.size();
    t.data = tensor.bytes.data();
  }
  for (const auto& entry : partition.outputs) {
    WireTensor& t = model.outputs.emplace_back();
    t.name = entry.name;
    const ElementType type = callerType(entry);
    t.datatype = serve::protocolName(type);
    const auto shape = callerShape(entry, inputs.batches);
    for (const auto d : shape) t.shape.push_back(static_cast<std::int64_t>(d));
    // The expected byte count is the element count times the element size; for example, a [2, 10]
    // shape of 4-byte elements gives 80.
    t.bytes = pack::elementCount(shape) * pack::elementSize(type);
  }
  return model;
}

std::unique_ptr<InferenceCaller> connectRemote(const RemoteSettings& settings,
                                               const RemoteModel& model) {
  // Any protocol other than gRPC goes to the HTTP caller.
  return settings.url.protocol() == ServerProtocol::grpc ? connectGrpc(settings, model)
                                                         : connectHttp(settings, model);
}

AnswerCheck::AnswerCheck(const RemoteModel& model, std::string server)
    : model_(model), server_(std::move(server)), seen_(model.outputs.size()) {}

void AnswerCheck::begin() {
  seen_.assign(model_.outputs.size(), false);
}

void AnswerCheck::output(std::string_view name, std::string_view datatype, std::uint64_t bytes) {
  // Searches the outputs linearly by name. A repeat, a wrong datatype or a wrong byte count each
  // throw, and a name matching no model output throws with the model's output names listed.
  for (std::size_t i = 0; i < model_.outputs.size(); ++i) {
    const WireTensor& expected = model_.outputs[i];
    if (expected.name != name) continue;
    if (seen_[i]) fail(fmt::format("answered output {} twice", name));
    seen_[i] = true;
    if (expected.datatype != datatype)
      fail(fmt::format("answered output {} as {}; the model gives {}", name, datatype,
                       expected.datatype));
    if (expected.bytes != bytes)
      fail(fmt::format("answered output {} with {} bytes; the model's output {} {} takes {}", name,
                       bytes, shapeOf(expected), expected.datatype, expected.bytes));
    return;
  }
  std::string known;
  for (const auto& o : model_.outputs) known += (known.empty() ? "" : ", ") + o.name;
  fail(fmt::format("answered an output \"{}\" the model does not have (its outputs: {})", name,
                   known));
}

void AnswerCheck::end() {
  for (std::size_t i = 0; i < seen_.size(); ++i)
    if (!seen_[i]) fail("answered without output " + model_.outputs[i].name);
}

void AnswerCheck::fail(const std::string& reason) const {
  throw std::runtime_error("server " + server_ + " " + reason);
}

}  // namespace korvan::run
