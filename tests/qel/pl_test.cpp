// The programmable-logic converters on device 1, bound the way the runtime
// binds them: two buffers and 17 arguments of fixed widths. Results are
// compared with plain index maps written here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "test_device.hpp"

namespace {

using qel_test::test_uuid;

// Index maps used by reference_map: to_blocked reorders N, C, H, W into H, channel blocks, W, N
// and lanes; from_blocked does the reverse; to_width_blocked puts H and W into width groups of 4;
// same keeps element order.
enum class layout { to_blocked, from_blocked, to_width_blocked, same };
// Element types; size_of gives their widths in bytes.
enum class el { f32, bf16, i8 };

// f32 is 4 bytes, bf16 is 2 and i8 is 1.
std::size_t size_of(el e) {
  return e == el::f32 ? 4 : e == el::bf16 ? 2 : 1;
}

// One converter on one pair of shapes; extents are n, c, h, w (1 where the
// converter has no such extent).
struct conversion {
  // Kernel name passed to qel::kernel; arguments_of also searches it for NHW.
  const char* name;
  // Selects both the index map and the argument list.
  layout map;
  // In the table, f32 to bf16 rounds, bf16 to f32 widens and i8 to i8 copies.
  el from, to;
  // Source and destination extents. By the test case names, the destination is the device side for
  // to_blocked and the CPU side for from_blocked.
  std::array<std::uint64_t, 4> s, d;
  // Channels per block for the blocked maps; left at 0 where the map has no blocks.
  std::uint64_t block = 0;
};

// Rounds the quotient up: ceil_div(5, 8) is 1 and ceil_div(11, 8) is 2. b must not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return (a + b - 1) / b;
}

// A blocked source holds H × channel blocks × W × N × block elements, so {2, 8, 3, 7} with block 8
// gives 3 × 1 × 7 × 2 × 8 = 336. Any other source is the plain product.
std::uint64_t source_count(const conversion& c) {
  const auto& s = c.s;
  if (c.map == layout::from_blocked) return s[2] * ceil_div(s[1], c.block) * s[3] * s[0] * c.block;
  return s[0] * s[1] * s[2] * s[3];
}

// For every destination element, the source element it comes from (-1: zero).
std::vector<std::int64_t> reference_map(const conversion& c) {
  // Each case sizes the map by its destination and fills it from the side whose extents bound the
  // loops. Entries left at -1 become zero bytes in the reference output.
  const auto& s = c.s;
  const auto& d = c.d;
  const auto b = c.block;
  std::vector<std::int64_t> map;
  switch (c.map) {
    case layout::to_blocked: {
      const auto cb = ceil_div(d[1], b);
      // The length counts whole blocks: 3 × 1 × 7 × 2 × 8 = 336 for the first table entry.
      map.assign(d[2] * cb * d[3] * d[0] * b, -1);
      // Loops run over the source extents only, so padding channels and any destination h, w or n
      // beyond the source stay -1. With d = {2, 8, 3, 7} and block 8, element n 1, c 4, h 0, w 0
      // lands at ((0 × 7 + 0) × 2 + 1) × 8 + 4 = 12 and takes source index ((1 × 5 + 4) × 3 + 0) ×
      // 7 = 189.
      for (std::uint64_t n = 0; n < s[0]; ++n)
        for (std::uint64_t ch = 0; ch < s[1]; ++ch)
          for (std::uint64_t h = 0; h < s[2]; ++h)
            for (std::uint64_t w = 0; w < s[3]; ++w)
              map[(((h * cb + ch / b) * d[3] + w) * d[0] + n) * b + ch % b] =
                  static_cast<std::int64_t>(((n * s[1] + ch) * s[2] + h) * s[3] + w);
      break;
    }
    case layout::from_blocked: {
      // Blocks are counted over the source channels; the destination drops their padding.
      const auto cb = ceil_div(s[1], b);
      map.assign(d[0] * d[1] * d[2] * d[3], -1);
      // Loops cover the destination extents, so every entry gets a source index and none is zero.
      // The blocked strides use the source W and N, which may exceed the destination's.
      for (std::uint64_t n = 0; n < d[0]; ++n)
        for (std::uint64_t ch = 0; ch < d[1]; ++ch)
          for (std::uint64_t h = 0; h < d[2]; ++h)
            for (std::uint64_t w = 0; w < d[3]; ++w)
              map[((n * d[1] + ch) * d[2] + h) * d[3] + w] = static_cast<std::int64_t>(
                  (((h * cb + ch / b) * s[3] + w) * s[0] + n) * b + ch % b);
      break;
    }
    case layout::to_width_blocked:
      // [ceil(W/4), H, 4] with the destination extents.
      map.assign(ceil_div(d[3], 4) * d[2] * 4, -1);
      // Column w of row h goes to group w/4, row h, lane w%4, with the destination height as row
      // count; lanes past the source width stay zero. With d = {1, 1, 1, 5}, column 4 goes to (1 ×
      // 1 + 0) × 4 + 0 = 4, and entries 5 to 7 stay zero.
      for (std::uint64_t h = 0; h < s[2]; ++h)
        for (std::uint64_t w = 0; w < s[3]; ++w)
          map[((w / 4) * d[2] + h) * 4 + w % 4] = static_cast<std::int64_t>(h * s[3] + w);
      break;
    case layout::same:
      // Identity over the source element count; the destination extents are not read.
      for (std::uint64_t i = 0; i < s[0] * s[1] * s[2] * s[3]; ++i)
        map.push_back(static_cast<std::int64_t>(i));
      break;
  }
  return map;
}

