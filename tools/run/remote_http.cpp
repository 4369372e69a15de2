// The HTTP/REST client of bench --url: a keep-alive connection per caller
// and one request built up front, every input in binary form after the
// request's JSON (the protocol's binary tensor data extension) and every
// output asked for in binary form.

#include <fmt/core.h>
#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "remote_target.hpp"

namespace korvan::run {

namespace {

// Seconds a request may take: bounded, and far beyond any inference the
// server's own request timeout lets through.
constexpr int kConnectTimeoutS = 10;
// Bounds each read and write on the connection; kConnectTimeoutS bounds only the opening of it.
constexpr int kTransferTimeoutS = 120;

// The server's {"error": "..."} text, else the start of what it sent.
std::string errorText(const httplib::Response& res) {
  rapidjson::Document doc;
  doc.Parse(res.body.data(), res.body.size());
  if (!doc.HasParseError() && doc.IsObject()) {
    const auto it = doc.FindMember("error");
    if (it != doc.MemberEnd() && it->value.IsString()) return it->value.GetString();
  }
  // Only the first 200 bytes are kept, and control or non-ASCII bytes become '?', so an HTML or
  // binary body cannot flood or garble the message; for example, "a\nb" becomes "a?b".
  std::string text = res.body.substr(0, 200);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  return text.empty() ? "no message" : text;
}

class HttpCaller final : public InferenceCaller {
 public:
  // Sets up one keep-alive client, then builds the infer path, the JSON header and the full body
  // once. It then GETs the model's ready endpoint, so a constructed caller holds an open
  // connection and a ready model.
  HttpCaller(const RemoteSettings& settings, const RemoteModel& model)
      : server_(settings.url.text), check_(model, settings.url.text) {
    const ServerUrl& url = settings.url;
    if (url.tls()) {
      // ssl_ keeps a non-owning pointer to the TLS client, taken before the move into client_, so
      // unreachable() can later read its certificate verification result; for plain HTTP it stays
      // null.
      auto ssl = std::make_unique<httplib::SSLClient>(url.host, url.port);
      if (!settings.caCertificate.empty()) ssl->set_ca_cert_path(settings.caCertificate);
      ssl->enable_server_certificate_verification(true);
      ssl_ = ssl.get();
      client_ = std::move(ssl);
    } else {
      client_ = std::make_unique<httplib::ClientImpl>(url.host, url.port);
    }
    client_->set_keep_alive(true);
    // Request headers and body leave in separate writes: without this the
    // body could wait for the acknowledgement of the headers.
    client_->set_tcp_nodelay(true);
    client_->set_connection_timeout(kConnectTimeoutS, 0);
    client_->set_read_timeout(kTransferTimeoutS, 0);
    client_->set_write_timeout(kTransferTimeoutS, 0);

    // For example, model "m" with version "2" gives /v2/models/m/versions/2/infer; with no
    // version, the /versions part is left out.
    std::string modelPath = "/v2/models/" + percentEscaped(url.model);
    if (!url.version.empty()) modelPath += "/versions/" + percentEscaped(url.version);
    inferPath_ = modelPath + "/infer";

    nlohmann::json inputs = nlohmann::json::array();
    for (const WireTensor& t : model.inputs)
      inputs.push_back({{"name", t.name},
                        {"datatype", t.datatype},
                        {"shape", t.shape},
                        {"parameters", {{"binary_data_size", t.bytes}}}});
    // binary_data_size tells the server how many bytes of each input follow the JSON.
    // binary_data_output asks for every output in binary form, which checkAnswer relies on.
    const std::string header =
        nlohmann::json{{"inputs", inputs}, {"parameters", {{"binary_data_output", true}}}}.dump();
    body_ = header;
    // The inputs' bytes follow the JSON back to back in input order. For example, a 150-byte
    // header and inputs of 4096 and 16 bytes give a 4262-byte body whose
    // Inference-Header-Content-Length is 150.
    for (const WireTensor& t : model.inputs)
      body_.append(reinterpret_cast<const char*>(t.data), t.bytes);
    headers_ = {{"Inference-Header-Content-Length", std::to_string(header.size())}};

    // Opens the connection and makes sure the model is there before
    // anything is measured.
    const auto ready = client_->Get(modelPath + "/ready");
    // No response at all (a refused connection, a timeout or a TLS failure) goes through
    // unreachable(), which throws; an answer other than 200 throws with the server's error text.
    if (!ready) unreachable(ready.error(), "cannot reach server " + server_);
    if (ready->status != 200)
      throw std::runtime_error(fmt::format("server {} has not the model ready: {} (HTTP {})",
                                           server_, errorText(*ready), ready->status));
  }

  void infer() override {
    // The same prebuilt path, headers and body go out on every call over the kept-alive
    // connection.
    const auto res =
        client_->Post(inferPath_, headers_, body_.data(), body_.size(), "application/octet-stream");
    if (!res) unreachable(res.error(), "server " + server_ + ": the inference request failed");
    if (res->status != 200)
      throw std::runtime_error(fmt::format("server {} refused the inference: {} (HTTP {})", server_,
                                           errorText(*res), res->status));
    checkAnswer(*res);
  }

