#pragma once

// The HTTP/REST front end: the protocol's health, metadata and inference
// endpoints (JSON, with the binary tensor data extension) and the metrics
// at GET /metrics. httplib stays inside its source.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "tls_files.hpp"

namespace korvan::serve {

class InferenceServer;

struct HttpSettings {
  std::string host = "127.0.0.1";
  int port = 8000;  // 0: an ephemeral port
  std::size_t maxRequestBytes = 64u << 20;
  int readTimeoutSeconds = 30;
  std::size_t threads = 16;
  TlsFiles tls;
};

class HttpFrontend {
 public:
  // Binds and starts serving on a thread of its own; throws
  // std::runtime_error when the address cannot be bound or the TLS files
  // cannot be read.
  HttpFrontend(InferenceServer& server, const HttpSettings& settings);
  ~HttpFrontend();
  HttpFrontend(const HttpFrontend&) = delete;
  HttpFrontend& operator=(const HttpFrontend&) = delete;

  int port() const;
  // Waits at most `timeout` for the inference answers being sent, then
  // stops accepting connections and waits for the handlers to return.
  void stop(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvan::serve