// Round to nearest, ties to even; a NaN keeps its sign and top bits, quieted.
std::uint16_t to_bf16(std::uint32_t u) {
  // An all-ones exponent with a nonzero fraction is a NaN. It keeps its top half with the quiet
  // bit 0x40 set, so 0x7f800001 becomes 0x7fc0 and 0xffffffff stays 0xffff.
  if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((u >> 16) | 0x40u);
  const std::uint32_t low = u & 0xffffu, high = u >> 16;
  // low decides the rounding: above half rounds up, and exactly half rounds up only when high is
  // odd. 0x3f808000 gives 0x3f80, 0x3f818000 gives 0x3f82, and 0x7f7fffff carries into 0x7f80,
  // which is infinity.
  return static_cast<std::uint16_t>(high + (low > 0x8000u || (low == 0x8000u && (high & 1u))));
}

// Applies the index map to src: each mapped destination element is converted from its source
// element, and unmapped ones stay zero bytes.
std::vector<std::uint8_t> reference(const conversion& c, const std::vector<std::uint8_t>& src) {
  const auto map = reference_map(c);
  const auto in = size_of(c.from), out = size_of(c.to);
  std::vector<std::uint8_t> dst(map.size() * out, 0);
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (map[i] < 0) continue;
    // map[i] is an element index, so it is scaled by the source width to get a byte offset.
    const auto* from = src.data() + map[i] * in;
    auto* to = dst.data() + i * out;
    // The branch depends on the source type alone; in every conversion here, each source type
    // pairs with one destination type.
    if (c.from == el::f32) {
      std::uint32_t u;
      std::memcpy(&u, from, 4);
      const auto v = to_bf16(u);
      std::memcpy(to, &v, 2);
    } else if (c.from == el::bf16) {
      // bf16 widens into the upper half of a float: the low two bytes are zero and the bf16 bits
      // go in bytes 2 and 3, which is the float's top half on a little-endian host.
      std::memset(to, 0, 2);
      std::memcpy(to + 2, from, 2);
    } else {
      *to = *from;
    }
  }
  return dst;
}

