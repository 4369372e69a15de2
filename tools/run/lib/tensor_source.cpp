/*
 * Turns command-line tensor texts into TensorSource values and checks caller tensors against the
 * model's TensorInfo entries. checkGivenTensor does the checking for any caller representation and
 * reports how many model batches the tensor holds. checkCallerTensor feeds it a HostTensor and
 * copies back the possibly retagged element type. callerShape goes the other way, building the
 * caller shape for a batch count.
 */
#include "tensor_source.hpp"

#include <stdexcept>

#include "name_suggestion.hpp"

namespace korvan::run {

using pack::suggestionText;

TensorSource parseTensorSource(const std::string& text, bool allowRandom) {
  const std::string forms = allowRandom ? "NAME=@file.npy or NAME=random" : "NAME=@file.npy";
  // Splits at the first '=', so a file name may itself contain one: "x=@a=b.npy" names tensor x
  // and file a=b.npy. eq == 0 refuses an empty name.
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0)
    throw std::invalid_argument("\"" + text + "\" is not " + forms);
  TensorSource source;
  source.name = text.substr(0, eq);
  const std::string value = text.substr(eq + 1);
  if (allowRandom && value == "random") {
    source.random = true;
  } else if (value.size() > 1 && value[0] == '@') {
    source.file = value.substr(1);
  } else {
    throw std::invalid_argument("\"" + text + "\" is not " + forms);
  }
  return source;
}

std::size_t findTensor(const std::vector<TensorInfo>& tensors, const std::string& name,
                       const char* kind) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    // The first entry with the name wins. Names are gathered only for the suggestion when nothing
    // matches.
    if (tensors[i].name == name) return i;
    names.push_back(tensors[i].name);
  }
  throw std::invalid_argument(std::string("unknown ") + kind + " \"" + name + "\"" +
                              suggestionText(name, names));
}

ElementType callerType(const TensorInfo& info) {
  try {
    return pack::parseElementType(info.cpuDtype);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("tensor " + info.name + ": element type \"" + info.cpuDtype +
                                "\" is not supported by the tool");
  }
}

std::vector<std::uint64_t> callerShape(const TensorInfo& info, std::uint64_t batches) {
  std::vector<std::uint64_t> shape = info.cpuShape;
  // Only the first extent scales: [2, 3] for 4 batches becomes [8, 3], and a scalar shape stays
  // empty.
  if (!shape.empty()) shape[0] *= batches;
  return shape;
}

std::uint64_t checkGivenTensor(const TensorInfo& info, GivenTensor& given, const char* kind) {
  const ElementType expected = callerType(info);
  // The messages are only built for a refusal: the checks run on every
  // inference of a caller that binds its own arrays.
  const auto refuse = [&](TensorMismatch::Kind what, const std::string& why) {
    const std::string wanted =
        std::string(pack::elementTypeName(expected)) + " " + shapeText(info.cpuShape);
    const std::string givenText =
        (given.type ? std::string(pack::elementTypeName(*given.type)) : given.typeName) + " " +
        shapeText(given.shape);
    std::string note;
    if (expected == ElementType::bf16)
      note = " (bfloat16 data is given as uint16 bit patterns, NumPy dtype '<u2')";
    return TensorMismatch(what, std::string(kind) + " " + info.name + ": expected " + wanted +
                                    ", given " + givenText + ": " + why + note);
  };
  // adoptElementType retags given.type to bf16 here, even if a shape check below then refuses the
  // tensor.
  if (!given.type || !adoptElementType(*given.type, expected))
    throw refuse(TensorMismatch::Kind::type, "element types differ");
  // Ranks are compared first, so the extent loop below can index given.shape safely.
  if (given.shape.size() != info.cpuShape.size())
    throw refuse(TensorMismatch::Kind::shape, "ranks differ");
  // A scalar matches as one batch.
  if (info.cpuShape.empty()) return 1;
  for (std::size_t d = 1; d < info.cpuShape.size(); ++d)
    if (given.shape[d] != info.cpuShape[d])
      throw refuse(TensorMismatch::Kind::shape, "extent " + std::to_string(d) + " differs");
  const std::uint64_t batch = info.cpuShape[0];
  // Example: a model shape of [2, 16] given [6, 16] holds 3 batches. Given [5, 16] or [0, 16], the
  // tensor is refused, and a model batch of 0 refuses every tensor.
  if (batch == 0 || given.shape[0] == 0 || given.shape[0] % batch != 0)
    throw refuse(TensorMismatch::Kind::shape,
                 "the first extent must be a positive multiple of " + std::to_string(batch));
  return given.shape[0] / batch;
}

std::uint64_t checkCallerTensor(const TensorInfo& info, HostTensor& tensor, const char* kind) {
  // typeName stays empty because a HostTensor always has an ElementType, so the message never
  // needs it.
  GivenTensor given{tensor.type, {}, tensor.shape};
  const std::uint64_t batches = checkGivenTensor(info, given, kind);
  // Written back only after the checks pass; on a refusal the exception leaves tensor unchanged.
  tensor.type = *given.type;
  return batches;
}

}  // namespace korvan::run
