#pragma once

// The programmable-logic converter container a package carries beside its
// model, passed to the session when the caller names none.

#include <any>
#include <filesystem>
#include <map>
#include <string>

#include "package_info.hpp"

namespace korvan::run {

// The converter container a package carries, for a package whose first
// partition names a converter kernel: "pl-converters.fabpak" inside the
// package directory, else beside the package directory or in-memory file
// (where korvan-pack writes it). Empty when there is none.
std::filesystem::path packageConverterContainer(const PackageInfo& info);

// Sets "pl_converter_fabpak_path" to the package's own converter container
// when the options name none and the runner type (the options', else the
// package's) uses converters; the runtime converts on the CPU without one.
void addPackageConverterContainer(std::map<std::string, std::any>& options,
                                  const PackageInfo& info);

}  // namespace korvan::run
