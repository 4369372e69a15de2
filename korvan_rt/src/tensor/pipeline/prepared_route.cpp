/*
 * Chooses, once per tensor, a fixed conversion routine from ordered tables of routes, one table
 * per type pair. Facts reads the entry's shapes, formats, list presence and quantization once.
 * choose then keeps the first Route whose predicate holds, copying element counts, extents, block
 * size and qdq parameters into a PreparedRoute. Each inference calls PreparedRoute::operator(),
 * which runs the stored function pointer on untyped buffers, optionally inside a profiling
 * section. If reference is set, the pair has no table, no route applies, or reading the
 * description throws, the default PreparedRoute is returned, with a null run and the name
 * "planned".
 */
#include "tensor/pipeline/prepared_route.hpp"

#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "model/tensor_dims.hpp"
#include "tensor/layout/blocked_converters.hpp"
#include "tensor/layout/simd_converters.hpp"
#include "tensor/pipeline/route_checks.hpp"
#include "tensor/quant/qdq.hpp"

namespace korvanrt {
namespace {

using client::DataType;

// What the routes decide on, read once from the entry.
struct Facts {
  TensorDims cpu, hw;
  std::string cpuFormat, hwFormat;
  // Any transformation list rules out most fast routes, because the planned pipeline runs the list
  // first.
  bool hasList = false;
  bool formatsEqual = false, shapesEqual = false;
  qdq_params q;
  // This is the entry's full 32-bit zero point, kept beside q for the blocked int-to-float
  // converters.
  int32_t zeroPoint = 0;

  explicit Facts(const IOParams& entry)
      : cpu(entry.cpuShape()),
        hw(entry.hwShape()),
        cpuFormat(entry.cpuFormat()),
        hwFormat(entry.hwFormat()),
        hasList(entry.numRtTransforms() > 0),
        formatsEqual(cpuFormat == hwFormat),
        shapesEqual(cpu.dims() == hw.dims()),
        q(entry.getQdqParams()),
        zeroPoint(entry.zeroPoint()) {}

