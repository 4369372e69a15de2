/*
 * Turns KEY=VALUE texts into the typed std::any map a session takes, using one table of known keys
 * and their kinds. Known keys are parsed strictly by kind, and two get extra checks: runner_type
 * against knownRunnerTypes, and pl_converter_fabpak_path against the file system. An unknown key
 * close to a known one is refused as a typo; any other unknown key has its value guessed as bool,
 * 32-bit integer or string. optionsAsText maps such a map back to text, and the runner-type and
 * device lists serve both the checks and their suggestions.
 */
#include "session_options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "name_suggestion.hpp"

namespace korvan::run {

namespace {

using Kind = OptionKind;

// Built once on first use. Being a std::map, it hands knownOptionKeys its keys in sorted order.
const std::map<std::string, Kind>& knownKinds() {
  static const std::map<std::string, Kind> kinds = {{"config_json", Kind::text},
                                                    {"vistrel_profiling", Kind::boolean},
                                                    {"runner_type", Kind::text},
                                                    {"use_host_ptr", Kind::boolean},
                                                    {"rounding_mode", Kind::text},
                                                    {"num_of_trelmrt_threads", Kind::int32},
                                                    {"enable_preemption", Kind::boolean},
                                                    {"priority", Kind::text},
                                                    {"perf_mem_trade_off", Kind::text},
                                                    {"fabpak_path", Kind::text},
                                                    {"gops", Kind::uint32},
                                                    {"fps", Kind::uint32},
                                                    {"latency", Kind::uint32},
                                                    {"dma_bandwidth", Kind::uint32},
                                                    {"frame_execution_time", Kind::uint32},
                                                    {"egops", Kind::uint32},
                                                    {"max_spill_buffer_size", Kind::uint64},
                                                    {"const_location", Kind::text},
                                                    {"pl_converter_fabpak_path", Kind::text},
                                                    {"tvg_python_runtime_cfg", Kind::text},
                                                    {"cache_dir", Kind::text},
                                                    {"device_timeout_ms", Kind::int32},
                                                    {"num_async_threads", Kind::int32}};
  return kinds;
}

template <typename T>
bool parseInteger(const std::string& text, T& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty();
}

// A converter container must exist: without it the runtime converts on the
// CPU without a word. A name close to a file beside it is suggested.
std::string existingContainer(const std::string& key, const std::string& value) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path path = value.empty() ? fs::path() : fs::absolute(value, ec);
  // Returns the absolute path, so a relative value is resolved against the current directory at
  // parse time.
  if (!path.empty() && fs::is_regular_file(path, ec)) return path.string();
  std::string text = "option " + key + ": \"" + value + "\" ";
  // Something that exists but is not a regular file, such as a directory, is refused without a
  // suggestion.
  if (!path.empty() && fs::exists(path, ec)) throw std::invalid_argument(text + "is not a file");
  text += "does not exist";
  std::vector<std::string> siblings;
  // Only regular files in the parent directory are offered. A directory error ends the scan
  // quietly, and an empty value skips it.
  if (!path.empty())
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) siblings.push_back(it->path().filename().string());
  const std::string closest = pack::closestName(path.filename().string(), siblings);
  // An empty result means no name was close enough, and the message ends without a suggestion.
  if (!closest.empty())
    text += "; did you mean \"" + (path.parent_path() / closest).string() + "\"?";
  throw std::invalid_argument(text);
}

// Returns rather than throws, so each caller writes throw badValue(...).
std::invalid_argument badValue(const std::string& key, const std::string& value, Kind kind) {
  return std::invalid_argument("option " + key + ": \"" + value + "\" is not " +
                               optionKindText(kind));
}

}  // namespace

std::optional<OptionKind> optionKind(const std::string& key) {
  const auto found = knownKinds().find(key);
  if (found == knownKinds().end()) return std::nullopt;
  return found->second;
}

const char* optionKindText(OptionKind kind) {
  switch (kind) {
    case Kind::text:
      return "a string";
    case Kind::boolean:
      return "true or false";
    case Kind::int32:
      return "a 32-bit integer";
    case Kind::uint32:
      return "an unsigned 32-bit integer";
    case Kind::uint64:
      return "an unsigned 64-bit integer";
  }
  // Reached only for a value outside the enumerators handled above.
  return "a value";
}

std::string unknownOptionText(const std::string& key) {
  return "unknown option \"" + key + "\"" + pack::suggestionText(key, knownOptionKeys());
}

void addMemoryPackageOptions(std::map<std::string, std::any>& options, const std::uint8_t* bytes,
                             std::uint64_t size, const std::string& cacheDir,
                             const std::string& defaultCacheName) {
  // The map holds only the pointer, so the bytes must stay alive as long as the options are used.
  // The size is stored as std::uint64_t.
  options["fbs_buffer"] = bytes;
  options["fbs_buffer_size"] = size;
  // An explicit cacheDir replaces any cache_dir option already given. Without one, an existing
  // option is kept; otherwise the cache goes under the system temp directory in defaultCacheName.
  if (!cacheDir.empty())
    options["cache_dir"] = std::filesystem::absolute(cacheDir).string();
  else if (options.count("cache_dir") == 0)
    options["cache_dir"] = (std::filesystem::temp_directory_path() / defaultCacheName).string();
}

