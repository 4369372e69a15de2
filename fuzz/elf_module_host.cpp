// ELF modules (plain or zlib-compressed) as a partition's ml_txn.elf, loaded
// by the transaction runtime with the conv_bf16_elf example's
// external_buffer_id.json.

#include "fuzz_support.hpp"

using namespace korvanrt_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto externalBuffers =
      readBytes(examplesDir() / "conv_bf16_elf/conv_bf16_elf/0/external_buffer_id.json");
  loadTransactionRuntime(std::vector<uint8_t>(data, data + size), "ml_txn.elf", {},
                         externalBuffers);
  return 0;
}
