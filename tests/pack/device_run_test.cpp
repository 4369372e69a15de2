// The written packages run on the emulated device and produce the reference
// outputs. The driver here binds buffers the way the runtime does: device
// addresses (+0x80000000) in the argument slots named by
// external_buffer_id.json, the control packet patched with the addresses of
// every named buffer, ELF modules with their buffers bound by name.

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "example_models.hpp"
#include "npy_file.hpp"
#include "qel/qel.hpp"
#include "reference_model.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvan::pack;
using Json = nlohmann::ordered_json;

// Added to a buffer's plain address() to get the address the device uses, so a buffer at 0x1000 is
// written into argument slots and control-packet patches as 0x80001000. Bound::addresses keeps
// plain addresses, and the offset is added only when a value is written.
constexpr std::uint64_t kAddressOffset = 0x80000000ull;

std::vector<char> readBytes(const fs::path& p) {
  const auto s = pack_test::readText(p);
  return {s.begin(), s.end()};
}

// Members are assigned in the constructor in a set order: the container is registered with device
// 0 before a hardware context is opened on its uuid, and the "DPU" kernel is looked up in that
// context.
struct Device {
  qel::device dev;
  qel::hw_context ctx;
  qel::kernel dpu;

  explicit Device(const fs::path& container) {
    qel::fabpak f(readBytes(container));
    dev = qel::device(0);
    dev.register_fabpak(f);
    // hw_context needs the uuid of the container registered on the line above, so these two steps
    // cannot be swapped.
    ctx = qel::hw_context(dev, f.get_uuid(), qel::hw_context::qos_type{{"gops", 1}});
    dpu = qel::kernel(ctx, "DPU");
  }
};

// One context for every package: they all use the same container.
Device& device(const fs::path& container) {
  // Built on the first call only, so every later call returns this Device whatever path it is
  // given.
  static Device d(container);
  return d;
}

std::uint64_t deviceAddress(const qel::bo& b) {
  return b.address() + kAddressOffset;
}

// Waits up to ten seconds. If the run is not completed, the assertion fails with the runtime's
// error text and returns from this helper only; the caller goes on.
void runToCompletion(qel::run& r) {
  r.start();
  ASSERT_EQ(r.wait(std::chrono::milliseconds(10000)), qel::command_state::completed)
      << r.error_text();
}

// Buffers of one partition for one inference slice.
struct Bound {
  // Holds each buffer object under its tensor or coalesced-buffer name. plainRun and the output
  // reads look buffers up here.
  std::map<std::string, qel::bo> bos;              // by name, as the runtime's buffer table
  // Maps every bindable name to its plain address(), including single weight layers and coalesced
  // spill members that have no buffer of their own. patchedControlPacket reads from this map.
  std::map<std::string, std::uint64_t> addresses;  // by name, plain address()
  // Holds the bytes before the tensor data in each buffer, taken from extra_padding_before and 0
  // when that key is absent. It is the offset for both the input write and the output read.
  std::map<std::string, std::uint64_t> padding;
};

// Allocates one buffer per input and output, sized from its external_buffers entry, and writes and
// syncs the inputs. It then builds one weight buffer and one spill buffer and records the address
// of every name inside them. deviceInputs must be parallel to part.inputs.
Bound bindPlain(Device& d, const fs::path& dir, const PartitionDesc& part, const Json& ext,
                const std::vector<HostTensor>& deviceInputs) {
  Bound b;
  const Json hsi = Json::parse(pack_test::readText(dir / "korvanrt-hsi.json"));
  auto tensorBuffer = [&](const TensorDesc& t) {
    std::uint64_t size = 0, pad = 0;
    // Takes the first entry whose name matches. With no match, size and padding stay 0.
    for (const auto& [k, e] : ext.at("external_buffers").items())
      if (e.at("name") == t.name) {
        size = e.at("size_in_bytes");
        pad = e.value("extra_padding_before", 0ull);
        break;
      }
    qel::ext::bo bo(d.dev, size);
    b.bos[t.name] = bo;
    b.addresses[t.name] = bo.address();
    b.padding[t.name] = pad;
    return bo;
  };
  for (std::size_t i = 0; i < part.inputs.size(); ++i) {
    auto bo = tensorBuffer(part.inputs[i]);
    // The input is written after the padding, so the tensor data starts at byte pad of the buffer.
    bo.write(deviceInputs[i].bytes.data(), deviceInputs[i].bytes.size(),
             b.padding[part.inputs[i].name]);
    bo.sync(qel::bo::direction::to_device);
  }
  // Outputs are only allocated; the device fills them.
  for (const auto& t : part.outputs) tensorBuffer(t);
  // A partition without weights may still carry an empty text form.
  if (hsi.contains("weights") && (fs::exists(dir / "wts32.bin") || fs::exists(dir / "wts32.txt"))) {
    std::vector<char> image;
    if (fs::exists(dir / "wts32.bin")) {
      image = readBytes(dir / "wts32.bin");
    } else {
      // The text form is whitespace-separated hexadecimal 32-bit words, split into bytes low byte
      // first: 0x11223344 becomes 44 33 22 11.
      std::istringstream words(pack_test::readText(dir / "wts32.txt"));
      std::uint32_t w;
      while (words >> std::hex >> w)
        for (int k = 0; k < 4; ++k) image.push_back(static_cast<char>((w >> (8 * k)) & 0xff));
    }
    qel::ext::bo w(d.dev, image.size());
    w.write(image.data(), image.size(), 0);
    w.sync(qel::bo::direction::to_device);
    // Stored under the coalesced weights name so that plainRun can bind it by the name found in
    // external_buffer_id.json.
    b.bos["coalesed_weights"] = w;
    // Layer offsets count 32-bit words, so a layer at offset 3 gets the buffer address plus 12
    // bytes.
    for (const auto& layer : hsi.at("weights").at("layers"))
      b.addresses[layer.at("name")] = w.address() + 4 * layer.at("offset").get<std::uint64_t>();
  }
  for (const auto& [k, e] : ext.at("external_buffers").items()) {
    if (e.at("name") != "coalesed_spills") continue;
    qel::ext::bo s(d.dev, e.at("size_in_bytes"));
    b.bos["coalesed_spills"] = s;
    for (const auto& c : e.at("coalesed_buffers"))
      b.addresses[c.at("name")] = s.address() + c.at("offset_in_bytes").get<std::uint64_t>();
  }
  return b;
}

