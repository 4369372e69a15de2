// In-memory model packages: checked, then loaded by a session for each model
// they hold, which makes every lookup of a session load (model entry,
// partition info, sub-partitions, shared containers, descriptions,
// transactions, control packets, weights).

#include <exception>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "model/package.hpp"
#include "package_generated.h"

using namespace korvanrt_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The session reads the package where it lies, as callers hand it over.
  const std::vector<uint8_t> buffer(data, data + size);
  std::vector<std::string> names;
  try {
    const auto* package = korvanrt::verifyPackage(buffer.data(), buffer.size());
    if (package->models() == nullptr) return 0;
    for (const auto* model : *package->models()) {
      // A host library is written out and opened by the system's loader,
      // which is not ours to fuzz.
      if (model->host_library() != nullptr) continue;
      names.push_back(model->name() != nullptr ? model->name()->str() : "");
      if (names.size() == 2) break;
    }
  } catch (const std::exception&) {
    return 0;
  }
  names.push_back("no such model");
  for (const auto& name : names) loadMemorySession(buffer.data(), buffer.size(), name);
  return 0;
}
