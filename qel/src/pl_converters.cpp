// The programmable-logic converters: layout and number-format conversions of
// one tensor from the buffer of argument 0 into the buffer of argument 1.
//
// Every converter takes 17 arguments: the two buffers, the layout codes of
// source and destination, the extents of both sides and a few constants, each
// with a fixed width (the tables below). A run checks all of them, and the
// extents against the buffers, before it touches memory; any mismatch ends
// the run in the error state with a message naming the argument.

#include <array>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <string>

#include "bf16.hpp"
#include "kernel_functions.hpp"
#include "le_bytes.hpp"
#include "program_interpreter.hpp"
#include "run_impl.hpp"

namespace qel::detail {

namespace {

// Every argument table has exactly this many entries. read also refuses any set argument beyond
// them.
inline constexpr std::size_t pl_arg_count = 17;

// Layout codes of arguments 2 and 3.
enum layout_code : std::uint32_t {
  // These values are what arguments 2 and 3 must hold for the chosen converter.
  code_hw = 1,
  code_nhw = 2,
  code_nchw = 3,
  code_hcwnc = 4,
  code_wo4hw4 = 5
};

// Used only in messages. One code covers both block sizes, because the block size is a separate
// argument.
const char* layout_name(std::uint32_t code) {
  switch (code) {
    case code_hw:
      return "HW";
    case code_nhw:
      return "NHW";
    case code_nchw:
      return "NCHW";
    case code_hcwnc:
      return "HCWNC4/HCWNC8";
    case code_wo4hw4:
      return "Wo4HW4";
    default:
      return "unknown";
  }
}

// Tells read how to check an argument and where to store its value.
enum class role : std::uint8_t {
  src_buffer,
  dst_buffer,
  src_code,
  dst_code,
  src_dim,  // `dim` gives the extent: 0 n, 1 c, 2 h, 3 w
  dst_dim,
  block,
  one,      // the integer 1
  one_f64,  // 1.0 as a 64-bit float
};

struct arg_spec {
  role what;
  // 0 for the two buffers, which carry no value bytes.
  std::uint8_t width;  // bytes of a value argument
  std::uint8_t dim;    // for src_dim and dst_dim
  const char* label;
};

using arg_table = std::array<arg_spec, pl_arg_count>;

// Arguments 0 to 3 are the same in every table.
constexpr arg_spec buffers[2] = {{role::src_buffer, 0, 0, "source buffer"},
                                 {role::dst_buffer, 0, 0, "destination buffer"}};
constexpr arg_spec codes[2] = {{role::src_code, 4, 0, "source layout code"},
                               {role::dst_code, 4, 0, "destination layout code"}};
// Fills positions a converter does not use; they must still be set to a 4-byte 1.
constexpr arg_spec one4 = {role::one, 4, 0, "constant 1"};

// Extents are always 8-byte values.
constexpr arg_spec src(std::uint8_t d, const char* label) {
  return {role::src_dim, 8, d, label};
}
constexpr arg_spec dst(std::uint8_t d, const char* label) {
  return {role::dst_dim, 8, d, label};
}

// clang-format off
// Argument i of each converter is entry i of its table.

// "NCHW" to blocked channels.
constexpr arg_table to_blocked_args = {
    buffers[0], buffers[1], codes[0], codes[1],                                        // 0-3
    src(0, "source n"), src(1, "source c"), src(2, "source h"), src(3, "source w"),    // 4-7
    one4, one4,                                                                        // 8-9
    dst(0, "destination n"), dst(1, "destination c"), dst(2, "destination h"),
    dst(3, "destination w"),                                                           // 10-13
    {role::block, 4, 0, "block size"}, one4, {role::one_f64, 8, 0, "constant 1.0"}};  // 14-16

// "HW" to width blocks.
constexpr arg_table to_width_blocked_args = {
    buffers[0], buffers[1], codes[0], codes[1],                     // 0-3
    one4, one4, src(2, "source h"), src(3, "source w"),             // 4-7
    one4, one4, one4, one4,                                         // 8-11
    dst(2, "destination h"), dst(3, "destination w"),               // 12-13
    one4, one4, {role::one_f64, 8, 0, "constant 1.0"}};             // 14-16

// Blocked channels to "NCHW".
constexpr arg_table from_blocked_args = {
    buffers[0], buffers[1], codes[0], codes[1],                                        // 0-3
    src(0, "source n"), src(1, "source c"), src(2, "source h"), src(3, "source w"),    // 4-7
    {role::block, 8, 0, "block size"}, one4,                                           // 8-9
    dst(0, "destination n"), dst(1, "destination c"), dst(2, "destination h"),
    dst(3, "destination w"),                                                           // 10-13
    one4, one4, one4};                                                                 // 14-16

// "NHW" element by element.
constexpr arg_table nhw_args = {
    buffers[0], buffers[1], codes[0], codes[1],                                        // 0-3
    src(0, "source n"), one4, src(2, "source h"), src(3, "source w"),                  // 4-7
    one4, one4,                                                                        // 8-9
    dst(0, "destination n"), one4, dst(2, "destination h"), dst(3, "destination w"),   // 10-13
    one4, one4, one4};                                                                 // 14-16

// Four dimensions element by element.
constexpr arg_table dims4_args = {
    buffers[0], buffers[1], codes[0], codes[1],                                        // 0-3
    src(0, "source dimension 0"), src(1, "source dimension 1"),
    src(2, "source dimension 2"), src(3, "source dimension 3"),                        // 4-7
    one4, one4,                                                                        // 8-9
    dst(0, "destination dimension 0"), dst(1, "destination dimension 1"),
    dst(2, "destination dimension 2"), dst(3, "destination dimension 3"),              // 10-13
    one4, one4, one4};                                                                 // 14-16
// clang-format on

enum class index_map : std::uint8_t { to_blocked, from_blocked, to_width_blocked, same_shape };
// element_size gives the bytes per element: 4 for f32, 2 for bf16 and 1 for i8.
enum class element : std::uint8_t { f32, bf16, i8 };

constexpr std::uint64_t element_size(element e) {
  return e == element::f32 ? 4 : e == element::bf16 ? 2 : 1;
}

// The checked arguments of one run; extents not passed stay 1.
struct pl_args {
  const bo_impl* src = nullptr;
  const bo_impl* dst = nullptr;
  // Unpassed extents stay 1, so products and index formulas treat them as absent; NHW leaves c
  // alone, and HW leaves n and c alone.
  std::array<std::uint64_t, 4> s{1, 1, 1, 1};  // n, c, h, w
  std::array<std::uint64_t, 4> d{1, 1, 1, 1};
  std::uint64_t block = 1;
  // Filled by check_buffer and used for the overlap check and the simulated time.
  std::uint64_t src_bytes = 0;  // the part of each buffer the conversion uses
  std::uint64_t dst_bytes = 0;
};

using convert_function = void (*)(const std::byte* src, std::byte* dst, const pl_args& a);

}  // namespace

// One entry per kernel name. src_code and dst_code are the values arguments 2 and 3 must hold, and
// convert is the loop instantiated for the from and to element types.
struct pl_converter {
  const char* name;
  index_map map;
  element from;
  element to;
  std::uint32_t src_code;
  std::uint32_t dst_code;
  const arg_table* args;
  convert_function convert;
};

namespace {

// Element conversions. Floats become bfloat16 by rounding to nearest, ties to
// even (NaN stays a quiet NaN); bfloat16 widens to float exactly.
template <element From, element To>
struct convert_element;
// Only these three pairs are defined, so a converter table entry with any other pair fails to
// compile.
template <>
struct convert_element<element::f32, element::bf16> {
  static void apply(const std::byte* from, std::byte* to) {
    store_le<std::uint16_t>(to, float_to_bf16(load_le<float>(from)));
  }
};
template <>
struct convert_element<element::bf16, element::f32> {
  static void apply(const std::byte* from, std::byte* to) {
    store_le<float>(to, bf16_to_float(load_le<std::uint16_t>(from)));
  }
};
template <>
struct convert_element<element::i8, element::i8> {
  static void apply(const std::byte* from, std::byte* to) { *to = *from; }
};

// Rounds up; for example, ceil_div(10, 4) = 3. It is called here only with 4, or with a block that
// read has checked to be 4 or 8.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0);
}

// "NCHW" [N, C, H, W] into [H, CB, W, N, b] with the destination extents;
// positions outside the source (channel padding and any larger device
// extent) are zero.
template <element From, element To>
void to_blocked(const std::byte* src, std::byte* dst, const pl_args& a) {
  constexpr auto in = element_size(From);
  constexpr auto out = element_size(To);
  const auto& s = a.s;
  const auto& d = a.d;
  // The block count comes from the destination channels, so the padding lanes of the last block
  // are written as zeros.
  const std::uint64_t b = a.block, cbs = ceil_div(d[1], b);
  std::byte* o = dst;
  // The loops run in output order h, cb, w, n, k, so `o` only moves forward. For s = d = [1, 3, 2,
  // 2] and b = 4, this gives 16 outputs, with lane 3 zero each time.
  for (std::uint64_t h = 0; h < d[2]; ++h)
    for (std::uint64_t cb = 0; cb < cbs; ++cb)
      for (std::uint64_t w = 0; w < d[3]; ++w)
        for (std::uint64_t n = 0; n < d[0]; ++n)
          for (std::uint64_t k = 0; k < b; ++k, o += out) {
            const std::uint64_t c = cb * b + k;
            // Any coordinate outside the source extents gives a zero. The source offset is plain
            // NCHW; for example, n 0, c 2, h 1, w 0 with s [1, 3, 2, 2] is ((0*3+2)*2+1)*2+0 = 10.
            if (h < s[2] && w < s[3] && n < s[0] && c < s[1])
              convert_element<From, To>::apply(src + (((n * s[1] + c) * s[2] + h) * s[3] + w) * in,
                                               o);
            else
              std::memset(o, 0, out);
          }
}

// [H, CB, W, N, b] with the source extents back to "NCHW" with the
// destination extents; the padding is dropped.
template <element From, element To>
void from_blocked(const std::byte* src, std::byte* dst, const pl_args& a) {
  constexpr auto in = element_size(From);
  constexpr auto out = element_size(To);
  const auto& s = a.s;
  const auto& d = a.d;
  // Here the source holds the blocked layout, so the block count comes from its channels.
  const std::uint64_t b = a.block, cbs = ceil_div(s[1], b);
  std::byte* o = dst;
  for (std::uint64_t n = 0; n < d[0]; ++n)
    for (std::uint64_t c = 0; c < d[1]; ++c)
      for (std::uint64_t h = 0; h < d[2]; ++h)
        for (std::uint64_t w = 0; w < d[3]; ++w, o += out)
          convert_element<From, To>::apply(
              src + ((((h * cbs + c / b) * s[3] + w) * s[0] + n) * b + c % b) * in, o);
}

// "HW" [H, W] into [ceil(W/4), H, 4] with the destination extents; positions
// outside the source (the missing columns of the last block, larger
// destination extents) are zero.
template <element From, element To>
void to_width_blocked(const std::byte* src, std::byte* dst, const pl_args& a) {
  constexpr auto in = element_size(From);
  constexpr auto out = element_size(To);
  const auto& s = a.s;
  const auto& d = a.d;
  std::byte* o = dst;
  // Blocks of 4 columns form the outermost loop, then rows, then lanes. For destination h 2 and w
  // 5 there are 2 * 2 * 4 = 16 outputs, and columns 5 to 7 are zero when the source w is 5.
  for (std::uint64_t wb = 0; wb < ceil_div(d[3], 4); ++wb)
    for (std::uint64_t h = 0; h < d[2]; ++h)
      for (std::uint64_t k = 0; k < 4; ++k, o += out) {
        const std::uint64_t w = wb * 4 + k;
        if (h < s[2] && w < s[3])
          convert_element<From, To>::apply(src + (h * s[3] + w) * in, o);
        else
          std::memset(o, 0, out);
      }
}

template <element From, element To>
void same_shape(const std::byte* src, std::byte* dst, const pl_args& a) {
  constexpr auto in = element_size(From);
  constexpr auto out = element_size(To);
  // The count uses the source extents; check_cover has already made each passed destination extent
  // equal to it.
  const std::uint64_t count = a.s[0] * a.s[1] * a.s[2] * a.s[3];
  if constexpr (From == To) {
    // With equal types a single bulk copy replaces the element loop.
    std::memcpy(dst, src, count * in);
  } else {
    for (std::uint64_t i = 0; i < count; ++i)
      convert_element<From, To>::apply(src + i * in, dst + i * out);
  }
}

constexpr element f32 = element::f32, bf16 = element::bf16, i8 = element::i8;

// find_pl_converter searches this array, and pl_converter_name_list keeps its order.
constexpr pl_converter converters[] = {
    {"NCHWFp32ToHCWNCsBf16_PL", index_map::to_blocked, f32, bf16, code_nchw, code_hcwnc,
     &to_blocked_args, &to_blocked<f32, bf16>},
    {"HWFp32ToWo4HW4Bf16_PL", index_map::to_width_blocked, f32, bf16, code_hw, code_wo4hw4,
     &to_width_blocked_args, &to_width_blocked<f32, bf16>},
    {"NCHWInt8ToHCWNCsInt8_PL", index_map::to_blocked, i8, i8, code_nchw, code_hcwnc,
     &to_blocked_args, &to_blocked<i8, i8>},
    {"HWInt8ToWo4HW4Int8_PL", index_map::to_width_blocked, i8, i8, code_hw, code_wo4hw4,
     &to_width_blocked_args, &to_width_blocked<i8, i8>},
    {"HCWNCsBf16ToNCHWFp32_PL", index_map::from_blocked, bf16, f32, code_hcwnc, code_nchw,
     &from_blocked_args, &from_blocked<bf16, f32>},
    {"NHWBf16ToNHWFp32_PL", index_map::same_shape, bf16, f32, code_nhw, code_nhw, &nhw_args,
     &same_shape<bf16, f32>},
    {"Bf16ToFp32_PL", index_map::same_shape, bf16, f32, code_nchw, code_nchw, &dims4_args,
     &same_shape<bf16, f32>},
    {"HCWNCsInt8ToNCHWInt8_PL", index_map::from_blocked, i8, i8, code_hcwnc, code_nchw,
     &from_blocked_args, &from_blocked<i8, i8>},
    {"NHWInt8ToNHWInt8_PL", index_map::same_shape, i8, i8, code_nhw, code_nhw, &nhw_args,
     &same_shape<i8, i8>},
};

// Messages are built only when a run fails.
class checker {
 public:
  // Holds references only, so it must not outlive the argument vector it reads.
  checker(const pl_converter& conv, const std::vector<kernel_arg>& args)
      : conv_(conv), args_(args) {}

