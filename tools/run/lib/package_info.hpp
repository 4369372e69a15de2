#pragma once

// What a model package holds, read from its JSON descriptions: either a
// package directory or an in-memory package file (FlatBuffers, verified
// before use).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aligned_allocator.hpp"

namespace korvan::run {

// Bytes starting on a page boundary: an in-memory package read into them
// lets the runtime use its page-aligned weights where they lie.
using PageBytes = std::vector<std::uint8_t, korvanrt::aligned_4k_allocator<std::uint8_t>>;

struct TensorInfo {
  std::string name;
  std::string cpuDtype, hwDtype;
  std::string cpuFormat, hwFormat;
  std::vector<std::uint64_t> cpuShape, hwShape;
  std::optional<double> scale;
  std::optional<std::int64_t> zeroPoint;
  nlohmann::json rtTransformations;  // null when the entry has none
  std::string plKernel;              // "pl_converter_kernel": its converter kernel, if any
};

// Device buffers of a partition by kind, in bytes, as its external-buffer
// description ("external_buffer_id.json") sizes them.
struct DeviceBufferSizes {
  std::uint64_t weights = 0;        // the coalesced weights, shared by the buffer sets
  std::uint64_t inputs = 0;         // per buffer set
  std::uint64_t outputs = 0;        // per buffer set
  std::uint64_t spills = 0;         // the coalesced spills
  std::uint64_t controlPacket = 0;  // the runtime control packet, per buffer set
  std::uint64_t other = 0;
};

struct PartitionInfo {
  int index = 0;
  std::vector<TensorInfo> inputs, outputs;
  std::optional<std::int64_t> deviceBatchSize;
  std::vector<std::string> weightLayers, spillLayers;
  std::optional<DeviceBufferSizes> deviceBuffers;  // none: no description found
};

enum class PackageForm { directory, memory };

struct PackageInfo {
  PackageForm form = PackageForm::directory;
  std::filesystem::path path;
  std::string modelName;
  std::string runnerType = "hw";
  std::string kind = "plain";  // plain | custom_op | custom_graph
  // How the first partition's device program is stored: "transaction"
  // (transaction binary) or "elf" (ELF module); empty when not found.
  std::string programForm;
  bool profilingEnabled = false;
  std::vector<PartitionInfo> partitions;
  std::vector<std::string> customOps;
  std::vector<std::string> modelsInFile;  // in-memory form: every entry's name
  PageBytes bytes;                        // in-memory form: the whole file
};

// Reads the package at `path`. A regular file is an in-memory package, whose
// entry `model` is selected (empty: the only entry). Throws
// std::runtime_error with a message naming the file and the fault.
PackageInfo readPackage(const std::filesystem::path& path, const std::string& model = "");

// An in-memory package already in memory (taken over as info.bytes);
// `origin` names it in messages and becomes info.path.
PackageInfo readPackageBytes(PageBytes bytes, const std::string& origin,
                             const std::string& model = "");

// Whether `dir` holds a package directory's description files.
bool looksLikePackageDirectory(const std::filesystem::path& dir);

// The identity of the package's content: a 64-bit FNV-1a hash over the
// in-memory file's bytes, or over every file of the directory (relative
// names and bytes, in name order), as "fnv1a64:" and 16 hex digits. Reports
// carry it so that a baseline of other content is noticed.
std::string packageContentHash(const PackageInfo& info);

// What `korvanrt-run info --json` prints: the package, its partitions and
// tensors, and the reference set's directory (null without one).
nlohmann::json packageInfoJson(const PackageInfo& info,
                               const std::optional<std::filesystem::path>& referenceDir);

}  // namespace korvan::run