// Source values: varied patterns, with rounding ties and special floats first.
std::vector<std::uint8_t> source_bytes(const conversion& c) {
  // The bytes depend only on the conversion, so the call in convert and the one for the reference
  // give identical input. Each linear congruential step keeps only the top byte of x, since the
  // low bits of such a generator repeat quickly.
  std::vector<std::uint8_t> bytes(source_count(c) * size_of(c.from));
  std::uint32_t x = 0x12345678u;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  if (c.from == el::f32) {
    const std::uint32_t specials[] = {0x3f808000u, 0x3f818000u, 0x7f800001u, 0xffffffffu,
                                      0x7f800000u, 0x80000000u, 0x7f7fffffu, 0x3f80ffffu};
    // Special values overwrite leading elements only while they fit: (i + 1) × 4 must not exceed
    // the size, so a five-float source gets the first five.
    for (std::size_t i = 0; i < std::size(specials) && (i + 1) * 4 <= bytes.size(); ++i)
      std::memcpy(bytes.data() + i * 4, &specials[i], 4);
  }
  return bytes;
}

// An argument as the runtime sets it.
struct arg {
  // in_buffer and out_buffer stand for the two buffers convert creates; unset leaves that index
  // never set.
  enum kind { in_buffer, out_buffer, u32, u64, f64, unset } what;
  // Integer payload for u32 and u64; u32 values are narrowed when they are set.
  std::uint64_t value = 0;
  // Payload for f64 only.
  double real = 0;
};
// Short forms for integer arguments of each width. The width matters because the converter checks
// it.
arg u32(std::uint64_t v) {
  return {arg::u32, v};
}
arg u64(std::uint64_t v) {
  return {arg::u64, v};
}

// The 17 arguments of a conversion, in the converter's own order.
std::vector<arg> arguments_of(const conversion& c) {
  // Indices 0 and 1 are the buffers and 2 and 3 the layout codes. Indices 4 to 7 are the source n,
  // c, h, w and 10 to 13 the destination n, c, h, w; the rest carry the block size or constants,
  // depending on the map.
  const arg in{arg::in_buffer}, out{arg::out_buffer}, one = u32(1), unit{arg::f64, 0, 1.0};
  // Rows are indexed by the enumerator's position, source code then destination code, so they must
  // stay in enum order. The row for same is never read.
  const std::uint64_t codes[][2] = {{3, 4}, {4, 3}, {1, 5}, {0, 0}};
  auto code = codes[static_cast<int>(c.map)];
  const auto& s = c.s;
  const auto& d = c.d;
  switch (c.map) {
    case layout::to_blocked:
      return {in,        out,       u32(code[0]), u32(code[1]), u64(s[0]), u64(s[1]),
              u64(s[2]), u64(s[3]), one,          one,          u64(d[0]), u64(d[1]),
              u64(d[2]), u64(d[3]), u32(c.block), one,          unit};
    case layout::from_blocked:
      return {in,        out,       u32(code[0]), u32(code[1]), u64(s[0]), u64(s[1]),
              u64(s[2]), u64(s[3]), u64(c.block), one,          u64(d[0]), u64(d[1]),
              u64(d[2]), u64(d[3]), one,          one,          one};
    case layout::to_width_blocked:
      return {in,  out, u32(code[0]), u32(code[1]), one,       one, u64(s[2]), u64(s[3]), one,
              one, one, one,          u64(d[2]),    u64(d[3]), one, one,       unit};
    case layout::same:
      // The NHW element-wise converters take code 2 and a fixed c of 1; the other element-wise
      // converter takes code 3 and all four extents.
      if (std::string(c.name).find("NHW") != std::string::npos)
        return {in,  out,       u32(2), u32(2),    u64(s[0]), one, u64(s[2]), u64(s[3]), one,
                one, u64(d[0]), one,    u64(d[2]), u64(d[3]), one, one,       one};
      return {in,  out,       u32(3),    u32(3),    u64(s[0]), u64(s[1]), u64(s[2]), u64(s[3]), one,
              one, u64(d[0]), u64(d[1]), u64(d[2]), u64(d[3]), one,       one,       one};
  }
  // Reached only for a value outside the four enumerators; an empty list sets no arguments.
  return {};
}

// Result of one run: its final state, its error text, and the output buffer read back afterwards.
struct outcome {
  qel::command_state state;
  std::string text;
  std::vector<std::uint8_t> out;
};

// Filling the output with this value lets a test tell bytes the converter never wrote apart from
// written zeros.
constexpr std::uint8_t stale = 0x5a;  // what the output buffer held before

