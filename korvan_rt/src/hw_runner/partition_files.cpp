/*
 * Locates and reads what one partition needs: its configuration container, transaction binaries,
 * control packet files and JSON metadata. For package input, the constructor verifies the package
 * buffer and resolves the model, sub-partition and shared entry. For a directory it only records
 * paths. discover must run before the readers. For a directory it lists, sorts and scans the file
 * names, choosing the container and collecting binary and metadata paths; for a package it only
 * checks that the shared entry carries a container. containerBytes and readExternalBuffers then
 * read from the source chosen, and parsed JSON sections are kept as rapidjson values.
 */
#include "hw_runner/partition_files.hpp"

#include <rapidjson/error/en.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "core/file_io_api.hpp"
#include "hw_runner/hw_error.hpp"
#include "model/hw_cluster_params.hpp"
#include "model/package.hpp"
#include "package_generated.h"
#include "txn/external_buffer_entry.hpp"

namespace korvanrt {

namespace {

// This is a substring test, so a match anywhere counts: "x_ml_txn.bin.bak" matches "ml_txn.bin".
bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The directory above `dir`, ignoring trailing separators.
std::string parentOf(const std::string& dir) {
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // For example, "/m/p0//" trims to "/m/p0" and gives "/m"; a lone "/" is kept and gives "/"; a
  // bare "p0" gives an empty string.
  return std::filesystem::path(trimmed).parent_path().string();
}

}  // namespace

PartitionFiles::PartitionFiles(const HWClusterParams& params, const RuntimeConfig& config,
                               KorvanIOAPI& io, std::string partitionDir,
                               const std::string& modelName, int32_t partitionIndex)
    : params_(params),
      io_(io),
      containerOption_(config.fabpakPath),
      partitionDir_(std::move(partitionDir)),
      modelName_(modelName),
      partitionIndex_(partitionIndex) {
  // The JSON holders start as empty arrays and an empty object, so they hold valid values when no
  // metadata file is read.
  graphConnectivity_.SetArray();
  customOpConnectivity_.SetArray();
  externalBuffers_.SetObject();
  // Only package input is resolved here; a directory is not looked at until discover.
  if (!config.fromPackage) return;
  packageRoot_ = verifyPackage(config.packageBuffer, config.packageSize);
  const auto* model = findModel(*packageRoot_, modelName_);
  subPartition_ = &subPartitionAt(*model, static_cast<size_t>(partitionIndex_));
  sharedEntry_ = findSharedEntry(*packageRoot_, *subPartition_);
  // A non-empty custom_ops list in the package marks the graph as custom, just as
  // custom_graph_metadata.json does for a directory.
  if (model->custom_ops() != nullptr && model->custom_ops()->size() > 0) customGraph_ = true;
}

// modelDir is one level above partitionDir_ and packageDir is two, so "/pkg/model/0" gives
// "/pkg/model" and "/pkg".
std::string PartitionFiles::modelDir() const {
  return parentOf(partitionDir_);
}

std::string PartitionFiles::packageDir() const {
  return parentOf(parentOf(partitionDir_));
}

void PartitionFiles::discover() {
  // A partition without its configuration container cannot reach the
  // device: it is refused here rather than at its first inference.
  if (fromPackage()) {
    if (sharedEntry_ == nullptr || sharedEntry_->fabpak() == nullptr) {
      const auto* key = subPartition_->shared_key();
      HW_THROW("The model package has no configuration container " +
               (key != nullptr ? key->str() : std::string("(no shared key)")) + " for model " +
               modelName_ + ", partition " + std::to_string(partitionIndex_));
    }
    return;
  }
  std::vector<std::string> listing;
  DirectoryHandle dir = io_.open_directory(partitionDir_.c_str());
  // A directory that cannot be opened yields an empty listing, and discoverFiles then fails for
  // lack of a transaction binary.
  if (dir) {
    for (uint64_t i = 0; i < dir->count; ++i)
      if (dir->names[i] != nullptr) listing.emplace_back(dir->names[i]);
  }
  // Discovery walks the files in name order, so that it does not depend on
  // the order in which the directory lists them.
  std::sort(listing.begin(), listing.end());
  discoverFiles(listing);
}

void PartitionFiles::discoverFiles(const std::vector<std::string>& listing) {
  // The custom-graph flag is settled before the container search, because it sets the first
  // candidate.
  for (const auto& path : listing)
    if (contains(path, "custom_graph_metadata.json")) customGraph_ = true;

  const std::string parent = modelDir();
  // Each later source overrides the candidate: first unified-custom-ops.fabpak for custom graphs,
  // then ctrl_pkts.fabpak if it opens, then a listed name match, then the package-level file, and
  // last the fabpak_path option.
  std::string candidate;
  if (customGraph_) candidate = parent + "/unified-custom-ops.fabpak";
  {
    const std::string ctrl = partitionDir_ + "/ctrl_pkts.fabpak";
    if (io_.open_reader(ctrl.c_str())) candidate = ctrl;
  }
  const std::string name =
      params_.fabpakName().empty() ? "unified-4x4.fabpak" : params_.fabpakName();
  bool listed = false;
  // When several names match, the last one in sorted order wins.
  for (const auto& path : listing)
    if (contains(path, name.c_str())) {
      candidate = path;
      listed = true;
    }
  // The package's own name for its container is looked up beside the
  // partitions only as a file name, never as a path that leaves the package.
  if (!listed && name.find('/') == std::string::npos && name != "..") {
    const std::string up = packageDir() + "/" + name;
    if (io_.open_reader(up.c_str())) candidate = up;
  }
  if (containerOption_) candidate = *containerOption_;
  if (candidate.empty())
    HW_THROW("No configuration container " + name + " found for the partition " + partitionDir_ +
             ": neither in it nor in " + packageDir());
  // Every candidate, including the option, must open before it is kept; the unified-custom-ops
  // name is checked only here.
  if (!io_.open_reader(candidate.c_str()))
    HW_THROW("Cannot open the configuration container " + candidate +
             (containerOption_ ? " (option fabpak_path)" : "") + " of the partition " +
             partitionDir_);
  containerPath_ = candidate;

  // One name can match several tests, and any .elf name switches on ELF mode.
  for (const auto& path : listing) {
    if (contains(path, "custom_graph_metadata.json")) readGraphMetadata(path);
    if (contains(path, ".elf")) {
      txnPaths_.push_back(path);
      elfMode_ = true;
    }
    if (contains(path, "ml_txn.bin")) txnPaths_.push_back(path);
    if (contains(path, "ctrl_pkt0.bin")) ctrlPktPath_ = path;
    if (contains(path, "ctrlPktPatch.json")) ctrlPktPatchPath_ = path;
    if (contains(path, "external_buffer_id.json")) extBufferPaths_.push_back(path);
    if (contains(path, "custom_op_metadata.json")) customOpMetadataPath_ = path;
  }
  // Once any .elf was seen, every path containing ml_txn.bin is removed, so the two kinds of
  // binary are never mixed.
  if (elfMode_)
    txnPaths_.erase(std::remove_if(txnPaths_.begin(), txnPaths_.end(),
                                   [](const std::string& p) { return contains(p, "ml_txn.bin"); }),
                    txnPaths_.end());
  if (txnPaths_.empty()) HW_THROW("No transaction binary found!");
  // This runs after the scan that sets its path; with no path it does nothing.
  readCustomOpMetadata();
}

void PartitionFiles::readGraphMetadata(const std::string& path) {
  ReaderHandle reader = io_.open_reader(path.c_str());
  if (!reader) HW_THROW("Cannot open custom_graph_metadata.json");
  const std::string text = readWholeFile(*reader);
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject())
    HW_THROW("Cannot parse invalid custom_graph_metadata.json!");
  const auto ops = doc.FindMember("custom_ops_list");
  // A missing or non-array custom_ops_list counts as zero ops, and then connectivity must be an
  // empty array.
  const size_t count = ops != doc.MemberEnd() && ops->value.IsArray() ? ops->value.Size() : 0;
  // The loop overwrites every slot, so paths gathered earlier are replaced by one per op: ops
  // ["a","b"] under "/m" give "/m/a/0/ml_txn.bin" and "/m/b/0/ml_txn.bin" outside ELF mode.
  txnPaths_.resize(count);
  extBufferPaths_.resize(count);
  const std::string parent = modelDir();
  for (size_t i = 0; i < count; ++i) {
    const auto& op = ops->value[static_cast<rapidjson::SizeType>(i)];
    if (!op.IsString()) HW_THROW("Cannot parse invalid custom_graph_metadata.json!");
    const std::string dir = parent + "/" + op.GetString() + "/0/";
    txnPaths_[i] = dir + (elfMode_ ? "no-ctrl.elf" : "ml_txn.bin");
    extBufferPaths_[i] = dir + "external_buffer_id.json";
  }
  const auto connectivity = doc.FindMember("connectivity");
  if (connectivity == doc.MemberEnd()) HW_THROW("connectivity section not found!");
  if (!connectivity->value.IsArray() || connectivity->value.Size() != count)
    HW_THROW("Number of custom ops does not match connectivity in custom_graph_metadata.json!");
  graphConnectivity_.CopyFrom(connectivity->value, graphConnectivity_.GetAllocator());
}

