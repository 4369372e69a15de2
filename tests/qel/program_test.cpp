/*
 * Exercises program instructions built with qel::program::builder and run on the emulated DPU. It
 * covers copies and fills through argument and control-word operands, rejection of bad operands
 * and malformed instruction buffers, fault instructions, pointwise convolutions, element-wise adds
 * and ELF-packaged kernels. Each test makes buffers through the fixture's test_device, runs the
 * built program with txn_run, and compares results with reference arithmetic written here. The
 * buffer list given to txn_run becomes arguments 3, 4, 5 and 6 in order. Failures must end in an
 * error state with a message and leave destination buffers as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <sstream>

#include "test_device.hpp"

namespace {

using qel::command_state;
using qel::program::builder;
using qel::program::operand;
using qel_test::address_offset;
using qel_test::contents;
using qel_test::finish;
using qel_test::test_device;

class ProgramTest : public ::testing::Test {
 protected:
  // Clears faults and limits that earlier tests left in the emulator.
  void SetUp() override { qel::emu::reset(); }
  test_device t;

  // Byte i holds first + i modulo 256, so a byte read back identifies its source offset;
  // filled(256, 1) holds 5 at offset 4.
  qel::bo filled(std::size_t size, std::uint8_t first) {
    auto b = t.buffer(size);
    for (std::size_t i = 0; i < size; ++i)
      b.map<std::uint8_t*>()[i] = static_cast<std::uint8_t>(first + i);
    return b;
  }
};

// Plain reference arithmetic, written independently of the device code.
std::uint16_t ref_bf16(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  // A NaN keeps its top half with the quiet bit 0x40 set.
  if (std::isnan(f)) return static_cast<std::uint16_t>((u >> 16) | 0x40);
  const std::uint32_t lower = u & 0xFFFF, upper = u >> 16;
  // Round to nearest with ties to even: 0x3f808000 has lower exactly 0x8000 and an even upper, so
  // it stays 0x3f80.
  const bool up = lower > 0x8000 || (lower == 0x8000 && (upper & 1));
  return static_cast<std::uint16_t>(upper + (up ? 1 : 0));
}
float ref_float(std::uint16_t b) {
  // Every bf16 value widens exactly by becoming the float's top 16 bits.
  std::uint32_t u = std::uint32_t{b} << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
std::size_t hcwnc8(const qel::program::conv_shape& s, std::size_t channels, std::size_t h,
                   std::size_t c, std::size_t w, std::size_t n) {
  // Channels are padded to whole blocks of 8: with 11 channels there are 2 blocks, and channel 9
  // is lane 1 of block 1.
  const std::size_t blocks = (channels + 7) / 8;
  return (((h * blocks + c / 8) * s.width + w) * s.batch + n) * 8 + c % 8;
}
std::size_t tensor_elems(const qel::program::conv_shape& s, std::size_t channels) {
  // Element count including padding channels: 11 and 13 channels both take 16 lanes per position.
  return s.height * ((channels + 7) / 8) * 8 * s.width * s.batch;
}

TEST_F(ProgramTest, CopyResolvesArgumentsAddressesAndControlWords) {
  auto src = filled(256, 1);
  auto dst = t.buffer(256);
  auto ctrl = t.buffer(64);
  // Control word: address + offset in the low 48 bits, unrelated bits above.
  const std::uint64_t word = (0xABCDull << 48) | (dst.address() + address_offset + 100);
  // The word goes at byte 16 of ctrl, where control_word(5, 16, 8) reads it.
  ctrl.write(&word, 8, 16);

  builder p;
  // argument(i, off) is argument i plus a byte offset. The second copy's destination is the
  // control word's target plus 8: dst + 100 + 8 = 108, which the checks below read.
  p.copy(operand::argument(4, 0), operand::argument(3, 4), 32)              // by address
      .copy(operand::control_word(5, 16, 8), operand::argument(3, 40), 16)  // by control word
      .fill(operand::argument(4, 200), 0xEE, 8);
  auto instr = t.instruction_bo(p);
  auto r = t.txn_run(instr, {src, dst, ctrl});
  ASSERT_EQ(finish(r), command_state::completed) << r.error_text();

  const auto out = contents<std::uint8_t>(dst);
  // src byte 4 holds 5 and byte 40 holds 41, which gives the expected runs.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(out[i], static_cast<std::uint8_t>(5 + i));
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(out[108 + i], static_cast<std::uint8_t>(41 + i));
  for (std::size_t i = 200; i < 208; ++i) EXPECT_EQ(out[i], 0xEE);
  // The bytes just past each written range stay zero, so no copy or fill ran long.
  EXPECT_EQ(out[32], 0);
  EXPECT_EQ(out[208], 0);
}

TEST_F(ProgramTest, BadOperandsEndInErrorAndTouchNothing) {
  auto src = filled(64, 1);
  auto dst = t.buffer(64);
  auto ctrl = t.buffer(64);
  std::uint64_t stale_address;
  {
    auto gone = t.buffer(64);
    // Address of a buffer freed at the end of this block, for the freed-buffer case.
    stale_address = gone.address() + address_offset;
  }
  // Word 0 is zero, word 1 the freed address, and word 2 points 60 bytes into the 64-byte src, so
  // an 8-byte read from it runs past the end.
  const std::uint64_t words[] = {0, stale_address, src.address() + address_offset + 60};
  ctrl.write(words, sizeof words, 0);

  struct bad {
    const char* name;
    operand dst, src;
    std::uint64_t bytes;
    const char* message;
  };
  // Past the end: src offset 1 plus 64 bytes needs 65. control_word(5, 60) reads an 8-byte word
  // that starts 4 bytes before ctrl ends. Argument 0 holds the opcode rather than an address, and
  // argument 9 is never set.
  const std::vector<bad> cases = {
      {"past the end by address", operand::argument(4), operand::argument(3, 1), 64,
       "not inside a live buffer"},
      {"argument not set", operand::argument(4), operand::argument(9), 4, "is not set"},
      {"argument is not an address", operand::argument(4), operand::argument(0), 4,
       "not a device address"},
      {"unpatched control word", operand::argument(4), operand::control_word(5, 0), 4,
       "not a device address"},
      {"control word of a freed buffer", operand::argument(4), operand::control_word(5, 8), 4,
       "not inside a live buffer"},
      {"control word range past the end", operand::argument(4), operand::control_word(5, 16), 8,
       "not inside a live buffer"},
      {"control word outside the packet", operand::argument(4), operand::control_word(5, 60), 4,
       "not inside a live buffer"},
      {"missing operand", operand::argument(4), operand::none(), 4, "missing"},
      {"offset overflow", operand::argument(4), operand::argument(3, ~0ull), 4, "overflows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    builder p;
    p.copy(c.dst, c.src, c.bytes);
    auto instr = t.instruction_bo(p);
    auto r = t.txn_run(instr, {src, dst, ctrl});
    EXPECT_EQ(finish(r), command_state::error);
    EXPECT_NE(r.error_text().find(c.message), std::string::npos) << r.error_text();
    // Every case must fail before writing, leaving dst all zeros.
    EXPECT_EQ(contents<std::uint8_t>(dst), std::vector<std::uint8_t>(64, 0));
  }
}

// A run executing again finds its addresses afresh: a buffer freed in between
// is not reached, and the one whose address replaces it is.
TEST_F(ProgramTest, RepeatedRunsSeeBuffersFreedAndReplaced) {
  auto dst = t.buffer(64);
  builder p;
  p.copy(operand::argument(4), operand::argument(3), 8);
  auto instr = t.instruction_bo(p);
  auto src = std::make_optional(filled(64, 1));
  auto r = t.txn_run(instr, {*src, dst});  // addresses: the run does not keep `src`
  ASSERT_EQ(finish(r), command_state::completed) << r.error_text();
  std::ostringstream expected;
  // The text is built while src still exists, so its address can be read.
  expected << "instruction 0: copy source of 8 bytes at device address 0x" << std::hex
           << src->address() << " (from argument 3) is not inside a live buffer";
  src.reset();
  // dst[0] holds 1 from the first copy; clearing it shows whether the failing run copied anything.
  dst.map<std::uint8_t*>()[0] = 0;
  // finish on the same run executes it again, with the freed address still in argument 3.
  EXPECT_EQ(finish(r), command_state::error);
  EXPECT_EQ(r.error_text(), expected.str());
  EXPECT_EQ(dst.map<std::uint8_t*>()[0], 0);

  auto other = filled(64, 50);
  // Pointing argument 3 at a new buffer makes the next execution copy that buffer's first byte,
  // 50.
  r.set_arg_at_index(3, other.address() + address_offset);
  ASSERT_EQ(finish(r), command_state::completed) << r.error_text();
  EXPECT_EQ(dst.map<std::uint8_t*>()[0], 50);
}

TEST_F(ProgramTest, MalformedInstructionBuffersEndInError) {
  auto dst = t.buffer(64);
  builder p;
  p.fill(operand::argument(3), 1, 8).fill(operand::argument(3, 8), 2, 8);
  // The encoded buffer the builder would upload; each case damages its own copy.
  const auto good = p.instruction_buffer();
  struct bad {
    const char* name;
    std::function<void(std::vector<char>&, std::uint64_t&)> apply;
  };
  const std::vector<bad> cases = {
      {"word count beyond the buffer", [](auto& b, auto& words) { words = b.size() / 4 + 1; }},
      {"op type not 0", [](auto& b, auto&) { b[0] = 1; }},
      {"op size beyond the words", [](auto& b, auto&) { b[5] = 0x10; }},
      {"no program magic", [](auto& b, auto&) { b[8] = 'X'; }},
      {"instruction count mismatch", [](auto& b, auto&) { b[16] = 3; }},
      {"unknown opcode", [](auto& b, auto&) { b[24] = 99; }},
      {"bad instruction length", [](auto& b, auto&) { b[26] = 44; }},
      {"transaction size mismatch", [](auto& b, auto&) { b[20] = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = good;
    // words is the count passed as argument 2; only the first case changes it.
    std::uint64_t words = bytes.size() / 4;
    c.apply(bytes, words);
    // Built by hand in the DPU kernel's memory group 1, so the damaged bytes are uploaded as they
    // are.
    qel::bo instr(t.ctx, bytes.size(), qel::bo::flags::cacheable, t.dpu.group_id(1));
    instr.write(bytes.data());
    auto r = t.txn_run(instr, {dst});
    // Overrides the word count that txn_run set.
    r.set_arg_at_index(2, words);
    EXPECT_EQ(finish(r), command_state::error) << r.error_text();
    EXPECT_EQ(contents<std::uint8_t>(dst), std::vector<std::uint8_t>(64, 0));
  }
  // Opcodes other than 2 on an instruction-buffer kernel.
  for (std::uint64_t opcode : {0ull, 3ull, 7ull}) {
    auto instr = t.instruction_bo(p);
    auto r = t.txn_run(instr, {dst});
    // Only the opcode argument changes; the instruction buffer itself is valid.
    r.set_arg_at_index(0, opcode);
    EXPECT_EQ(finish(r), command_state::error);
  }
}

TEST_F(ProgramTest, FaultInstructionEndsTheRunInItsState) {
  for (auto s : {command_state::error, command_state::abort, command_state::timeout,
                 command_state::no_response}) {
    builder p;
    // A single fault instruction ends the run in the given state, which finish returns.
    p.fault(s);
    auto instr = t.instruction_bo(p);
    auto r = t.txn_run(instr, {});
    EXPECT_EQ(finish(r), s);
  }
}

TEST_F(ProgramTest, Bf16PointwiseConvolutionMatchesReference) {
  // Channel counts go to the helpers separately: 11 input and 13 output.
  const qel::program::conv_shape s{2, 3, 2, 11, 13};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> val(-2.0f, 2.0f);
  // Both tensors take 16 lanes per position, for 11 and for 13 channels, at 2 bytes each.
  auto x = t.buffer(tensor_elems(s, 11) * 2), y = t.buffer(tensor_elems(s, 13) * 2);
  // Weights are 13 × 11 bf16 values indexed co × 11 + ci; the bias is 13 floats.
  auto w = t.buffer(13 * 11 * 2), b = t.buffer(13 * 4);
  for (std::size_t i = 0; i < tensor_elems(s, 11); ++i)
    x.map<std::uint16_t*>()[i] = ref_bf16(val(rng));
  for (std::size_t i = 0; i < 13 * 11; ++i) w.map<std::uint16_t*>()[i] = ref_bf16(val(rng));
  for (std::size_t i = 0; i < 13; ++i) b.map<float*>()[i] = val(rng);

  for (bool relu : {false, true}) {
    SCOPED_TRACE(relu);
    // The 0xFF fill makes unwritten bytes visible; padding lanes 13 to 15 must come out as 0.
    std::memset(y.map(), 0xFF, y.size());
    builder p;
    p.conv1x1_bf16(s, operand::argument(4), operand::argument(3), operand::argument(5),
                   operand::argument(6), relu);
    auto instr = t.instruction_bo(p);
    auto r = t.txn_run(instr, {x, y, w, b});
    ASSERT_EQ(finish(r), command_state::completed) << r.error_text();

    const auto* xs = x.map<const std::uint16_t*>();
    const auto* ws = w.map<const std::uint16_t*>();
    const auto* ys = y.map<const std::uint16_t*>();
    for (std::size_t h = 0; h < s.height; ++h)
      for (std::size_t ww = 0; ww < s.width; ++ww)
        for (std::size_t n = 0; n < s.batch; ++n)
          for (std::size_t co = 0; co < 16; ++co) {
            std::uint16_t expect = 0;
            if (co < 13) {
              // The reference sums in float, bias first and then input channels in order, and
              // rounds to bf16 once at the end, with ReLU applied before rounding. The comparison
              // is exact, so a different summation order could change the result.
              float acc = b.map<const float*>()[co];
              for (std::size_t ci = 0; ci < 11; ++ci)
                acc += ref_float(xs[hcwnc8(s, 11, h, ci, ww, n)]) * ref_float(ws[co * 11 + ci]);
              if (relu) acc = std::max(acc, 0.0f);
              expect = ref_bf16(acc);
            }
            ASSERT_EQ(ys[hcwnc8(s, 13, h, co, ww, n)], expect) << h << ww << n << co;
          }
  }
}

TEST_F(ProgramTest, Int8PointwiseConvolutionMatchesReference) {
  const qel::program::conv_shape s{1, 4, 1, 9, 5};
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> i8(-128, 127);
  // x and y take 16 lanes per position for 9 and 5 channels. Weights are 5 × 9 bytes indexed co ×
  // 9 + ci, and the bias is 5 int32 values.
  auto x = t.buffer(tensor_elems(s, 9)), y = t.buffer(tensor_elems(s, 5));
  auto w = t.buffer(5 * 9), b = t.buffer(5 * 4);
  for (std::size_t i = 0; i < x.size(); ++i)
    x.map<std::int8_t*>()[i] = static_cast<std::int8_t>(i8(rng));
  for (std::size_t i = 0; i < w.size(); ++i)
    w.map<std::int8_t*>()[i] = static_cast<std::int8_t>(i8(rng));
  for (std::size_t i = 0; i < 5; ++i)
    b.map<std::int32_t*>()[i] = static_cast<std::int32_t>(i8(rng) * 100);

  // Three requantization settings, each run with and without ReLU.
  const std::vector<qel::program::requant> qs = {
      {0, 0, 1, 0}, {3, -5, 1 << 14, 20}, {-7, 10, 12345, 17}};
  for (const auto& q : qs)
    for (bool relu : {false, true}) {
      SCOPED_TRACE(std::to_string(q.shift) + (relu ? " relu" : ""));
      builder p;
      p.conv1x1_int8(s, q, operand::argument(4), operand::argument(3), operand::argument(5),
                     operand::argument(6), relu);
      auto instr = t.instruction_bo(p);
      auto r = t.txn_run(instr, {x, y, w, b});
      ASSERT_EQ(finish(r), command_state::completed) << r.error_text();
      // Only h 0 and n 0 are checked; lanes 5 to 7 of the single 8-channel block must be 0.
      for (std::size_t ww = 0; ww < s.width; ++ww)
        for (std::size_t co = 0; co < 8; ++co) {
          std::int64_t expect = 0;
          if (co < 5) {
            std::int64_t acc = b.map<const std::int32_t*>()[co];
            for (std::size_t ci = 0; ci < 9; ++ci)
              acc += (x.map<const std::int8_t*>()[hcwnc8(s, 9, 0, ci, ww, 0)] - q.in_zero) *
                     w.map<const std::int8_t*>()[co * 9 + ci];
            const std::int64_t prod = acc * q.multiplier;
            // A positive shift adds half and divides by 2^shift, rounding halves upward: prod 5
            // with shift 1 gives floor(6 / 2) = 3, and prod -5 gives floor(-4 / 2) = -2. A shift
            // of 0 keeps prod.
            const std::int64_t scaled =
                q.shift ? static_cast<std::int64_t>(std::floor((prod + (1ll << (q.shift - 1))) /
                                                               std::ldexp(1.0, q.shift)))
                        : prod;
            // out_zero is added and the result saturated to int8. With ReLU the lower bound is
            // out_zero, or -128 if that is higher.
            expect = std::clamp<std::int64_t>(scaled + q.out_zero,
                                              relu ? std::max(q.out_zero, -128) : -128, 127);
          }
          ASSERT_EQ(y.map<const std::int8_t*>()[hcwnc8(s, 5, 0, co, ww, 0)], expect)
              << ww << " " << co;
        }
    }
}

TEST_F(ProgramTest, ElementWiseAdd) {
  auto a = t.buffer(16), b = t.buffer(16), d = t.buffer(16);
  struct add_case {
    qel::program::element_type type;
    std::vector<std::uint8_t> a, b, expect;
  };
  // Concatenates the raw bytes of each argument in order, each at its own type's width, so two
  // bf16 values give 4 bytes.
  auto bytes = [](auto... v) {
    std::vector<std::uint8_t> out;
    (([&] {
       const auto at = out.size();
       out.resize(at + sizeof v);
       std::memcpy(out.data() + at, &v, sizeof v);
     }()),
     ...);
    return out;
  };
  // bf16: 1 + 2^-8 is a tie and rounds to even (1.0); 1.5 + 2^-8 rounds up.
  const std::vector<add_case> cases = {
      {qel::program::element_type::bf16, bytes(ref_bf16(1.0f), ref_bf16(1.5f)),
       bytes(ref_bf16(0.00390625f), ref_bf16(0.01171875f)),
       bytes(ref_bf16(1.0f), ref_bf16(1.515625f))},
      {qel::program::element_type::int8, bytes(std::int8_t{100}, std::int8_t{-100}, std::int8_t{5}),
       bytes(std::int8_t{100}, std::int8_t{-100}, std::int8_t{-7}),
       bytes(std::int8_t{127}, std::int8_t{-128}, std::int8_t{-2})},
      {qel::program::element_type::fp32, bytes(1.25f), bytes(-3.5f), bytes(-2.25f)},
  };
  // The same 16-byte buffers serve every case, and only the first expect.size() bytes of d are
  // compared. The int8 case saturates 100 + 100 to 127 and -100 + -100 to -128.
  for (const auto& c : cases) {
    a.write(c.a.data(), c.a.size(), 0);
    b.write(c.b.data(), c.b.size(), 0);
    // The count is bytes over element width: 4 bytes of bf16 give 2 elements.
    const std::size_t elem = c.type == qel::program::element_type::int8   ? 1
                             : c.type == qel::program::element_type::bf16 ? 2
                                                                          : 4;
    builder p;
    p.add(c.type, operand::argument(5), operand::argument(3), operand::argument(4),
          c.a.size() / elem);
    auto instr = t.instruction_bo(p);
    auto r = t.txn_run(instr, {a, b, d});
    ASSERT_EQ(finish(r), command_state::completed) << r.error_text();
    std::vector<std::uint8_t> got(c.expect.size());
    d.read(got.data(), got.size(), 0);
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(ProgramTest, ElfKernelsTakeBuffersAsArguments) {
  builder p;
  // Copies 8 bytes from src offset 2, so filled(16, 10) yields 12 to 19.
  p.copy(operand::argument(4), operand::argument(3, 2), 8);
  qel::module mod{qel::elf(p.elf())};
  qel::ext::kernel k(t.ctx, mod, "DPU");
  auto src = filled(16, 10), dst = t.buffer(16);
  const std::vector<std::uint8_t> expect = {12, 13, 14, 15, 16, 17, 18, 19};

  // Opcode 3 with zero instruction arguments.
  qel::run r(k);
  r.set_arg_at_index(0, std::uint64_t{3});
  r.set_arg_at_index(1, std::uint32_t{0});
  r.set_arg_at_index(2, std::uint32_t{0});
  // Arguments 3 and 4 are the buffers that the program's operands name.
  r.set_arg_at_index(3, src);
  r.set_arg_at_index(4, dst);
  ASSERT_EQ(finish(r), command_state::completed) << r.error_text();
  EXPECT_EQ(std::vector<std::uint8_t>(dst.map<std::uint8_t*>(), dst.map<std::uint8_t*>() + 8),
            expect);

  // Only data buffers, no opcode.
  std::memset(dst.map(), 0, 16);
  qel::run plain(k);
  // Argument 0 gets a buffer instead of an opcode and arguments 1 and 2 are never set, yet the run
  // completes.
  plain.set_arg_at_index(0, t.buffer(8));
  plain.set_arg_at_index(3, src);
  plain.set_arg_at_index(4, dst);
  ASSERT_EQ(finish(plain), command_state::completed) << plain.error_text();
  EXPECT_EQ(std::vector<std::uint8_t>(dst.map<std::uint8_t*>(), dst.map<std::uint8_t*>() + 8),
            expect);

  // Bounds of a buffer argument are the buffer's own, sub-buffers included.
  qel::run small(k);
  // A 9-byte sub-buffer at offset 0 of src: the copy needs bytes 2 to 9, one past its end, so it
  // fails even though src itself is 16 bytes.
  small.set_arg_at_index(3, qel::bo(src, 9, 0));
  small.set_arg_at_index(4, dst);
  EXPECT_EQ(finish(small), command_state::error);

  // Opcode 2 is rejected on the ELF kernel, although this same run completed above.
  r.set_arg_at_index(0, std::uint64_t{2});
  EXPECT_EQ(finish(r), command_state::error);
}

}  // namespace
