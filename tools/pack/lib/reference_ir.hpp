#pragma once

// The intermediate representation of a plain partition that the reference
// model (korvan/backend/output_generation/gen_ifms_and_ofms.py) executes:
// the partition's device tensors, weight and spill layers and its program,
// in two forms, "tensor_dims.json" and "par.subgraph.dse.mlir" (formats in
// tools/pack/README.md).

#include <cstddef>
#include <string>

#include "model_description.hpp"

namespace korvan::pack {

inline constexpr const char* kTensorDimsFile = "tensor_dims.json";
inline constexpr const char* kSubgraphMlirFile = "par.subgraph.dse.mlir";

// The JSON form of partition `index`.
std::string tensorDimsJson(const ModelDescription& model, std::size_t index);
// The MLIR-style text form of partition `index`.
std::string subgraphMlir(const ModelDescription& model, std::size_t index);

}  // namespace korvan::pack
