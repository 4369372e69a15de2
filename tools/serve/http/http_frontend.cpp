/*
 * Serves the REST endpoints with httplib on a thread of its own, calling the shared
 * InferenceServer for health, metadata, inference and metrics. The constructor registers every
 * route, binds, then starts listening. State owns the server, its thread and a count of inference
 * answers still being sent. Each inference handler holds a token from State::answer while its
 * answer is in flight, a streamed body included, and stop waits on that count before stopping the
 * library.
 */
#include "http_frontend.hpp"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "inference_server.hpp"
#include "metrics.hpp"
#include "rest_codec.hpp"

namespace korvan::serve {

namespace {

// A value outside the listed kinds falls through to 500.
int httpStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_argument:
      return 400;
    case ErrorKind::not_found:
      return 404;
    case ErrorKind::unavailable:
      return 503;
    case ErrorKind::deadline_exceeded:
      return 504;
    case ErrorKind::internal:
      return 500;
  }
  return 500;
}

void answerError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(restErrorBody(message), "application/json");
}

// Runs `handler`, answering the protocol's error object for every failure.
template <typename Handler>
void guarded(httplib::Response& res, Handler&& handler) {
  // The std::bad_alloc clause must come before the std::exception one, which would otherwise catch
  // it and answer 500 instead of 503.
  try {
    handler();
  } catch (const ServeError& e) {
    answerError(res, httpStatus(e.kind()), e.what());
  } catch (const std::bad_alloc&) {
    answerError(res, 503, "out of memory");
  } catch (const std::exception& e) {
    answerError(res, 500, e.what());
  }
}

std::string jsonString(const std::string& s) {
  return jsonQuoted(s);
}

// One tensor x of FP32 [2,3] gives [{"name":"x","datatype":"FP32","shape":[2,3]}]; names and
// datatypes go through jsonQuoted, so they are escaped.
std::string tensorList(const std::vector<TensorMetadata>& tensors) {
  std::string out = "[";
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const auto& t = tensors[i];
    out += (i ? "," : "");
    out += "{\"name\":" + jsonString(t.name) + ",\"datatype\":" + jsonString(t.datatype) +
           ",\"shape\":[";
    for (std::size_t d = 0; d < t.shape.size(); ++d)
      out += (d ? "," : "") + std::to_string(t.shape[d]);
    out += "]}";
  }
  return out + "]";
}

std::string metadataJson(const ModelMetadata& meta) {
  std::string versions = "[";
  for (std::size_t i = 0; i < meta.versions.size(); ++i)
    versions += (i ? "," : "") + jsonString(meta.versions[i]);
  versions += "]";
  return "{\"name\":" + jsonString(meta.name) + ",\"versions\":" + versions +
         ",\"platform\":" + jsonString(meta.platform) + ",\"inputs\":" + tensorList(meta.inputs) +
         ",\"outputs\":" + tensorList(meta.outputs) + "}";
}

// The extensions array's closing bracket is written together with the object's closing brace.
std::string serverMetadataJson(const ServerMetadata& meta) {
  std::string extensions = "[";
  for (std::size_t i = 0; i < meta.extensions.size(); ++i)
    extensions += (i ? "," : "") + jsonString(meta.extensions[i]);
  return "{\"name\":" + jsonString(meta.name) + ",\"version\":" + jsonString(meta.version) +
         ",\"extensions\":" + extensions + "]}";
}

// Model name and version from a path matched by kModelPath.
std::pair<std::string, std::string> modelOf(const httplib::Request& req) {
  // The version group is optional in kModel, so a path without /versions/ gives an empty version
  // string.
  return {req.matches[1].str(), req.matches.size() > 2 ? req.matches[2].str() : std::string()};
}

// Matches /v2/models/NAME with an optional /versions/VERSION, neither part holding a slash; routes
// append /ready or /infer to it.
const char* const kModel = R"(/v2/models/([^/]+)(?:/versions/([^/]+))?)";

}  // namespace

struct HttpFrontend::State {
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  int port = 0;
  // Inference answers not yet sent: stopping waits for them, since the
  // library abandons a streamed body once it stops.
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t answering = 0;