  // Every failure throws a device_fault in the error state, which run_pl's catch turns into the
  // run's outcome.
  [[noreturn]] void fail(const std::string& what) const {
    throw device_fault(command_state::error, std::string(conv_.name) + ": " + what);
  }
  [[noreturn]] void fail_arg(std::size_t i, const std::string& what) const {
    fail(argument(i) + " " + what);
  }
  std::string argument(std::size_t i) const {
    return "argument " + std::to_string(i) + " (" + (*conv_.args)[i].label + ")";
  }

  pl_args read() const {
    // A longer vector is allowed as long as every slot past the 17th is unset.
    if (args_.size() > pl_arg_count)
      for (std::size_t i = pl_arg_count; i < args_.size(); ++i)
        if (args_[i].what != kernel_arg::kind::unset)
          fail("argument " + std::to_string(i) + " is set, but the converter takes " +
               std::to_string(pl_arg_count) + " arguments");
    pl_args a;
    for (std::size_t i = 0; i < pl_arg_count; ++i) {
      const auto& spec = (*conv_.args)[i];
      // All 17 must be set, including the constant ones.
      if (i >= args_.size() || args_[i].what == kernel_arg::kind::unset) fail_arg(i, "is not set");
      const auto& arg = args_[i];
      if (spec.what == role::src_buffer || spec.what == role::dst_buffer) {
        // A buffer argument with a null pointer is refused like a value would be.
        if (arg.what != kernel_arg::kind::buffer || !arg.buffer) fail_arg(i, "must be a buffer");
        (spec.what == role::src_buffer ? a.src : a.dst) = arg.buffer.get();
        continue;
      }
      if (arg.what != kernel_arg::kind::bytes)
        fail_arg(i, "must be a value of " + std::to_string(spec.width) + " bytes, not a buffer");
      if (arg.bytes.size() != spec.width)
        fail_arg(i, "must be a value of " + std::to_string(spec.width) + " bytes, got " +
                        std::to_string(arg.bytes.size()));
      // The tables use only widths 4 and 8, and a 4-byte value is zero-extended.
      const std::uint64_t v = spec.width == 8 ? load_le<std::uint64_t>(arg.bytes.data())
                                              : load_le<std::uint32_t>(arg.bytes.data());
      switch (spec.what) {
        case role::src_code:
        case role::dst_code: {
          // Compared with the pair fixed by the converter; the message names the expected layout.
          const auto want = spec.what == role::src_code ? conv_.src_code : conv_.dst_code;
          if (v != want)
            fail_arg(i, "is " + std::to_string(v) + ", expected " + std::to_string(want) + " (" +
                            layout_name(want) + ")");
          break;
        }
        case role::src_dim:
          a.s[spec.dim] = v;
          break;
        case role::dst_dim:
          a.d[spec.dim] = v;
          break;
        case role::block:
          // Only 4 and 8 pass, so ceil_div never sees a zero block.
          if (v != 4 && v != 8) fail_arg(i, "must be 4 or 8, got " + std::to_string(v));
          a.block = v;
          break;
        case role::one:
          if (v != 1) fail_arg(i, "must be 1, got " + std::to_string(v));
          break;
        case role::one_f64: {
          double f;
          // The 8 bytes are reinterpreted as a host double. Any value but exactly 1.0, including
          // NaN, fails.
          std::memcpy(&f, arg.bytes.data(), sizeof f);
          if (f != 1.0) {
            std::ostringstream text;
            text << "must be 1.0, got " << f;
            fail_arg(i, text.str());
          }
          break;
        }
        // Buffers were handled above, and the remaining roles need only the width check.
        default:
          break;
      }
    }
    // Extents are checked only after every argument has parsed, so a type or width error is
    // reported first.
    check_extents(a);
    return a;
  }

