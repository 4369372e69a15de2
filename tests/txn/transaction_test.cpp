/*
 * Covers how pellix_qel loads and binds transaction work. Raw binaries are wrapped in instruction
 * buffers, and malformed binaries, descriptions and patch offsets are refused. Each buffer set's
 * control packet is patched with device addresses, ELF modules are inflated with zlib, and
 * construction from a flatbuffer sub-partition record is tested. CopyPartition builds the
 * copy-through partition with per-set inputs and outputs, and bindAll binds them and queues one
 * run per set. A copy case passes only if the output holds the input bytes shifted by kInputSkew.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "core/error.hpp"
#include "model/hw_cluster_params.hpp"
#include "package_generated.h"
#include "qel/emulator.hpp"
#include "txn/elf_inflate.hpp"
#include "txn/pellix_qel.hpp"
#include "txn_fixture.hpp"

namespace {

using korvanrt::pellix_qel;
using qel::program::builder;
using qel::program::operand;
using namespace txn_test;

constexpr uint64_t kOffset = pellix_qel::kAddressOffset;

// Reads eight bytes in host byte order without assuming the pointer is aligned.
uint64_t word(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The copy partition built from files, with its own input and output
// buffers per buffer set.
struct CopyPartition {
  explicit CopyPartition(int32_t sets, uint8_t ctxId = 1,
                         const std::string& description = copyDescription())
      : ctx(context(ctxId)) {
    MemoryReader txn(copyThroughCtrlPkt().transaction(), "ml_txn.bin");
    MemoryReader pkt(copyCtrlPkt(), "ctrl_pkt0.bin");
    MemoryReader desc(description, "external_buffer_id.json");
    qel = std::make_unique<pellix_qel>(std::vector<korvanrt::KorvanIOReader*>{&txn}, &pkt, nullptr,
                                       sets, &ctx, std::vector<korvanrt::KorvanIOReader*>{&desc});
    for (int32_t b = 0; b < sets; ++b) {
      // Set b's input holds 10 * (b + 1) + i at byte i: set 0 starts at 10 and set 1 at 20, so the
      // two sets' copies differ.
      inputs.push_back(filled(static_cast<uint8_t>(10 * (b + 1))));
      outputs.push_back(qel::ext::bo(ctx.device, 64));
      addresses.push_back({{"ifm_ddr", inputs[b].address()}, {"ofm_ddr", outputs[b].address()}});
      buffers.push_back({{"ifm_ddr", inputs[b]}, {"ofm_ddr", outputs[b]}});
    }
  }

  qel::bo filled(uint8_t base) const {
    qel::bo bo = qel::ext::bo(ctx.device, 64);
    auto* p = bo.map<uint8_t*>();
    for (int i = 0; i < 64; ++i) p[i] = static_cast<uint8_t>(base + i);
    return bo;
  }

  void bindAll() {
    // Binds every set at once: entry b of each map and vector belongs to buffer set b.
    qel->set_arguments(addresses, buffers, qel::bo(), inputs, outputs, {});
    for (int32_t b = 0; b < qel->num_buffer_sets_; ++b) qel->add_run(b);
  }

  // The output of buffer set b holds the copied input bytes.
  void expectCopied(const qel::bo& in, const qel::bo& out) const {
    EXPECT_EQ(0, std::memcmp(out.map<uint8_t*>(), in.map<uint8_t*>() + kInputSkew, kCopyBytes));
  }

  pellix::qel_context& ctx;
  std::unique_ptr<pellix_qel> qel;
  std::vector<qel::bo> inputs, outputs;
  pellix_qel::AddressMaps addresses;
  pellix_qel::BufferMaps buffers;
};

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override { qel::emu::reset(); }
  void TearDown() override { qel::emu::reset(); }
};

TEST_F(TransactionTest, InstructionBufferWrapsTheBinary) {
  struct Case {
    uint32_t total;
    size_t fileBytes;
  };
  // The size stored at byte 12 of the binary decides the buffer. A 4096 within a 5000-byte file
  // keeps only the first 4096 bytes.
  for (const Case c : {Case{16, 16}, Case{4096, 4096}, Case{4096, 5000}}) {
    std::vector<char> bin(c.fileBytes, 0x5a);
    std::memcpy(bin.data() + 12, &c.total, 4);
    MemoryReader txn(bin, "ml_txn.bin");
    pellix_qel q({&txn}, nullptr, nullptr, 1, &context(1), {});
    ASSERT_EQ(q.instr_bos_.size(), 1u);
    const auto& bo = q.instr_bos_[0];
    // Example: total 16 gives a 24-byte buffer holding an eight-byte header of 0 and 24, then the
    // 16 binary bytes.
    ASSERT_EQ(bo.size(), c.total + 8u) << c.total;
    const auto* p = bo.map<uint8_t*>();
    uint32_t header[2];
    std::memcpy(header, p, 8);
    EXPECT_EQ(header[0], 0u);
    EXPECT_EQ(header[1], c.total + 8);
    EXPECT_EQ(0, std::memcmp(p + 8, bin.data(), c.total));
    EXPECT_EQ(bo.get_flags(), qel::bo::flags::cacheable);
  }
}

TEST_F(TransactionTest, MalformedBinariesAreRefused) {
  struct Case {
    const char* what;
    uint32_t total;
    size_t fileBytes;
  };
  // Refused: a stated size of 100 in a 50-byte file, a size of 8 below the 16 bytes that reach the
  // size field, and a 10-byte file that cannot hold that field.
  for (const Case c : {Case{"size beyond the file", 100, 50}, Case{"size below the header", 8, 16},
                       Case{"file shorter than a header", 16, 10}}) {
    std::vector<char> bin(c.fileBytes, 0);
    if (c.fileBytes >= 16) std::memcpy(bin.data() + 12, &c.total, 4);
    MemoryReader txn(bin, "ml_txn.bin");
    EXPECT_THROW(pellix_qel({&txn}, nullptr, nullptr, 1, &context(1), {}), std::runtime_error)
        << c.what;
  }
  pellix_qel q({}, nullptr, nullptr, 1, &context(1), {});
  std::vector<uint8_t> bin(40, 0);
  const uint32_t total = 41;
  std::memcpy(bin.data() + 12, &total, 4);
  // The raw-pointer overload applies the same check: a size of 41 exceeds the 40 bytes given.
  EXPECT_THROW(q.load_txn_bin(bin.data(), bin.size()), std::runtime_error);
  try {
    // A null reader fails with its own message instead of being read.
    q.load_txn_bin(static_cast<korvanrt::KorvanIOReader*>(nullptr));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Transaction not valid!");
  }
}

TEST_F(TransactionTest, ControlPacketCarriesEachBufferSetsAddresses) {
  CopyPartition part(2);
  ASSERT_TRUE(part.qel->patch_ctrl_pkt_);
  // Both sets start from the full control packet.
  const auto pristine = copyCtrlPkt();
  for (int b = 0; b < 2; ++b)
    EXPECT_EQ(0, std::memcmp(part.qel->ctrl_pkt_mapped_[b], pristine.data(), kCtrlPktSize));

  part.bindAll();
  for (int b = 0; b < 2; ++b) {
    const auto* pkt = part.qel->ctrl_pkt_mapped_[b];
    // Low 48 bits: pristine offset plus device address; the top two bytes
    // keep the pristine junk.
    EXPECT_EQ(word(pkt + kInputWord), (kInputPristine & 0xFFFF000000000000ull) |
                                          (0x10 + part.inputs[b].address() + kOffset));
    // The output word has no pristine bits to keep, so it is exactly the address plus kOffset.
    EXPECT_EQ(word(pkt + kOutputWord), part.outputs[b].address() + kOffset);
    part.qel->run_graph(b);
    part.expectCopied(part.inputs[b], part.outputs[b]);
  }
  // Different input bases give different copies, so equal outputs would mean both sets read the
  // same buffer.
  EXPECT_NE(0, std::memcmp(part.outputs[0].map(), part.outputs[1].map(), kCopyBytes));
}

TEST_F(TransactionTest, RebindingABufferSetMovesOnlyThatSet) {
  CopyPartition part(2);
  part.bindAll();
  korvanrt::HWClusterParams params(copyHsi().data(), copyHsi().size(), false,
                                   korvanrt::HsiSource::Package);
  const qel::bo in2 = part.filled(200), out2 = qel::ext::bo(part.ctx.device, 64);
  auto addresses = part.addresses;
  auto buffers = part.buffers;
  addresses[1] = {{"ifm_ddr", in2.address()}, {"ofm_ddr", out2.address()}};
  buffers[1] = {{"ifm_ddr", in2}, {"ofm_ddr", out2}};
  // Only entry 1 is filled, since the call patches just set 1, named by its last argument.
  const std::vector<std::vector<qel::bo>> ins{{}, {in2}}, outs{{}, {out2}};
  for (int round = 0; round < 2; ++round) {  // patching twice gives the same bytes
    part.qel->patch_arguments(addresses, buffers, qel::bo(), ins, outs, {}, params, 1);
    part.qel->run_graph(1);
    part.expectCopied(in2, out2);
  }
  std::memset(part.outputs[1].map(), 0, 64);
  std::memset(part.outputs[0].map(), 0, 64);
  part.qel->run_graph(0);
  part.expectCopied(part.inputs[0], part.outputs[0]);
  EXPECT_EQ(part.outputs[1].map<uint8_t*>()[0], 0);  // set 1 no longer writes there

  // Back to the first buffers.
  part.qel->patch_arguments(part.addresses, part.buffers, qel::bo(), {{}, {part.inputs[1]}},
                            {{}, {part.outputs[1]}}, {}, params, 1);
  part.qel->run_graph(1);
  part.expectCopied(part.inputs[1], part.outputs[1]);

  try {
    // The expected message is the pellix_qel text with the failed map lookup's own text appended
    // directly after it.
    part.qel->get_addr_and_apply(0, 0, "nowhere");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "buffer name nowhere was not added during control packet evaulation from "
                 "external_buffer_id.jsonunordered_map::at");
  }
  // A set missing one described name and a set index past the two sets both surface as
  // std::out_of_range.
  auto missing = addresses;
  missing[1].erase("ofm_ddr");
  EXPECT_THROW(part.qel->patch_arguments(missing, buffers, qel::bo(), ins, outs, {}, params, 1),
               std::out_of_range);
  EXPECT_THROW(part.qel->patch_arguments(addresses, buffers, qel::bo(), ins, outs, {}, params, 2),
               std::out_of_range);
}

TEST_F(TransactionTest, PatchOffsetsOutsideTheControlPacketAreRefused) {
  // Negative offsets, offsets that leave part of the eight-byte word outside the packet, and
  // far-off offsets all fail construction, while 56 is accepted below.
  for (int64_t offset : {-8, -1, 57, 64, 1 << 30}) {
    EXPECT_THROW(CopyPartition(1, 1, copyDescription(offset)), std::runtime_error) << offset;
  }
  EXPECT_NO_THROW(CopyPartition(1, 1, copyDescription(56)));  // the last word
}

TEST_F(TransactionTest, DescriptionFaults) {
  MemoryReader txn(copyThroughCtrlPkt().transaction(), "ml_txn.bin");
  auto build = [&](korvanrt::KorvanIOReader* desc) {
    MemoryReader pkt(copyCtrlPkt(), "ctrl_pkt0.bin");
    // The same transaction reader serves every build, so it is rewound before each.
    txn.rewind();
    pellix_qel q({&txn}, &pkt, nullptr, 1, &context(1), {desc});
  };
  try {
    build(nullptr);
    FAIL();
  } catch (const korvanrt::KorvanRTException& e) {
    EXPECT_STREQ(e.what(),
                 "korvan_rt/include/pellix_qel:180: ERROR!  external_buffer_id.json not found!");
  }
  struct Case {
    std::string text;
    std::string message;
  };
  // Empty and malformed JSON report the parser's message with its offset. Valid JSON listing no
  // external buffers is refused by count.
  for (const auto& c :
       {Case{"", "Error reading external_buffer_id.json1: The document is empty. (offset 0)"},
        Case{
            "{\"a\":1,}",
            "Error reading external_buffer_id.json4: Missing a name for object member. (offset 7)"},
        Case{"{\"external_buffers\":{}}", "[Error] Number of external buffers found = 0!!!"}}) {
    MemoryReader desc(c.text, "external_buffer_id.json");
    try {
      build(&desc);
      FAIL() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_F(TransactionTest, MissingControlPacketIsReportedAndNeverTouched) {
  MemoryReader txn(copyThroughCtrlPkt().transaction(), "ml_txn.bin");
  MemoryReader desc(copyDescription(), "external_buffer_id.json");
  testing::internal::CaptureStderr();
  pellix_qel q({&txn}, nullptr, nullptr, 2, &context(1), {&desc});
  // One line per buffer set: with two sets the missing packet is reported twice, and construction
  // still succeeds.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Error] Failed to open a serialzed ctrl pkt bin\n"
            "[Error] Failed to open a serialzed ctrl pkt bin\n");
  CopyPartition part(2);
  // Binding needs the packet it would patch, so set_arguments throws instead of running without
  // it.
  EXPECT_THROW(
      q.set_arguments(part.addresses, part.buffers, qel::bo(), part.inputs, part.outputs, {}),
      std::runtime_error);
}

TEST_F(TransactionTest, QemuTestLiftsTheWaitLimit) {
  struct Case {
    const char* value;
    bool set;
  };
  // Only the exact value 1 turns the mode on; 0, 2 and an unset variable leave it off.
  for (const Case c : {Case{"1", true}, Case{"0", false}, Case{"2", false}, Case{nullptr, false}}) {
    ScopedEnv env("QEMU_TEST", c.value);
    pellix_qel q({}, nullptr, nullptr, 1, &context(1), {});
    EXPECT_EQ(q.qemu_test_, c.set) << (c.value ? c.value : "unset");
  }
  ScopedEnv env("QEMU_TEST", "yes");
  // A value that is not a number is rejected at construction.
  EXPECT_THROW(pellix_qel({}, nullptr, nullptr, 1, &context(1), {}), std::invalid_argument);
}

std::vector<char> compress(const std::vector<char>& data) {
  // compressBound gives the worst-case size. The vector is cut to what compress2 actually wrote at
  // level 1.
  uLongf length = compressBound(data.size());
  std::vector<char> out(length);
  EXPECT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                            reinterpret_cast<const Bytef*>(data.data()), data.size(), 1));
  out.resize(length);
  return out;
}

TEST_F(TransactionTest, ElfModulesBindBufferObjects) {
  builder p;
  // Copies 16 bytes from argument 4 at offset 4 into argument 5.
  p.copy(operand::argument(5), operand::argument(4, 4), 16);
  const std::string desc =
      R"({"external_buffers":{"in":{"name":"ifm_ddr","qel_id":1,"size_in_bytes":64},)"
      R"("out":{"name":"ofm_ddr","qel_id":2,"size_in_bytes":64}}})";
  for (bool compressed : {false, true}) {
    MemoryReader elf(compressed ? compress(p.elf()) : p.elf(), "dir/model.elf");
    MemoryReader d(desc, "external_buffer_id.json");
    pellix_qel q({&elf}, nullptr, nullptr, 1, &context(1), {&d});
    // An ELF module, plain or compressed, enables ELF mode and turns off control-packet patching.
    EXPECT_TRUE(q.elf_mode_);
    EXPECT_FALSE(q.patch_ctrl_pkt_);
    CopyPartition bufs(1);
    // Only input and output are bound; weights and spill stay empty.
    q.set_argument(qel::bo(), bufs.inputs[0], bufs.outputs[0], qel::bo(), 0, 0);
    q.add_run(0);
    q.run_graph(0);
    EXPECT_EQ(0,
              std::memcmp(bufs.outputs[0].map<uint8_t*>(), bufs.inputs[0].map<uint8_t*>() + 4, 16))
        << compressed;
    // Re-binding without weights or spill buffer keeps working.
    CopyPartition other(1);
    q.patch_argument(qel::bo(), other.inputs[0], other.outputs[0], qel::bo(), 0, 0);
    q.run_graph(0);
    EXPECT_EQ(
        0, std::memcmp(other.outputs[0].map<uint8_t*>(), other.inputs[0].map<uint8_t*>() + 4, 16));
  }

  MemoryReader ctrl(p.elf(), "ctrl.elf");
  pellix_qel q({&ctrl}, nullptr, nullptr, 1, &context(1), {});
  // The same module bytes under the name ctrl.elf set ctrl_elf_. The slots for weights, input,
  // output, control packet and spill then become 4, 5, 6, 3 and 7.
  EXPECT_TRUE(q.ctrl_elf_);
  EXPECT_EQ((std::vector<int32_t>{q.wts_arg_idx_[0], q.ifm_arg_idx_[0], q.ofm_arg_idx_[0],
                                  q.ctrl_pkt_arg_idx_[0], q.spill_arg_idx_[0]}),
            (std::vector<int32_t>{4, 5, 6, 3, 7}));

  MemoryReader corrupt(std::vector<char>(64, 0x33), "model.elf");
  try {
    pellix_qel bad({&corrupt}, nullptr, nullptr, 1, &context(1), {});
    FAIL();
  } catch (const std::runtime_error& e) {
    // Bytes that are not zlib data fail with zlib's Z_DATA_ERROR code, -3.
    EXPECT_STREQ(e.what(), "Uncompression failed with error code: -3");
  }
}

TEST_F(TransactionTest, InflationGrowsWithTheStreamUpToItsCap) {
  std::vector<char> big((64u << 20) + 4096, 'x');
  const auto packed = compress(big);
  // 64 MiB plus 4 KiB inflates under the default cap.
  EXPECT_EQ(korvanrt::inflateElf(packed), big);

  // A small module costs a small buffer, not a fixed large one.
  std::vector<char> small(300);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<char>(i * 7);
  const auto inflated = korvanrt::inflateElf(compress(small));
  EXPECT_EQ(inflated, small);
  // A capacity under 1 MiB shows the output grows from a small start instead of being reserved
  // large up front.
  EXPECT_LT(inflated.capacity(), size_t{1} << 20);

  auto truncated = compress(small);
  truncated.resize(truncated.size() / 2);
  const struct {
    const char* what;
    std::vector<char> data;
    uint64_t cap;
    const char* message;
  } failures[] = {
      {"more than the cap", packed, 64u << 20, "Uncompression failed with error code: -5"},
      {"cut short", truncated, uint64_t{4} << 30, "Uncompression failed with error code: -3"},
      {"not zlib", std::vector<char>(64, 0x33), uint64_t{4} << 30,
       "Uncompression failed with error code: -3"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    try {
      korvanrt::inflateElf(f.data, f.cap);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), f.message);
    }
  }
}

// A sub-partition record with the given parts; empty vectors are left out.
std::vector<uint8_t> subPartition(bool withBinary, const std::vector<uint8_t>& data,
                                  const std::vector<uint8_t>& pkt,
                                  const std::vector<uint8_t>& patchJson,
                                  const std::vector<uint8_t>& extJson) {
  flatbuffers::FlatBufferBuilder fbb;
  // An offset of 0 leaves the transaction field out of the record when withBinary is false.
  flatbuffers::Offset<trelm::fbs::Transaction> txn = 0;
  if (withBinary) {
    // Empty vectors pass null, so the matching field is absent rather than present and empty.
    auto bin = trelm::fbs::CreateBinaryDirect(fbb, 0, nullptr, data.empty() ? nullptr : &data,
                                              pkt.empty() ? nullptr : &pkt,
                                              patchJson.empty() ? nullptr : &patchJson);
    txn = trelm::fbs::CreateTransaction(fbb, bin);
  }
  fbb.Finish(trelm::fbs::CreateSubPartitionDirect(
      fbb, nullptr, extJson.empty() ? nullptr : &extJson, nullptr, txn));
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

std::vector<uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}
std::vector<uint8_t> bytes(const std::vector<char>& s) {
  return {s.begin(), s.end()};
}

TEST_F(TransactionTest, PackageRecordCopiesThroughItsControlPacket) {
  const auto data = bytes(copyThroughCtrlPkt().transaction());
  const auto pkt = bytes(copyCtrlPkt());
  // Two patches add the ifm_ddr and ofm_ddr addresses into 6 bytes at packet offsets 8 and 24.
  const auto patch = bytes(R"({"offset_unit":"byte","control_packet_patch":{
      "0":{"offset":8,"size":6,"operation":"add","name":"ifm_ddr"},
      "1":{"offset":24,"size":6,"operation":"add","name":"ofm_ddr"}}})");
  const auto ext = bytes(copyDescription());
  const auto record = subPartition(true, data, pkt, patch, ext);
  CopyPartition bufs(2);
  // The record supplies transaction, packet, patch list and description together, in place of
  // separate readers.
  pellix_qel q(flatbuffers::GetRoot<trelm::fbs::SubPartition>(record.data()), 2, &bufs.ctx);
  ASSERT_EQ(q.ctrl_pkt_patches_.size(), 2u);
  q.set_arguments(bufs.addresses, bufs.buffers, qel::bo(), bufs.inputs, bufs.outputs, {});
  for (int b = 0; b < 2; ++b) {
    q.add_run(b);
    q.run_graph(b);
    bufs.expectCopied(bufs.inputs[b], bufs.outputs[b]);
  }

  struct Case {
    const char* what;
    std::vector<uint8_t> record;
  };
  // Each record lacks one required part. In the last case the packet is only 16 bytes, which the
  // patch at offset 24 overruns.
  for (const auto& c :
       {Case{"no transaction", subPartition(false, {}, {}, {}, ext)},
        Case{"no data", subPartition(true, {}, pkt, patch, ext)},
        Case{"patches without a packet", subPartition(true, data, {}, patch, ext)},
        Case{"no external buffers", subPartition(true, data, pkt, patch, {})},
        Case{"patch beyond the packet",
             subPartition(true, data, bytes(std::vector<char>(16, 0)), patch, ext)}}) {
    EXPECT_THROW(
        pellix_qel(flatbuffers::GetRoot<trelm::fbs::SubPartition>(c.record.data()), 1, &bufs.ctx),
        std::runtime_error)
        << c.what;
  }
}

TEST_F(TransactionTest, SetArgumentsWithoutPatchingPassesNoControlPacket) {
  // A record without a patch description runs without control-packet
  // patching; the program then takes its addresses from arguments 4 and 5.
  builder p;
  p.copy(operand::argument(5), operand::argument(4, kInputSkew), kCopyBytes);
  const auto record = subPartition(true, bytes(p.transaction()), {}, {}, bytes(copyDescription()));
  CopyPartition bufs(1);
  pellix_qel q(flatbuffers::GetRoot<trelm::fbs::SubPartition>(record.data()), 1, &bufs.ctx);
  // No patch description means no control-packet patching, even though the description still lists
  // the buffers.
  EXPECT_FALSE(q.patch_ctrl_pkt_);
  q.set_arguments(bufs.addresses, bufs.buffers, qel::bo(), bufs.inputs, bufs.outputs, {});
  q.add_run(0);
  q.run_graph(0);
  bufs.expectCopied(bufs.inputs[0], bufs.outputs[0]);
  EXPECT_EQ(q.qel_id_by_name_.size(), 3u);  // every described name is known
}

}  // namespace
