#pragma once

// The REST form of an inference: the JSON request, with the binary tensor
// data extension (the JSON's length in the Inference-Header-Content-Length
// header, tensor bytes after it), to an InferenceRequest, and an
// InferenceResponse back to JSON (and bytes). Malformed requests raise
// ServeError(invalid_argument) naming the member or tensor at fault.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference_types.hpp"

namespace korvan::serve {

// `body` must outlive the request: binary inputs are views into it.
// `jsonLength` is the header's value, if the request carried it (as text,
// checked here).
InferenceRequest parseRestRequest(std::string_view body,
                                  const std::optional<std::string>& jsonLength);

// The answer's JSON and, in order, the bytes of its binary outputs (taken
// from the response, not copied); the body is their concatenation.
struct RestBody {
  std::string json;
  std::vector<std::string> binary;
  std::size_t size() const;
  std::string joined() const;
};

RestBody encodeRestResponse(InferenceResponse&& response);

// `text` as a JSON string, quoted and escaped.
std::string jsonQuoted(const std::string& text);

// {"error": message}
std::string restErrorBody(const std::string& message);

}  // namespace korvan::serve