 private:
  // Argument index of an extent.
  std::size_t index_of(role r, std::uint8_t dim) const {
    // Returns 0 when no entry matches. Slot 0 is always the source buffer, never an extent, so 0
    // means "not passed".
    for (std::size_t i = 0; i < pl_arg_count; ++i)
      if ((*conv_.args)[i].what == r && (*conv_.args)[i].dim == dim) return i;
    return 0;
  }
  // Each table passes the source and destination extents of a dimension together, so testing the
  // source side is enough.
  bool passed(std::uint8_t dim) const { return index_of(role::src_dim, dim) != 0; }

  // The larger side (the device tensor) must cover the smaller one in every
  // extent; element-wise converters need equal extents.
  void check_cover(const pl_args& a) const {
    for (std::uint8_t k = 0; k < 4; ++k) {
      // A skipped dimension is 1 on both sides and needs no check.
      if (!passed(k)) continue;
      const auto si = index_of(role::src_dim, k), di = index_of(role::dst_dim, k);
      const auto sv = a.s[k], dv = a.d[k];
      switch (conv_.map) {
        case index_map::to_blocked:
        case index_map::to_width_blocked:
          // Blocking may only pad. For example, a source h of 5 with a destination h of 4 fails at
          // the destination argument.
          if (dv < sv)
            fail_arg(di, std::to_string(dv) + " is smaller than " + argument(si) + " " +
                             std::to_string(sv));
          break;
        case index_map::from_blocked:
          // Unblocking may only drop padding, so the destination may be smaller.
          if (dv > sv)
            fail_arg(di, std::to_string(dv) + " is larger than " + argument(si) + " " +
                             std::to_string(sv));
          break;
        case index_map::same_shape:
          if (dv != sv)
            fail_arg(di, std::to_string(dv) + " differs from " + argument(si) + " " +
                             std::to_string(sv));
          break;
      }
    }
  }