std::vector<std::string> knownOptionKeys() {
  std::vector<std::string> keys;
  for (const auto& [key, kind] : knownKinds()) keys.push_back(key);
  return keys;
}

std::any optionValue(const std::string& key, const std::string& value) {
  const auto found = knownKinds().find(key);
  if (found == knownKinds().end()) {
    // A key close to a known one is taken for a typo: passed on, it would be
    // ignored without a word.
    if (!pack::closestName(key, knownOptionKeys()).empty())
      throw std::invalid_argument(unknownOptionText(key));
    // Unknown keys take only exact "true" or "false" as bool. Then a 32-bit integer is tried, and
    // anything else stays a string: "42" becomes int32 42, but "3000000000" stays text.
    if (value == "true") return true;
    if (value == "false") return false;
    std::int32_t number;
    if (parseInteger(value, number)) return number;
    return value;
  }
  switch (found->second) {
    case Kind::text:
      // checkRunnerType throws on an unknown type; a valid value is kept as given.
      if (key == "runner_type") checkRunnerType(value);
      if (key == "pl_converter_fabpak_path") return existingContainer(key, value);
      return value;
    case Kind::boolean:
      // Known booleans also accept 1 and 0, unlike unknown keys.
      if (value == "true" || value == "1") return true;
      if (value == "false" || value == "0") return false;
      throw badValue(key, value, Kind::boolean);
    case Kind::int32: {
      std::int32_t number;
      if (!parseInteger(value, number)) throw badValue(key, value, Kind::int32);
      return number;
    }
    case Kind::uint32: {
      std::uint32_t number;
      if (!parseInteger(value, number)) throw badValue(key, value, Kind::uint32);
      return number;
    }
    case Kind::uint64: {
      std::uint64_t number;
      if (!parseInteger(value, number)) throw badValue(key, value, Kind::uint64);
      return number;
    }
  }
  return value;
}

std::map<std::string, std::any> parseOptions(const std::vector<std::string>& texts) {
  std::map<std::string, std::any> options;
  for (const auto& text : texts) {
    const auto eq = text.find('=');
    // An empty key is refused, but the value may be empty. Only the first '=' splits, so "a=b=c"
    // sets a to "b=c", and a repeated key keeps its last value.
    if (eq == std::string::npos || eq == 0)
      throw std::invalid_argument("option \"" + text + "\" is not KEY=VALUE");
    const std::string key = text.substr(0, eq);
    options[key] = optionValue(key, text.substr(eq + 1));
  }
  return options;
}

bool isKnownOption(const std::string& key) {
  return knownKinds().count(key) != 0;
}

const std::vector<std::string>& knownRunnerTypes() {
  static const std::vector<std::string> types = {"hw", "ktesim", "tvg_be", "tvg_mlir"};
  return types;
}

void checkRunnerType(const std::string& runnerType) {
  const auto& types = knownRunnerTypes();
  if (std::find(types.begin(), types.end(), runnerType) == types.end())
    throw std::invalid_argument("unknown runner_type \"" + runnerType + "\"" +
                                pack::suggestionText(runnerType, types));
}

bool runsWithoutConverters(const std::string& runnerType) {
  // "hw" is the only known runner type not listed here.
  return runnerType == "ktesim" || runnerType == "tvg_be" || runnerType == "tvg_mlir";
}

const std::vector<std::string>& knownDevices() {
  // Matched case-sensitively, so "TMK" is unknown.
  static const std::vector<std::string> devices = {"tmk", "pvk", "Tamsk", "Pavik", "nd2"};
  return devices;
}

void checkDevice(const std::string& device, const std::string& programForm) {
  const auto& devices = knownDevices();
  if (std::find(devices.begin(), devices.end(), device) == devices.end())
    throw std::invalid_argument("unknown device \"" + device + "\"" +
                                pack::suggestionText(device, devices));
  // Only the pairing of nd2 with the transaction form is refused; every other form passes.
  if (device == "nd2" && programForm == "transaction")
    throw std::invalid_argument(
        "device nd2 runs ELF modules; the package holds a transaction binary (run it on tmk, "
        "pvk, Tamsk or Pavik)");
}

std::map<std::string, std::string> optionsAsText(const std::map<std::string, std::any>& options) {
  std::map<std::string, std::string> out;
  // std::any_cast matches exact types, so values of any other type are left out. fbs_buffer, a
  // byte pointer, is skipped, while fbs_buffer_size, a std::uint64_t, is written as a number.
  for (const auto& [key, value] : options) {
    if (const auto* s = std::any_cast<std::string>(&value)) {
      out[key] = *s;
    } else if (const auto* b = std::any_cast<bool>(&value)) {
      out[key] = *b ? "true" : "false";
    } else if (const auto* i = std::any_cast<std::int32_t>(&value)) {
      out[key] = std::to_string(*i);
    } else if (const auto* u = std::any_cast<std::uint32_t>(&value)) {
      out[key] = std::to_string(*u);
    } else if (const auto* l = std::any_cast<std::uint64_t>(&value)) {
      out[key] = std::to_string(*l);
    }
  }
  return out;
}

}  // namespace korvan::run
