/*
 * Runs a background thread that connects to a debug server on an IPv4 loopback port, answers
 * fixed-size dump requests by copying a region of the buffer object into a file, and acknowledges
 * each request. Start launches ClientLoop. Stop clears running_ under pause_mutex_, wakes any
 * pause through pause_cv_, shuts the socket down so a blocked recv returns, and then joins the
 * thread. sock_ is shared by the thread and Stop, and both the shutdown and the close run under
 * pause_mutex_. Stop therefore never touches a descriptor that closeSocket has already closed.
 */
#include "txn/debug_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace korvanrt {

void printLine(std::ostream& out, const std::string& line) {
  // One write per line: lines of the client thread and of the thread that
  // waits for it never cut into each other.
  out << (line + "\n") << std::flush;
}

namespace {

constexpr char kTerminate[] = "TERMINATE_CONNECTION";
constexpr char kDataAck[] = "Client received data";
constexpr char kTerminateAck[] = "Client received termination command";

// MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE, and a partial send counts as a
// failure.
bool sendText(int sock, const char* text) {
  const size_t length = std::strlen(text);
  return ::send(sock, text, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

}  // namespace

// The thread starts here and uses bo_ until the destructor joins it, so the buffer must outlive
// this object.
KorvanDebugClient::KorvanDebugClient(qel::bo& bo, int port) : port_(port), bo_(bo) {
  Start();
}

KorvanDebugClient::~KorvanDebugClient() {
  Stop();
}

void KorvanDebugClient::Start() {
  if (running_) return;
  running_ = true;
  thread_ = std::thread(&KorvanDebugClient::ClientLoop, this);
}

void KorvanDebugClient::Stop() {
  if (!running_) return;
  {
    std::lock_guard lock(pause_mutex_);
    // running_ is set under the mutex that pause waits with, so a pause cannot check its
    // predicate, miss the notify and then sleep its full duration.
    running_ = false;
  }
  pause_cv_.notify_all();
  // Wakes a receive that would otherwise wait for the server.
  {
    std::lock_guard lock(pause_mutex_);
    const int s = sock_.load();
    // This only shuts the socket down; the loop still owns the descriptor and closes it through
    // closeSocket once recv returns.
    if (s >= 0) ::shutdown(s, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  printLine(std::cout, "Socket client stopped.");
}

void KorvanDebugClient::WaitForCompletion() {
  if (thread_.joinable()) thread_.join();
}

void KorvanDebugClient::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(pause_mutex_);
  // Returns as soon as running_ is false, whether that comes from a notify or was already true on
  // entry.
  pause_cv_.wait_for(lock, duration, [this] { return !running_; });
}

void KorvanDebugClient::closeSocket() {
  std::lock_guard lock(pause_mutex_);
  // Swapping in -1 makes a repeated call do nothing and tells Stop there is no socket left to shut
  // down.
  const int s = sock_.exchange(-1);
  if (s >= 0) ::close(s);
}

void KorvanDebugClient::ClientLoop() {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port_));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  bool finished = false;
  // Each pass makes one connection. finished ends the loop after a termination request or an
  // orderly close, and running_ ends it after Stop.
  while (!finished && running_) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
      std::cerr << "Error creating socket: " << std::endl;
      if (!running_) break;
      // Retry delays are 1 s after a socket failure, 4 s after a connect failure and 100 ms after
      // a dropped connection.
      pause(std::chrono::seconds(1));
      continue;
    }
    // The descriptor is published before connect so that Stop can shut it down while this thread
    // is blocked on it.
    sock_ = s;
    printLine(std::cout,
              "Please Launch Dumpwell for layer-wise L3 Dumping (-l3 flag). Attempting to "
              "connect to server on port " +
                  std::to_string(port_) + "...");
    if (::connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) < 0) {
      closeSocket();
      if (!running_) break;
      pause(std::chrono::seconds(4));
      continue;
    }
    printLine(std::cout, "Connected to server. Listening for L3 data...");

    while (running_) {
      char request[kRequestSize];
      std::memset(request, 0, sizeof(request));
      // A request may arrive in several segments: wait for all of it, so only
      // a connection closed mid-request counts as a short one.
      const ssize_t got = ::recv(s, request, sizeof(request), MSG_WAITALL);
      // The layout is bytes 0 to 511 for the path, 512 to 515 for the offset and 516 to 519 for
      // the count, copied in host byte order.
      if (got == static_cast<ssize_t>(kRequestSize)) {
        uint32_t offset = 0, count = 0;
        std::memcpy(&offset, request + kPathSize, 4);
        std::memcpy(&count, request + kPathSize + 4, 4);
        // The path is used as a C string only if a NUL appears within its 512 bytes.
        const bool terminated = std::memchr(request, '\0', kPathSize) != nullptr;
        // Termination needs the exact text with zero offset and count; the same text with a
        // nonzero field is treated as a dump.
        if (terminated && std::strcmp(request, kTerminate) == 0 && offset == 0 && count == 0) {
          printLine(std::cout, "Received termination message from server.");
          sendText(s, kTerminateAck);
          finished = true;
          break;
        }
        if (terminated) {
          try {
            // A failing dump is reported and still acknowledged, so one bad request does not drop
            // the connection.
            ProcessReceivedData(request, offset, count);
          } catch (const std::exception& e) {
            std::cerr << "Dump to " << request << " failed: " << e.what() << std::endl;
          } catch (...) {
            std::cerr << "Dump to " << request << " failed" << std::endl;
          }
        } else {
          std::cerr << "Skipping a request whose file path is not NUL-terminated within "
                    << kPathSize << " bytes" << std::endl;
        }
        // Every request gets the data acknowledgement, whether it was skipped or failed; a failed
        // send drops the connection and reconnects.
        if (!sendText(s, kDataAck)) {
          std::cerr << "send (ack) failed: " << std::endl;
          break;
        }
      } else if (got == 0) {
        printLine(std::cout, "Connection closed by server (gracefully).");
        finished = true;
        break;
      } else if (got < 0) {
        std::cerr << "recv failed: " << std::endl;
        break;
      } else {
        std::cerr << "recv received " << got << " bytes, but expected " << kRequestSize << " bytes."
                  << std::endl;
        break;
      }
    }
    closeSocket();
    if (!running_) break;
    // When finished is set, the loop ends without pausing.
    if (!finished) pause(std::chrono::milliseconds(100));
  }
  closeSocket();
  std::cout << "Client loop terminated." << std::endl;
}