  // The token holds no object, only a deleter that takes the count back and wakes stop at zero.
  // Copies share it, so the count drops only when the last copy, possibly the one kept by a
  // streamed body's content provider, is destroyed.
  std::shared_ptr<void> answer() {
    {
      std::lock_guard lock(mutex);
      ++answering;
    }
    return std::shared_ptr<void>(nullptr, [this](void*) {
      std::lock_guard lock(mutex);
      if (--answering == 0) idle.notify_all();
    });
  }
};

HttpFrontend::HttpFrontend(InferenceServer& server, const HttpSettings& settings)
    : state_(std::make_unique<State>()) {
  // is_valid is false when the certificate or key cannot be loaded, so the failure is reported
  // here rather than at listening.
  if (settings.tls.enabled()) {
    auto https = std::make_unique<httplib::SSLServer>(settings.tls.certificate.c_str(),
                                                      settings.tls.privateKey.c_str());
    if (!https->is_valid())
      throw std::runtime_error("HTTPS: the certificate " + settings.tls.certificate +
                               " or the key " + settings.tls.privateKey + " cannot be used");
    state_->http = std::move(https);
  } else {
    state_->http = std::make_unique<httplib::Server>();
  }
  httplib::Server& http = *state_->http;
  const std::size_t threads = settings.threads;
  // Each accepted connection runs on this pool, so threads bounds how many connections are served
  // at once.
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_payload_max_length(settings.maxRequestBytes);
  // An answer's headers and body leave in separate writes; with Nagle's
  // algorithm the body would wait for the client's delayed acknowledgement
  // of the headers, about 40 ms on every request of a keep-alive connection.
  http.set_tcp_nodelay(true);
  // A keep-alive connection holds one of the threads while it lasts: up to
  // 100 requests (not the library's 5, which made every fifth request
  // reconnect), or 5 s idle.
  http.set_keep_alive_max_count(100);
  http.set_read_timeout(settings.readTimeoutSeconds, 0);
  http.set_write_timeout(settings.readTimeoutSeconds, 0);
  const std::size_t limit = settings.maxRequestBytes;
  // Fills in a JSON error body for answers the library made itself, e.g. 413 for a body beyond
  // maxRequestBytes or 404 for an unknown path; an answer that already has a body, as answerError
  // gives, is left alone.
  http.set_error_handler([limit](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string message = "HTTP status " + std::to_string(res.status);
    if (res.status == 413)
      message = "the request exceeds the limit of " + std::to_string(limit) + " bytes";
    if (res.status == 404) message = "no such endpoint";
    res.set_content(restErrorBody(message), "application/json");
  });

  // Only a server that is not live gets a status and body here; otherwise the response is left
  // empty.
  http.Get("/v2/health/live", [&server](const httplib::Request&, httplib::Response& res) {
    if (!server.live()) answerError(res, 503, "the server is not live");
  });
  http.Get("/v2/health/ready", [&server](const httplib::Request&, httplib::Response& res) {
    if (!server.ready()) answerError(res, 503, "the server is not ready");
  });
  http.Get("/v2", [&server](const httplib::Request&, httplib::Response& res) {
    res.set_content(serverMetadataJson(server.serverMetadata()), "application/json");
  });
  http.Get(std::string(kModel) + "/ready",
           [&server](const httplib::Request& req, httplib::Response& res) {
             guarded(res, [&] {
               const auto [name, version] = modelOf(req);
               if (!server.modelReady(name, version))
                 answerError(res, 503, "model " + name + " is not ready");
             });
           });
  http.Get(kModel, [&server](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      const auto [name, version] = modelOf(req);
      res.set_content(metadataJson(server.modelMetadata(name, version)), "application/json");
    });
  });
  // The body is read here rather than by the library, which would take a
  // body sent as a form (as curl -d does) for form fields and refuse it
  // beyond 8 KiB.
  State& state = *state_;
  // Takes a ContentReader so the handler pulls the body itself; the token is taken first, so stop
  // also waits while a body is still being read.
  http.Post(std::string(kModel) + "/infer", [&server, &state](
                                                const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& reader) {
    const std::shared_ptr<void> answering = state.answer();
    std::string body;
    // Content-Length only sizes the reservation: a plain decimal of at most 11 digits is used, and
    // any other value leaves body to grow as chunks arrive.
    if (req.has_header("Content-Length")) {
      const std::string length = req.get_header_value("Content-Length");
      if (length.size() < 12 && length.find_first_not_of("0123456789") == std::string::npos &&
          !length.empty())
        body.reserve(std::stoull(length));
    }
    // The reader returns false when the library refuses the body, as for one beyond the payload
    // limit.
    const bool complete = reader([&](const char* data, std::size_t size) {
      body.append(data, size);
      return true;
    });
    if (!complete) return;  // the library has set the status (413, 400)
    guarded(res, [&] {
      std::optional<std::string> jsonLength;
      if (req.has_header("Inference-Header-Content-Length"))
        jsonLength = req.get_header_value("Inference-Header-Content-Length");
      InferenceRequest request;
      try {
        // A malformed request is counted against the model named in the path before the error goes
        // on to guarded, which answers 400.
        request = parseRestRequest(body, jsonLength);
      } catch (const ServeError&) {
        const auto [name, version] = modelOf(req);
        server.countRefused(name, version);
        throw;
      }
      // The model and version come from the path, not the JSON.
      std::tie(request.modelName, request.modelVersion) = modelOf(req);
      // body must stay alive until infer returns, since the request's binary inputs point into it.
      auto answer = std::make_shared<RestBody>(encodeRestResponse(server.infer(request)));
      if (answer->binary.empty()) {
        res.set_content(std::move(answer->json), "application/json");
        return;
      }
      // The binary outputs are sent from where the runtime wrote them.
      res.set_header("Inference-Header-Content-Length", std::to_string(answer->json.size()));
      // Streams json and then each binary piece as one body of answer->size() bytes; each call
      // covers [offset, offset+length) and writes the part of every piece that overlaps it. With
      // 10 bytes of JSON and one 100-byte piece, offset 5 and length 20 write JSON bytes 5 to 10,
      // then piece bytes 0 to 15. The captures keep the bytes and the in-flight count alive until
      // the library drops the provider.
      res.set_content_provider(
          answer->size(), "application/octet-stream",
          [answer, answering](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::size_t at = 0;
            const auto send = [&](const std::string& piece) {
              const std::size_t end = at + piece.size();
              if (offset < end && offset + length > at) {
                const std::size_t from = std::max(offset, at) - at;
                const std::size_t to = std::min(offset + length, end) - at;
                // A failed write, as when the client has gone, ends the stream.
                if (!sink.write(piece.data() + from, to - from)) return false;
              }
              at = end;
              return true;
            };
            if (!send(answer->json)) return false;
            for (const auto& piece : answer->binary)
              if (!send(piece)) return false;
            return true;
          });
    });
  });
  http.Get("/metrics", [&server](const httplib::Request&, httplib::Response& res) {
    res.set_content(server.metricsText(), "text/plain; version=0.0.4");
  });

  // Port 0 takes any free port and records it; bind_to_any_port gives a negative value on failure
  // and a failed fixed bind is recorded as -1, both refused below.
  if (settings.port == 0) {
    state_->port = http.bind_to_any_port(settings.host);
  } else if (http.bind_to_port(settings.host, settings.port)) {
    state_->port = settings.port;
  } else {
    state_->port = -1;
  }
  if (state_->port <= 0)
    throw std::runtime_error("HTTP: cannot listen on " + settings.host + ":" +
                             std::to_string(settings.port));
  // The thread reaches the server through State, which outlives it because stop joins the thread.
  state_->thread = std::thread([&http] { http.listen_after_bind(); });
}

HttpFrontend::~HttpFrontend() {
  // Stops without waiting for answers in flight; after an earlier stop this returns at once.
  stop(std::chrono::milliseconds(0));
}

int HttpFrontend::port() const {
  return state_->port;
}

void HttpFrontend::stop(std::chrono::milliseconds timeout) {
  if (!state_->thread.joinable()) return;
  {
    std::unique_lock lock(state_->mutex);
    // Waits until every answer has been sent or timeout elapses; the server stops either way.
    state_->idle.wait_for(lock, timeout, [&] { return state_->answering == 0; });
  }
  state_->http->stop();
  state_->thread.join();
}

}  // namespace korvan::serve