// The control packet with every patch location of a named buffer filled in.
qel::ext::bo patchedControlPacket(Device& d, const fs::path& dir, const Json& ext, const Bound& b) {
  // Each patch reads its addend from this unmodified copy, so a word that is patched twice never
  // adds an address onto one already written.
  const auto pristine = readBytes(dir / "ctrl_pkt0.bin");
  qel::ext::bo ctrl(d.dev, pristine.size());
  auto* mapped = ctrl.map<std::uint8_t*>();
  std::memcpy(mapped, pristine.data(), pristine.size());
  auto patch = [&](const Json& holder) {
    for (const auto& loc : holder.at("control_packet_patch_locations")) {
      const auto offset = loc.at("offset").get<std::size_t>();
      std::uint64_t word;
      std::memcpy(&word, pristine.data() + offset, 8);
      const auto value =
          (word & ((1ull << 48) - 1)) + b.addresses.at(holder.at("name")) + kAddressOffset;
      const auto low = static_cast<std::uint32_t>(value);
      const auto high = static_cast<std::uint16_t>(value >> 32);
      // Only six bytes are written, the low 32 bits and the next 16, so the top two bytes of the
      // word keep their values from the original packet.
      std::memcpy(mapped + offset, &low, 4);
      std::memcpy(mapped + offset + 4, &high, 2);
    }
  };
  for (const auto& [k, e] : ext.at("external_buffers").items()) {
    if (e.at("name") == "runtime_control_packet") continue;
    // A coalesced entry is patched member by member, each with its own address and locations.
    if (e.contains("coalesed_buffers"))
      for (const auto& c : e.at("coalesed_buffers")) patch(c);
    else
      patch(e);
  }
  // Synced once, after every patch is in place.
  ctrl.sync(qel::bo::direction::to_device);
  return ctrl;
}

std::vector<char> inflateIfNeeded(const std::vector<char>& data) {
  // Data starting with the ELF magic is returned unchanged. Anything else is inflated as a zlib
  // stream into a buffer of at most 1 MiB, and uncompress sets size to the real length.
  if (data.size() >= 4 && std::memcmp(data.data(),
                                      "\x7f"
                                      "ELF",
                                      4) == 0)
    return data;
  std::vector<char> out(1 << 20);
  uLongf size = out.size();
  const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                            reinterpret_cast<const Bytef*>(data.data()), data.size());
  EXPECT_EQ(rc, Z_OK);
  out.resize(size);
  return out;
}

