/*
 * Shared helpers for the fuzz targets: a per-process scratch directory that inputs are written
 * into, the examples directory, and loaders that hand bytes to the transaction runtime or to a
 * client session. ScratchTree is a function-local static, built on first use and removed at exit,
 * so every target in one process writes under the same root and each write to a path replaces the
 * previous input. loadTransactionRuntime builds the emulator context once from a fixed example
 * container and reuses it. The session loaders fill an Options that load completes with the device
 * name before creating and destroying a session. Every loader treats a std::exception as rejected
 * input.
 */
#include "fuzz_support.hpp"

#include <unistd.h>

#include <any>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>

#include "device/qel_context.hpp"
#include "korvanrt/client.hpp"
#include "txn/pellix_qel.hpp"

namespace korvanrt_fuzz {

namespace {

fs::path scratchBase() {
  std::error_code ec;
  // /dev/shm is used when it is a writable directory, then a non-empty TMPDIR, else /tmp.
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

}  // namespace

ScratchTree& ScratchTree::instance() {
  static ScratchTree tree;
  return tree;
}

ScratchTree::ScratchTree() {
  // The process id keeps parallel processes apart; a tree left by an earlier process with the same
  // id is removed first.
  root_ = scratchBase() / ("korvanrt-fuzz-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(root_, ec);
  fs::create_directories(root_);
}

ScratchTree::~ScratchTree() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path ScratchTree::write(const std::string& relative, const uint8_t* data, size_t size) const {
  const fs::path path = root_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

fs::path ScratchTree::copyOnce(const fs::path& source, const std::string& relative) const {
  const fs::path destination = root_ / relative;
  // Only the first call for a destination copies; later calls just return the path.
  if (!fs::exists(destination)) {
    fs::create_directories(destination.parent_path());
    fs::copy(source, destination, fs::copy_options::recursive);
  }
  return destination;
}

fs::path examplesDir() {
  return KORVANRT_FUZZ_EXAMPLES_DIR;
}

namespace {

void load(korvanrt::client::Options& options) {
  options.deviceName = "tmk";
  try {
    korvanrt::client::ImplBase* session = korvan_client_Model_createImpl(&options, sizeof(options));
    korvan_client_Model_destroyImpl(session);
  } catch (const std::exception&) {
    // Bad input is reported as an exception: an expected outcome.
  }
}

}  // namespace

void loadTransactionRuntime(const std::vector<uint8_t>& transaction,
                            const std::string& transactionName,
                            const std::vector<uint8_t>& controlPacket,
                            const std::vector<uint8_t>& externalBuffers) {
  // std::ref makes the lambda's deduced return type a reference_wrapper rather than a copy of the
  // context, so the static reference binds to the singleton itself.
  static pellix::qel_context& context = [] {
    const auto bytes = readBytes(examplesDir() / "conv_bf16/conv_bf16/0/unified-4x4.fabpak");
    return std::ref(pellix::qel_context::get_instance(std::vector<char>(bytes.begin(), bytes.end()),
                                                      "DPU", {{"gops", 1}}));
  }();
  MemoryReader txn(transaction.data(), transaction.size(), transactionName);
  MemoryReader ctrlPkt(controlPacket.data(), controlPacket.size(), "ctrl_pkt0.bin");
  MemoryReader ext(externalBuffers.data(), externalBuffers.size(), "external_buffer_id.json");
  try {
    korvanrt::pellix_qel runtime({&txn}, &ctrlPkt, nullptr, 2, &context, {&ext});
  } catch (const std::exception&) {
  }
}

void loadSession(const std::string& modelPath) {
  korvanrt::client::Options options;
  options.modelPath = modelPath;
  load(options);
}

void loadMemorySession(const uint8_t* data, size_t size, const std::string& modelName) {
  korvanrt::client::Options options;
  options.modelName = modelName;
  options.options["fbs_buffer"] = data;
  options.options["fbs_buffer_size"] = static_cast<uint64_t>(size);
  options.options["cache_dir"] = (ScratchTree::instance().root() / "cache").string();
  load(options);
}

}  // namespace korvanrt_fuzz
