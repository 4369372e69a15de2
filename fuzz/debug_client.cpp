// The layer-wise debug client: the bytes are what the debug server sends over
// the loopback connection (520-byte requests: a NUL-terminated file path, an
// offset and a count). Dump requests are redirected to a file of the scratch
// tree; every other byte reaches the client as sent.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "fuzz_support.hpp"
#include "qel/fabpak_builder.hpp"
#include "qel/qel.hpp"
#include "txn/debug_client.hpp"

using namespace korvanrt_fuzz;

namespace {

constexpr size_t kRequest = korvanrt::KorvanDebugClient::kRequestSize;
constexpr size_t kPath = korvanrt::KorvanDebugClient::kPathSize;

struct Server {
  Server() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on the loopback address");
    port = ntohs(address.sin_port);
    auto container = qel::fabpak(qel::fabpak_builder(qel::uuid(std::array<uint8_t, 16>{0x44, 0x42}))
                                     .add_kernel("DPU")
                                     .build());
    device = qel::device(0);
    buffer = qel::ext::bo(device, 4096);
    dumpPath = (ScratchTree::instance().root() / "dump.bin").string();
  }
  int listener = -1;
  int port = 0;
  qel::device device;
  qel::bo buffer;
  std::string dumpPath;
};

// The bytes to send: the path of every complete request with a terminated
// path other than the termination command names the dump file instead.
std::vector<char> redirected(const uint8_t* data, size_t size, const std::string& dumpPath) {
  std::vector<char> bytes(data, data + size);
  for (size_t at = 0; at + kRequest <= bytes.size(); at += kRequest) {
    char* path = bytes.data() + at;
    if (std::memchr(path, '\0', kPath) == nullptr) continue;
    // The termination command stays; with a non-zero offset or count it is
    // an ordinary dump request, which must not write into the working directory.
    uint32_t offset = 0, count = 0;
    std::memcpy(&offset, path + kPath, 4);
    std::memcpy(&count, path + kPath + 4, 4);
    if (std::strcmp(path, "TERMINATE_CONNECTION") == 0 && offset == 0 && count == 0) continue;
    std::memset(path, 0, kPath);
    std::memcpy(path, dumpPath.c_str(), dumpPath.size());
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  const auto bytes = redirected(data, size, server.dumpPath);
  korvanrt::KorvanDebugClient client(server.buffer, server.port);
  const int connection = ::accept(server.listener, nullptr, nullptr);
  if (connection < 0) return 0;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(connection, SHUT_WR);
  // Acknowledgements until the client closes its end.
  char sink[256];
  while (::recv(connection, sink, sizeof(sink), 0) > 0) {
  }
  ::close(connection);
  client.Stop();
  // A client that reconnected before it stopped left a connection behind.
  while (true) {
    pollfd ready{server.listener, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) break;
    const int stale = ::accept(server.listener, nullptr, nullptr);
    if (stale < 0) break;
    ::close(stale);
  }
  return 0;
}