void PartitionFiles::readCustomOpMetadata() {
  if (customOpMetadataPath_.empty()) return;
  ReaderHandle reader = io_.open_reader(customOpMetadataPath_.c_str());
  // A metadata file that cannot be opened is skipped, whereas a graph metadata file that cannot be
  // opened throws.
  if (!reader) return;
  const std::string text = readWholeFile(*reader);
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  // The flag is set once the text is read, even when the parse then fails and the method throws.
  hasCustomOpMetadata_ = true;
  if (doc.HasParseError() || !doc.IsObject())
    HW_THROW("Cannot parse invalid custom_op_metadata.json!");
  const auto connectivity = doc.FindMember("connectivity");
  if (connectivity == doc.MemberEnd() || !connectivity->value.IsArray())
    HW_THROW("Cannot find valid connectivity info!");
  customOpConnectivity_.CopyFrom(connectivity->value, customOpConnectivity_.GetAllocator());
}

std::vector<char> PartitionFiles::containerBytes() const {
  // This relies on discover having refused a package without a container, since fabpak is not
  // checked again.
  if (fromPackage()) {
    const auto* fabpak = sharedEntry_->fabpak();
    const auto* data = reinterpret_cast<const char*>(fabpak->data());
    return {data, data + fabpak->size()};
  }
  ReaderHandle reader = io_.open_reader(containerPath_.c_str());
  if (!reader) throw std::runtime_error("Cannot open configuration container " + containerPath_);
  const std::string text = readWholeFile(*reader);
  return {text.begin(), text.end()};
}

