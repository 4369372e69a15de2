#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "korvanrt/io_api.hpp"

namespace korvanrt {

// Limit of each wait for the device when "device_timeout_ms" is absent.
inline constexpr int32_t kDefaultDeviceTimeoutMs = 20000;

// The options a session and its runners act on, read once from the options
// map (the format callers give, after "config_json" was applied) into their
// types. Reading checks only the types: a value of another type raises
// KorvanRTException "ERROR during KorvanHWRunner creation: option 'KEY' must
// be of type NEEDED, given GIVEN".
// Whether a value is acceptable (a known rounding mode, a thread count in
// range, ...) is checked where it is used, with that place's message.
struct RuntimeConfig {
  // The map this record was read from, when it outlives the runners (the
  // session's); runners keep it as their options.
  std::map<std::string, std::any>* source = nullptr;
  // "io_api": the caller's file access; null (absent or given as null)
  // means the local files.
  KorvanIOAPI* ioApi = nullptr;
  // "rounding_mode", as given.
  std::optional<std::string> roundingMode;
  // "num_of_trelmrt_threads": buffer sets of each hardware runner.
  int32_t bufferSets = 1;
  // "enable_preemption", "use_host_ptr".
  bool enablePreemption = false;
  bool useHostPtr = false;
  // "perf_mem_trade_off".
  std::string memoryMode = "performance";
  // "device_timeout_ms": limit of each wait for the device
  // (kDefaultDeviceTimeoutMs when absent, 0 none).
  std::optional<int32_t> deviceTimeoutMs;
  // "max_spill_buffer_size", "const_location", "fabpak_path".
  std::optional<uint64_t> maxSpillBufferSize;
  std::optional<std::string> constLocation;
  std::optional<std::string> fabpakPath;
  // "pl_converter_fabpak_path": the container of the programmable-logic
  // converter kernels.
  std::optional<std::string> plConverterFabpakPath;
  // Quality of service of the device context: "priority" and the numeric
  // keys, each with its default when absent.
  std::map<std::string, uint32_t> qos;
  // "fbs_buffer" (a const or mutable byte pointer) and "fbs_buffer_size":
  // the in-memory package, when `fromPackage`; otherwise the session reads
  // files.
  bool fromPackage = false;
  const uint8_t* packageBuffer = nullptr;
  uint64_t packageSize = 0;
  // "num_async_threads"; "runner_type" (else the package's own, else "hw").
  std::optional<int32_t> asyncThreads;
  std::optional<std::string> runnerType;
};

// Reads `options` into a record. An "fbs_buffer" that is not a byte pointer,
// or without an "fbs_buffer_size" of type uint64_t, raises
// std::runtime_error "ERROR: Failed to cast fbs_buffer".
RuntimeConfig readRuntimeConfig(const std::map<std::string, std::any>& options);
// The same for a map that outlives the runners made from the record.
RuntimeConfig readRuntimeConfig(std::map<std::string, std::any>* options);

}  // namespace korvanrt