class PlTest : public ::testing::Test {
 protected:
  // Each test starts from a reset emulator and the default converter container on device 1.
  // TearDown resets again, so faults and capacity limits set by one test do not carry into the
  // next.
  void SetUp() override {
    qel::emu::reset();
    open({});
  }
  void TearDown() override { qel::emu::reset(); }

  // Builds a container of the programmable-logic converters, writes it to a file, registers it on
  // device 1 and opens a shared context. Calling it again replaces dev and ctx.
  void open(const std::vector<std::pair<std::string, std::uint64_t>>& props) {
    // A container with properties gets uuid 0x71 instead of 0x70, so it never shares a uuid with
    // the default container.
    qel::fabpak_builder b(test_uuid(props.empty() ? 0x70 : 0x71));
    b.add_pl_converters();
    for (const auto& [k, v] : props) b.set_property(k, v);
    const auto bytes = b.build();
    // The runtime loads the container from a file: one of this process
    // alone, as the suite's tests run in processes side by side.
    const std::string path =
        ::testing::TempDir() + "qel_pl_test_" + std::to_string(::getpid()) + ".fabpak";
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Device 1 holds the programmable-logic kernels.
    dev = qel::device(1);
    qel::fabpak container(path);
    dev.register_fabpak(container);
    ctx = qel::hw_context(dev, container.get_uuid(), qel::hw_context::access_mode::shared);
  }

  outcome convert(const conversion& c, const std::vector<std::uint8_t>& src, std::size_t out_size,
                  const std::vector<arg>& args) {
    // The kernel is looked up by converter name on every call. group_id 0 and 1 place the two
    // buffers in the memory groups of arguments 0 and 1.
    qel::kernel k(ctx, c.name);
    qel::bo in(dev, src.size(), k.group_id(0)), out(dev, out_size, k.group_id(1));
    std::memcpy(in.map(), src.data(), src.size());
    in.sync(qel::bo::direction::to_device);
    // Stale bytes go in before the run, so any byte the run leaves alone still reads as stale.
    std::memset(out.map(), stale, out_size);
    qel::run r(k);
    // Arguments are set at their list index in list order. Unset entries are skipped, and entries
    // beyond the 17th are still passed on.
    for (std::size_t i = 0; i < args.size(); ++i) {
      const int at = static_cast<int>(i);
      switch (args[i].what) {
        case arg::in_buffer:
          r.set_arg_at_index(at, in);
          break;
        case arg::out_buffer:
          r.set_arg_at_index(at, out);
          break;
        case arg::u32:
          // The cast makes a 4-byte argument, while the u64 case passes an 8-byte value; the
          // converter tells the two apart.
          r.set_arg_at_index(at, static_cast<std::uint32_t>(args[i].value));
          break;
        case arg::u64:
          r.set_arg_at_index(at, args[i].value);
          break;
        case arg::f64:
          r.set_arg_at_index(at, args[i].real);
          break;
        case arg::unset:
          break;
      }
    }
    r.start();
    // State and error text are taken right after the wait. The output is read back whatever the
    // state, so error tests can check that it stayed stale.
    outcome o{r.wait(std::chrono::milliseconds(0)), r.error_text(), {}};
    out.sync(qel::bo::direction::from_device);
    const auto* p = out.map<const std::uint8_t*>();
    o.out.assign(p, p + out_size);
    return o;
  }

  outcome convert(const conversion& c) {
    const auto src = source_bytes(c);
    // The output size follows from the reference map: 336 elements × 2 bytes = 672 for the first
    // table entry.
    return convert(c, src, reference_map(c).size() * size_of(c.to), arguments_of(c));
  }

  qel::device dev;
  qel::hw_context ctx;
};

