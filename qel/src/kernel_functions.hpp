#pragma once

// Device code behind kernels, chosen by the implementation name that a
// container gives each kernel.

#include <cstdint>
#include <string>
#include <vector>

#include "fabpak_format.hpp"
#include "qel/command_state.hpp"

namespace qel::detail {

struct kernel_impl;
struct kernel_arg;
class block_cache;

struct kernel_call {
  const kernel_impl& kernel;
  const std::vector<kernel_arg>& args;
  const device_properties& properties;
  block_cache& blocks;  // the run's, for device addresses
};

struct kernel_outcome {
  command_state state = command_state::completed;
  std::string message;       // why the run failed
  std::uint64_t sim_ns = 0;  // simulated device time
};

using kernel_function = kernel_outcome (*)(const kernel_call&);

// Null for an unknown implementation name.
kernel_function find_kernel_function(const std::string& implementation);

// "dpu": executes device programs (dpu_kernel.cpp).
kernel_outcome run_dpu(const kernel_call& call);

// "pl": the programmable-logic converters (pl_converters.cpp). A kernel of
// that implementation is one of them, chosen by its name when it is created.
struct pl_converter;
// Null when `name` is not a converter.
const pl_converter* find_pl_converter(const std::string& name);
// The converter names, in the order the container writer lists them.
const std::vector<std::string>& pl_converter_name_list();
kernel_outcome run_pl(const kernel_call& call);

// The device index whose kernels may use `implementation`: 0 for "dpu", 1 for
// "pl", -1 for any device ("noop").
int device_of_implementation(const std::string& implementation);

}  // namespace qel::detail
