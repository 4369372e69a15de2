#pragma once

// One inference as the server sees it, whichever protocol carried it: the
// request with its input tensors (bytes little-endian, row-major, no
// padding), the outputs asked for, and the response. The front ends map
// their wire forms to and from these; everything after them is shared.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvan::serve {

// How a failed request is answered; each front end maps these to its own
// status (HTTP status code, gRPC status code).
enum class ErrorKind {
  invalid_argument,   // a malformed or mismatched request (HTTP 400)
  not_found,          // unknown model or version (HTTP 404)
  unavailable,        // not ready, draining or queue full (HTTP 503)
  deadline_exceeded,  // the request's time ran out (HTTP 504)
  internal,           // the runtime failed (HTTP 500)
};

class ServeError : public std::runtime_error {
 public:
  ServeError(ErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

// An input tensor of a request. Its bytes are either a view into the
// request's own storage (binary or raw contents, which outlive the
// inference) or held in `owned` (decoded from JSON or typed contents).
struct RequestInput {
  std::string name;
  std::string datatype;  // protocol name: "FP32", "INT8", ...
  std::vector<std::int64_t> shape;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::vector<std::uint8_t> owned;

  // Points the view at `owned`.
  void adoptOwned() {
    data = owned.data();
    size = owned.size();
  }
};

struct RequestedOutput {
  std::string name;
  bool binary = false;  // REST: answer this output in binary form
};

struct InferenceRequest {
  std::string modelName;
  std::string modelVersion;  // empty: the model's newest ready version
  std::string id;
  std::vector<RequestInput> inputs;
  std::vector<RequestedOutput> outputs;  // empty: every output
  bool binaryOutputs = false;            // REST: every output in binary form
};

struct ResponseOutput {
  std::string name;
  std::string datatype;
  std::vector<std::int64_t> shape;
  std::string bytes;  // little-endian, row-major
  bool binary = false;
};

struct InferenceResponse {
  std::string modelName;
  std::string modelVersion;
  std::string id;
  std::vector<ResponseOutput> outputs;
};

struct TensorMetadata {
  std::string name;
  std::string datatype;
  std::vector<std::int64_t> shape;  // -1: any extent (the batch dimension)
};

struct ModelMetadata {
  std::string name;
  std::vector<std::string> versions;
  std::string platform;
  std::vector<TensorMetadata> inputs, outputs;
};

struct ServerMetadata {
  std::string name;
  std::string version;
  std::vector<std::string> extensions;
};

}  // namespace korvan::serve
