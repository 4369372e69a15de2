/*
 * Serves an InferenceServer over the inference gRPC protocol. Each RPC of Service runs its work
 * through answer(), which turns ServeError into the matching status code and any other exception
 * into INTERNAL. GrpcFrontend builds and starts the server in its constructor: it checks the port,
 * picks TLS or insecure credentials, and caps the incoming message size. The running server and
 * its bound port are kept in State. Shutdown runs at most once through the once_flag, and the
 * destructor calls it with a zero timeout.
 */
#include "grpc_frontend.hpp"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "grpc_codec.hpp"
#include "inference.grpc.pb.h"
#include "inference_server.hpp"

namespace korvan::serve {

namespace {

grpc::StatusCode codeOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_argument:
      return grpc::StatusCode::INVALID_ARGUMENT;
    case ErrorKind::not_found:
      return grpc::StatusCode::NOT_FOUND;
    case ErrorKind::unavailable:
      return grpc::StatusCode::UNAVAILABLE;
    case ErrorKind::deadline_exceeded:
      return grpc::StatusCode::DEADLINE_EXCEEDED;
    case ErrorKind::internal:
      return grpc::StatusCode::INTERNAL;
  }
  // This is reached only for a value outside the enumerators.
  return grpc::StatusCode::INTERNAL;
}

// Runs one call's work and answers its failure as the call's status.
template <typename Work>
grpc::Status answer(Work&& work) {
  try {
    work();
    return grpc::Status::OK;
  } catch (const ServeError& e) {
    // The exception's message becomes the status message the client sees.
    return {codeOf(e.kind()), e.what()};
  } catch (const std::exception& e) {
    return {grpc::StatusCode::INTERNAL, e.what()};
  } catch (...) {
    return {grpc::StatusCode::INTERNAL, "unknown failure"};
  }
}

class Service final : public inference::GRPCInferenceService::Service {
 public:
  explicit Service(InferenceServer& server) : server_(server) {}

  grpc::Status ServerLive(grpc::ServerContext*, const inference::ServerLiveRequest*,
                          inference::ServerLiveResponse* response) override {
    return answer([&] { response->set_live(server_.live()); });
  }

  grpc::Status ServerReady(grpc::ServerContext*, const inference::ServerReadyRequest*,
                           inference::ServerReadyResponse* response) override {
    return answer([&] { response->set_ready(server_.ready()); });
  }

  grpc::Status ModelReady(grpc::ServerContext*, const inference::ModelReadyRequest* request,
                          inference::ModelReadyResponse* response) override {
    return answer(
        [&] { response->set_ready(server_.modelReady(request->name(), request->version())); });
  }

  grpc::Status ServerMetadata(grpc::ServerContext*, const inference::ServerMetadataRequest*,
                              inference::ServerMetadataResponse* response) override {
    return answer(
        [&] { grpc_codec::toServerMetadataResponse(server_.serverMetadata(), *response); });
  }

  grpc::Status ModelMetadata(grpc::ServerContext*, const inference::ModelMetadataRequest* request,
                             inference::ModelMetadataResponse* response) override {
    return answer([&] {
      grpc_codec::toModelMetadataResponse(
          server_.modelMetadata(request->name(), request->version()), *response);
    });
  }

  // The request message stays alive and unchanged until the call returns:
  // the inference reads its raw contents in place.
  grpc::Status ModelInfer(grpc::ServerContext*, const inference::ModelInferRequest* request,
                          inference::ModelInferResponse* response) override {
    return answer([&] {
      InferenceRequest inference;
      try {
        inference = grpc_codec::toInferenceRequest(*request);
      } catch (const ServeError&) {
        // Conversion failures are counted as refusals against the named model before being
        // rethrown. Failures inside server_.infer pass straight to answer().
        server_.countRefused(request->model_name(), request->model_version());
        throw;
      }
      // The conversion runs only after infer returns, so the request's raw contents are still in
      // place throughout the inference.
      grpc_codec::toModelInferResponse(server_.infer(inference), *response);
    });
  }

 private:
  InferenceServer& server_;
};

std::string readPem(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  // An empty file is refused too, along with an unreadable one.
  if (!in) throw std::runtime_error("gRPC: cannot read the TLS " + std::string(what) + " " + path);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || text.empty())
    throw std::runtime_error("gRPC: cannot read the TLS " + std::string(what) + " " + path);
  return text;
}

std::shared_ptr<grpc::ServerCredentials> credentials(const TlsFiles& tls) {
  if (!tls.enabled()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back(
      {readPem(tls.privateKey, "private key"), readPem(tls.certificate, "certificate")});
  return grpc::SslServerCredentials(options);
}

// host:port, with an IPv6 address in brackets.
std::string address(const std::string& host, int port) {
  // A host with a colon that is not already bracketed is taken as IPv6: "::1" with port 8001
  // becomes "[::1]:8001". An empty host stops at find, so front() is not reached.
  const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

struct GrpcFrontend::State {
  explicit State(InferenceServer& server) : service(server) {}
  Service service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  // This makes a second shutdown call, such as the destructor's after an explicit one, do nothing.
  std::once_flag stopped;
};

GrpcFrontend::GrpcFrontend(InferenceServer& server, const std::string& host, int port,
                           const TlsFiles& tls, std::size_t maxRequestBytes)
    : state_(std::make_unique<State>(server)) {
  // Port 0 passes this check. The port actually bound is then read from state_->port.
  if (port < 0 || port > 65535)
    throw std::runtime_error("gRPC: the port " + std::to_string(port) + " is out of range");
  grpc::ServerBuilder builder;
  const std::string where = address(host, port);
  // gRPC writes the bound port through this pointer when the server starts, and leaves it 0 if
  // binding failed.
  builder.AddListeningPort(where, credentials(tls), &state_->port);
  builder.RegisterService(&state_->service);
  // gRPC counts message sizes in an int.
  builder.SetMaxReceiveMessageSize(
      static_cast<int>(std::min<std::size_t>(maxRequestBytes, INT_MAX)));
  state_->server = builder.BuildAndStart();
  // A null server or a port still at 0 both mean the server is not listening.
  if (!state_->server || state_->port == 0)
    throw std::runtime_error("gRPC: cannot listen on " + where);
}

GrpcFrontend::~GrpcFrontend() {
  // A zero deadline cancels calls still in flight instead of waiting for them.
  shutdown(0);
}

int GrpcFrontend::port() const {
  return state_->port;
}

void GrpcFrontend::shutdown(int timeoutMs) {
  std::call_once(state_->stopped, [&] {
    // A negative timeout is clamped to 0. Wait then blocks until every outstanding call has
    // finished.
    state_->server->Shutdown(std::chrono::system_clock::now() +
                             std::chrono::milliseconds(std::max(timeoutMs, 0)));
    state_->server->Wait();
  });
}

}  // namespace korvan::serve
