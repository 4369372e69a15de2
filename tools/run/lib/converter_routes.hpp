#pragma once

// Which way each tensor of a session's first partition is converted between
// the caller's form and the device's: on the CPU, or by a converter kernel
// of the programmable-logic device. The runtime sets a tensor up for its
// kernel when the package names one ("pl_converter_kernel"), the session has
// a converter container ("pl_converter_fabpak_path") that provides that
// kernel and the partition runs on the device runner; in every other case
// the tensor converts on the CPU, without a word. The summary and the
// reports say which.

#include <any>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "package_info.hpp"

namespace korvan::run {

struct TensorRoute {
  std::string name;
  bool input = true;
  std::string kernel;      // the kernel the package names; empty: none
  bool converter = false;  // converted by that kernel, else on the CPU
  std::string why;         // why a named kernel is not used
};

// The routes of the partition's inputs, then its outputs, for a session
// with `options` on a package whose own runner type is `packageRunnerType`.
std::vector<TensorRoute> converterRoutes(const PartitionInfo& partition,
                                         const std::map<std::string, std::any>& options,
                                         const std::string& packageRunnerType);

// "ifm_ddr_0 PL (HWFp32ToWo4HW4Bf16_PL), ofm_ddr_0 CPU"; a named kernel
// left unused gives its reason: "ofm_ddr_0 CPU (K: no converter container)".
std::string routesText(const std::vector<TensorRoute>& routes);

// [{"name", "direction" ("input" or "output"), "route" ("PL" or "CPU"),
//   "kernel" (the named kernel or null)}, ...]
nlohmann::json routesJson(const std::vector<TensorRoute>& routes);

}  // namespace korvan::run