 private:
  // Always throws, turning httplib's error kind into a reason a user can act on; for example,
  // Error::SSLConnection hints that the server may not speak TLS.
  [[noreturn]] void unreachable(httplib::Error error, const std::string& what) const {
    std::string reason;
    switch (error) {
      case httplib::Error::Connection:
        reason = "cannot connect";
        break;
      case httplib::Error::ConnectionTimeout:
        reason = fmt::format("no connection within {} s", kConnectTimeoutS);
        break;
      case httplib::Error::Read:
        reason =
            "the connection closed or timed out before an answer came (a TLS server reached "
            "with http://?)";
        break;
      case httplib::Error::Write:
        reason = "the request could not be sent";
        break;
      case httplib::Error::SSLConnection:
        reason = "the TLS handshake failed (a server without TLS reached with https://?)";
        break;
      case httplib::Error::SSLServerVerification:
        reason = std::string("the server's certificate is not trusted (") +
                 X509_verify_cert_error_string(ssl_ ? ssl_->get_openssl_verify_result() : 0) +
                 "; --ca-cert names the certificate to trust)";
        break;
      default:
        reason = httplib::to_string(error);
    }
    throw std::runtime_error(what + ": " + reason);
  }

  // The answer's JSON and binary outputs, bounds-checked against the body.
  void checkAnswer(const httplib::Response& res) {
    const std::string& body = res.body;
    // check_.fail throws, so each check below can rely on every check before it having passed.
    if (!res.has_header("Inference-Header-Content-Length"))
      check_.fail("answered without binary outputs (no Inference-Header-Content-Length header)");
    const std::string lengthText = res.get_header_value("Inference-Header-Content-Length");
    // The length must be 1 to 19 decimal digits, so std::stoull below cannot overflow (nineteen
    // nines are below 2^64, but 20 digits may not be), and it must not exceed the body. For
    // example, "0042" passes as 42, while "-5" or "4e2" fails.
    if (lengthText.empty() || lengthText.size() > 19 ||
        lengthText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(lengthText) > body.size())
      check_.fail(
          fmt::format("answered Inference-Header-Content-Length \"{}\" for a body of {} bytes",
                      lengthText, body.size()));
    const std::size_t jsonLength = std::stoull(lengthText);

    rapidjson::Document doc;
    // Only the first jsonLength bytes are parsed as JSON; the iterative parser avoids recursion on
    // deeply nested input.
    doc.Parse<rapidjson::kParseIterativeFlag>(body.data(), jsonLength);
    if (doc.HasParseError() || !doc.IsObject())
      check_.fail("answered a response whose JSON does not read: " +
                  std::string(doc.HasParseError() ? rapidjson::GetParseError_En(doc.GetParseError())
                                                  : "not an object"));
    const auto outputs = doc.FindMember("outputs");
    if (outputs == doc.MemberEnd() || !outputs->value.IsArray())
      check_.fail("answered a response without an \"outputs\" list");
    check_.begin();
    // total adds each output's binary_data_size to the JSON length. For example, 120 bytes of JSON
    // and outputs of 4000 and 8 bytes must make a 4128-byte body. Only this sum is checked, not
    // where each output's bytes lie.
    std::uint64_t total = jsonLength;
    for (const auto& out : outputs->value.GetArray()) {
      const auto name = out.IsObject() ? out.FindMember("name") : out.MemberEnd();
      const auto datatype = out.IsObject() ? out.FindMember("datatype") : out.MemberEnd();
      if (!out.IsObject() || name == out.MemberEnd() || !name->value.IsString() ||
          datatype == out.MemberEnd() || !datatype->value.IsString())
        check_.fail("answered an output without a name or datatype");
      const std::string_view outputName(name->value.GetString(), name->value.GetStringLength());
      const auto parameters = out.FindMember("parameters");
      const rapidjson::Value* size = nullptr;
      if (parameters != out.MemberEnd() && parameters->value.IsObject()) {
        const auto it = parameters->value.FindMember("binary_data_size");
        if (it != parameters->value.MemberEnd() && it->value.IsUint64()) size = &it->value;
      }
      if (size == nullptr)
        check_.fail(fmt::format("answered output {} without a binary_data_size", outputName));
      check_.output(
          outputName,
          std::string_view(datatype->value.GetString(), datatype->value.GetStringLength()),
          size->GetUint64());
      total += size->GetUint64();  // a model's size: no overflow
    }
    // Since end() runs first, missing outputs are reported before a size mismatch.
    check_.end();
    if (total != body.size())
      check_.fail(fmt::format("answered a body of {} bytes; its JSON and outputs take {}",
                              body.size(), total));
  }

  std::string server_;
  AnswerCheck check_;
  std::unique_ptr<httplib::ClientImpl> client_;
  // Non-owning view of client_ when it is a TLS client; null otherwise.
  httplib::SSLClient* ssl_ = nullptr;
  std::string inferPath_;
  // The JSON header followed by every input's bytes, built once and posted on every infer().
  std::string body_;
  httplib::Headers headers_;
};

}  // namespace

// Throws std::runtime_error from the constructor when the server cannot be reached or the model is
// not ready.
std::unique_ptr<InferenceCaller> connectHttp(const RemoteSettings& settings,
                                             const RemoteModel& model) {
  return std::make_unique<HttpCaller>(settings, model);
}

}  // namespace korvan::run
