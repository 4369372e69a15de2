// custom_graph_metadata.json of a custom-operator graph (the graph_two_ops
// example with its operator packages), loaded by a session.

#include "fuzz_support.hpp"

using namespace korvanrt_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& tree = ScratchTree::instance();
  static const fs::path root = tree.copyOnce(examplesDir() / "graph_two_ops", "graph");
  tree.write("graph/graph_two_ops/custom_graph_metadata.json", data, size);
  loadSession((root / "graph_two_ops").string());
  return 0;
}