// Odd shapes: channels not a multiple of the block, widths not a multiple of
// 4 or 8, several batches, device extents larger than the CPU ones.
const conversion conversions[] = {
    {"NCHWFp32ToHCWNCsBf16_PL",
     layout::to_blocked,
     el::f32,
     el::bf16,
     {2, 5, 3, 7},
     {2, 8, 3, 7},
     8},
    {"NCHWFp32ToHCWNCsBf16_PL",
     layout::to_blocked,
     el::f32,
     el::bf16,
     {3, 6, 2, 5},
     {3, 8, 4, 6},
     4},
    {"NCHWInt8ToHCWNCsInt8_PL", layout::to_blocked, el::i8, el::i8, {3, 6, 2, 5}, {3, 8, 2, 5}, 4},
    {"NCHWInt8ToHCWNCsInt8_PL",
     layout::to_blocked,
     el::i8,
     el::i8,
     {2, 11, 3, 9},
     {2, 16, 3, 9},
     8},
    {"HWFp32ToWo4HW4Bf16_PL",
     layout::to_width_blocked,
     el::f32,
     el::bf16,
     {1, 1, 3, 7},
     {1, 1, 3, 7}},
    {"HWFp32ToWo4HW4Bf16_PL",
     layout::to_width_blocked,
     el::f32,
     el::bf16,
     {1, 1, 2, 5},
     {1, 1, 3, 12}},
    {"HWInt8ToWo4HW4Int8_PL",
     layout::to_width_blocked,
     el::i8,
     el::i8,
     {1, 1, 5, 10},
     {1, 1, 5, 10}},
    {"HCWNCsBf16ToNCHWFp32_PL",
     layout::from_blocked,
     el::bf16,
     el::f32,
     {2, 8, 3, 7},
     {2, 5, 3, 7},
     8},
    {"HCWNCsBf16ToNCHWFp32_PL",
     layout::from_blocked,
     el::bf16,
     el::f32,
     {3, 8, 4, 9},
     {2, 6, 3, 7},
     4},
    {"HCWNCsInt8ToNCHWInt8_PL",
     layout::from_blocked,
     el::i8,
     el::i8,
     {3, 16, 2, 5},
     {3, 12, 2, 5},
     8},
    {"HCWNCsInt8ToNCHWInt8_PL",
     layout::from_blocked,
     el::i8,
     el::i8,
     {2, 4, 3, 3},
     {2, 3, 3, 3},
     4},
    {"NHWBf16ToNHWFp32_PL", layout::same, el::bf16, el::f32, {2, 1, 3, 5}, {2, 1, 3, 5}},
    {"Bf16ToFp32_PL", layout::same, el::bf16, el::f32, {2, 3, 4, 5}, {2, 3, 4, 5}},
    {"NHWInt8ToNHWInt8_PL", layout::same, el::i8, el::i8, {3, 1, 2, 7}, {3, 1, 2, 7}},
};

// Trace label with both shapes, e.g. NCHWFp32ToHCWNCsBf16_PL 2 5 3 7 -> 2 8 3 7 block 8, so a
// failure names its table entry.
std::string describe(const conversion& c) {
  std::string t = c.name;
  for (auto v : c.s) t += " " + std::to_string(v);
  t += " ->";
  for (auto v : c.d) t += " " + std::to_string(v);
  return t + " block " + std::to_string(c.block);
}

TEST_F(PlTest, ConvertersMatchTheIndexMaps) {
  for (const auto& c : conversions) {
    SCOPED_TRACE(describe(c));
    const auto got = convert(c);
    // ASSERT ends the test at the first conversion that does not complete, printing its error
    // text.
    ASSERT_EQ(got.state, qel::command_state::completed) << got.text;
    EXPECT_EQ(got.out, reference(c, source_bytes(c)));
  }
}

