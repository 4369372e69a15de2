#pragma once

#include <rapidjson/document.h>

#include <optional>
#include <string>
#include <vector>

#include "core/runtime_config.hpp"
#include "korvanrt/io_api.hpp"

namespace trelm::fbs {
struct ModelPackage;
struct SubPartition;
struct SharedEntry;
}  // namespace trelm::fbs

namespace korvanrt {

class HWClusterParams;

// Where a partition's pieces come from: the files of its directory or the
// entries of the caller's in-memory package. Everything is found and read
// while the runner is made and never changes afterwards, so inferences read
// it without a lock.
class PartitionFiles {
 public:
  // Verifies the package the configuration names (when it names one) and
  // finds the partition's entry in it.
  PartitionFiles(const HWClusterParams& params, const RuntimeConfig& config, KorvanIOAPI& io,
                 std::string partitionDir, const std::string& modelName, int32_t partitionIndex);

  // Finds the configuration container and the transaction binaries, and
  // reads the graph and custom-operator metadata; throws when the container
  // or the binaries are missing.
  void discover();
  // The configuration container's bytes.
  std::vector<char> containerBytes() const;
  // Reads the external-buffer description (see externalBuffers).
  void readExternalBuffers();

  bool fromPackage() const { return subPartition_ != nullptr; }
  const trelm::fbs::SubPartition* subPartition() const { return subPartition_; }
  const std::string& partitionDir() const { return partitionDir_; }
  // The directory above the partition's (its model's) and the one above
  // that (the package's).
  std::string modelDir() const;
  std::string packageDir() const;

  // A graph of custom operators, each a partition of its own.
  bool customGraph() const { return customGraph_; }
  const rapidjson::Value& graphConnectivity() const { return graphConnectivity_; }
  // A partition with one custom operator; its connectivity is empty unless
  // the metadata names one.
  bool hasCustomOpMetadata() const { return hasCustomOpMetadata_; }
  const rapidjson::Value& customOpConnectivity() const { return customOpConnectivity_; }
  bool customOpBound() const {
    return hasCustomOpMetadata_ && customOpConnectivity_.IsArray() &&
           !customOpConnectivity_.Empty();
  }
  // The transaction binaries are ELF modules.
  bool elfModules() const { return elfMode_; }

  const std::vector<std::string>& transactionPaths() const { return txnPaths_; }
  const std::vector<std::string>& externalBufferPaths() const { return extBufferPaths_; }
  const std::string& controlPacketPath() const { return ctrlPktPath_; }
  const std::string& controlPacketPatchPath() const { return ctrlPktPatchPath_; }

  // The "external_buffers" object of the description (an empty object when
  // it has none), and where the description came from, for messages.
  const rapidjson::Value& externalBuffers() const { return externalBuffers_; }
  const std::string& externalBufferOrigin() const { return externalBufferOrigin_; }

 private:
  void discoverFiles(const std::vector<std::string>& listing);
  void readGraphMetadata(const std::string& path);
  void readCustomOpMetadata();

  const HWClusterParams& params_;
  KorvanIOAPI& io_;
  // The option "fabpak_path": the container to use instead of the one found.
  std::optional<std::string> containerOption_;
  std::string partitionDir_;
  std::string modelName_;
  int32_t partitionIndex_ = 0;

  const trelm::fbs::ModelPackage* packageRoot_ = nullptr;
  const trelm::fbs::SubPartition* subPartition_ = nullptr;
  const trelm::fbs::SharedEntry* sharedEntry_ = nullptr;

  std::string containerPath_;
  std::vector<std::string> txnPaths_;
  std::vector<std::string> extBufferPaths_;
  std::string ctrlPktPath_;
  std::string ctrlPktPatchPath_;
  std::string customOpMetadataPath_;
  bool customGraph_ = false;
  bool elfMode_ = false;
  bool hasCustomOpMetadata_ = false;
  rapidjson::Document graphConnectivity_;
  rapidjson::Document customOpConnectivity_;
  rapidjson::Document externalBuffers_;
  std::string externalBufferOrigin_ = "external_buffer_id.json";
};

}  // namespace korvanrt
