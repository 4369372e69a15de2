#pragma once

// Named runtime options given on the command line as KEY=VALUE, converted to
// the value type the runtime reads for that key.

#include <any>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvan::run {

// Converts VALUE for KEY: known keys get their own type (string, bool,
// signed 32-bit, unsigned 32/64-bit); an unknown key gets bool for
// true/false, signed 32-bit for an integer and string otherwise. Throws
// std::invalid_argument naming the key for a value of the wrong form, and
// for an unknown key close to a known one (a typo), suggesting that one.
// Values the runtime would quietly take for something else are refused too:
// a "runner_type" that is not a known runner type (the runtime runs any
// other name on the device) and a "pl_converter_fabpak_path" that names no
// file (the runtime converts on the CPU instead); that path is made
// absolute.
std::any optionValue(const std::string& key, const std::string& value);

// Parses "KEY=VALUE" texts into a map (a later KEY replaces an earlier one).
std::map<std::string, std::any> parseOptions(const std::vector<std::string>& texts);

// The map's entries as text (for reports and the summary).
std::map<std::string, std::string> optionsAsText(const std::map<std::string, std::any>& options);

// The value type the runtime reads for a known key.
enum class OptionKind { text, boolean, int32, uint32, uint64 };
std::optional<OptionKind> optionKind(const std::string& key);
// What a value of the kind must be: "true or false", "a 32-bit integer", ...
const char* optionKindText(OptionKind kind);
// "unknown option \"KEY\"; did you mean ...? (known: ...)", for callers that
// accept known keys only.
std::string unknownOptionText(const std::string& key);

// An in-memory package's options: the buffer (used where it lies, so it must
// outlive the session) and a cache directory: `cacheDir` when given, else an
// existing "cache_dir" entry, else `defaultCacheName` in the temporary
// directory.
void addMemoryPackageOptions(std::map<std::string, std::any>& options, const std::uint8_t* bytes,
                             std::uint64_t size, const std::string& cacheDir,
                             const std::string& defaultCacheName);

// Keys whose type the tool knows.
std::vector<std::string> knownOptionKeys();
bool isKnownOption(const std::string& key);

// The runner types the runtime knows: "hw" (the device; the runtime takes
// any other name for it too), "ktesim", "tvg_be", "tvg_mlir".
const std::vector<std::string>& knownRunnerTypes();
// Throws std::invalid_argument for another name, with the closest one.
void checkRunnerType(const std::string& runnerType);
// Whether the runner type converts on the CPU only (the simulator and the
// reference runners).
bool runsWithoutConverters(const std::string& runnerType);

// The device generations the runtime knows: the transaction family tmk,
// pvk, Tamsk, Pavik and the ELF family nd2.
const std::vector<std::string>& knownDevices();

// Throws std::invalid_argument for a device the runtime does not know (with
// the closest name) and for a package whose program form ("transaction",
// "elf" or empty when unknown) the device family does not run.
void checkDevice(const std::string& device, const std::string& programForm);

}  // namespace korvan::run
