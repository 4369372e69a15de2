// Transaction binaries as a partition's ml_txn.bin, loaded with the conv_bf16
// example's control packet and external_buffer_id.json.

#include "fuzz_support.hpp"

using namespace korvanrt_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = examplesDir() / "conv_bf16/conv_bf16/0";
  static const auto controlPacket = readBytes(dir / "ctrl_pkt0.bin");
  static const auto externalBuffers = readBytes(dir / "external_buffer_id.json");
  loadTransactionRuntime(std::vector<uint8_t>(data, data + size), "ml_txn.bin", controlPacket,
                         externalBuffers);
  return 0;
}
