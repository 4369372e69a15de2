/*
 * Converts element types to protocol data type names and back. Both directions scan one
 * eight-entry table linearly, so each type and name maps one to one.
 */
#include "datatypes.hpp"

#include <array>
#include <utility>

namespace korvan::serve {

namespace {

constexpr std::array<std::pair<ElementType, const char*>, 8> kNames = {{
    {ElementType::fp32, "FP32"},
    {ElementType::bf16, "BF16"},
    {ElementType::int8, "INT8"},
    {ElementType::uint8, "UINT8"},
    {ElementType::int16, "INT16"},
    {ElementType::uint16, "UINT16"},
    {ElementType::int32, "INT32"},
    {ElementType::boolean, "BOOL"},
}};

}  // namespace

const char* protocolName(ElementType type) {
  for (const auto& [t, name] : kNames)
    if (t == type) return name;
  // Types outside the table get `"UNKNOWN"`, which `elementTypeOf` does not map back.
  return "UNKNOWN";
}

std::optional<ElementType> elementTypeOf(const std::string& protocolName) {
  // Matching is exact and case-sensitive, so `"fp32"` yields none.
  for (const auto& [t, name] : kNames)
    if (protocolName == name) return t;
  return std::nullopt;
}

}  // namespace korvan::serve
