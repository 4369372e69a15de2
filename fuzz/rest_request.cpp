// Inference requests of the server's REST front end: the body (JSON, then
// binary tensor data) with its Inference-Header-Content-Length, read and
// checked against a model of two inputs and two outputs.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "request_checks.hpp"
#include "rest_codec.hpp"

namespace {

korvan::run::TensorInfo tensor(const char* name, const char* dtype,
                               std::vector<std::uint64_t> shape) {
  korvan::run::TensorInfo t;
  t.name = name;
  t.cpuDtype = dtype;
  t.cpuShape = std::move(shape);
  return t;
}

}  // namespace

// The first four bytes, little-endian, are the header's value plus one (0:
// no header); the rest is the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::uint32_t header = 0;
  std::memcpy(&header, data, 4);
  std::optional<std::string> jsonLength;
  if (header != 0) jsonLength = std::to_string(header - 1);
  const std::string body(reinterpret_cast<const char*>(data) + 4, size - 4);
  static const korvan::run::PartitionInfo model = [] {
    korvan::run::PartitionInfo p;
    p.inputs = {tensor("image", "int8", {1, 8, 2, 2}), tensor("mask", "float", {1, 2, 2, 2})};
    p.outputs = {tensor("image_out", "bf16", {1, 8, 2, 2}), tensor("mask_out", "bool", {1, 2})};
    return p;
  }();
  try {
    korvan::serve::InferenceRequest request = korvan::serve::parseRestRequest(body, jsonLength);
    (void)korvan::serve::checkRequest(model, request);
    korvan::serve::InferenceResponse response;
    for (const auto& input : request.inputs) {
      korvan::serve::ResponseOutput& out = response.outputs.emplace_back();
      out.name = input.name;
      out.datatype = input.datatype;
      out.shape = input.shape;
      out.bytes.assign(reinterpret_cast<const char*>(input.data), input.size);
    }
    (void)korvan::serve::encodeRestResponse(std::move(response)).joined();
  } catch (const korvan::serve::ServeError&) {
  } catch (const std::exception&) {
  }
  return 0;
}
