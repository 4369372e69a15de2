/*
 * Finds the converter container file that sits with a package and, when the caller named none and
 * the runner type uses converters, puts its path into the session options as
 * "pl_converter_fabpak_path". The search only happens when a tensor of the first partition names a
 * converter kernel.
 */
#include "package_container.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "session_options.hpp"

namespace korvan::run {

namespace {

// The file korvan-pack writes for a package whose tensors name converter
// kernels.
constexpr const char* kContainerName = "pl-converters.fabpak";

}  // namespace

std::filesystem::path packageConverterContainer(const PackageInfo& info) {
  namespace fs = std::filesystem;
  if (info.partitions.empty()) return {};
  const PartitionInfo& partition = info.partitions.front();
  const auto names = [](const TensorInfo& t) { return !t.plKernel.empty(); };
  if (std::none_of(partition.inputs.begin(), partition.inputs.end(), names) &&
      std::none_of(partition.outputs.begin(), partition.outputs.end(), names))
    return {};
  std::error_code ec;
  fs::path package = fs::absolute(info.path, ec);
  if (ec || info.path.empty()) return {};
  // A path ending in a separator, such as "pkg/NAME/", has no filename. Dropping that empty part
  // makes parent_path() below give the directory's parent rather than the directory itself.
  if (!package.has_filename()) package = package.parent_path();
  // Bytes given in memory have no place on disk.
  if (!fs::exists(package, ec)) return {};
  std::vector<fs::path> candidates;
  // For directory "models/NAME" the candidates are "models/NAME/pl-converters.fabpak" and then
  // "models/pl-converters.fabpak". For the file "models/NAME.kpkg" only
  // "models/pl-converters.fabpak" is tried.
  if (info.form == PackageForm::directory) candidates.push_back(package / kContainerName);
  candidates.push_back(package.parent_path() / kContainerName);
  for (const auto& candidate : candidates)
    if (fs::is_regular_file(candidate, ec)) return candidate;
  return {};
}

void addPackageConverterContainer(std::map<std::string, std::any>& options,
                                  const PackageInfo& info) {
  // An entry the caller already set wins, whatever type it holds.
  if (options.count("pl_converter_fabpak_path") != 0) return;
  std::string runnerType = info.runnerType;
  if (const auto found = options.find("runner_type"); found != options.end())
    if (const auto* text = std::any_cast<std::string>(&found->second)) runnerType = *text;
  if (runsWithoutConverters(runnerType)) return;
  const auto container = packageConverterContainer(info);
  if (!container.empty()) options["pl_converter_fabpak_path"] = container.string();
}

}  // namespace korvan::run
