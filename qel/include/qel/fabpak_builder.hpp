#pragma once

// Writes configuration containers (format in README.md).

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qel/uuid.hpp"

namespace qel {

// The names of the programmable-logic converters, e.g.
// "NCHWFp32ToHCWNCsBf16_PL".
const std::vector<std::string>& pl_converter_names();

class fabpak_builder {
 public:
  explicit fabpak_builder(const uuid& id) : uuid_(id) {}

  // `implementation` names the device code behind the kernel: "dpu" runs
  // device programs (device 0), "pl" is a programmable-logic converter
  // (device 1; the name must be one of pl_converter_names()), "noop"
  // completes at once (either device).
  fabpak_builder& add_kernel(const std::string& name, const std::string& implementation = "dpu");
  // Adds every programmable-logic converter, implementation "pl".
  fabpak_builder& add_pl_converters();
  // Device properties, e.g. "run_overhead_ns", "op_overhead_ns", "bytes_per_us",
  // "macs_per_us".
  fabpak_builder& set_property(const std::string& key, std::uint64_t value);

  std::vector<char> build() const;

 private:
  uuid uuid_;
  std::vector<std::pair<std::string, std::string>> kernels_;
  std::map<std::string, std::uint64_t> properties_;
};

}  // namespace qel