void KorvanDebugClient::ProcessReceivedData(const char* path, uint32_t offset, uint32_t count) {
  std::cout << "Processing data: " << path << " " << offset << " " << count << std::endl;
  const uint64_t size = bo_.size();
  // An offset past the end is skipped unless count is 0; with count 0, the file receives only a
  // zero length header.
  if (offset >= size && count != 0) {
    std::cerr << "Skipping dump to " << path << ": offset " << offset
              << " lies outside the buffer of " << size << " bytes" << std::endl;
    return;
  }
  uint64_t length = count;
  // Clipping to size means at most one full buffer is ever written.
  if (length > size) {
    std::cerr << "Dump to " << path << ": count " << count << " clipped to the buffer size " << size
              << std::endl;
    length = size;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::cout << "Unable to open file " << path << std::endl;
    return;
  }
  bo_.sync(qel::bo::direction::from_device, size, 0);
  const auto* base = static_cast<const char*>(bo_.map());
  // The header is the 64-bit length in host byte order, followed by the bytes.
  out.write(reinterpret_cast<const char*>(&length), sizeof(length));
  // The region wraps: with size 100, offset 90 and count 30, head is 10, so bytes 90 to 99 are
  // written, then bytes 0 to 19.
  if (length != 0 && offset + length > size) {
    const uint64_t head = size - offset;
    out.write(base + offset, static_cast<std::streamsize>(head));
    out.write(base, static_cast<std::streamsize>(length - head));
  } else if (length != 0) {
    out.write(base + offset, static_cast<std::streamsize>(length));
  }
}

}  // namespace korvanrt
