#pragma once

// Inferences sent to a model server over the Open Inference Protocol (bench
// --url): each caller thread has its own connection and one request built
// before the measurement from the package's inputs, and checks that every
// answer carries each of the model's outputs with the bytes the model gives
// it. The HTTP and gRPC libraries stay inside remote_http.cpp and
// remote_grpc.cpp.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inference_caller.hpp"
#include "server_url.hpp"
#include "session_io.hpp"

namespace korvan::run {

struct RemoteSettings {
  ServerUrl url;
  std::string caCertificate;  // PEM file trusted for https/grpcs; empty: the system's
};

// A tensor as the protocol names it.
struct WireTensor {
  std::string name;
  std::string datatype;  // "FP32", "BF16", ...
  std::vector<std::int64_t> shape;
  std::uint64_t bytes = 0;
  const std::uint8_t* data = nullptr;  // inputs: the package's values
};

// The model's inputs (with their values) and outputs as they travel.
struct RemoteModel {
  std::vector<WireTensor> inputs, outputs;
};
RemoteModel remoteModel(const PartitionInfo& partition, const ModelInputs& inputs);

// Opens a connection and checks that the server has the model ready;
// throws std::runtime_error naming the server otherwise. `model` must
// outlive the caller.
std::unique_ptr<InferenceCaller> connectRemote(const RemoteSettings& settings,
                                               const RemoteModel& model);

// Checks the outputs of one answer, announced one by one, against the
// model's: each exactly once, of its data type and byte count. Throws
// std::runtime_error naming the server, the output and both figures.
class AnswerCheck {
 public:
  AnswerCheck(const RemoteModel& model, std::string server);
  void begin();
  void output(std::string_view name, std::string_view datatype, std::uint64_t bytes);
  void end();
  [[noreturn]] void fail(const std::string& reason) const;

 private:
  const RemoteModel& model_;
  std::string server_;
  std::vector<bool> seen_;
};

std::unique_ptr<InferenceCaller> connectHttp(const RemoteSettings& settings,
                                             const RemoteModel& model);
std::unique_ptr<InferenceCaller> connectGrpc(const RemoteSettings& settings,
                                             const RemoteModel& model);

}  // namespace korvan::run
