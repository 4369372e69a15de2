/*
 * Parses a --url text into a ServerUrl. It lowercases and checks the scheme, refuses queries,
 * fragments, white space and user names, and splits the authority into host and port, either as a
 * bracketed IPv6 address or as HOST:PORT. It gives a default port for http and https only, and
 * reduces the path to a model and an optional version, both percent-decoded. Every refusal goes
 * through refuse, so each error starts with "--url" and the text as given. percentEscaped goes the
 * other way, for writing a decoded name back into an HTTP path.
 */
#include "server_url.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <vector>

namespace korvan::run {

namespace {

[[noreturn]] void refuse(const std::string& url, const std::string& reason) {
  throw std::invalid_argument("--url " + url + ": " + reason);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(const std::string& url, const std::string& segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // The high digit is read only when two characters follow the %, and the low one only when the
    // high is valid, so a trailing "%4" is refused without reading past the segment. For "%41",
    // high 4 and low 1 give byte 65, and i skips both digits.
    const int high = i + 2 < segment.size() ? hexDigit(segment[i + 1]) : -1;
    const int low = high >= 0 ? hexDigit(segment[i + 2]) : -1;
    if (low < 0) refuse(url, "\"" + segment + "\" holds a % not followed by two hex digits");
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (out.empty()) refuse(url, "the path has an empty model name or version");
  // Checked after decoding, so a control byte written as an escape is refused as well.
  for (const char c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      refuse(url, "the model name or version holds a control character");
  return out;
}

// Empty segments are kept and the loop runs while at <= size, so "a/b" gives "a" and "b", "a/"
// gives "a" and "", and "" gives one empty part.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

}  // namespace

ServerProtocol ServerUrl::protocol() const {
  // The scheme is already lowercased and checked, so anything other than grpc or grpcs, https
  // included, is HTTP.
  return scheme == "grpc" || scheme == "grpcs" ? ServerProtocol::grpc : ServerProtocol::http;
}

const char* ServerUrl::protocolName() const {
  return protocol() == ServerProtocol::grpc ? "grpc" : "http";
}

std::string ServerUrl::authority() const {
  // Only the bracketed branch of parseServerUrl can leave a colon in host, so a colon marks IPv6:
  // host "::1" with port 8001 gives "[::1]:8001".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

ServerUrl parseServerUrl(const std::string& text) {
  ServerUrl url;
  url.text = text;
  const std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos)
    refuse(text, "not a URL; give http://HOST:PORT/MODEL or grpc://HOST:PORT/MODEL");
  url.scheme = text.substr(0, schemeEnd);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "grpc" &&
      url.scheme != "grpcs")
    refuse(text,
           "unknown scheme \"" + text.substr(0, schemeEnd) + "\"; known: http, https, grpc, grpcs");
  const std::string rest = text.substr(schemeEnd + 3);
  if (rest.find_first_of("?#") != std::string::npos)
    refuse(text, "a query or fragment has no meaning here");
  if (rest.find_first_of(" \t\r\n") != std::string::npos) refuse(text, "holds white space");
  const std::size_t pathStart = rest.find('/');
  const std::string authority = rest.substr(0, pathStart);
  if (authority.find('@') != std::string::npos) refuse(text, "user names are not taken");

  std::optional<std::string> portText;
  // The host is whatever lies between the brackets; "[]" leaves it empty and is refused below.
  // "[::1]" alone sets no port text.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) refuse(text, "an IPv6 address without its closing ]");
    url.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') refuse(text, "text after the IPv6 address");
    if (!after.empty()) portText = after.substr(1);
  } else {
    // Cut at the first colon, so "h:1:2" leaves port text "1:2", which the digit check refuses.
    const std::size_t colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (url.host.empty()) refuse(text, "names no host");
  if (portText) {
    // The length and digit checks come before std::stoi, so stoi never sees a sign, non-digits or
    // a number too long for int. "h:" gives an empty port text and is refused, while "00080"
    // passes as 80.
    if (portText->empty() || portText->size() > 5 ||
        portText->find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(*portText) < 1 || std::stoi(*portText) > 65535)
      refuse(text, "the port must be a number from 1 to 65535");
    url.port = std::stoi(*portText);
  } else if (url.scheme == "http") {
    url.port = 80;
  } else if (url.scheme == "https") {
    url.port = 443;
  } else {
    // grpc and grpcs have no default port.
    refuse(text, "a gRPC server's URL needs its port (grpc://HOST:PORT/MODEL)");
  }

  std::string path = pathStart == std::string::npos ? std::string() : rest.substr(pathStart + 1);
  // Only one trailing slash is dropped, so "/m/" names model "m".
  if (!path.empty() && path.back() == '/') path.pop_back();
  std::vector<std::string> parts = splitPath(path);
  // The prefix is stripped only with at least three parts, so "/v2/models" alone stays two parts
  // and is refused. "/v2/models/m/versions/3" becomes "m", "versions" and "3".
  if (parts.size() >= 3 && parts[0] == "v2" && parts[1] == "models")
    parts.erase(parts.begin(), parts.begin() + 2);
  // The empty-path test is needed because splitPath("") yields one part, which would pass the
  // count.
  if (path.empty() || !(parts.size() == 1 || (parts.size() == 3 && parts[1] == "versions")))
    refuse(text, "the path must name the model: /MODEL or /MODEL/versions/VERSION");
  url.model = percentDecoded(text, parts[0]);
  if (parts.size() == 3) url.version = percentDecoded(text, parts[2]);
  return url;
}

std::string percentEscaped(const std::string& segment) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : segment) {
    const auto u = static_cast<unsigned char>(c);
    // Keeps letters, digits and the RFC 3986 unreserved marks, and writes every other byte as %
    // with two uppercase hex digits: a space, 0x20, becomes "%20".
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace korvan::run
