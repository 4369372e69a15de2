// custom_op_metadata.json of a custom-operator package (the custom_op_copy
// example), loaded by a session.

#include "fuzz_support.hpp"

using namespace korvanrt_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& tree = ScratchTree::instance();
  static const fs::path model =
      tree.copyOnce(examplesDir() / "custom_op_copy/custom_op_copy", "custom_op/custom_op_copy");
  tree.write("custom_op/custom_op_copy/0/custom_op_metadata.json", data, size);
  loadSession(model.string());
  return 0;
}
