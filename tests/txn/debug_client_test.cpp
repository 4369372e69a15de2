/*
 * Exercises KorvanDebugClient, which connects to a debug server on a TCP port, receives fixed-size
 * requests naming a file, an offset and a count, writes that region of a device buffer to the file
 * and acknowledges each request. LoopbackServer plays the server on a free loopback port: a test
 * accepts the client's connection, sends requests with request and reads the acknowledgement text
 * with ack. The fixture's 120-byte buffer holds its own indexes, so expected files are built with
 * dump and range. The last test reaches the client through pellix_qel's failed-run hook instead of
 * constructing it directly.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qel/emulator.hpp"
#include "support/files.hpp"
#include "support/scratch_dir.hpp"
#include "txn/debug_client.hpp"
#include "txn/pellix_qel.hpp"
#include "txn_fixture.hpp"

namespace {

using korvanrt::KorvanDebugClient;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The debug server's side of the protocol on a free loopback port.
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname reads back the one chosen.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackServer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }

  int port() const { return port_; }
  // Blocks until the client under test connects; only one connection is kept at a time.
  void accept() { conn_ = ::accept(listener_, nullptr, nullptr); }
  void hangUp() {
    ::close(conn_);
    // Reset so the destructor does not close the same descriptor again.
    conn_ = -1;
  }

  // Sends one request whose 512 path bytes are `path` (padded with NULs); with
  // `pauseAt` > 0 the request goes out in two segments split there.
  void request(const std::string& path, uint32_t offset, uint32_t count, size_t pauseAt = 0) {
    // Zero-filled, so a path shorter than the path field ends in NULs; offset and count follow at
    // bytes 512 and 516 in host byte order.
    char msg[KorvanDebugClient::kRequestSize] = {};
    std::memcpy(msg, path.data(), std::min(path.size(), KorvanDebugClient::kPathSize));
    std::memcpy(msg + 512, &offset, 4);
    std::memcpy(msg + 516, &count, 4);
    if (pauseAt > 0) {
      ASSERT_EQ(::send(conn_, msg, pauseAt, 0), static_cast<ssize_t>(pauseAt));
      // The pause lets the client receive the first segment alone, so it must keep reading until
      // the request is whole.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const size_t rest = sizeof(msg) - pauseAt;
    ASSERT_EQ(::send(conn_, msg + pauseAt, rest, 0), static_cast<ssize_t>(rest));
  }

  // Reads until length bytes have arrived or the peer closes or fails; a short result then shows
  // up as a mismatch in the caller.
  std::string ack(size_t length) {
    std::string got;
    char buf[64];
    while (got.size() < length) {
      const ssize_t n = ::recv(conn_, buf, std::min(sizeof(buf), length - got.size()), 0);
      if (n <= 0) break;
      got.append(buf, n);
    }
    return got;
  }

 private:
  int listener_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

// The expected dump: the count in 64 bits, then the bytes.
std::string dump(uint64_t count, const std::vector<uint8_t>& bytes) {
  // The count goes first as its 8 raw bytes in host byte order.
  std::string s(reinterpret_cast<const char*>(&count), 8);
  s.append(bytes.begin(), bytes.end());
  return s;
}

// Bytes from from up to, but not including, to.
std::vector<uint8_t> range(int from, int to) {
  std::vector<uint8_t> v;
  for (int i = from; i < to; ++i) v.push_back(static_cast<uint8_t>(i));
  return v;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class DebugClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& ctx = txn_test::context(1);
    // Each of the 120 bytes holds its own index, so a region at offset o reads o, o+1, ...
    // wrapping to 0 after 119.
    bo_ = qel::ext::bo(ctx.device, 120);
    for (int i = 0; i < 120; ++i) bo_.map<uint8_t*>()[i] = static_cast<uint8_t>(i);
  }

  const korvanrt_test::ScratchDir scratch_{"txn_debug"};
  const fs::path dir_ = scratch_.dir;
  qel::bo bo_;
};

TEST_F(DebugClientTest, DumpsRequestedRegionsAndAcknowledgesEveryRequest) {
  LoopbackServer server;
  testing::internal::CaptureStdout();
  // Stderr is captured only to keep the client's messages out of the test log and is discarded
  // below.
  testing::internal::CaptureStderr();
  KorvanDebugClient client(bo_, server.port());
  server.accept();

  struct Case {
    const char* what;
    std::string file;
    uint32_t offset, count;
    bool written;
    std::string content;
  };
  // Every request is acknowledged with the same 20-byte text, written or not. Regions wrap at 120:
  // offset 100 count 50 gives 100..119 then 0..29, and a count of 1000 is clipped to 120 bytes
  // from offset 10. An offset past the buffer, an offset plus count past 32 bits (0xFFFFFFF0 +
  // 0x20) or an unopenable path writes no file.
  const Case cases[] = {
      {"wraps around", "wrap.bin", 100, 50, true, dump(50, range(100, 120) + range(0, 30))},
      {"whole buffer", "whole.bin", 0, 120, true, dump(120, range(0, 120))},
      {"count beyond the buffer is clipped", "clip.bin", 10, 1000, true,
       dump(120, range(10, 120) + range(0, 10))},
      {"empty", "empty.bin", 5, 0, true, dump(0, {})},
      {"offset beyond the buffer is skipped", "far.bin", 200, 10, false, ""},
      {"offset + count overflows", "overflow.bin", 0xFFFFFFF0u, 0x20, false, ""},
      {"file cannot be opened", "missing/dir/x.bin", 0, 4, false, ""},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / c.file;
    server.request(path.string(), c.offset, c.count);
    EXPECT_EQ(server.ack(20), "Client received data") << c.what;
    EXPECT_EQ(fs::exists(path), c.written) << c.what;
    if (c.written) {
      EXPECT_EQ(korvanrt_test::readText(path), c.content) << c.what;
    }
  }
  // A request split across segments is still read as one.
  server.request((dir_ / "split.bin").string(), 0, 4, 300);
  EXPECT_EQ(server.ack(20), "Client received data");
  EXPECT_EQ(korvanrt_test::readText(dir_ / "split.bin"), dump(4, range(0, 4)));
  // A path without a terminating NUL is refused but still acknowledged.
  server.request(std::string(600, 'a'), 0, 4);
  EXPECT_EQ(server.ack(20), "Client received data");

  // The termination request gets its own 35-byte reply and ends the client loop, so
  // WaitForCompletion returns.
  server.request("TERMINATE_CONNECTION", 0, 0);
  EXPECT_EQ(server.ack(35), "Client received termination command");
  client.WaitForCompletion();
  const auto out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Please Launch Dumpwell for layer-wise L3 Dumping (-l3 flag). Attempting to "
                     "connect to server on port " +
                     std::to_string(server.port()) + "...\n"),
            std::string::npos);
  EXPECT_NE(out.find("Processing data: " + (dir_ / "wrap.bin").string() + " 100 50\n"),
            std::string::npos);
  EXPECT_NE(out.find("Unable to open file " + (dir_ / "missing/dir/x.bin").string() + "\n"),
            std::string::npos);
  EXPECT_NE(out.find("Received termination message from server.\nClient loop terminated.\n"),
            std::string::npos);
}

// Stopping ends a client waiting for a request (a receive with no end of its
// own: the destructor would never return) or between connection attempts.
TEST_F(DebugClientTest, StopCutsShortAPendingReceiveOrRetry) {
  // Runs once with a server that accepts but never sends, leaving the client inside a receive, and
  // once with nothing listening, leaving it between connection attempts.
  for (bool serverUp : {true, false}) {
    auto server = std::make_unique<LoopbackServer>();
    const int port = server->port();
    if (!serverUp) server.reset();  // nothing listens on the port now
    testing::internal::CaptureStdout();
    {
      KorvanDebugClient client(bo_, port);
      if (serverUp) server->accept();
      std::this_thread::sleep_for(100ms);
    }  // the destructor stops the client
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Socket client stopped.\n"), std::string::npos) << serverUp;
  }
}

TEST_F(DebugClientTest, ServerClosingEndsTheSession) {
  LoopbackServer server;
  testing::internal::CaptureStdout();
  KorvanDebugClient client(bo_, server.port());
  server.accept();
  // Closing the accepted socket is seen by the client as an orderly close, which ends its loop
  // without any terminate request.
  server.hangUp();
  client.WaitForCompletion();
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "Connection closed by server (gracefully).\nClient loop terminated.\n"),
            std::string::npos);
}

TEST_F(DebugClientTest, FailedRunHandsTheSpillBufferToTheServer) {
  // Resets the emulator so state from other tests does not carry in; the last line resets it again
  // for the tests after.
  qel::emu::reset();
  auto& ctx = txn_test::context(61);
  // 256 spill bytes all set to 0x5c, so any requested region of it has a known content.
  auto& spill = ctx.get_spill_bo(256);
  std::memset(spill.map(), 0x5c, 256);

  qel::program::builder p;
  // The program faults with an error state, so the run fails and reaches the debug hook.
  p.fault(qel::command_state::error);
  txn_test::MemoryReader txn(p.transaction(), "ml_txn.bin");
  txn_test::MemoryReader pkt(std::vector<char>(8, 0), "ctrl_pkt0.bin");
  txn_test::MemoryReader desc(
      std::string(R"({"external_buffers":{"cp":{"name":"runtime_control_packet","qel_id":3,)"
                  R"("size_in_bytes":8}}})"),
      "external_buffer_id.json");
  korvanrt::pellix_qel q({&txn}, &pkt, nullptr, 1, &ctx, {&desc});
  q.set_argument(qel::bo(), spill, spill, spill, 0, 0);
  q.add_run(0);

  LoopbackServer server;
  q.set_debug_port(server.port());
  const auto path = dir_ / "layer0.bin";
  // Plays the dump tool on its own thread, because run_graph blocks while the hook serves
  // requests; it asks for 8 bytes at offset 16, then sends the termination request.
  std::thread dumpTool([&] {
    server.accept();
    server.request(path.string(), 16, 8);
    server.ack(20);
    server.request("TERMINATE_CONNECTION", 0, 0);
    server.ack(35);
  });
  // Set only for this scope; under it the test expects run_graph to return without throwing and to
  // serve the dump.
  txn_test::ScopedEnv env("ENABLE_ML_DEBUG", "3");
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(q.run_graph(0));
  dumpTool.join();
  const auto out = testing::internal::GetCapturedStdout();
  // The count 8 followed by eight 0x5c bytes shows the client read the spill buffer, not the
  // fixture's buffer.
  EXPECT_EQ(korvanrt_test::readText(path), dump(8, std::vector<uint8_t>(8, 0x5c)));
  // The client thread prints its own lines meanwhile, so the hook's lines
  // need not be adjacent; the hook prints them in this order.
  const size_t waiting = out.find("Will wait for user input.\n");
  const size_t serving = out.find("Waiting for debug server to complete...\n");
  const size_t completed = out.find("Debug server completed.\n");
  ASSERT_NE(waiting, std::string::npos);
  ASSERT_NE(serving, std::string::npos);
  ASSERT_NE(completed, std::string::npos);
  EXPECT_LT(waiting, serving);
  EXPECT_LT(serving, completed);
  qel::emu::reset();
}

}  // namespace
