// external_buffer_id.json of a partition, loaded with the conv_bf16 example's
// transaction binary and control packet.

#include "fuzz_support.hpp"

using namespace korvanrt_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = examplesDir() / "conv_bf16/conv_bf16/0";
  static const auto transaction = readBytes(dir / "ml_txn.bin");
  static const auto controlPacket = readBytes(dir / "ctrl_pkt0.bin");
  loadTransactionRuntime(transaction, "ml_txn.bin", controlPacket,
                         std::vector<uint8_t>(data, data + size));
  return 0;
}
