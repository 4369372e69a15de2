#pragma once

// One inference's arrays: the caller's inputs, checked against the package
// (names, element types, shapes, memory layout), and new output arrays.

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

#include "handle_sets.hpp"
#include "package_info.hpp"

namespace korvanrt_py {

struct Feeds {
  std::vector<pybind11::array> inputs;   // the model's order
  std::vector<pybind11::array> outputs;  // every output, the model's order
  std::vector<std::size_t> returned;     // the outputs the caller asked for
  std::uint64_t batches = 1;

  // Points the handles at the arrays (no Python calls: safe without the
  // interpreter's lock).
  void bind(HandleSet& set) const;
  void bind(std::vector<korvanrt::client::ErtTensorType>& inputs,
            std::vector<korvanrt::client::ErtTensorType>& outputs) const;
  // The returned outputs by name, in the order asked for.
  pybind11::dict results(const korvan::run::PartitionInfo& partition) const;
};

// `feeds`: a dict of input name to numpy.ndarray, one for every input;
// `outputNames`: None (every output) or a sequence of output names.
// Raises ValueError (names, shapes, memory layout) and TypeError (element
// types, values that are no arrays) naming the tensor.
Feeds prepareFeeds(const korvan::run::PartitionInfo& partition, pybind11::handle feeds,
                   pybind11::handle outputNames);

}  // namespace korvanrt_py
