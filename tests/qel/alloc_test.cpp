// Heap allocations of warm executions: once a run or run list has executed,
// executing it again with its arguments set again allocates nothing, on the
// host or on the engine. Every operator new of this program is counted.

#include <gtest/gtest.h>

#include <array>

#include "support/counting_new.hpp"
#include "test_device.hpp"

namespace {

using qel::command_state;
using qel::program::builder;
using qel::program::element_type;
using qel::program::operand;
using qel_test::address_offset;
using qel_test::test_device;

constexpr int kWarm = 5, kRounds = 50;

// Allocations over kRounds rounds of `round` after kWarm of them; every
// round must succeed.
template <typename Round>
long warmAllocations(Round&& round) {
  for (int i = 0; i < kWarm; ++i) EXPECT_TRUE(round(i));
  const long before = counting_new::calls.load();
  int good = 0;
  for (int i = kWarm; i < kWarm + kRounds; ++i) good += round(i) ? 1 : 0;
  const long allocations = counting_new::calls.load() - before;
  EXPECT_EQ(good, kRounds);
  return allocations;
}

class AllocTest : public ::testing::Test {
 protected:
  void SetUp() override { qel::emu::reset(); }
  void TearDown() override { qel::emu::reset(); }
  test_device t;
};

// Two runs: the first adds 1 to byte 0 of the buffer whose device address is
// argument 3 (a count of executions), the second copies 8 bytes of argument 3
// into the buffer handle of argument 4 through the address in the control
// word of argument 5. Argument 6 is a long value (beyond the inline bytes).
TEST_F(AllocTest, WarmRunListWithArgumentsSetAgainAllocatesNothing) {
  auto counter = t.buffer(8), one = t.buffer(8), control = t.buffer(8);
  one.map<std::uint8_t*>()[0] = 1;
  std::array<qel::bo, 2> sources = {t.buffer(8), t.buffer(8)};
  std::array<qel::bo, 2> copies = {t.buffer(8), t.buffer(8)};

  builder count_program;
  count_program.add(element_type::int8, operand::argument(3), operand::argument(3),
                    operand::argument(4), 1);
  builder copy_program;
  copy_program.copy(operand::argument(4), operand::control_word(5, 0), 8);
  const auto count_instr = t.instruction_bo(count_program);
  const auto copy_instr = t.instruction_bo(copy_program);
  auto count_run = t.txn_run(count_instr, {counter, one});
  auto copy_run = t.txn_run(copy_instr, {});
  qel::runlist list(t.ctx);
  list.add(count_run);
  list.add(copy_run);

  std::array<std::uint8_t, 40> long_value{};
  auto round = [&](int i) {
    const auto& src = sources[i % 2];
    const auto& dst = copies[i % 2];
    src.map<std::uint64_t*>()[0] = 0x0101010101010101ull * static_cast<std::uint8_t>(i);
    control.map<std::uint64_t*>()[0] = src.address() + address_offset;
    count_run.set_arg_at_index(3, counter.address() + address_offset);
    copy_run.set_arg_at_index(3, std::uint64_t{0});
    copy_run.set_arg_at_index(4, dst);
    copy_run.set_arg_at_index(5, control);
    long_value[0] = static_cast<std::uint8_t>(i);
    copy_run.set_arg_at_index(6, long_value.data(), long_value.size());
    list.execute();
    return list.wait() == std::cv_status::no_timeout &&
           dst.map<std::uint64_t*>()[0] == src.map<std::uint64_t*>()[0];
  };

  EXPECT_EQ(warmAllocations(round), 0);
  EXPECT_EQ(counter.map<std::uint8_t*>()[0], kWarm + kRounds);  // every run executed once
}

TEST_F(AllocTest, WarmStartedRunAllocatesNothing) {
  std::array<qel::bo, 2> outs = {t.buffer(8), t.buffer(8)};
  builder p;
  p.fill(operand::argument(3), 7, 8);
  const auto instr = t.instruction_bo(p);
  auto r = t.txn_run(instr, {outs[0]});
  auto round = [&](int i) {
    const auto& out = outs[i % 2];
    out.map<std::uint8_t*>()[0] = 0;
    r.set_arg_at_index(3, out);
    r.start();
    return r.wait() == command_state::completed && out.map<std::uint8_t*>()[0] == 7;
  };

  EXPECT_EQ(warmAllocations(round), 0);
}

// A converter on device 1: its checks build nothing unless they fail.
TEST_F(AllocTest, WarmConverterRunAllocatesNothing) {
  const auto bytes = qel::fabpak_builder(qel_test::test_uuid(0x73)).add_pl_converters().build();
  qel::fabpak container(bytes);
  qel::device dev(1);
  dev.register_fabpak(container);
  qel::hw_context ctx(dev, container.get_uuid(), qel::hw_context::access_mode::shared);
  qel::kernel k(ctx, "NHWBf16ToNHWFp32_PL");
  qel::bo in(dev, 2 * 6, k.group_id(0)), out(dev, 4 * 6, k.group_id(1));
  qel::run r(k);
  auto round = [&](int i) {
    in.map<std::uint16_t*>()[5] = static_cast<std::uint16_t>(0x3f80 + i);
    const std::uint64_t n = 1, h = 2, w = 3;
    const std::uint32_t one = 1, code = 2;
    r.set_arg_at_index(0, in);
    r.set_arg_at_index(1, out);
    r.set_arg_at_index(2, code);
    r.set_arg_at_index(3, code);
    r.set_arg_at_index(4, n);
    r.set_arg_at_index(5, one);
    r.set_arg_at_index(6, h);
    r.set_arg_at_index(7, w);
    for (int a : {8, 9, 11, 14, 15, 16}) r.set_arg_at_index(a, one);
    r.set_arg_at_index(10, n);
    r.set_arg_at_index(12, h);
    r.set_arg_at_index(13, w);
    r.start();
    return r.wait() == command_state::completed &&
           out.map<std::uint32_t*>()[5] == static_cast<std::uint32_t>(0x3f80 + i) << 16;
  };

  EXPECT_EQ(warmAllocations(round), 0);
}

}  // namespace
