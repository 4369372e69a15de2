#include <iostream>

#include "client/options_record.hpp"
#include "client/runtime_options.hpp"
#include "core/error.hpp"
#include "core/file_io_api.hpp"
#include "profiling/timestamps.hpp"
#include "runner/korvan_runner.hpp"
#include "session/async_workers.hpp"
#include "session/private_impl.hpp"

namespace korvanrt::client {

PrivateImpl::PrivateImpl(const void* callerOptions, size_t optionsSize) {
  for (const char* name : kRuntimeOptionNames) settableOptions.emplace_back(name);
  copyOptionsRecord(options, callerOptions, optionsSize);
  parseRuntimeOptions(options.options, vistrelProfiling);
  config = readRuntimeConfig(&options.options);
  userLibPath = options.modelPath + "/" + "libkorvan_usermodel.so";

  // The caller's file access, or the local files when it gives none (or
  // null).
  IOAPI localFiles;
  KorvanIOAPI* io = config.ioApi != nullptr ? config.ioApi : &localFiles;

  locateMemoryPackage();
  detectPackageKind();
  readPartitionInfo(*io);
  collectCustomOps(*io);
  assignModelId();
  registerSession();
  try {
    resolveCustomOps();
    // The runners check every partition the package claims before anything
    // is sized by that count.
    createRunners(*io);
    resolveUserEntryPoints();
  } catch (...) {
    // A session that failed to load must not stay reachable by its id.
    runners.clear();
    unregisterSession();
    throw;
  }
  isGood = true;
}

PrivateImpl::~PrivateImpl() {
  // Outstanding asynchronous inferences end before anything they use goes.
  inFlight.waitUntilIdle();
  workers.reset();
  unregisterSession();
  writeProfileSummary();
  for (auto& [key, records] : profileRecords)
    for (auto& [label, record] : records) delete record;
  profileRecords.clear();
  runners.clear();
}

}  // namespace korvanrt::client