  // Elements of `dims`, or false when the product overflows (a zero extent
  // makes it 0 whatever the others are).
  static bool product(std::initializer_list<std::uint64_t> dims, std::uint64_t& out) {
    // Zero is checked first, so {0, 2^40, 2^40} gives 0 and succeeds instead of reporting an
    // overflow.
    out = 0;
    for (auto v : dims)
      if (v == 0) return true;
    out = 1;
    for (auto v : dims)
      if (__builtin_mul_overflow(out, v, &out)) return false;
    return true;
  }

  void check_buffer(bool source, bool elements_ok, std::uint64_t elements, const pl_args& a,
                    std::uint64_t& bytes_out) const {
    const auto size = element_size(source ? conv_.from : conv_.to);
    const bo_impl& bo = source ? *a.src : *a.dst;
    std::uint64_t bytes = 0;
    // This fails in three ways: the element product overflowed, element count times element size
    // overflowed, or the bytes exceed the buffer's size.
    const bool fits =
        elements_ok && !__builtin_mul_overflow(elements, size, &bytes) && bytes <= bo.size;
    if (!fits) {
      const auto& v = source ? a.s : a.d;
      std::string dims;
      for (std::uint8_t k = 0; k < 4; ++k) {
        if (!passed(k)) continue;
        if (!dims.empty()) dims += ", ";
        dims += argument(index_of(source ? role::src_dim : role::dst_dim, k)) + " " +
                std::to_string(v[k]);
      }
      // The blocked side's element count depends on the block size, so the message names it.
      const bool blocked = (source && conv_.map == index_map::from_blocked) ||
                           (!source && conv_.map == index_map::to_blocked);
      if (blocked) dims += " in blocks of " + std::to_string(a.block);
      fail(std::string(source ? "source" : "destination") + " extents (" + dims + ") need " +
           (elements_ok
                ? std::to_string(elements) + " elements of " + std::to_string(size) + " bytes"
                : std::string("more elements than fit 64 bits")) +
           ", more than " + argument(source ? 0 : 1) + " holds (" + std::to_string(bo.size) +
           " bytes)");
    }
    // Written only after the check passes, since fail never returns.
    bytes_out = bytes;
  }

