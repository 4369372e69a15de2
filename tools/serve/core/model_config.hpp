#pragma once

// A model's optional "config.json" in the model repository:
//
//   {
//     "versions": ["1", "2"],          versions to serve (default: all)
//     "options": {"KEY": value},       session options, as korvanrt-run --option
//     "buffer_sets": 2,                I/O buffer sets: inferences at once
//     "max_queue_size": 64,            requests waiting for a buffer set;
//                                      more are refused as unavailable
//     "dynamic_batching": {            requests arriving together run as one
//       "max_batch": 8,                call of up to this many model batches
//       "max_queue_delay_us": 500      how long the first waits for others
//     }
//   }

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvan::serve {

struct DynamicBatching {
  std::uint32_t maxBatch = 1;
  std::uint32_t maxQueueDelayUs = 0;
};

struct ModelConfig {
  std::vector<std::string> versions;  // empty: every version directory
  std::vector<std::string> options;   // "KEY=VALUE"
  std::uint32_t bufferSets = 1;
  std::uint32_t maxQueueSize = 64;
  std::optional<DynamicBatching> batching;
};

// Reads `file`; without one, the defaults. Throws std::runtime_error naming
// the file and the member at fault.
ModelConfig readModelConfig(const std::filesystem::path& file);

}  // namespace korvan::serve
