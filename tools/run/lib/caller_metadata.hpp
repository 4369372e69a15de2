#pragma once

// The runtime's description of a caller's tensor: the model entry's name,
// format and quantization with the caller's element type and shape (dense,
// row-major).

#include <cstdint>
#include <vector>

#include "korvanrt/types.hpp"
#include "package_info.hpp"
#include "tensor_data.hpp"

namespace korvan::run {

// Throws std::invalid_argument naming the tensor for an element type the
// runtime does not take from callers (int32) and for an extent above 2^32-1.
korvanrt::client::TensorMetadataType callerMetadata(const TensorInfo& info, ElementType type,
                                                    const std::vector<std::uint64_t>& shape,
                                                    std::uint64_t bytes);

}  // namespace korvan::run