  void check_extents(pl_args& a) const {
    // The order is cover, then element counts, then buffer sizes, then overlap.
    check_cover(a);
    const auto& s = a.s;
    const auto& d = a.d;
    std::uint64_t in = 0, out = 0;
    bool in_ok = false, out_ok = false;
    switch (conv_.map) {
      case index_map::to_blocked:
        in_ok = product({s[0], s[1], s[2], s[3]}, in);
        // This matches the to_blocked loop count d[2] * cbs * d[3] * d[0] * b. For d = [1, 3, 2,
        // 2] and b = 4, that is 2 * 1 * 2 * 1 * 4 = 16.
        out_ok = product({d[2], ceil_div(d[1], a.block), d[3], d[0], a.block}, out);
        break;
      case index_map::from_blocked:
        in_ok = product({s[2], ceil_div(s[1], a.block), s[3], s[0], a.block}, in);
        out_ok = product({d[0], d[1], d[2], d[3]}, out);
        break;
      case index_map::to_width_blocked:
        in_ok = product({s[2], s[3]}, in);
        // Each block of the destination holds 4 lanes, including padding columns.
        out_ok = product({ceil_div(d[3], 4), d[2], 4}, out);
        break;
      case index_map::same_shape:
        in_ok = product({s[0], s[1], s[2], s[3]}, in);
        out_ok = product({d[0], d[1], d[2], d[3]}, out);
        break;
    }
    check_buffer(true, in_ok, in, a, a.src_bytes);
    check_buffer(false, out_ok, out, a, a.dst_bytes);
    // Source and destination must not share bytes.
    if (a.src->memory == a.dst->memory && a.src_bytes != 0 && a.dst_bytes != 0) {
      const auto s0 = a.src->offset, d0 = a.dst->offset;
      if (s0 < d0 + a.dst_bytes && d0 < s0 + a.src_bytes)
        fail(argument(1) + " overlaps " + argument(0));
    }
  }

