// The model server's URL of bench --url: what each form means and the
// forms refused before anything connects.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "server_url.hpp"

namespace korvan::run {
namespace {

// The scheme is read case-insensitively. Ports default to 80 for http and 443 for https. The model
// comes from "/model", "/model/versions/N" or "/v2/models/model/versions/N", with percent-escapes
// decoded. An IPv6 host is stored without brackets, and a bare "/v2" is a model named v2.
TEST(ServerUrl, ReadsEachForm) {
  const struct {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* model;
    const char* version;
  } cases[] = {
      {"http://127.0.0.1:8000/conv", "http", "127.0.0.1", 8000, "conv", ""},
      {"HTTP://localhost/conv/", "http", "localhost", 80, "conv", ""},
      {"https://models.test/conv/versions/2", "https", "models.test", 443, "conv", "2"},
      {"http://127.0.0.1:8000/v2/models/conv/versions/2", "http", "127.0.0.1", 8000, "conv", "2"},
      {"grpc://[::1]:8001/my%20model", "grpc", "::1", 8001, "my model", ""},
      {"grpcs://127.0.0.1:9/v2", "grpcs", "127.0.0.1", 9, "v2", ""},
  };
  for (const auto& c : cases) {
    const ServerUrl url = parseServerUrl(c.text);
    EXPECT_EQ(url.scheme, c.scheme) << c.text;
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.model, c.model) << c.text;
    EXPECT_EQ(url.version, c.version) << c.text;
  }
  // authority() puts the brackets back around an IPv6 host and appends the port.
  EXPECT_EQ(parseServerUrl("grpc://[::1]:8001/m").authority(), "[::1]:8001");
  // grpcs selects the grpc protocol with TLS on, while http leaves TLS off.
  EXPECT_EQ(parseServerUrl("grpcs://h:1/m").protocol(), ServerProtocol::grpc);
  EXPECT_TRUE(parseServerUrl("grpcs://h:1/m").tls());
  EXPECT_FALSE(parseServerUrl("http://h/m").tls());
  // Both the space and the '/' are percent-escaped, so a model name cannot add path segments.
  EXPECT_EQ(percentEscaped("my model/2"), "my%20model%2F2");
}

// Every refusal must contain its reason fragment and begin with "--url " followed by the text as
// given.
TEST(ServerUrl, RefusesWhatNamesNoServedModel) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"ftp://127.0.0.1:21/conv", "unknown scheme \"ftp\""},
      {"127.0.0.1:8000/conv", "not a URL"},
      {"grpc://127.0.0.1/conv", "needs its port"},
      {"http://127.0.0.1:0/conv", "port must be"},
      {"http://127.0.0.1:65536/conv", "port must be"},
      {"http://127.0.0.1:80x/conv", "port must be"},
      {"http://127.0.0.1:/conv", "port must be"},
      {"http://:8000/conv", "names no host"},
      {"http://[::1/conv", "closing ]"},
      {"http://user@127.0.0.1/conv", "user names"},
      {"http://127.0.0.1:8000", "must name the model"},
      {"http://127.0.0.1:8000/", "must name the model"},
      {"http://127.0.0.1:8000/conv/2", "must name the model"},
      {"http://127.0.0.1:8000/conv/versions/", "must name the model"},
      {"http://127.0.0.1:8000/conv?x=1", "query"},
      {"http://127.0.0.1:8000/co%2", "two hex digits"},
      {"http://127.0.0.1:8000/co%0an", "control character"},
  };
  for (const auto& c : cases) {
    try {
      parseServerUrl(c.text);
      ADD_FAILURE() << c.text << " was taken";
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.reason), std::string::npos) << c.text << ": " << message;
      // rfind with start 0 returning 0 is a prefix test.
      EXPECT_EQ(message.rfind(std::string("--url ") + c.text, 0), 0u) << message;
    }
  }
}

}  // namespace
}  // namespace korvan::run