void PartitionFiles::readExternalBuffers() {
  std::string text;
  if (fromPackage()) {
    const auto* json = subPartition_->external_buffer_json();
    if (json == nullptr) HW_THROW("ERROR!  No external_buffer_id.json found!");
    text.assign(reinterpret_cast<const char*>(json->data()), json->size());
    externalBufferOrigin_ = "external_buffer_id.json of the model package";
  } else {
    if (extBufferPaths_.empty()) HW_THROW("ERROR!  No external_buffer_id.json found!");
    // Only the first collected path is read; after graph metadata, that is the first op's file.
    externalBufferOrigin_ = extBufferPaths_.front();
    ReaderHandle reader = io_.open_reader(extBufferPaths_.front().c_str());
    // A file that cannot be opened leaves externalBuffers_ as the empty object.
    if (!reader) return;
    text = readWholeFile(*reader);
  }
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError())
    throw std::runtime_error(externalBufferParseError(
        static_cast<int>(doc.GetParseError()), rapidjson::GetParseError_En(doc.GetParseError()),
        doc.GetErrorOffset()));
  // A document that is not an object, or that lacks an external_buffers object, changes nothing,
  // but an empty external_buffers object throws.
  if (!doc.IsObject()) return;
  const auto found = doc.FindMember("external_buffers");
  if (found == doc.MemberEnd() || !found->value.IsObject()) return;
  if (found->value.MemberCount() == 0)
    throw std::runtime_error("[Error] Number of external buffers found = 0!!!");
  externalBuffers_.CopyFrom(found->value, externalBuffers_.GetAllocator());
}

}  // namespace korvanrt
