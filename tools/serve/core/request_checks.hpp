#pragma once

// A request checked against its model before any device work: every input
// named once, of the model's data type and shape (the first extent any
// positive multiple of the model's batch, the same for every input), with
// exactly the bytes its shape takes; every requested output known. Failures
// raise ServeError(invalid_argument) naming the tensor and what was
// expected.

#include <cstdint>
#include <vector>

#include "datatypes.hpp"
#include "inference_types.hpp"
#include "package_info.hpp"

namespace korvan::serve {

struct CheckedRequest {
  std::vector<const RequestInput*> inputs;  // in the model's order
  std::vector<ElementType> inputTypes;
  std::uint64_t batches = 1;         // model batches the request holds
  std::vector<std::size_t> outputs;  // model indices, in answer order
  std::vector<bool> binary;          // per answered output
};

CheckedRequest checkRequest(const run::PartitionInfo& model, const InferenceRequest& request);

}  // namespace korvan::serve
