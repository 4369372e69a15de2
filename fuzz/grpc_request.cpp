// ModelInfer requests as the gRPC front end of korvanrt-serve receives them:
// the message parsed, mapped to the server's request, and a response built
// from the mapped inputs and mapped back.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "grpc_codec.hpp"

using namespace korvan::serve;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  inference::ModelInferRequest message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return 0;
  InferenceRequest request;
  try {
    request = grpc_codec::toInferenceRequest(message);
  } catch (const ServeError& e) {
    // Every fault of a request is the client's.
    if (e.kind() != ErrorKind::invalid_argument) std::abort();
    return 0;
  }

  InferenceResponse response;
  response.modelName = request.modelName;
  response.id = request.id;
  const bool raw = message.raw_input_contents_size() > 0;
  for (std::size_t i = 0; i < request.inputs.size(); ++i) {
    const RequestInput& input = request.inputs[i];
    // Raw contents are viewed in place, whole; typed ones are the input's own.
    if (raw) {
      const std::string& bytes = message.raw_input_contents(static_cast<int>(i));
      if (input.data != reinterpret_cast<const std::uint8_t*>(bytes.data()) ||
          input.size != bytes.size())
        std::abort();
    } else if (input.data != input.owned.data() || input.size != input.owned.size()) {
      std::abort();
    }
    response.outputs.push_back({input.name, input.datatype, input.shape,
                                std::string(reinterpret_cast<const char*>(input.data), input.size),
                                false});
  }
  inference::ModelInferResponse answer;
  grpc_codec::toModelInferResponse(std::move(response), answer);
  if (answer.raw_output_contents_size() != static_cast<int>(request.inputs.size())) std::abort();
  std::string wire;
  answer.SerializeToString(&wire);
  return 0;
}