  const pl_converter& conv_;
  const std::vector<kernel_arg>& args_;
};

}  // namespace

// A linear search by exact name over the converter array.
const pl_converter* find_pl_converter(const std::string& name) {
  for (const auto& c : converters)
    if (name == c.name) return &c;
  return nullptr;
}

const std::vector<std::string>& pl_converter_name_list() {
  // Built once, on first use, from the converter array.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& c : converters) v.emplace_back(c.name);
    return v;
  }();
  return names;
}

kernel_outcome run_pl(const kernel_call& call) {
  const auto* conv = call.kernel.converter;
  // A kernel without a converter gets the error state directly, with no exception.
  if (!conv) return {command_state::error, "kernel " + call.kernel.name + " is no converter", 0};
  try {
    const auto a = checker(*conv, call.args).read();
    // An empty destination: nothing to write (its other extents may be huge,
    // so the loops must not start).
    if (a.dst_bytes != 0) conv->convert(a.src->host(), a.dst->host(), a);
    // Simulated time is the bytes read plus the bytes written at bytes_per_us. For example, 4096 +
    // 2048 bytes at 1024 bytes per microsecond gives 6000 ns. A zero rate gives 0 ns.
    std::uint64_t ns = 0;
    if (call.properties.bytes_per_us)
      ns = static_cast<std::uint64_t>(static_cast<double>(a.src_bytes + a.dst_bytes) * 1000.0 /
                                      static_cast<double>(call.properties.bytes_per_us));
    return {command_state::completed, {}, ns};
  } catch (const device_fault& f) {
    // A failed check ends the run in the state it was thrown with, before any memory is touched.
    return {f.state, f.what(), 0};
  }
}

}  // namespace qel::detail
