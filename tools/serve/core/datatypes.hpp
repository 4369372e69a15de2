#pragma once

// The protocol's data type names for the element types callers exchange with
// the runtime.

#include <optional>
#include <string>

#include "element_type.hpp"

namespace korvan::serve {

using pack::ElementType;

// "FP32", "BF16", "INT8", "UINT8", "INT16", "UINT16", "INT32", "BOOL".
const char* protocolName(ElementType type);
// The element type of a protocol name; none for names the runtime's callers
// never exchange (FP16, INT64, BYTES, ...).
std::optional<ElementType> elementTypeOf(const std::string& protocolName);

}  // namespace korvan::serve
