/*
 * Reads the caller's option map into a RuntimeConfig record and checks only that each option
 * present has the expected type. Absent keys leave the record's defaults in place. readInto
 * unwraps std::optional fields, so the map holds the inner type and the field becomes engaged when
 * the key is found. Quality-of-service values are gathered into their own map. The in-memory
 * package comes from two paired options, "fbs_buffer" and "fbs_buffer_size".
 */
#include "core/runtime_config.hpp"

#include <stdexcept>
#include <utility>

#include "core/option_cast.hpp"

namespace korvanrt {
namespace {

// Maps a field's type to the type the option must hold: the type itself here, or T for
// std::optional<T> in the specialization below.
template <typename T>
struct Stored {
  using type = T;
};
template <typename T>
struct Stored<std::optional<T>> {
  using type = T;
};

// The value under `key`, when present, of the type `into` holds; another
// type is refused with the option's name.
template <typename T>
void readInto(const std::map<std::string, std::any>& options, const char* key, T& into) {
  if (const auto found = options.find(key); found != options.end())
    into = optionAs<typename Stored<T>::type>(found->second, key);
}

// Priority names map to fixed numbers, so "high" gives 384. An absent option gives 512, the
// "normal" level. An unknown name such as "urgent" leaves "priority" out of the map entirely.
std::map<std::string, uint32_t> qosOf(const std::map<std::string, std::any>& options) {
  std::map<std::string, uint32_t> qos;
  std::optional<std::string> priority;
  readInto(options, "priority", priority);
  if (priority) {
    static const std::map<std::string, uint32_t> levels = {
        {"realtime", 256}, {"high", 384}, {"normal", 512}, {"low", 640}};
    if (const auto found = levels.find(*priority); found != levels.end())
      qos["priority"] = found->second;
  } else {
    qos["priority"] = 512;
  }
  // Each numeric key takes the option's value when present, which must be uint32_t, and otherwise
  // the fallback beside it. For example, "latency" is 2000 when absent.
  const std::pair<const char*, uint32_t> numeric[] = {{"gops", 1},
                                                      {"fps", 1},
                                                      {"latency", 2000},
                                                      {"dma_bandwidth", 2000},
                                                      {"frame_execution_time", 2000},
                                                      {"egops", 1}};
  for (const auto& [key, fallback] : numeric) {
    uint32_t value = fallback;
    readInto(options, key, value);
    qos[key] = value;
  }
  return qos;
}

}  // namespace

RuntimeConfig readRuntimeConfig(const std::map<std::string, std::any>& options) {
  RuntimeConfig c;
  readInto(options, "io_api", c.ioApi);
  readInto(options, "rounding_mode", c.roundingMode);
  readInto(options, "num_of_trelmrt_threads", c.bufferSets);
  readInto(options, "enable_preemption", c.enablePreemption);
  readInto(options, "use_host_ptr", c.useHostPtr);
  readInto(options, "perf_mem_trade_off", c.memoryMode);
  readInto(options, "device_timeout_ms", c.deviceTimeoutMs);
  readInto(options, "max_spill_buffer_size", c.maxSpillBufferSize);
  readInto(options, "const_location", c.constLocation);
  readInto(options, "fabpak_path", c.fabpakPath);
  readInto(options, "pl_converter_fabpak_path", c.plConverterFabpakPath);
  readInto(options, "num_async_threads", c.asyncThreads);
  readInto(options, "runner_type", c.runnerType);
  c.qos = qosOf(options);
  // A pointer of another type and a missing or mistyped "fbs_buffer_size" all end in the same
  // runtime_error. at() raises out_of_range when the size key is missing.
  if (const auto buffer = options.find("fbs_buffer"); buffer != options.end()) {
    c.fromPackage = true;
    try {
      // A mutable pointer is taken as well.
      if (const auto* mutableData = std::any_cast<uint8_t*>(&buffer->second))
        c.packageBuffer = *mutableData;
      else
        c.packageBuffer = std::any_cast<const uint8_t*>(buffer->second);
      c.packageSize = std::any_cast<uint64_t>(options.at("fbs_buffer_size"));
    } catch (const std::bad_any_cast&) {
      throw std::runtime_error("ERROR: Failed to cast fbs_buffer");
    } catch (const std::out_of_range&) {
      throw std::runtime_error("ERROR: Failed to cast fbs_buffer");
    }
  }
  return c;
}

// A null map gives the default record with no source. Otherwise `source` points back at the map so
// runners can keep it, which needs the map to outlive them.
RuntimeConfig readRuntimeConfig(std::map<std::string, std::any>* options) {
  if (options == nullptr) return {};
  RuntimeConfig c = readRuntimeConfig(*options);
  c.source = options;
  return c;
}

}  // namespace korvanrt
