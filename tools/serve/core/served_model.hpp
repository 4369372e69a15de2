#pragma once

// One version of a model: its package, its session and the way requests get
// to the session. A request takes one of the session's buffer sets (lent by
// the I/O tensor pool) on its own thread: its input bytes are converted
// straight from the request into the lent device buffers and the outputs
// straight into the answer's bytes. Requests beyond the buffer sets wait in a
// bounded queue; beyond it they are refused at once. With dynamic batching,
// requests that arrive within the queue delay run as one call of several
// model batches and are split back.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "inference_types.hpp"
#include "metrics.hpp"
#include "model_config.hpp"
#include "package_info.hpp"

namespace korvan::run {
class Session;
}

namespace korvan::serve {

struct CheckedRequest;

class ServedModel {
 public:
  using Clock = std::chrono::steady_clock;

  // Loads the package (a directory or a .kpkg file) and opens its session;
  // throws std::exception with the runtime's or the reader's message.
  ServedModel(std::string name, std::string version, const std::filesystem::path& package,
              const ModelConfig& config, const std::string& device, ModelStats& stats);
  ~ServedModel();

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  // Inputs and outputs; `versions` is the repository's to fill.
  ModelMetadata metadata() const;
  // Device buffers as the package describes them, for every buffer set.
  const DeviceMemory& deviceMemory() const { return deviceMemory_; }
  std::uint64_t deviceBytes() const;

  // Checks and runs `request`, waiting at most until `deadline` for a buffer
  // set. Raises ServeError.
  InferenceResponse infer(const InferenceRequest& request, Clock::time_point deadline);

 private:
  struct Member;
  struct Batch;
  void admit(Clock::time_point deadline);
  void leave();
  void execute(const std::vector<Member*>& members, std::uint64_t batches);

  std::string name_, version_;
  run::PackageInfo info_;
  const run::PartitionInfo* model_ = nullptr;
  ModelConfig config_;
  std::unique_ptr<run::Session> session_;
  ModelStats& stats_;
  DeviceMemory deviceMemory_;
  std::filesystem::path ownCacheDir_;  // removed with the model

  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint32_t freeSets_ = 0;
  std::uint32_t queued_ = 0;
  std::shared_ptr<Batch> open_;  // the batch still taking requests
};

}  // namespace korvan::serve
