#pragma once

// The gRPC front end: the protocol's inference.GRPCInferenceService over the
// shared InferenceServer. The gRPC headers stay inside its sources.

#include <memory>
#include <string>

#include "tls_files.hpp"

namespace korvan::serve {

class InferenceServer;

class GrpcFrontend {
 public:
  // Binds host:port (0: an ephemeral port) and starts serving; throws
  // std::runtime_error when the address cannot be bound.
  GrpcFrontend(InferenceServer& server, const std::string& host, int port, const TlsFiles& tls,
               std::size_t maxRequestBytes);
  ~GrpcFrontend();
  GrpcFrontend(const GrpcFrontend&) = delete;
  GrpcFrontend& operator=(const GrpcFrontend&) = delete;

  int port() const;
  // Stops accepting calls; those in flight get until `timeoutMs` to finish.
  void shutdown(int timeoutMs);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvan::serve