TEST_F(PlTest, FloatsRoundToNearestEvenAndNaNStaysNaN) {
  // 1.00390625 ties to even, 1.01171875 ties up, a signalling NaN and an
  // all-ones NaN stay NaN (quiet), the largest float rounds to infinity.
  const conversion c{"HWFp32ToWo4HW4Bf16_PL",
                     layout::to_width_blocked,
                     el::f32,
                     el::bf16,
                     {1, 1, 1, 5},
                     {1, 1, 1, 5}};
  const std::uint32_t in[] = {0x3f808000u, 0x3f818000u, 0x7f800001u, 0xffffffffu, 0x7f7fffffu};
  std::vector<std::uint8_t> src(sizeof in);
  std::memcpy(src.data(), in, sizeof in);
  // Five columns make ceil(5 / 4) = 2 width groups of 4 bf16 lanes, which is 16 bytes and matches
  // the reference map.
  const auto got = convert(c, src, 16, arguments_of(c));
  ASSERT_EQ(got.state, qel::command_state::completed) << got.text;
  std::uint16_t out[8];
  // Lanes 6 and 7 are zero padding like lane 5 and are not checked.
  std::memcpy(out, got.out.data(), sizeof out);
  EXPECT_EQ(out[0], 0x3f80);
  EXPECT_EQ(out[1], 0x3f82);
  EXPECT_EQ(out[2], 0x7fc0);
  EXPECT_EQ(out[3], 0xffff);
  EXPECT_EQ(out[4], 0x7f80);  // second block: column 4, then zeros
  EXPECT_EQ(out[5], 0);
}