qel::run plainRun(Device& d, const fs::path& dir, const ModelDescription& m, const Json& ext,
                  const Bound& b, qel::bo& instr, qel::ext::kernel& elfKernel, qel::ext::bo& ctrl) {
  // In ELF form, the buffers themselves rather than their device addresses are bound, each at
  // elfArgumentBase plus its qel_id, and only names present in b.bos are bound.
  if (m.form == ProgramForm::elf) {
    const auto data = inflateIfNeeded(readBytes(dir / "ml_txn.elf"));
    elfKernel = qel::ext::kernel(d.ctx, qel::module(qel::elf(data)), "DPU");
    qel::run r(elfKernel);
    r.set_arg_at_index(0, std::uint64_t{3});
    r.set_arg_at_index(1, std::uint32_t{0});
    r.set_arg_at_index(2, std::uint32_t{0});
    for (const auto& [k, e] : ext.at("external_buffers").items())
      if (auto it = b.bos.find(e.at("name")); it != b.bos.end())
        r.set_arg_at_index(m.elfArgumentBase + e.at("qel_id").get<int>(), it->second);
    return r;
  }
  const auto txn = readBytes(dir / "ml_txn.bin");
  // The instruction buffer is an 8-byte header of {0, total size} followed by the transaction, so
  // a 100-byte transaction gives a 108-byte buffer whose header holds 108.
  std::vector<char> ib(8 + txn.size());
  const std::uint32_t header[2] = {0, static_cast<std::uint32_t>(txn.size() + 8)};
  std::memcpy(ib.data(), header, 8);
  std::memcpy(ib.data() + 8, txn.data(), txn.size());
  instr = qel::bo(d.ctx, ib.size(), qel::bo::flags::cacheable, d.dpu.group_id(1));
  instr.write(ib.data(), ib.size(), 0);
  instr.sync(qel::bo::direction::to_device);
  ctrl = patchedControlPacket(d, dir, ext, b);
  qel::run r(d.dpu);
  r.set_arg_at_index(0, std::uint64_t{2});
  r.set_arg_at_index(1, instr);
  // The instruction length is passed in 32-bit words.
  r.set_arg_at_index(2, std::uint64_t{instr.size() / 4});
  for (const auto& [k, e] : ext.at("external_buffers").items()) {
    const auto id = e.at("qel_id").get<int>();
    // Only ids up to 4 are bound, in slots id + 3.
    if (auto it = b.bos.find(e.at("name")); it != b.bos.end() && id <= 4)
      r.set_arg_at_index(id + 3, deviceAddress(it->second));
  }
  // Set after the loop, so slot 6 holds the control packet's address even if a buffer id mapped
  // there.
  r.set_arg_at_index(6, deviceAddress(ctrl));
  return r;
}

// Copies the slice-th contiguous block that has the size of shape: with 32-byte slices, slice 2
// takes bytes 64 to 95. t must hold at least that many bytes.
HostTensor sliceOf(const HostTensor& t, std::uint64_t slice,
                   const std::vector<std::uint64_t>& shape) {
  HostTensor s = HostTensor::zeros(t.type, shape);
  std::memcpy(s.bytes.data(), t.bytes.data() + slice * s.bytes.size(), s.bytes.size());
  return s;
}

HostTensor readOutput(const qel::bo& bo, std::uint64_t pad, const TensorDesc& t) {
  // The from-device sync must come before the read, or the host copy may be stale.
  bo.sync(qel::bo::direction::from_device);
  HostTensor dev = HostTensor::zeros(t.hwType, t.hwShape);
  bo.read(dev.bytes.data(), dev.bytes.size(), pad);
  // Converts the device type and layout back to the CPU form, so the result compares byte for byte
  // with the reference .npy.
  return reference::fromDevice(t, dev);
}

