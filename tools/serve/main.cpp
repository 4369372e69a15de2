// korvanrt-serve: serves the models of a repository over the Open Inference
// Protocol, on HTTP/REST and gRPC.

#include <malloc.h>
#include <signal.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "grpc_frontend.hpp"
#include "http_frontend.hpp"
#include "inference_server.hpp"
#include "metrics.hpp"
#include "model_repository.hpp"
#include "server_log.hpp"

using namespace korvan::serve;

int main(int argc, char** argv) {
  CLI::App app{
      "korvanrt-serve: serves model packages over the Open Inference Protocol "
      "(HTTP/REST and gRPC)"};
  std::string repositoryDir, host = "127.0.0.1", device = "tmk", logFormat = "text";
  int httpPort = 8000, grpcPort = 8001;
  double drainTimeout = 30, requestTimeout = 60;
  std::size_t maxRequestBytes = 64u << 20, httpThreads = 16;
  TlsFiles tls;
  app.add_option("--model-repository", repositoryDir,
                 "DIR/<model>/<version>/ holding a package directory or a .kpkg; optional "
                 "DIR/<model>/config.json")
      ->required();
  app.add_option("--http-port", httpPort, "HTTP/REST port (0: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--grpc-port", grpcPort, "gRPC port (0: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--host", host, "address to listen on (another than 127.0.0.1 must be asked for)");
  app.add_option("--device", device, "device generation");
  app.add_option("--log-format", logFormat, "log lines as text or json")
      ->check(CLI::IsMember({"text", "json"}));
  app.add_option("--drain-timeout", drainTimeout,
                 "seconds in-flight requests get to finish on SIGTERM/SIGINT")
      ->check(CLI::Range(0.0, 3600.0));
  app.add_option("--request-timeout", requestTimeout, "seconds a request may wait for a buffer set")
      ->check(CLI::Range(0.001, 3600.0));
  app.add_option("--max-request-bytes", maxRequestBytes, "largest request body accepted")
      ->check(CLI::Range(std::size_t{1024}, std::size_t{1} << 34));
  app.add_option("--http-threads", httpThreads, "HTTP connections served at once")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1024}));
  auto* cert = app.add_option("--tls-cert", tls.certificate, "PEM certificate: TLS on both ports")
                   ->check(CLI::ExistingFile);
  auto* key = app.add_option("--tls-key", tls.privateKey, "PEM private key of --tls-cert")
                  ->check(CLI::ExistingFile);
  cert->needs(key);
  key->needs(cert);
  CLI11_PARSE(app, argc, argv);

#ifdef __GLIBC__
  // Request and answer buffers of 1 MiB and more are mapped for themselves
  // and given back when freed. Otherwise the allocator raises its threshold
  // after the first such buffer is freed and keeps the next ones in the heap
  // of whichever connection thread used them last: resident memory grows by
  // a request's size per thread.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif

  ServerLog log(logFormat == "json" ? ServerLog::Format::json : ServerLog::Format::text);

  // SIGTERM and SIGINT are taken by the main thread alone (sigwait), so
  // every thread started after this has them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    ModelRepository repository(repositoryDir, device);
    Metrics metrics;
    InferenceServer server(
        repository, metrics, log,
        std::chrono::milliseconds(static_cast<std::int64_t>(requestTimeout * 1000)));
    log.info("server_starting", {{"repository", repositoryDir}, {"device", device}});

    HttpSettings http;
    http.host = host;
    http.port = httpPort;
    http.maxRequestBytes = maxRequestBytes;
    http.threads = httpThreads;
    http.tls = tls;
    HttpFrontend httpFrontend(server, http);
    log.info("http_listening", {{"address", host},
                                {"port", static_cast<std::int64_t>(httpFrontend.port())},
                                {"tls", tls.enabled()}});
#ifdef KORVANRT_SERVE_GRPC
    GrpcFrontend grpcFrontend(server, host, grpcPort, tls, maxRequestBytes);
    log.info("grpc_listening", {{"address", host},
                                {"port", static_cast<std::int64_t>(grpcFrontend.port())},
                                {"tls", tls.enabled()}});
#endif

    // Models load while the server already answers health requests (not
    // ready until every model has loaded or failed).
    std::thread loader([&] {
      repository.load(metrics, log);
      log.info("server_ready");
    });

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.startDraining();
    log.info("draining", {{"signal", std::string(signal == SIGTERM ? "SIGTERM" : "SIGINT")}});
    const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(drainTimeout * 1000));
    const bool idle = server.waitIdle(timeout);
    if (!idle) log.error("drain_timeout", {{"seconds", drainTimeout}});
#ifdef KORVANRT_SERVE_GRPC
    grpcFrontend.shutdown(idle ? 1000 : 0);
#endif
    httpFrontend.stop(std::chrono::milliseconds(idle ? 5000 : 0));
    loader.join();
    log.info("server_stopped");
    return 0;
  } catch (const std::exception& e) {
    log.error("server_failed", {{"reason", std::string(e.what())}});
    return 1;
  }
}
