/*
 * Tests that a built container survives the trip to bytes and to a file, and that damaged
 * container bytes or ELF images raise qel::error. It also covers how uuids order and print, how
 * devices, contexts and kernels depend on a registered container, and that ini keys are checked.
 * sample_container supplies the common container, and each malformed-input test copies good bytes,
 * applies one mutation and expects a throw. The environment test runs its helpers in child
 * processes because fault settings come from QEL_EMU_FAULTS.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "test_device.hpp"

namespace {

using qel_test::test_uuid;

// The builder is chained: uuid 9, two kernels (the second given an explicit kind), one property,
// then build() returns the serialized bytes that the tests below parse, write and mutate.
std::vector<char> sample_container() {
  return qel::fabpak_builder(test_uuid(9))
      .add_kernel("DPU")
      .add_kernel("conv_nchw_hcwnc8", "noop")
      .set_property("run_overhead_ns", 5000)
      .build();
}

TEST(Container, RoundTripFromBytesAndFile) {
  const auto bytes = sample_container();
  qel::fabpak f(bytes);
  EXPECT_EQ(f.get_uuid(), test_uuid(9));
  // Kernel names come back in the order they were added.
  EXPECT_EQ(f.kernel_names(), (std::vector<std::string>{"DPU", "conv_nchw_hcwnc8"}));

  const std::string path = "qel_container_test.fabpak";
  // The file holds the same bytes in binary mode, so parsing it must give the same uuid as parsing
  // the vector.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(qel::fabpak(path).get_uuid(), test_uuid(9));
  // A path that does not exist must surface as qel::error.
  EXPECT_THROW(qel::fabpak(std::string("no/such/file.fabpak")), qel::error);
}

TEST(Container, MalformedBytesRaise) {
  const auto good = sample_container();
  struct mutation {
    const char* name;
    std::function<void(std::vector<char>&)> apply;
  };
  const std::vector<mutation> cases = {
      {"empty", [](auto& b) { b.clear(); }},
      {"truncated", [](auto& b) { b.pop_back(); }},
      {"bad magic", [](auto& b) { b[0] = 'X'; }},
      {"bad version", [](auto& b) { b[8] = 7; }},
      {"flipped payload byte", [](auto& b) { b[45] ^= 1; }},
      {"trailing byte", [](auto& b) { b.push_back(0); }},
  };
  // Every case starts from a fresh copy of the good bytes, so exactly one defect is present, and
  // SCOPED_TRACE names it in any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = good;
    c.apply(bytes);
    EXPECT_THROW(qel::fabpak{bytes}, qel::error);
  }
  // A kernel listed twice.
  auto dup = qel::fabpak_builder(test_uuid(1)).add_kernel("DPU").add_kernel("DPU").build();
  // Building the duplicate does not throw; parsing it must.
  EXPECT_THROW(qel::fabpak{dup}, qel::error);
}

TEST(Container, UuidOrderingAndText) {
  const auto a = test_uuid(1), b = test_uuid(2);
  // uuids are ordered, so they can key a std::map; test_uuid(1) sorts before test_uuid(2), which
  // puts value 1 first.
  EXPECT_LT(a, b);
  std::map<qel::uuid, int> m{{b, 2}, {a, 1}};
  EXPECT_EQ(m.begin()->second, 1);
  EXPECT_EQ(a.to_string(), "51e10000-0000-0000-0000-000000000001");
  EXPECT_EQ(qel::uuid::from_string(a.to_string()), a);
  // A default-constructed uuid converts to false.
  EXPECT_FALSE(qel::uuid());
  // A string cut short after two groups is rejected with std::invalid_argument rather than
  // qel::error.
  EXPECT_THROW(qel::uuid::from_string("51e10000-0000"), std::invalid_argument);
}

TEST(Container, ContextsAndKernelsNeedRegisteredContainers) {
  qel::fabpak f(sample_container());
  qel::device dev(0);
  // A context for a uuid that no device has registered fails.
  EXPECT_THROW(qel::hw_context(dev, test_uuid(99), qel::hw_context::access_mode::shared),
               qel::error);
  EXPECT_EQ(dev.register_fabpak(f), f.get_uuid());
  EXPECT_EQ(dev.register_fabpak(f), f.get_uuid());  // again: harmless

  // QoS is given as name/value pairs; known names are readable through get_qos, while an unknown
  // name such as speed makes construction throw.
  qel::hw_context ctx(dev, f.get_uuid(), {{"priority", 512}, {"latency", 2000}});
  EXPECT_EQ(ctx.get_qos().at("priority"), 512u);
  EXPECT_THROW(qel::hw_context(dev, f.get_uuid(), {{"speed", 1}}), qel::error);

  qel::kernel k(ctx, "DPU");
  // group_id maps a kernel argument index to a memory group: index 1 gives group 1, index 3 gives
  // group 0, and index 64 is out of range.
  EXPECT_EQ(k.group_id(1), 1u);
  EXPECT_EQ(k.group_id(3), 0u);
  EXPECT_THROW(k.group_id(64), qel::error);
  EXPECT_THROW(qel::kernel(ctx, "MISSING"), qel::error);

  // Devices: 0 and 1 exist and are shared while open.
  EXPECT_EQ(qel::device(1).get_index(), 1u);
  // Opening an index that is already open yields a device that compares equal to the first.
  EXPECT_TRUE(qel::device(0) == dev);
  EXPECT_THROW(qel::device(2), qel::error);
  qel::device pl(1);
  // Registration is per device: f was registered on device 0 only, so a context on device 1 fails
  // until f is registered there too.
  EXPECT_THROW(qel::hw_context(pl, f.get_uuid(), qel::hw_context::access_mode::shared), qel::error);
  pl.register_fabpak(f);
  qel::hw_context plctx(pl, f.get_uuid(), qel::hw_context::access_mode::shared);
  EXPECT_NO_THROW(qel::kernel(plctx, "conv_nchw_hcwnc8"));
}

TEST(Container, ElfRoundTripAndMalformedElf) {
  qel::program::builder p;
  p.fill(qel::program::operand::argument(3), 1, 4);
  const auto image = p.elf();
  // The program section parsed back from the image is as long as the builder's transaction.
  qel::module m{qel::elf(image)};
  EXPECT_EQ(m.program_size(), p.transaction().size());

  struct mutation {
    const char* name;
    std::function<void(std::vector<char>&)> apply;
  };
  // 40 bytes is shorter than the 64-byte ELF64 file header; byte 4 is the class byte, and 0x3e is
  // the section name table index field.
  const std::vector<mutation> cases = {
      {"short", [](auto& b) { b.resize(40); }},
      {"bad magic", [](auto& b) { b[1] = 'X'; }},
      {"32-bit class", [](auto& b) { b[4] = 1; }},
      {"section table past end",
       [](auto& b) {
         // Both bytes lie in the 8-byte section header table offset of the ELF64 header; raising
         // them pushes the table far past the end of the image.
         b[0x28] = static_cast<char>(0xF0);
         b[0x2D] = 1;
       }},
      {"bad name table index", [](auto& b) { b[0x3e] = 9; }},
      {"section past end", [](auto& b) { b.pop_back(); }},
  };
  // Same pattern as the container cases: one fresh copy and one defect per case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = image;
    c.apply(bytes);
    EXPECT_THROW(qel::elf{bytes}, qel::error);
  }
  // A valid ELF without the program section.
  auto other = image;
  // The bytes are searched as text for the section name. Changing its second character leaves a
  // well-formed ELF whose program section can no longer be found by name, so elf parses but module
  // throws.
  const auto pos = std::string(other.begin(), other.end()).find(".qel.program");
  ASSERT_NE(pos, std::string::npos);
  other[pos + 1] = 'x';
  qel::elf e(other);
  EXPECT_THROW(qel::module{e}, qel::error);
}

TEST(Container, IniKeys) {
  // The key takes only boolean text: true and false are stored, while yes and an unknown key are
  // refused. The key is left at false.
  qel::ini::set("Debug.ml_timeline", "true");
  EXPECT_EQ(qel::ini::get("Debug.ml_timeline"), "true");
  qel::ini::set("Debug.ml_timeline", "false");
  EXPECT_THROW(qel::ini::set("Debug.ml_timeline", "yes"), qel::error);
  EXPECT_THROW(qel::ini::set("Debug.unknown", "1"), qel::error);
}

}  // namespace

namespace {

// Runs in a fresh process: the environment is read at first use.
bool settings_from_environment() {
  // memory=1M must read back as 1 << 20 bytes, and fail=1:timeout must make the first run end in
  // timeout.
  setenv("QEL_EMU_FAULTS", "memory=1M; fail=1:timeout", 1);
  if (qel::emu::memory_capacity() != (1u << 20)) return false;
  qel_test::test_device t;
  qel::program::builder p;
  auto instr = t.instruction_bo(p);
  auto r = t.txn_run(instr, {});
  if (qel_test::finish(r) != qel::command_state::timeout) return false;
  // Only that first run is faulted, so finishing the same run again completes.
  if (qel_test::finish(r) != qel::command_state::completed) return false;
  qel::emu::reset();  // back to the environment's settings, not the defaults
  // After reset the run count starts over, so the next execution of r is faulted again.
  return qel::emu::memory_capacity() == (1u << 20) &&
         qel_test::finish(r) == qel::command_state::timeout;
}

bool bad_environment_raises() {
  // A non-numeric run number must raise, and the message must name the variable.
  setenv("QEL_EMU_FAULTS", "fail=abc", 1);
  try {
    qel::emu::memory_capacity();
  } catch (const qel::error& e) {
    return std::string(e.what()).find("QEL_EMU_FAULTS") != std::string::npos;
  }
  // No exception means the bad setting was accepted, which counts as failure.
  return false;
}

TEST(Environment, FaultSettingsComeFromTheEnvironment) {
  // The threadsafe style starts each child by re-executing the test binary, so the child reads
  // QEL_EMU_FAULTS fresh instead of inheriting this process's emulator state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The helper runs in the child, and _exit turns its result into the exit code that EXPECT_EXIT
  // checks, without running static destructors.
  EXPECT_EXIT(_exit(settings_from_environment() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(_exit(bad_environment_raises() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
