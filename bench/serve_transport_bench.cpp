// The transport floor of a model server: round trips that do no model work
// (gRPC ServerLive over one channel, HTTP GET /v2/health/live over one
// keep-alive connection). What `korvanrt-run bench --url` measures above
// these is the server's own request handling and the model.
//
//   KORVANRT_BENCH_GRPC=127.0.0.1:8001 KORVANRT_BENCH_HTTP=127.0.0.1:8000 serve_transport_bench
//
// Each benchmark is skipped when its address is not given. The calls move a
// few dozen bytes, so time per call is the figure; there is no traffic to
// set beside a memcpy.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <cstdlib>
#include <string>

#include "inference.grpc.pb.h"

namespace {

const char* address(const char* variable) {
  return std::getenv(variable);
}

void BM_GrpcServerLive(benchmark::State& state) {
  const char* target = address("KORVANRT_BENCH_GRPC");
  if (target == nullptr) {
    state.SkipWithError("KORVANRT_BENCH_GRPC (host:port of a gRPC server) is not set");
    return;
  }
  auto stub = inference::GRPCInferenceService::NewStub(
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  inference::ServerLiveRequest request;
  inference::ServerLiveResponse response;
  for (auto _ : state) {
    grpc::ClientContext context;
    const grpc::Status status = stub->ServerLive(&context, request, &response);
    if (!status.ok() || !response.live()) {
      state.SkipWithError(("ServerLive failed: " + status.error_message()).c_str());
      return;
    }
  }
}
BENCHMARK(BM_GrpcServerLive)->UseRealTime();

void BM_HttpHealthLive(benchmark::State& state) {
  const char* target = address("KORVANRT_BENCH_HTTP");
  if (target == nullptr) {
    state.SkipWithError("KORVANRT_BENCH_HTTP (host:port of an HTTP server) is not set");
    return;
  }
  httplib::Client client(std::string("http://") + target);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (auto _ : state) {
    const auto answer = client.Get("/v2/health/live");
    if (!answer || answer->status != 200) {
      state.SkipWithError("GET /v2/health/live failed");
      return;
    }
  }
}
BENCHMARK(BM_HttpHealthLive)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
