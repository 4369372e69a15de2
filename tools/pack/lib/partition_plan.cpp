/*
 * Turns one described partition, or one operator of a custom graph, into the files a package
 * holds. These are the hsi JSON of tensors and weight/spill layers, external_buffer_id.json
 * listing each buffer with its qel id and control-packet patch locations, a flat patch list, a
 * zeroed control packet, and the assembled device program (a transaction binary or an ELF module,
 * optionally zlib-compressed). Simulated partitions also get the simulator's layout. layoutOf
 * gives every named buffer one slot and offset. The buffer JSON, the simulator layout and the
 * operand placement inside assemble all read that single Layout, so they agree. The rest builds
 * metadata JSON, partition-info and the container bytes.
 */
#include "partition_plan.hpp"

#include <zlib.h>

#include <map>
#include <stdexcept>

#include "qel/fabpak_builder.hpp"
#include "qel/program_builder.hpp"
#include "qel/uuid.hpp"
#include "weights_image.hpp"

namespace korvan::pack {

namespace {

using Json = nlohmann::ordered_json;
using qel::program::operand;

constexpr std::uint64_t kAlign = 64;
constexpr std::uint64_t kPatchBits = 6;  // bytes of the 48-bit address field

// Rounds up to a multiple of 64: 100 becomes 128, while 128 and 0 stay as they are.
std::uint64_t alignUp(std::uint64_t v) {
  return (v + kAlign - 1) / kAlign * kAlign;
}

std::string dump(const Json& j) {
  return j.dump(2) + "\n";
}

Json shapeJson(const std::vector<std::uint64_t>& shape) {
  Json a = Json::array();
  for (auto d : shape) a.push_back(d);
  return a;
}

Json tensorJson(const TensorDesc& t) {
  Json e;
  e["name"] = t.name;
  e["scale_factor"] = t.scale;
  if (t.zeroPoint) e["zero_point"] = *t.zeroPoint;
  e["cpu_format"] = t.cpuFormat;
  // The converters know float by the name "fp32".
  e["cpu_dtype"] =
      !t.plKernel.empty() && t.cpuType == ElementType::fp32 ? "fp32" : elementTypeName(t.cpuType);
  e["cpu_shape"] = shapeJson(t.cpuShape);
  e["hw_format"] = t.hwFormat;
  e["hw_dtype"] = elementTypeName(t.hwType);
  e["hw_shape"] = shapeJson(t.hwShape);
  if (!t.rtTransformations.is_null()) e["rt_transformations"] = t.rtTransformations;
  if (!t.plKernel.empty()) e["pl_converter_kernel"] = t.plKernel;
  return e;
}

// Slot k's control-packet word starts at byte k * 8; the entry asks for the buffer's address to be
// added into kPatchBits bytes there.
Json patchLocation(std::uint64_t slot) {
  return Json::array({{{"offset", slot * 8}, {"size", kPatchBits}, {"operation", "add"}}});
}

// Where each named buffer of a partition lives: its control-packet slot and,
// for weight and spill layers, the byte offset inside the coalesced buffer.
struct Layout {
  // Slots are numbered from 0 in the order inputs, outputs, weights, spills. A name repeated
  // across these lists keeps only its last slot, while slots still counts both.
  std::map<std::string, std::uint64_t> slot;
  std::map<std::string, std::uint64_t> offset;   // weights and spills
  std::map<std::string, std::uint64_t> padding;  // inputs and outputs
  std::map<std::string, int> qelId;              // ELF form: argument slot
  std::uint64_t weightsBytes = 0;
  std::uint64_t spillBytes = 0;
  std::uint64_t slots = 0;
};

Layout layoutOf(const PartitionDesc& part) {
  Layout l;
  auto addSlot = [&](const std::string& name) { l.slot[name] = l.slots++; };
  for (const auto& t : part.inputs) addSlot(t.name), l.padding[t.name] = t.paddingBefore;
  for (const auto& t : part.outputs) addSlot(t.name), l.padding[t.name] = t.paddingBefore;
  const auto weightsAt = weightOffsets(part);
  for (std::size_t k = 0; k < part.weights.size(); ++k) {
    const auto& w = part.weights[k];
    addSlot(w.name);
    l.offset[w.name] = weightsAt[k];
    l.qelId[w.name] = kWeightsQelId;
  }
  l.weightsBytes = weightsImageSize(part);
  for (const auto& s : part.spills) {
    addSlot(s.name);
    // Each spill starts on a 64-byte boundary: spills of 100 and 30 bytes sit at 0 and 128, and
    // spillBytes ends at 158.
    l.spillBytes = alignUp(l.spillBytes);
    l.offset[s.name] = l.spillBytes;
    l.spillBytes += s.size;
    l.qelId[s.name] = kSpillQelId;
  }
  // Only the first input and output get an argument id. The ELF form, which looks tensors up in
  // qelId, is limited to one of each by planPartition.
  if (!part.inputs.empty()) l.qelId[part.inputs[0].name] = kInputQelId;
  if (!part.outputs.empty()) l.qelId[part.outputs[0].name] = kOutputQelId;
  return l;
}

// Assembles a program, mapping each operand through `place`.
template <typename Place>
std::vector<char> assemble(const std::vector<OpDesc>& program, const std::string& where,
                           Place&& place) {
  qel::program::builder b;
  for (std::size_t i = 0; i < program.size(); ++i) {
    const auto& op = program[i];
    // The field path, e.g. "partitions[0].program[3].src", lets a DescriptionError name the exact
    // operand.
    const auto f = where + "[" + std::to_string(i) + "]";
    auto at = [&](const OperandDesc& o, const char* role) { return place(o, f + "." + role); };
    switch (op.kind) {
      case OpKind::copy:
        b.copy(at(op.dst, "dst"), at(op.src, "src"), op.bytes);
        break;
      case OpKind::fill:
        b.fill(at(op.dst, "dst"), op.value, op.bytes);
        break;
      case OpKind::add: {
        // Any add type other than bf16 and int8 is assembled as fp32.
        const auto type = op.addType == ElementType::bf16   ? qel::program::element_type::bf16
                          : op.addType == ElementType::int8 ? qel::program::element_type::int8
                                                            : qel::program::element_type::fp32;
        b.add(type, at(op.dst, "dst"), at(op.a, "a"), at(op.b, "b"), op.count);
        break;
      }
      case OpKind::conv1x1_bf16:
      case OpKind::conv1x1_int8: {
        const qel::program::conv_shape shape{op.height, op.width, op.batch, op.inChannels,
                                             op.outChannels};
        // A missing bias is passed as operand::none().
        const auto bias = op.bias ? at(*op.bias, "bias") : operand::none();
        if (op.kind == OpKind::conv1x1_bf16)
          b.conv1x1_bf16(shape, at(op.dst, "dst"), at(op.src, "src"), at(op.weights, "weights"),
                         bias, op.relu);
        else
          b.conv1x1_int8(shape, {op.inZero, op.outZero, op.multiplier, op.shift}, at(op.dst, "dst"),
                         at(op.src, "src"), at(op.weights, "weights"), bias, op.relu);
        break;
      }
    }
  }
  return b.transaction();
}

std::vector<std::uint8_t> bytesOf(const std::vector<char>& v) {
  return {v.begin(), v.end()};
}

// compressBound sizes the buffer for the worst case, and the vector shrinks to the length
// compress2 reports; the output is zlib-wrapped data at the highest level.
std::vector<std::uint8_t> deflate(const std::vector<char>& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<std::uint8_t> out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("zlib compression of the ELF module failed");
  out.resize(size);
  return out;
}

// Flattens every patch location into patch_0, patch_1, ..., each tagged with the name of its
// buffer or coalesced layer. The control-packet entry is skipped. Every other entry must carry
// control_packet_patch_locations, or at() throws; both callers give every such entry one.
std::string flatPatchJson(const Json& externalBuffers) {
  Json patches = Json::object();
  std::size_t n = 0;
  auto add = [&](const Json& holder) {
    for (const auto& loc : holder.at("control_packet_patch_locations")) {
      Json p = loc;
      p["name"] = holder.at("name");
      patches["patch_" + std::to_string(n++)] = p;
    }
  };
  // ordered_json keeps insertion order, so patch numbers follow buffer_0, buffer_1, and so on.
  for (const auto& [key, entry] : externalBuffers.items()) {
    if (entry.at("name") == "runtime_control_packet") continue;
    if (entry.contains("coalesed_buffers"))
      for (const auto& c : entry.at("coalesed_buffers")) add(c);
    else
      add(entry);
  }
  return dump({{"offset_unit", "byte"}, {"size_unit", "byte"}, {"control_packet_patch", patches}});
}

// Tensor entries of external_buffer_id.json; the first input and output take
// the argument slots, further ones are reached through the control packet.
void addTensorEntries(Json& buffers, const PartitionDesc& part, const Layout& l, bool patches,
                      std::size_t& n) {
  // Extra tensors take ids counting up from kSpillQelId + 1, inputs first. With two inputs and two
  // outputs the ids are kInputQelId, kSpillQelId + 1, kOutputQelId, kSpillQelId + 2.
  int extraId = kSpillQelId + 1;
  auto add = [&](const TensorDesc& t, int id) {
    Json e;
    e["name"] = t.name;
    e["qel_id"] = id;
    // The size includes the padding in front of the tensor.
    e["size_in_bytes"] = t.paddingBefore + t.hwBytes();
    if (t.paddingBefore) e["extra_padding_before"] = t.paddingBefore;
    if (patches) e["control_packet_patch_locations"] = patchLocation(l.slot.at(t.name));
    buffers["buffer_" + std::to_string(n++)] = e;
  };
  for (std::size_t i = 0; i < part.inputs.size(); ++i)
    add(part.inputs[i], i == 0 ? kInputQelId : extraId++);
  for (std::size_t i = 0; i < part.outputs.size(); ++i)
    add(part.outputs[i], i == 0 ? kOutputQelId : extraId++);
}

void addCoalesced(Json& buffers, const char* name, int qelId, std::uint64_t size,
                  const std::vector<std::string>& layers, const Layout& l, bool patches,
                  std::size_t& n) {
  // Without layers there is no entry, so a partition without weights lists no coalesed_weights
  // buffer.
  if (layers.empty()) return;
  Json list = Json::array();
  for (std::size_t k = 0; k < layers.size(); ++k) {
    Json c;
    c["logical_id"] = k;
    c["name"] = layers[k];
    c["offset_in_bytes"] = l.offset.at(layers[k]);
    if (patches) c["control_packet_patch_locations"] = patchLocation(l.slot.at(layers[k]));
    list.push_back(c);
  }
  buffers["buffer_" + std::to_string(n++)] = {
      {"name", name}, {"qel_id", qelId}, {"size_in_bytes", size}, {"coalesed_buffers", list}};
}

void addControlPacket(Json& buffers, std::uint64_t size, std::size_t& n) {
  buffers["buffer_" + std::to_string(n++)] = {
      {"name", "runtime_control_packet"}, {"qel_id", kControlPacketQelId}, {"size_in_bytes", size}};
}

std::uint64_t ctrlPktSize(const Layout& l) {
  // The packet always has at least one 8-byte word; 5 slots give 40 bytes.
  return std::max<std::uint64_t>(8, l.slots * 8);
}

// The simulator's layout of a partition: every buffer of the program with
// its size, the control-packet words that receive buffer addresses
// (transaction form) and the kernel arguments bound to buffers. A buffer is
// "input" or "output" with its index, "weights", "spills" or
// "control_packet"; tensor buffers hold "padding_before" bytes in front of
// the tensor.
std::string kteLayout(const PartitionDesc& part, const Layout& l, bool elf, int argumentBase,
                      std::uint64_t ctrlPktBytes) {
  Json doc;
  doc["format"] = 1;
  doc["program_form"] = elf ? "elf" : "transaction";
  doc["program"] = kKteProgramFile;
  auto tensors = [](const std::vector<TensorDesc>& list) {
    Json a = Json::array();
    for (const auto& t : list)
      a.push_back({{"name", t.name}, {"bytes", t.hwBytes()}, {"padding_before", t.paddingBefore}});
    return a;
  };
  doc["inputs"] = tensors(part.inputs);
  doc["outputs"] = tensors(part.outputs);
  doc["weights_bytes"] = l.weightsBytes;
  doc["spill_bytes"] = l.spillBytes;
  // The ELF form has no control packet and reports 0.
  doc["control_packet_bytes"] = elf ? 0 : ctrlPktBytes;
  // Where a named buffer of the program lies.
  auto place = [&](const std::string& name) {
    for (std::size_t i = 0; i < part.inputs.size(); ++i)
      if (part.inputs[i].name == name) return Json{{"buffer", "input"}, {"index", i}};
    for (std::size_t i = 0; i < part.outputs.size(); ++i)
      if (part.outputs[i].name == name) return Json{{"buffer", "output"}, {"index", i}};
    // Any name that is not a tensor is a weights or spill layer, told apart by its qel id.
    const bool weight = l.qelId.at(name) == kWeightsQelId;
    return Json{{"buffer", weight ? "weights" : "spills"}, {"offset", l.offset.at(name)}};
  };
  Json patches = Json::array();
  Json arguments = Json::array();
  if (elf) {
    auto bind = [&](int qelId, Json where) {
      where["argument"] = argumentBase + qelId;
      arguments.push_back(where);
    };
    // Weights and spills are bound only when non-empty; input 0 and output 0 are always bound.
    if (l.weightsBytes != 0) bind(kWeightsQelId, {{"buffer", "weights"}});
    bind(kInputQelId, {{"buffer", "input"}, {"index", 0}});
    bind(kOutputQelId, {{"buffer", "output"}, {"index", 0}});
    if (l.spillBytes != 0) bind(kSpillQelId, {{"buffer", "spills"}});
  } else {
    // In the order of the control packet's words.
    std::vector<std::string> bySlot(l.slots);
    // The slot map iterates by name, so it is inverted to list the words in slot order.
    for (const auto& [name, slot] : l.slot) bySlot[slot] = name;
    for (std::uint64_t slot = 0; slot < l.slots; ++slot) {
      Json p = place(bySlot[slot]);
      // Matches the offset patchLocation gives for the same slot.
      p["word"] = slot * 8;
      patches.push_back(p);
    }
    arguments.push_back({{"argument", kControlPacketArgument}, {"buffer", "control_packet"}});
  }
  doc["patches"] = patches;
  doc["arguments"] = arguments;
  return dump(doc);
}

// Whether the simulator runs the partition: a plain partition with one
// output whose device tensors are whole 32-bit words.
bool simulated(const ModelDescription& model, const PartitionDesc& part) {
  // Formats and types of the tensors do not matter here, only their byte counts.
  if (model.kind != PackageKind::plain || part.outputs.size() != 1) return false;
  for (const auto* list : {&part.inputs, &part.outputs})
    for (const auto& t : *list)
      if (t.hwBytes() % 4 != 0) return false;
  return true;
}

// Operands of a custom operator: only its bound arguments.
operand boundArgument(const OperandDesc& o, const std::string& field) {
  // Only weights, input and output are reachable, as argument qel id + 3 at the operand's own
  // offset; neither padding nor layer offsets are added.
  if (o.buffer == "weights") return operand::argument(kWeightsQelId + 3, o.offset);
  if (o.buffer == "input") return operand::argument(kInputQelId + 3, o.offset);
  if (o.buffer == "output") return operand::argument(kOutputQelId + 3, o.offset);
  throw DescriptionError(field, "\"" + o.buffer +
                                    "\": a custom operator reaches only input, output and "
                                    "weights");
}

}  // namespace

PartitionFiles planPartition(const ModelDescription& model, std::size_t index) {
  const auto& part = model.partitions.at(index);
  const auto where = "partitions[" + std::to_string(index) + "]";
  const Layout l = layoutOf(part);
  const bool elf = model.form == ProgramForm::elf;
  const bool customOp = model.kind == PackageKind::customOp;
  PartitionFiles files;

  Json hsi;
  hsi["inputs"] = Json::array();
  for (const auto& t : part.inputs) hsi["inputs"].push_back(tensorJson(t));
  hsi["outputs"] = Json::array();
  for (const auto& t : part.outputs) hsi["outputs"].push_back(tensorJson(t));
  std::vector<std::string> weightNames, spillNames;
  if (!part.weights.empty()) {
    Json layers = Json::array();
    for (const auto& w : part.weights) {
      // Weight offsets in the hsi are given in 4-byte words, while spill offsets stay in bytes: a
      // weight at byte 256 shows 64.
      layers.push_back({{"name", w.name}, {"offset", l.offset.at(w.name) / 4}});
      weightNames.push_back(w.name);
    }
    hsi["weights"] = {{"layers", layers}};
  }
  if (!part.spills.empty()) {
    Json layers = Json::array();
    for (const auto& s : part.spills) {
      layers.push_back({{"name", s.name}, {"offset", l.offset.at(s.name)}});
      spillNames.push_back(s.name);
    }
    hsi["spills"] = {{"layers", layers}};
  }
  if (!model.fabpakName.empty()) hsi["fabpak_name"] = model.fabpakName;
  if (model.deviceBatchSize) hsi["device_batch_size"] = *model.deviceBatchSize;
  files.hsiJson = dump(hsi);

  if (elf) {
    // Checked after the hsi is built but before any buffer JSON or program, so a rejected
    // description produces nothing.
    if (part.inputs.size() != 1)
      throw DescriptionError(where + ".inputs", "the ELF form takes exactly one input");
    if (part.outputs.size() != 1)
      throw DescriptionError(where + ".outputs", "the ELF form takes exactly one output");
  }
  Json buffers = Json::object();
  std::size_t n = 0;
  const bool patches = !elf;
  // The entries are ordered coalesced weights, tensors, the control packet (transaction form
  // only), then coalesced spills. Buffer and patch numbering follow this order.
  addCoalesced(buffers, "coalesed_weights", kWeightsQelId, l.weightsBytes, weightNames, l, patches,
               n);
  addTensorEntries(buffers, part, l, patches, n);
  if (!elf) addControlPacket(buffers, ctrlPktSize(l), n);
  addCoalesced(buffers, "coalesed_spills", kSpillQelId, l.spillBytes, spillNames, l, patches, n);
  files.externalBufferJson = dump({{"external_buffers", buffers}});
  if (!elf) {
    // Only the transaction form has a patch list and a zeroed packet of ctrlPktSize bytes.
    files.ctrlPktPatchJson = flatPatchJson(buffers);
    files.ctrlPkt.assign(ctrlPktSize(l), 0);
  }

  // Device program: the bytes a program names are found through the control
  // packet (transaction binaries) or through the kernel arguments (ELF).
  auto place = [&](const OperandDesc& o, const std::string& field) -> operand {
    // Custom operators bypass the layout entirely.
    if (customOp) return boundArgument(o, field);
    if (!l.slot.count(o.buffer))
      throw DescriptionError(field, "\"" + o.buffer + "\" names no buffer of the partition");
    std::uint64_t inside = o.offset;
    // Tensor offsets move past the padding: offset 16 in an input with 64 bytes of padding becomes
    // 80.
    if (auto p = l.padding.find(o.buffer); p != l.padding.end()) inside += p->second;
    // Transaction form: the operand refers to the buffer address in control word slot * 8 of the
    // control-packet argument, plus the offset inside the buffer.
    if (!elf) return operand::control_word(kControlPacketArgument, l.slot.at(o.buffer) * 8, inside);
    // ELF form: the argument is the whole coalesced buffer, so a layer's offset is added. A spill
    // at 128 with operand offset 8 gives 136.
    if (auto off = l.offset.find(o.buffer); off != l.offset.end()) inside += off->second;
    return operand::argument(
        static_cast<std::uint8_t>(model.elfArgumentBase + l.qelId.at(o.buffer)), inside);
  };
  const auto txn = assemble(part.program, where + ".program", place);
  if (elf) {
    const auto module = qel::program::make_elf(txn);
    // Compression applies only to the packaged program; the simulator gets the uncompressed
    // module.
    files.program = model.compressElf ? deflate(module) : bytesOf(module);
    files.isElf = true;
    if (simulated(model, part)) files.kteProgram = bytesOf(module);
  } else {
    files.program = bytesOf(txn);
    if (simulated(model, part)) files.kteProgram = files.program;
  }
  if (simulated(model, part))
    files.kteLayoutJson =
        kteLayout(part, l, elf, static_cast<int>(model.elfArgumentBase), ctrlPktSize(l));
  files.weightsBytes = l.weightsBytes;
  return files;
}

PartitionFiles planOperator(const ModelDescription& model, std::size_t index) {
  const auto& op = model.operators.at(index);
  const auto where = "operators[" + std::to_string(index) + "]";
  PartitionFiles files;
  // The operator's view of its buffers: one input, one output, in the
  // argument slots; every entry carries a patch location because the
  // runtime's reader requires one in the transaction form.
  const auto& part = model.partitions[0];
  auto sizeOf = [&](const std::string& name, const std::string& field) -> std::uint64_t {
    // The index is read after the first "ddr_". "ofm_ddr_1" gives outputs[1], while "ifm_ddr_1x"
    // is rejected by the length check. stoul's invalid_argument and out_of_range are both
    // logic_errors and are caught.
    const auto under = name.find("ddr_");
    std::size_t i = 0;
    try {
      if (under == std::string::npos) throw std::invalid_argument(name);
      std::size_t used = 0;
      i = std::stoul(name.substr(under + 4), &used);
      if (under + 4 + used != name.size()) throw std::invalid_argument(name);
    } catch (const std::logic_error&) {
      throw DescriptionError(field,
                             "\"" + name + "\" is not ifm_ddr_<i>, ofm_ddr_<i> or spill_ddr_<i>");
    }
    // rfind at position 0 tests for a prefix. An index out of range for its list falls through to
    // the error below.
    if (name.rfind("ifm_ddr_", 0) == 0 && i < part.inputs.size()) return part.inputs[i].hwBytes();
    if (name.rfind("ofm_ddr_", 0) == 0 && i < part.outputs.size()) return part.outputs[i].hwBytes();
    if (name.rfind("spill_ddr_", 0) == 0 && i < part.spills.size()) return part.spills[i].size;
    throw DescriptionError(field, "\"" + name + "\" names no graph input, output or spill");
  };
  Json buffers = Json::object();
  // The operator's input uses patch slot 0 and its output slot 1.
  buffers["buffer_0"] = {{"name", op.input},
                         {"qel_id", kInputQelId},
                         {"size_in_bytes", sizeOf(op.input, where + ".input")},
                         {"control_packet_patch_locations", patchLocation(0)}};
  buffers["buffer_1"] = {{"name", op.output},
                         {"qel_id", kOutputQelId},
                         {"size_in_bytes", sizeOf(op.output, where + ".output")},
                         {"control_packet_patch_locations", patchLocation(1)}};
  // Graph inputs and outputs keep their sizes here, under their own names
  // (the runtime sizes the graph's buffers from the first operator's file).
  std::size_t n = 2;
  // Every other graph tensor shares qel id 9 and patch slot 2.
  for (const auto* list : {&part.inputs, &part.outputs})
    for (const auto& t : *list) {
      if (t.name == op.input || t.name == op.output) continue;
      buffers["buffer_" + std::to_string(n++)] = {
          {"name", t.name},
          {"qel_id", 9},
          {"size_in_bytes", t.hwBytes()},
          {"control_packet_patch_locations", patchLocation(2)}};
    }
  // 24 bytes give the three words that patch slots 0 to 2 address.
  addControlPacket(buffers, 24, n);
  files.externalBufferJson = dump({{"external_buffers", buffers}});
  files.ctrlPktPatchJson = flatPatchJson(buffers);
  files.ctrlPkt.assign(24, 0);
  files.program = bytesOf(assemble(op.program, where + ".program", boundArgument));
  return files;
}

std::string customGraphMetadata(const ModelDescription& model) {
  // The graph's tensors and spills come from partition 0.
  const auto& part = model.partitions[0];
  Json doc;
  doc["inputs"] = Json::array();
  for (const auto& t : part.inputs) doc["inputs"].push_back(tensorJson(t));
  doc["outputs"] = Json::array();
  for (const auto& t : part.outputs) doc["outputs"].push_back(tensorJson(t));
  if (!part.spills.empty()) {
    // One spill buffer per layer, each of its own size.
    Json layers = Json::array();
    for (const auto& s : part.spills)
      layers.push_back({{"name", s.name}, {"offset", 0}, {"size", s.size}});
    doc["spills"] = {{"layers", layers}};
  }
  if (model.deviceBatchSize) doc["device_batch_size"] = *model.deviceBatchSize;
  doc["custom_ops_list"] = Json::array();
  doc["connectivity"] = Json::array();
  for (const auto& op : model.operators) {
    doc["custom_ops_list"].push_back(op.name);
    // One connectivity entry per operator, in operator order.
    Json c = {{"inputs", {op.input}}, {"outputs", {op.output}}};
    if (!op.weights.empty()) c["weights"] = {op.weights};
    doc["connectivity"].push_back(c);
  }
  return dump(doc);
}

std::string customOpMetadata(const std::string& name, const std::string& input,
                             const std::string& output, const std::string& weights) {
  Json c = {{"inputs", {input}}, {"outputs", {output}}};
  // The weights key appears only when a weights name is given.
  if (!weights.empty()) c["weights"] = {weights};
  return dump({{"op_name", name}, {"connectivity", Json::array({c})}});
}

std::string partitionInfoJson(const ModelDescription& model) {
  Json doc;
  doc["compiler"] = "korvan-pack";
  doc["modelname"] = model.name;
  doc["runner_type"] = "hw";
  doc["num_kte_partitions"] = model.partitions.size();
  doc["vistrel_profiling_enabled"] = false;
  return dump(doc);
}

std::vector<std::uint8_t> containerBytes() {
  // Built with a fixed id and a single "DPU" kernel.
  const auto id = qel::uuid::from_string("6b6f7276-616e-2d70-6163-6b0000000001");
  return bytesOf(qel::fabpak_builder(id).add_kernel("DPU").build());
}

std::vector<std::uint8_t> plContainerBytes() {
  const auto id = qel::uuid::from_string("6b6f7276-616e-2d70-6c63-6f6e76000001");
  return bytesOf(qel::fabpak_builder(id).add_pl_converters().build());
}

// True when any input or output of any partition names a PL converter kernel.
bool usesPlConverters(const ModelDescription& model) {
  for (const auto& p : model.partitions)
    for (const auto* side : {&p.inputs, &p.outputs})
      for (const auto& t : *side)
        if (!t.plKernel.empty()) return true;
  return false;
}

bool needsPlConverters(const ModelDescription& model) {
  for (const auto& p : model.partitions)
    for (const auto* side : {&p.inputs, &p.outputs})
      for (const auto& t : *side)
        if ((t.cpuFormat == "Wo4HW4") != (t.hwFormat == "Wo4HW4")) return true;
  return false;
}

std::string containerName(const ModelDescription& model) {
  // A model without fabpakName uses the default container name, the same one its hsi then leaves
  // out.
  return model.fabpakName.empty() ? "unified-4x4.fabpak" : model.fabpakName;
}

}  // namespace korvan::pack
