#pragma once

// Shape rules every tensor entry without a transformation list must meet for
// its conversions to run: the runtime refuses a package that breaks one when
// it loads, and korvan-pack refuses to write one. Header only, without
// dependencies, so that the package writer shares it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvanrt::entry_checks {

// Logical extents N, C, H, W of a shape in its layout; -1 for an axis the
// layout does not have (or a shape that does not fit its layout).
using Extents = std::array<int64_t, 4>;
inline constexpr char kAxes[] = "NCHW";

template <typename Dim>
Extents logicalExtents(std::string_view format, const Dim* dims, std::size_t rank) {
  Extents e{-1, -1, -1, -1};
  auto at = [&](std::size_t i) { return static_cast<int64_t>(dims[i]); };
  if (format == "HCWNC4" || format == "HCWNC8") {
    if (rank == 5) e = {at(3), at(1) * at(4), at(0), at(2)};
    return e;
  }
  if (format == "Wo4HW4" || format == "W/4HW4") {
    if (rank == 3) e[2] = at(1), e[3] = at(0) * at(2);
    return e;
  }
  if (format.size() != rank || format.find_first_not_of(kAxes) != std::string_view::npos) return e;
  for (std::size_t i = 0; i < rank; ++i) {
    const std::size_t axis = std::string_view(kAxes).find(format[i]);
    if (e[axis] != -1) return Extents{-1, -1, -1, -1};  // a letter twice
    e[axis] = at(i);
  }
  return e;
}

// Empty when the device tensor covers the CPU tensor in every axis both
// layouts have and, for an input, has its batch; otherwise what is wrong.
template <typename Dim>
std::string extentFault(bool input, std::string_view cpuFormat, const Dim* cpuDims,
                        std::size_t cpuRank, std::string_view hwFormat, const Dim* hwDims,
                        std::size_t hwRank) {
  const Extents cpu = logicalExtents(cpuFormat, cpuDims, cpuRank);
  const Extents hw = logicalExtents(hwFormat, hwDims, hwRank);
  bool covers = true;
  std::string device, host;
  for (std::size_t k = 0; k < 4; ++k) {
    if (cpu[k] < 0 || hw[k] < 0) continue;
    covers = covers && hw[k] >= cpu[k];
    const std::string sep = device.empty() ? "" : " ";
    device += sep + kAxes[k] + "=" + std::to_string(hw[k]);
    host += sep + kAxes[k] + "=" + std::to_string(cpu[k]);
  }
  if (!covers) return "device extents " + device + " are smaller than the CPU extents " + host;
  if (input && cpu[0] >= 0 && hw[0] >= 0 && cpu[0] != hw[0])
    return "device batch " + std::to_string(hw[0]) + " differs from the CPU batch " +
           std::to_string(cpu[0]);
  return {};
}

}  // namespace korvanrt::entry_checks
