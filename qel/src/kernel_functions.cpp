#include "kernel_functions.hpp"

namespace qel::detail {

namespace {
// Completes at once; for kernels that only need to exist.
kernel_outcome run_noop(const kernel_call&) {
  return {};
}
}  // namespace

kernel_function find_kernel_function(const std::string& implementation) {
  if (implementation == "dpu") return &run_dpu;
  if (implementation == "noop") return &run_noop;
  if (implementation == "pl") return &run_pl;
  return nullptr;
}

int device_of_implementation(const std::string& implementation) {
  if (implementation == "dpu") return 0;
  if (implementation == "pl") return 1;
  return -1;
}

}  // namespace qel::detail
