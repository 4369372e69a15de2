#pragma once

// Which programmable-logic converter kernel converts which tensor entries:
// the one table that the runtime checks a package against when it loads and
// dispatches by, and that korvan-pack checks a description against. Header
// only, without dependencies, so that the package writer shares it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvanrt::pl {

// Element types as the converters see them.
enum class Element : std::uint8_t { other, fp32, bf16, int8 };

enum class Kernel : std::uint8_t {
  NCHWFp32ToHCWNCsBf16,
  NCHWInt8ToHCWNCsInt8,
  HWFp32ToWo4HW4Bf16,
  HWInt8ToWo4HW4Int8,
  HCWNCsBf16ToNCHWFp32,
  HCWNCsInt8ToNCHWInt8,
  NHWBf16ToNHWFp32,
  Bf16ToFp32,
  NHWInt8ToNHWInt8,
};

// One tensor entry as the table sees it. The dtype texts are the entry's
// own, for messages.
struct TensorEntry {
  bool input = true;
  std::string_view cpuFormat, hwFormat;
  std::string_view cpuDtype, hwDtype;
  Element cpuType = Element::other, hwType = Element::other;
  std::size_t cpuRank = 0, hwRank = 0;
  bool sameShape = false;  // cpu_shape equals hw_shape
};

struct Route {
  std::string_view name;
  Kernel kernel;
  bool input;               // converts inputs (CPU to device), else outputs
  std::string_view serves;  // what it converts, for messages
};

inline constexpr std::array<Route, 9> kRoutes{{
    {"NCHWFp32ToHCWNCsBf16_PL", Kernel::NCHWFp32ToHCWNCsBf16, true,
     "inputs from NCHW fp32 to HCWNC4 or HCWNC8 bf16"},
    {"NCHWInt8ToHCWNCsInt8_PL", Kernel::NCHWInt8ToHCWNCsInt8, true,
     "inputs from NCHW int8 or fp32 to HCWNC4 or HCWNC8 int8"},
    {"HWFp32ToWo4HW4Bf16_PL", Kernel::HWFp32ToWo4HW4Bf16, true,
     "inputs from HW fp32 to Wo4HW4 bf16"},
    {"HWInt8ToWo4HW4Int8_PL", Kernel::HWInt8ToWo4HW4Int8, true,
     "inputs from HW int8 or fp32 to Wo4HW4 int8"},
    {"HCWNCsBf16ToNCHWFp32_PL", Kernel::HCWNCsBf16ToNCHWFp32, false,
     "outputs from HCWNC4 or HCWNC8 bf16 to NCHW fp32"},
    {"HCWNCsInt8ToNCHWInt8_PL", Kernel::HCWNCsInt8ToNCHWInt8, false,
     "outputs from HCWNC4 or HCWNC8 int8 to NCHW int8"},
    {"NHWBf16ToNHWFp32_PL", Kernel::NHWBf16ToNHWFp32, false,
     "outputs from bf16 to fp32 in one 3-axis layout and shape"},
    {"Bf16ToFp32_PL", Kernel::Bf16ToFp32, false,
     "outputs from bf16 to fp32 in one 4-axis layout and shape"},
    {"NHWInt8ToNHWInt8_PL", Kernel::NHWInt8ToNHWInt8, false,
     "outputs from NHW int8 to NHW int8 of one shape"},
}};

// The route of the kernel called `name`; null for a name that is not one of
// the converters.
inline const Route* routeNamed(std::string_view name) {
  for (const Route& r : kRoutes)
    if (r.name == name) return &r;
  return nullptr;
}

inline bool channelBlocked(std::string_view format) {
  return format == "HCWNC4" || format == "HCWNC8";
}

// Whether `route` converts `t`: its side, both layouts (with the ranks they
// imply) and both element types.
inline bool serves(const Route& route, const TensorEntry& t) {
  if (route.input != t.input) return false;
  const bool nchwToBlocked =
      t.cpuFormat == "NCHW" && t.cpuRank == 4 && channelBlocked(t.hwFormat) && t.hwRank == 5;
  const bool hwToWidthBlocked =
      t.cpuFormat == "HW" && t.cpuRank == 2 && t.hwFormat == "Wo4HW4" && t.hwRank == 3;
  const bool fp32OrInt8 = t.cpuType == Element::fp32 || t.cpuType == Element::int8;
  const bool sameLayout = t.cpuFormat == t.hwFormat && t.cpuRank == t.hwRank && t.sameShape;
  switch (route.kernel) {
    case Kernel::NCHWFp32ToHCWNCsBf16:
      return nchwToBlocked && t.cpuType == Element::fp32 && t.hwType == Element::bf16;
    case Kernel::NCHWInt8ToHCWNCsInt8:
      return nchwToBlocked && fp32OrInt8 && t.hwType == Element::int8;
    case Kernel::HWFp32ToWo4HW4Bf16:
      return hwToWidthBlocked && t.cpuType == Element::fp32 && t.hwType == Element::bf16;
    case Kernel::HWInt8ToWo4HW4Int8:
      return hwToWidthBlocked && fp32OrInt8 && t.hwType == Element::int8;
    case Kernel::HCWNCsBf16ToNCHWFp32:
      return nchwToBlocked && t.hwType == Element::bf16 && t.cpuType == Element::fp32;
    case Kernel::HCWNCsInt8ToNCHWInt8:
      return nchwToBlocked && t.hwType == Element::int8 && t.cpuType == Element::int8;
    case Kernel::NHWBf16ToNHWFp32:
      return sameLayout && t.cpuRank == 3 && t.hwType == Element::bf16 &&
             t.cpuType == Element::fp32;
    case Kernel::Bf16ToFp32:
      return sameLayout && t.cpuRank == 4 && t.hwType == Element::bf16 &&
             t.cpuType == Element::fp32;
    case Kernel::NHWInt8ToNHWInt8:
      return sameLayout && t.cpuFormat == "NHW" && t.hwType == Element::int8 &&
             t.cpuType == Element::int8;
  }
  return false;
}

// Empty when the kernel called `kernel` converts `t`; otherwise why not, as
// `"K" ...` (the caller names the tensor and the key).
inline std::string mismatch(std::string_view kernel, const TensorEntry& t) {
  const std::string named = "\"" + std::string(kernel) + "\"";
  const Route* route = routeNamed(kernel);
  if (route == nullptr) {
    std::string names;
    for (const Route& r : kRoutes) names += (names.empty() ? "" : ", ") + std::string(r.name);
    return named + " is not a programmable-logic converter (one of " + names + ")";
  }
  if (serves(*route, t)) return {};
  auto side = [](std::string_view format, std::string_view dtype, std::size_t rank) {
    return std::string(format) + " " + std::string(dtype) + " of " + std::to_string(rank) +
           (rank == 1 ? " axis" : " axes");
  };
  const std::string cpu = side(t.cpuFormat, t.cpuDtype, t.cpuRank);
  const std::string hw = side(t.hwFormat, t.hwDtype, t.hwRank);
  std::string text = named + " does not convert this " + (t.input ? "input" : "output") + " from " +
                     (t.input ? cpu : hw) + " to " + (t.input ? hw : cpu);
  if (t.cpuFormat == t.hwFormat && !t.sameShape) text += " of another shape";
  return text + "; it converts " + std::string(route->serves);
}

}  // namespace korvanrt::pl