TEST(PackDeviceRun, ExamplesProduceTheReferenceOutputs) {
  for (const auto& e : pack_test::loadExamples()) {
    SCOPED_TRACE(e.file);
    const auto& m = e.model;
    const auto root = pack_test::writtenExamples() / m.name;
    const auto ref = root / "reference" / "0";
    const auto& part = m.partitions[0];
    std::vector<HostTensor> inputs, expected;
    for (const auto& t : part.inputs) {
      inputs.push_back(readNpy(ref / "input" / (t.name + ".npy")));
      inputs.back().type = t.cpuType;  // bfloat16 files read back as uint16
    }
    for (const auto& t : part.outputs) {
      expected.push_back(readNpy(ref / "output" / (t.name + ".npy")));
      expected.back().type = t.cpuType;
    }
    const bool graph = m.kind == PackageKind::customGraph;
    // Graph packages keep their files directly under the model directory; the others keep them in
    // partition 0.
    const auto partDir = graph ? root / m.name : root / m.name / "0";
    Device& d = device(graph ? root / "unified-custom-ops.fabpak" : partDir / "unified-4x4.fabpak");
    // The number of runs is the batch of the reference input divided by the partition's CPU batch,
    // so 4 / 1 runs four slices.
    const auto slices = inputs[0].shape[0] / part.inputs[0].cpuShape[0];
    for (std::uint64_t s = 0; s < slices; ++s) {
      std::vector<HostTensor> devIn;
      for (std::size_t i = 0; i < part.inputs.size(); ++i)
        devIn.push_back(
            reference::toDevice(part.inputs[i], sliceOf(inputs[i], s, part.inputs[i].cpuShape)));
      Bound b;
      if (graph) {
        // Each operator runs with its connectivity buffers in the input and
        // output slots, one after the other.
        std::map<std::string, qel::bo> named;
        // The buffers are named as in the graph's connectivity. Each operator's input and output
        // must be one of these names, or map::at throws.
        qel::ext::bo in(d.dev, devIn[0].bytes.size());
        in.write(devIn[0].bytes.data(), devIn[0].bytes.size(), 0);
        in.sync(qel::bo::direction::to_device);
        named["ifm_ddr_0"] = in;
        named["ofm_ddr_0"] = qel::ext::bo(d.dev, part.outputs[0].hwBytes());
        for (std::size_t k = 0; k < part.spills.size(); ++k)
          named["spill_ddr_" + std::to_string(k)] = qel::ext::bo(d.dev, part.spills[k].size);
        // Operators run in order, and each one completes before the next starts, so a later
        // operator reads what an earlier one wrote.
        for (const auto& op : m.operators) {
          const auto txn = readBytes(root / op.name / "0" / "ml_txn.bin");
          std::vector<char> ib(8 + txn.size());
          const std::uint32_t header[2] = {0, static_cast<std::uint32_t>(txn.size() + 8)};
          std::memcpy(ib.data(), header, 8);
          std::memcpy(ib.data() + 8, txn.data(), txn.size());
          qel::bo instr(d.ctx, ib.size(), qel::bo::flags::cacheable, d.dpu.group_id(1));
          instr.write(ib.data(), ib.size(), 0);
          instr.sync(qel::bo::direction::to_device);
          qel::run r(d.dpu);
          r.set_arg_at_index(0, std::uint64_t{2});
          r.set_arg_at_index(1, instr);
          r.set_arg_at_index(2, std::uint64_t{instr.size() / 4});
          // Slots 3 and 6 are zero here because these runs use no control packet.
          r.set_arg_at_index(3, std::uint64_t{0});
          r.set_arg_at_index(4, deviceAddress(named.at(op.input)));
          r.set_arg_at_index(5, deviceAddress(named.at(op.output)));
          r.set_arg_at_index(6, std::uint64_t{0});
          runToCompletion(r);
        }
        const auto got = readOutput(named.at("ofm_ddr_0"), 0, part.outputs[0]);
        EXPECT_EQ(got.bytes, sliceOf(expected[0], s, part.outputs[0].cpuShape).bytes);
        // The graph has been checked, so the per-partition path below is skipped.
        continue;
      }
      const auto ext = Json::parse(pack_test::readText(partDir / "external_buffer_id.json"));
      // Fresh buffers are bound for every slice.
      b = bindPlain(d, partDir, part, ext, devIn);
      // Declared here so the instruction buffer, ELF kernel and control packet stay alive through
      // runToCompletion and the output reads.
      qel::bo instr;
      qel::ext::kernel elfKernel;
      qel::ext::bo ctrl;
      qel::run r;
      if (m.kind == PackageKind::customOp) {
        // A custom operator gets its input and output in the data slots.
        const auto txn = readBytes(partDir / "ml_txn.bin");
        std::vector<char> ib(8 + txn.size());
        const std::uint32_t header[2] = {0, static_cast<std::uint32_t>(txn.size() + 8)};
        std::memcpy(ib.data(), header, 8);
        std::memcpy(ib.data() + 8, txn.data(), txn.size());
        instr = qel::bo(d.ctx, ib.size(), qel::bo::flags::cacheable, d.dpu.group_id(1));
        instr.write(ib.data(), ib.size(), 0);
        r = qel::run(d.dpu);
        r.set_arg_at_index(0, std::uint64_t{2});
        r.set_arg_at_index(1, instr);
        r.set_arg_at_index(2, std::uint64_t{instr.size() / 4});
        r.set_arg_at_index(3, std::uint32_t{0});
        r.set_arg_at_index(4, deviceAddress(b.bos.at(part.inputs[0].name)));
        r.set_arg_at_index(5, deviceAddress(b.bos.at(part.outputs[0].name)));
        r.set_arg_at_index(6, std::uint64_t{0});
      } else {
        r = plainRun(d, partDir, m, ext, b, instr, elfKernel, ctrl);
      }
      runToCompletion(r);
      for (std::size_t i = 0; i < part.outputs.size(); ++i) {
        const auto& t = part.outputs[i];
        // Each output is read past its own padding.
        const auto got = readOutput(b.bos.at(t.name), b.padding.at(t.name), t);
        EXPECT_EQ(got.bytes, sliceOf(expected[i], s, t.cpuShape).bytes) << t.name;
      }
    }
  }
}

}  // namespace