  // Both the format string and every dimension must match.
  bool same() const { return formatsEqual && shapesEqual; }
  // Serves both directions: a CPU tensor in NCHW paired with a device tensor in HCWNC4 or HCWNC8.
  // The two formats always differ here, so same() is false whenever this holds.
  bool blockedFromNchw() const { return cpuFormat == "NCHW" && isChannelBlocked(hwFormat); }
};

// One route of a type pair's list: whether it serves a description, and
// what it runs. A route applies only where the planned pipeline would take
// the same converter with the same arguments, so both give the same bits.
struct Route {
  const char* name;
  // A null section means the route runs without a profiling section.
  const char* section;
  bool (*applies)(const Facts&);
  void (*run)(const PreparedRoute&, const ConversionContext&, const void*, void*);
};

// Restores the element type of an untyped buffer; the type must be the one the route's table was
// built for.
template <typename T>
const T* in(const void* p) {
  return static_cast<const T*>(p);
}
template <typename T>
T* out(void* p) {
  return static_cast<T*>(p);
}

// Element-wise number conversion: same layout and shape on both sides.
template <typename TFrom, typename TTo>
void runQdq(const PreparedRoute& r, const ConversionContext& ctx, const void* src, void* dst) {
  // Same layout and shape implies the CPU and device element counts are equal, so either count
  // bounds the walk.
  qdqElements(in<TFrom>(src), r.q, out<TTo>(dst), r.cpuElements, ctx.roundingMode);
}

template <typename T>
void runCopy(const PreparedRoute& r, const ConversionContext&, const void* src, void* dst) {
  // The zero guard keeps memcpy from being handed a zero-length copy.
  if (r.cpuElements > 0) std::memcpy(dst, src, r.cpuElements * sizeof(T));
}

void runFloatToBlockedBf16(const PreparedRoute& r, const ConversionContext& ctx, const void* src,
                           void* dst) {
  nchwFp32ToHcwncBf16(in<float>(src), out<bf16_t>(dst), r.cpu, r.dev, r.block, ctx.roundingMode,
                      r.devElements);
}

void runInt8ToBlocked(const PreparedRoute& r, const ConversionContext&, const void* src,
                      void* dst) {
  optimized_reshape_and_transpose_neon(in<int8_t>(src), out<int8_t>(dst), static_cast<int>(r.cpu.n),
                                       static_cast<int>(r.cpu.c), static_cast<int>(r.cpu.h),
                                       static_cast<int>(r.cpu.w), static_cast<unsigned>(r.block));
}

void runBlockedBf16ToFloat(const PreparedRoute& r, const ConversionContext&, const void* src,
                           void* dst) {
  HCWNCsBf16ToNCHWFp32(in<bf16_t>(src), out<float>(dst), r.dev.n, r.dev.c, r.dev.h, r.dev.w,
                       static_cast<size_t>(r.block), r.cpu.n, r.cpu.c, r.cpu.h, r.cpu.w);
}

void runBlockedInt8ToFloat(const PreparedRoute& r, const ConversionContext&, const void* src,
                           void* dst) {
  hcwncInt8ToNchwFp32(in<int8_t>(src), out<float>(dst), r.dev, r.cpu, r.block, r.devElements,
                      r.q.scale, r.zeroPoint);
}

void runBlockedInt16ToFloat(const PreparedRoute& r, const ConversionContext&, const void* src,
                            void* dst) {
  hcwncInt16ToNchwFp32(in<int16_t>(src), out<float>(dst), r.dev, r.cpu, r.block, r.devElements,
                       r.q.scale, r.zeroPoint);
}

template <typename T>
void runBlockedToNchw(const PreparedRoute& r, const ConversionContext&, const void* src,
                      void* dst) {
  if constexpr (std::is_same_v<T, int8_t>) {
    // int8 with block 8 has a dedicated converter; every other type and block uses the generic
    // walk.
    if (r.block == 8) {
      hcwnc8Int8ToNchwDepad(in<T>(src), out<T>(dst), r.dev, r.cpu, r.devElements);
      return;
    }
  }
  hcwncToNchwDepad<T>(in<T>(src), out<T>(dst), r.dev, r.cpu, r.block, r.devElements);
}

template <typename T>
void runBlockedToNhwc(const PreparedRoute& r, const ConversionContext&, const void* src,
                      void* dst) {
  hcwncToNhwcDepad<T>(in<T>(src), out<T>(dst), r.dev, r.cpu, r.block, r.devElements);
}

template <typename T>
void runNhwcToNchw(const PreparedRoute& r, const ConversionContext&, const void* src, void* dst) {
  nhwcToNchwDepad<T>(in<T>(src), out<T>(dst), r.dev, r.cpu, r.devElements);
}

// Conditions, in the order the planned pipeline tests them.
// Element-wise conversions and copies: same layout and shape, no list.
bool sameNoList(const Facts& f) {
  return !f.hasList && f.same();
}
// int8 inputs are copied when layout and shape agree, list or not.
bool sameAlways(const Facts& f) {
  return f.same();
}
bool floatToBlocked(const Facts& f) {
  // Float input goes to blocked bf16 only without a list. Equal layouts were taken by the
  // element-wise route before this one.
  return !f.hasList && !f.same() && f.blockedFromNchw();
}
bool int8ToBlocked(const Facts& f) {
  // deviceMatchesCpuExtents throws on a smaller device tensor or another batch size. choose
  // catches that and falls back to the planned route.
  if (f.same() || !f.blockedFromNchw()) return false;
  const unsigned b = static_cast<unsigned>(blockOf(f.hwFormat));
  if (!deviceMatchesCpuExtents(f.cpu, f.hw, b)) return false;
  const Extents4 e = extentsOf(f.cpu);
  // Padding the channels to whole blocks must fit the device buffer. For example, n=1, c=10, h=4,
  // w=4 and b=8 give 1·16·4·4 = 256 elements.
  return productSaturated({e.n, ceilDiv(e.c, b) * b, e.h, e.w}) <= elementCount(f.hw);
}
bool blockedBf16ToFloat(const Facts& f) {
  if (f.hasList || f.same() || !f.blockedFromNchw()) return false;
  const Extents4 h = extentsOf(f.hw);
  const size_t block = static_cast<size_t>(blockOf(f.hwFormat));
  // Same bound as the planned pipeline, so this route is chosen only where that pipeline would not
  // abort.
  return productSaturated({h.h, ceilDiv(h.c, block), h.w, h.n, block}) <= elementCount(f.hw);
}
bool blockedIntToFloat(const Facts& f) {
  return !f.hasList && f.blockedFromNchw();
}
// Same-type read-back past the depad of equal layouts.
bool otherLayouts(const Facts& f) {
  // Equal formats are left to the copy or to the planned depad.
  return !f.hasList && !f.formatsEqual;
}
bool blockedToNchw(const Facts& f) {
  return otherLayouts(f) && f.blockedFromNchw();
}
bool blockedToNhwc(const Facts& f) {
  return otherLayouts(f) && f.cpuFormat == "NHWC" && isChannelBlocked(f.hwFormat);
}
bool nhwcToNchw(const Facts& f) {
  return otherLayouts(f) && f.hwFormat == "NHWC" && f.cpuFormat == "NCHW";
}

// The ordered lists; the planned route follows each.
template <typename TCpu, typename TDev>
constexpr Route kQuantize{"elementwise", "qdq", sameNoList, runQdq<TCpu, TDev>};
template <typename TDev, typename TCpu>
constexpr Route kDequantize{"elementwise", "qdq", sameNoList, runQdq<TDev, TCpu>};

constexpr Route kFloatToBf16[] = {
    kQuantize<float, bf16_t>,
    {"nchw_to_blocked", "NCHWFp32ToHCWNCsBf16", floatToBlocked, runFloatToBlockedBf16}};
constexpr Route kFloatToInt8[] = {kQuantize<float, int8_t>};
constexpr Route kFloatToInt16[] = {kQuantize<float, int16_t>};
constexpr Route kBoolToInt8[] = {kQuantize<bool, int8_t>};
// The int8 copy comes first and applies even with a list present, ahead of the blocking route.
constexpr Route kInt8ToInt8[] = {{"copy", nullptr, sameAlways, runCopy<int8_t>},
                                 {"nchw_to_blocked", nullptr, int8ToBlocked, runInt8ToBlocked}};
constexpr Route kInt16ToInt16[] = {{"copy", nullptr, sameNoList, runCopy<int16_t>}};
constexpr Route kBf16ToBf16[] = {{"copy", nullptr, sameNoList, runCopy<bf16_t>}};

// The order matches sameTypeOutput: depad of equal layouts, NHWC to NCHW, then blocked to NCHW and
// blocked to NHWC.
template <typename T>
constexpr Route kSameTypeOut[] = {{"copy", "depad", sameNoList, runCopy<T>},
                                  {"nhwc_to_nchw", nullptr, nhwcToNchw, runNhwcToNchw<T>},
                                  {"blocked_to_nchw", nullptr, blockedToNchw, runBlockedToNchw<T>},
                                  {"blocked_to_nhwc", nullptr, blockedToNhwc, runBlockedToNhwc<T>}};
constexpr Route kBf16ToFloat[] = {
    kDequantize<bf16_t, float>,
    {"blocked_to_nchw", nullptr, blockedBf16ToFloat, runBlockedBf16ToFloat}};
// The only fast int8-to-float route. Every other description stays planned.
constexpr Route kInt8ToFloat[] = {
    {"blocked_to_nchw", "depad+transpose", blockedIntToFloat, runBlockedInt8ToFloat}};
constexpr Route kInt16ToFloat[] = {
    {"blocked_to_nchw", nullptr, blockedIntToFloat, runBlockedInt16ToFloat}};
constexpr Route kInt8ToBool[] = {kDequantize<int8_t, bool>};

// A view of one static table; a default RouteList (size 0) means the pair has no table.
struct RouteList {
  const Route* begin = nullptr;
  size_t size = 0;
};
template <size_t N>
constexpr RouteList listOf(const Route (&routes)[N]) {
  return {routes, N};
}

// Type pairs not listed get an empty list and therefore the planned route.
RouteList inputRoutes(DataType cpu, DataType dev) {
  using namespace client;
  if (cpu == FP32 && dev == BF16) return listOf(kFloatToBf16);
  if (cpu == FP32 && dev == INT8) return listOf(kFloatToInt8);
  if (cpu == FP32 && dev == INT16) return listOf(kFloatToInt16);
  if (cpu == BOOL && dev == INT8) return listOf(kBoolToInt8);
  if (cpu == INT8 && dev == INT8) return listOf(kInt8ToInt8);
  if (cpu == INT16 && dev == INT16) return listOf(kInt16ToInt16);
  if (cpu == BF16 && dev == BF16) return listOf(kBf16ToBf16);
  return {};
}

RouteList outputRoutes(DataType dev, DataType cpu) {
  using namespace client;
  if (dev == BF16 && cpu == FP32) return listOf(kBf16ToFloat);
  if (dev == INT8 && cpu == FP32) return listOf(kInt8ToFloat);
  if (dev == INT16 && cpu == FP32) return listOf(kInt16ToFloat);
  if (dev == INT8 && cpu == BOOL) return listOf(kInt8ToBool);
  if (dev == INT8 && cpu == INT8) return listOf(kSameTypeOut<int8_t>);
  if (dev == INT16 && cpu == INT16) return listOf(kSameTypeOut<int16_t>);
  if (dev == BF16 && cpu == BF16) return listOf(kSameTypeOut<bf16_t>);
  return {};
}

// The first route of `list` that applies, with its fixed arguments; the
// planned route when none does or the description cannot be read as one of
// them (the planned pipeline then raises its own message per call).
PreparedRoute choose(RouteList list, const IOParams& entry, bool reference) {
  // A default PreparedRoute is the planned one.
  PreparedRoute chosen;
  if (reference || list.size == 0) return chosen;
  try {
    const Facts f(entry);
    for (size_t k = 0; k < list.size; ++k) {
      const Route& r = list.begin[k];
      if (!r.applies(f)) continue;
      chosen.name = r.name;
      chosen.section = r.section;
      // elementCount saturates at SIZE_MAX instead of wrapping.
      chosen.cpuElements = elementCount(f.cpu);
      chosen.devElements = elementCount(f.hw);
      chosen.q = f.q;
      chosen.zeroPoint = f.zeroPoint;
      // Layout routes read the extents; element-wise ones need none, and
      // their layouts may have no letters for them.
      try {
        chosen.cpu = extentsOf(f.cpu);
        chosen.dev = extentsOf(f.hw);
      } catch (const std::exception&) {
        if (!f.same()) throw;
      }
      // block stays 0 for layouts without channel blocks.
      if (isChannelBlocked(f.hwFormat)) chosen.block = blockOf(f.hwFormat);
      chosen.run = r.run;
      return chosen;
    }
  } catch (const std::exception&) {
    // Not a description these routes serve.
  }
  // Reached when no route applied or reading the description threw.
  return PreparedRoute{};
}

}  // namespace

void PreparedRoute::operator()(const ConversionContext& ctx, const void* src, void* dst) const {
  // The planned route has a null run, so callers check planned() before calling this.
  if (section == nullptr) {
    run(*this, ctx, src, dst);
  } else {
    ctx.section(section, [&] { run(*this, ctx, src, dst); });
  }
}

PreparedRoute prepareInputRoute(const IOParams& entry, DataType cpu, DataType dev, bool reference) {
  return choose(inputRoutes(cpu, dev), entry, reference);
}

PreparedRoute prepareOutputRoute(const IOParams& entry, DataType dev, DataType cpu,
                                 bool reference) {
  return choose(outputRoutes(dev, cpu), entry, reference);
}

}  // namespace korvanrt
