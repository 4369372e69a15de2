#pragma once

// The model server that bench --url measures: the URL's protocol, address,
// model and version.

#include <string>

namespace korvan::run {

enum class ServerProtocol { http, grpc };

struct ServerUrl {
  std::string text;    // as given
  std::string scheme;  // "http", "https", "grpc" or "grpcs"
  std::string host;    // an IPv6 address without its brackets
  int port = 0;
  std::string model;    // percent-escapes decoded
  std::string version;  // empty: the server's choice

  ServerProtocol protocol() const;
  bool tls() const { return scheme == "https" || scheme == "grpcs"; }
  // "http" or "grpc", as the report names the protocol.
  const char* protocolName() const;
  // "host:port", an IPv6 address in brackets.
  std::string authority() const;
};

// SCHEME://HOST[:PORT]/MODEL[/versions/VERSION], the path also accepted in
// the protocol's own form (/v2/models/MODEL[/versions/VERSION]). The port
// may be left out for http (80) and https (443). Throws
// std::invalid_argument naming --url and what is wrong.
ServerUrl parseServerUrl(const std::string& text);

// `segment` with every byte outside the URL's unreserved characters
// percent-escaped, for a model name or version in an HTTP path.
std::string percentEscaped(const std::string& segment);

}  // namespace korvan::run
