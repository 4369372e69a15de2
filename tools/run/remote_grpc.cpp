// The gRPC client of bench --url: a channel of its own per caller (its own
// connection) and one ModelInfer request built up front, every input in
// raw_input_contents; the outputs come back in raw_output_contents.

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "inference.grpc.pb.h"
#include "remote_target.hpp"

namespace korvan::run {

namespace {

// Seconds a call may take: bounded, and far beyond any inference the
// server's own request timeout lets through.
constexpr int kConnectTimeoutS = 10;
constexpr int kCallTimeoutS = 120;

// Turns a gRPC status code into its name by using the code's number as an index into kNames, which
// lists the names in the order of gRPC's codes 0 to 16. For example, code 14 gives "UNAVAILABLE",
// and a number past the table, such as 20, comes back as the digits "20".
std::string codeName(grpc::StatusCode code) {
  static constexpr std::array<const char*, 17> kNames = {"OK",
                                                         "CANCELLED",
                                                         "UNKNOWN",
                                                         "INVALID_ARGUMENT",
                                                         "DEADLINE_EXCEEDED",
                                                         "NOT_FOUND",
                                                         "ALREADY_EXISTS",
                                                         "PERMISSION_DENIED",
                                                         "RESOURCE_EXHAUSTED",
                                                         "FAILED_PRECONDITION",
                                                         "ABORTED",
                                                         "OUT_OF_RANGE",
                                                         "UNIMPLEMENTED",
                                                         "INTERNAL",
                                                         "UNAVAILABLE",
                                                         "DATA_LOSS",
                                                         "UNAUTHENTICATED"};
  const auto i = static_cast<std::size_t>(code);
  return i < kNames.size() ? kNames[i] : std::to_string(i);
}

// Reads the --ca-cert PEM file whole and in binary mode, so its bytes reach the TLS options
// unchanged; a file that cannot be opened throws before any channel is made.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("--ca-cert " + path + ": cannot open: " + std::strerror(errno));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// gRPC deadlines are points in wall-clock time, so each call computes its own deadline from the
// present moment.
std::chrono::system_clock::time_point secondsFromNow(int seconds) {
  return std::chrono::system_clock::now() + std::chrono::seconds(seconds);
}

class GrpcCaller final : public InferenceCaller {
 public:
  // Every step that can fail during setup happens here: choosing credentials, making the channel,
  // building the one request every infer() reuses, and a ModelReady check. So a constructed caller
  // has a reachable server with the model ready.
  GrpcCaller(const RemoteSettings& settings, const RemoteModel& model)
      : server_(settings.url.text), check_(model, settings.url.text) {
    const ServerUrl& url = settings.url;
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (url.tls()) {
      grpc::SslCredentialsOptions tls;
      // With no --ca-cert, pem_root_certs stays unset and gRPC uses its default root certificates.
      if (!settings.caCertificate.empty()) tls.pem_root_certs = readFile(settings.caCertificate);
      credentials = grpc::SslCredentials(tls);
    } else {
      credentials = grpc::InsecureChannelCredentials();
    }
    grpc::ChannelArguments arguments;
    // Channels alike share their connection through the process's subchannel
    // pool; each caller gets its own, as an HTTP caller does.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // -1 lifts gRPC's message size limits in both directions, so the library does not reject large
    // input or output tensors.
    arguments.SetMaxReceiveMessageSize(-1);
    arguments.SetMaxSendMessageSize(-1);
    stub_ = inference::GRPCInferenceService::NewStub(
        grpc::CreateCustomChannel(url.authority(), credentials, arguments));

    request_.set_model_name(url.model);
    request_.set_model_version(url.version);
    // Inputs are described and their bytes appended in the same order, so raw_input_contents entry
    // i carries the data of inputs entry i.
    for (const WireTensor& t : model.inputs) {
      auto* input = request_.add_inputs();
      input->set_name(t.name);
      input->set_datatype(t.datatype);
      for (const auto d : t.shape) input->add_shape(d);
      request_.add_raw_input_contents(reinterpret_cast<const char*>(t.data), t.bytes);
    }

    // Connects and makes sure the model is there before anything is
    // measured.
    inference::ModelReadyRequest ready;
    ready.set_name(url.model);
    ready.set_version(url.version);
    inference::ModelReadyResponse answer;
    // Each RPC gets a fresh ClientContext, since gRPC does not allow a context to be reused across
    // calls.
    grpc::ClientContext context;
    context.set_deadline(secondsFromNow(kConnectTimeoutS));
    const grpc::Status status = stub_->ModelReady(&context, ready, &answer);
    // Codes meaning the connection or the deadline failed are reported as an unreachable server;
    // any other error code, such as NOT_FOUND, is reported as the model not being ready.
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE ||
        status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
      throw std::runtime_error(fmt::format("cannot reach server {}: {} (gRPC {})", server_,
                                           status.error_message(), codeName(status.error_code())));
    if (!status.ok())
      throw std::runtime_error(fmt::format("server {} has not the model ready: {} (gRPC {})",
                                           server_, status.error_message(),
                                           codeName(status.error_code())));
    // A call can succeed and still report the model as not ready, which fails too.
    if (!answer.ready())
      throw std::runtime_error(
          fmt::format("server {} has not the model ready (ModelReady answered false)", server_));
  }

  void infer() override {
    // Each call gets a new context and deadline; response_ is cleared first so its repeated fields
    // hold only this answer.
    grpc::ClientContext context;
    context.set_deadline(secondsFromNow(kCallTimeoutS));
    response_.Clear();
    const grpc::Status status = stub_->ModelInfer(&context, request_, &response_);
    if (!status.ok())
      throw std::runtime_error(fmt::format("server {} refused the inference: {} (gRPC {})", server_,
                                           status.error_message(), codeName(status.error_code())));
    // The two lists must line up one to one before raw_output_contents(i) is read for each output
    // index below; check_.fail throws, so the loop never indexes past the shorter list.
    if (response_.raw_output_contents_size() != response_.outputs_size())
      check_.fail(fmt::format("answered {} outputs with {} raw_output_contents",
                              response_.outputs_size(), response_.raw_output_contents_size()));
    // Each output is checked by name, datatype and the size of its raw bytes, and end() then fails
    // if any model output was absent.
    check_.begin();
    for (int i = 0; i < response_.outputs_size(); ++i) {
      const auto& out = response_.outputs(i);
      check_.output(out.name(), out.datatype(), response_.raw_output_contents(i).size());
    }
    check_.end();
  }

 private:
  std::string server_;
  AnswerCheck check_;
  std::unique_ptr<inference::GRPCInferenceService::Stub> stub_;
  // Built once in the constructor and sent unchanged by every infer() call.
  inference::ModelInferRequest request_;
  inference::ModelInferResponse response_;
};

}  // namespace

// Connecting and the readiness check happen in the constructor, so this throws std::runtime_error
// when the server or the model is not available.
std::unique_ptr<InferenceCaller> connectGrpc(const RemoteSettings& settings,
                                             const RemoteModel& model) {
  return std::make_unique<GrpcCaller>(settings, model);
}

}  // namespace korvan::run
