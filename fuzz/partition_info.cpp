// partition-info.json of a package directory (the rest of the package is the
// conv_bf16 example), loaded by a session.

#include "fuzz_support.hpp"

using namespace korvanrt_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& tree = ScratchTree::instance();
  static const fs::path model =
      tree.copyOnce(examplesDir() / "conv_bf16/conv_bf16", "partition_info/conv_bf16");
  tree.write("partition_info/conv_bf16/partition-info.json", data, size);
  loadSession(model.string());
  return 0;
}