TEST_F(PlTest, EmptyTensorsConvertNothingAtOnce) {
  // No batch, but vast other extents: nothing to convert, and no loop over
  // the others.
  const std::uint64_t vast = 1ull << 40;
  // Each case pairs a zero extent with extents of 2^40, so a converter that looped over those
  // would not finish.
  const conversion cases[] = {
      {"NCHWFp32ToHCWNCsBf16_PL",
       layout::to_blocked,
       el::f32,
       el::bf16,
       {0, 1, 1, 1},
       {0, vast, vast, vast},
       8},
      {"HCWNCsInt8ToNCHWInt8_PL",
       layout::from_blocked,
       el::i8,
       el::i8,
       {vast, vast, vast, 0},
       {vast, vast, vast, 0},
       8},
      {"HWInt8ToWo4HW4Int8_PL",
       layout::to_width_blocked,
       el::i8,
       el::i8,
       {1, 1, 0, 1},
       {1, 1, 0, vast}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A one-byte source and a 16-byte output are enough because nothing is read or written; the
    // output must still be all stale.
    const auto got = convert(c, {0}, 16, arguments_of(c));
    EXPECT_EQ(got.state, qel::command_state::completed) << got.text;
    EXPECT_EQ(got.out, std::vector<std::uint8_t>(16, stale));
  }
}

TEST_F(PlTest, BadArgumentsEndInErrorNamingTheArgument) {
  // Its buffers are 840 source and 672 destination bytes, the sizes the buffer messages below
  // quote.
  const conversion in8{"NCHWFp32ToHCWNCsBf16_PL",
                       layout::to_blocked,
                       el::f32,
                       el::bf16,
                       {2, 5, 3, 7},
                       {2, 8, 3, 7},
                       8};
  // Read-back: a blocked bf16 source of 336 elements (672 bytes) to five-channel floats.
  const conversion back{"HCWNCsBf16ToNCHWFp32_PL",
                        layout::from_blocked,
                        el::bf16,
                        el::f32,
                        {2, 8, 3, 7},
                        {2, 5, 3, 7},
                        8};
  // Element-wise int8 copy, used for the shape-mismatch case.
  const conversion nhw{"NHWInt8ToNHWInt8_PL", layout::same, el::i8, el::i8,
                       {3, 1, 2, 7},          {3, 1, 2, 7}};
  // One argument replaced in an otherwise valid list, plus a fragment that the error text must
  // contain.
  struct bad {
    const char* what;
    // Refers to one of the three conversions above, which outlive the loop.
    const conversion& c;
    std::size_t index;
    arg replacement;
    const char* expected;
  };
  // Worked sizes: destination h 4 makes in8 need 4 × 1 × 7 × 2 × 8 × 2 = 896 bytes against 672.
  // Source c 16 makes back need 3 × 2 × 7 × 2 × 8 × 2 = 1344 against 672. Source n 2^62 overflows
  // the 64-bit size product.
  const bad cases[] = {
      {"source code", in8, 2, u32(4), "argument 2 (source layout code) is 4, expected 3"},
      {"destination code", back, 3, u32(4), "argument 3 (destination layout code)"},
      {"block 5", in8, 14, u32(5), "argument 14 (block size) must be 4 or 8"},
      {"block 8 bytes wide", in8, 14, u64(8), "argument 14 (block size) must be a value of 4"},
      {"read-back block 4 bytes wide", back, 8, u32(8),
       "argument 8 (block size) must be a value of 8"},
      {"read-back block 0", back, 8, u64(0), "argument 8 (block size) must be 4 or 8"},
      {"extent 4 bytes wide", in8, 5, u32(5), "argument 5 (source c) must be a value of 8"},
      {"constant 2", in8, 9, u32(2), "argument 9 (constant 1) must be 1"},
      {"constant 2.0", in8, 16, {arg::f64, 0, 2.0}, "argument 16 (constant 1.0) must be 1.0"},
      {"constant 1.0 as an integer", in8, 16, u32(1),
       "argument 16 (constant 1.0) must be a value of 8"},
      {"value for a buffer", in8, 0, u64(0x100000000),
       "argument 0 (source buffer) must be a buffer"},
      {"buffer for a value", back, 4, {arg::in_buffer}, "argument 4 (source n) must be a value"},
      {"missing argument", in8, 16, {arg::unset}, "argument 16 (constant 1.0) is not set"},
      {"device smaller than CPU", in8, 13, u64(6),
       "argument 13 (destination w) 6 is smaller than argument 7 (source w) 7"},
      {"CPU larger than device", back, 11, u64(9),
       "argument 11 (destination c) 9 is larger than argument 5 (source c) 8"},
      {"destination beyond its buffer", in8, 12, u64(4),
       "more than argument 1 (destination buffer) holds (672 bytes)"},
      {"source beyond its buffer", back, 5, u64(16),
       "more than argument 0 (source buffer) holds (672 bytes)"},
      {"extents overflow", back, 4, u64(1ull << 62), "argument 0 (source buffer)"},
      {"element-wise shapes differ", nhw, 12, u64(3),
       "argument 12 (destination h) 3 differs from argument 6 (source h) 2"},
      {"output over the input",
       in8,
       1,
       {arg::in_buffer},
       "argument 1 (destination buffer) overlaps argument 0"},
  };
  for (const auto& b : cases) {
    SCOPED_TRACE(b.what);
    auto args = arguments_of(b.c);
    // Buffers and output size still come from the unmodified conversion, so only the replaced
    // argument is wrong.
    args[b.index] = b.replacement;
    const auto src = source_bytes(b.c);
    const auto out_size = reference_map(b.c).size() * size_of(b.c.to);
    const auto got = convert(b.c, src, out_size, args);
    EXPECT_EQ(got.state, qel::command_state::error);
    EXPECT_NE(got.text.find(b.expected), std::string::npos) << got.text;
    // rfind at position 0 checks that the text starts with the converter name.
    EXPECT_EQ(got.text.rfind(b.c.name, 0), 0u) << got.text;
    // Rejection must come before any byte is written.
    EXPECT_EQ(got.out, std::vector<std::uint8_t>(out_size, stale)) << "output touched";
  }
  // An argument beyond the 17.
  auto args = arguments_of(in8);
  // An eighteenth argument, index 17, is rejected even though the first 17 are valid.
  args.push_back(u32(1));
  const auto got = convert(in8, source_bytes(in8), 672, args);
  EXPECT_EQ(got.state, qel::command_state::error);
  EXPECT_NE(got.text.find("argument 17 is set"), std::string::npos) << got.text;
}

TEST_F(PlTest, KernelsExistOnlyByConverterNameAndOnTheirDevice) {
  try {
    // A converter-like name that the container does not list must fail, and the error must quote
    // the name.
    qel::kernel k(ctx, "NCHWFp32ToNHWCBf16_PL");
    FAIL() << "created a kernel the container does not list";
  } catch (const qel::error& e) {
    EXPECT_NE(std::string(e.what()).find("\"NCHWFp32ToNHWCBf16_PL\""), std::string::npos);
  }
  qel::kernel k(ctx, "Bf16ToFp32_PL");
  // On device 1, a converter's arguments 0 and 1 map to groups 0 and 1.
  EXPECT_EQ(k.group_id(0), 0u);
  EXPECT_EQ(k.group_id(1), 1u);

  // A "pl" kernel must be a converter; "pl" lives on device 1, "dpu" on 0.
  const auto bytes = qel::fabpak_builder(test_uuid(0x72))
                         .add_kernel("Transpose_PL", "pl")
                         .add_kernel("Bf16ToFp32_PL", "pl")
                         .add_kernel("DPU")
                         .add_kernel("NOOP", "noop")
                         .build();
  // mixed lists an unknown pl kernel, a real converter, one kernel added without a kind and a noop
  // kernel.
  const qel::fabpak mixed(bytes);
  // For each index, mixed is registered and the kernel belonging to the other device is tried. The
  // noop kernel is accepted on both devices, and the error must name the device index.
  for (unsigned int index : {0u, 1u}) {
    qel::device d(index);
    d.register_fabpak(mixed);
    qel::hw_context c(d, mixed.get_uuid(), qel::hw_context::access_mode::shared);
    SCOPED_TRACE(index);
    EXPECT_NO_THROW(qel::kernel(c, "NOOP"));
    try {
      qel::kernel bad(c, index == 0 ? "Bf16ToFp32_PL" : "DPU");
      FAIL() << "kernel created on the wrong device";
    } catch (const qel::error& e) {
      EXPECT_NE(std::string(e.what()).find("device " + std::to_string(index)), std::string::npos)
          << e.what();
    }
  }
  // The fixture's dev still holds device 1 open, so the registration from the loop applies and the
  // context can be created.
  qel::device d1(1);
  qel::hw_context c1(d1, mixed.get_uuid(), qel::hw_context::access_mode::shared);
  try {
    // Listing an unknown name as pl passes parsing and registration; the failure comes only when
    // the kernel is created.
    qel::kernel bad(c1, "Transpose_PL");
    FAIL() << "created an unknown converter";
  } catch (const qel::error& e) {
    EXPECT_NE(std::string(e.what()).find("\"Transpose_PL\" is not a programmable-logic converter"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(PlTest, FaultsAndMemoryCapacityApplyToTheFabric) {
  const auto& c = conversions[0];
  // runs_submitted() + 1 targets the next run, the one convert starts, so only that run times out.
  qel::emu::set_fault(qel::emu::runs_submitted() + 1, qel::command_state::timeout);
  const auto failed = convert(c);
  EXPECT_EQ(failed.state, qel::command_state::timeout);
  // A timed-out run leaves the output untouched.
  EXPECT_EQ(failed.out, std::vector<std::uint8_t>(failed.out.size(), stale));
  const auto next = convert(c);
  ASSERT_EQ(next.state, qel::command_state::completed) << next.text;
  EXPECT_EQ(next.out, reference(c, source_bytes(c)));

  // Capacity is set 4096 bytes above what is in use, so an 8192-byte buffer cannot fit.
  qel::emu::set_memory_capacity(qel::emu::memory_in_use() + 4096);
  qel::kernel k(ctx, c.name);
  EXPECT_THROW(qel::bo(dev, 8192, k.group_id(0)), qel::error);
}

TEST_F(PlTest, SimulatedTimeFollowsTheBytesConverted) {
  // 1 byte per microsecond: the 840 float source bytes and 672 bfloat16
  // destination bytes take 1512 us, plus 1 ms per run.
  open({{"bytes_per_us", 1}, {"run_overhead_ns", 1000000}});
  const auto start = std::chrono::steady_clock::now();
  const auto got = convert(conversions[0]);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(got.state, qel::command_state::completed) << got.text;
  // 840 + 672 = 1512 us of transfer plus 1000 us of overhead gives 2512 us. Only a lower bound is
  // checked, since wall time also covers setup and read-back.
  EXPECT_GE(took, std::chrono::microseconds(2512));
}

}  // namespace
