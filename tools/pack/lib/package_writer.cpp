#include "package_writer.hpp"

#include <flatbuffers/flatbuffers.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>

#include "npy_file.hpp"
#include "package_generated.h"
#include "partition_plan.hpp"
#include "reference_ir.hpp"
#include "reference_model.hpp"
#include "weights_image.hpp"

namespace korvan::pack {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// Writes the pieces `produce` passes to its sink, as they come, into a
// sibling file that then replaces `path`. A session that has the old file
// mapped (weights are mapped, not copied) keeps reading the old contents;
// truncating the file in place would change its weights under it, or end
// it with a bus error past the new end of the file.
void writeStreamed(const fs::path& path, const std::function<void(const ByteSink&)>& produce) {
  const fs::path partial = fs::path(path).concat(".partial");
  try {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    produce([&](const std::uint8_t* data, std::size_t size) {
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
      if (!out) throw std::runtime_error("cannot write " + path.string());
    });
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    fs::rename(partial, path);
  } catch (...) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw;
  }
}

void writeFile(const fs::path& path, const void* data, std::size_t size) {
  writeStreamed(path,
                [&](const ByteSink& sink) { sink(static_cast<const std::uint8_t*>(data), size); });
}
void writeFile(const fs::path& path, const std::string& text) {
  writeFile(path, text.data(), text.size());
}
void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  writeFile(path, bytes.data(), bytes.size());
}

// Transaction binaries are "ml_txn.bin"; ELF modules take a name without
// "ctrl.elf" in it, so that the runtime keeps the data-argument order.
const char* programFileName(const PartitionFiles& f) {
  return f.isElf ? "ml_txn.elf" : "ml_txn.bin";
}

// `part` is the described partition whose weights image the files hold
// (none for custom-graph operators); the image is encoded as it is written.
void writePartitionFiles(const fs::path& dir, const PartitionFiles& f, const PartitionDesc* part,
                         bool textWeights) {
  fs::create_directories(dir);
  if (!f.hsiJson.empty()) writeFile(dir / "korvanrt-hsi.json", f.hsiJson);
  writeFile(dir / programFileName(f), f.program);
  writeFile(dir / "external_buffer_id.json", f.externalBufferJson);
  if (!f.ctrlPkt.empty()) {
    writeFile(dir / "ctrl_pkt0.bin", f.ctrlPkt);
    writeFile(dir / "ctrlPktPatch.json", f.ctrlPktPatchJson);
  }
  if (f.weightsBytes != 0 && part) {
    if (textWeights)
      writeStreamed(dir / "wts32.txt",
                    [&](const ByteSink& sink) { streamWeightsText(*part, sink); });
    else
      writeStreamed(dir / "wts32.bin",
                    [&](const ByteSink& sink) { streamWeightsImage(*part, sink); });
  }
  // The simulator's files: its layout and program under ktecompiler/Work,
  // and the weights in the text form it reads (empty without weights).
  if (!f.kteLayoutJson.empty() && part) {
    const auto work = dir / "ktecompiler" / "Work";
    fs::create_directories(work);
    writeFile(work / kKteLayoutFile, f.kteLayoutJson);
    writeFile(work / kKteProgramFile, f.kteProgram);
    if (f.weightsBytes == 0)
      writeFile(dir / "wts32.txt", std::string());
    else if (!textWeights)
      writeStreamed(dir / "wts32.txt",
                    [&](const ByteSink& sink) { streamWeightsText(*part, sink); });
  }
}

std::vector<std::uint8_t> bytesOf(const std::string& s) {
  return {s.begin(), s.end()};
}

// The files of every partition (plain, custom operator) or of every
// operator (custom graph) of the directory form.
std::vector<PartitionFiles> planDirectoryFiles(const ModelDescription& model) {
  std::vector<PartitionFiles> parts;
  if (model.kind == PackageKind::customGraph) {
    for (std::size_t m = 0; m < model.operators.size(); ++m)
      parts.push_back(planOperator(model, m));
  } else {
    for (std::size_t p = 0; p < model.partitions.size(); ++p)
      parts.push_back(planPartition(model, p));
  }
  return parts;
}

void writeDirectoryFiles(const ModelDescription& model, const std::vector<PartitionFiles>& parts,
                         const fs::path& modelDir) {
  fs::create_directories(modelDir);
  const auto container = containerBytes();
  switch (model.kind) {
    case PackageKind::plain:
      writeFile(modelDir / "partition-info.json", partitionInfoJson(model));
      for (std::size_t p = 0; p < parts.size(); ++p) {
        const auto dir = modelDir / std::to_string(p);
        writePartitionFiles(dir, parts[p], &model.partitions[p], model.textWeights);
        writeFile(dir / containerName(model), container);
        // What the reference model executes (runner types tvg_be, tvg_mlir).
        writeFile(dir / kTensorDimsFile, tensorDimsJson(model, p));
        writeFile(dir / kSubgraphMlirFile, subgraphMlir(model, p));
      }
      break;
    case PackageKind::customOp: {
      const auto dir = modelDir / "0";
      writePartitionFiles(dir, parts[0], &model.partitions[0], model.textWeights);
      writeFile(dir / containerName(model), container);
      writeFile(dir / "custom_op_metadata.json",
                customOpMetadata(model.opName, model.opInput, model.opOutput, ""));
      break;
    }
    case PackageKind::customGraph: {
      writeFile(modelDir / "custom_graph_metadata.json", customGraphMetadata(model));
      writeFile(modelDir / "ctrl_pkt0.bin", parts[0].ctrlPkt);
      const auto root = modelDir.parent_path();
      writeFile(root / "unified-custom-ops.fabpak", container);
      for (std::size_t m = 0; m < parts.size(); ++m) {
        const auto& op = model.operators[m];
        const auto dir = root / op.name / "0";
        writePartitionFiles(dir, parts[m], nullptr, false);
        writeFile(dir / "custom_op_metadata.json",
                  customOpMetadata(op.name, op.input, op.output, op.weights));
      }
      break;
    }
  }
}

// A model of the in-memory form with its sub-partitions: a custom graph is
// one sub-partition, the graph description with the first operator's
// program and buffers (the operator list marks the graph).
struct MemoryEntry {
  const ModelDescription* model = nullptr;
  std::vector<PartitionFiles> parts;
  std::string graphHsi;  // custom graph: its description, for the sub-partition
};

MemoryEntry planMemoryEntry(const ModelDescription& model) {
  MemoryEntry e;
  e.model = &model;
  if (model.kind == PackageKind::customGraph) {
    e.parts.push_back(planOperator(model, 0));
    e.graphHsi = customGraphMetadata(model);
  } else {
    for (std::size_t p = 0; p < model.partitions.size(); ++p)
      e.parts.push_back(planPartition(model, p));
  }
  return e;
}

std::uint64_t weightsDataBytes(const ModelDescription& model, const PartitionFiles& f) {
  return model.textWeights ? weightsTextSize(f.weightsBytes) : f.weightsBytes;
}

// Alignment of the weights data inside an in-memory package.
constexpr std::size_t kWeightsAlignment = 4096;

// An upper bound of the package's size, which sizes the builder's buffer up
// front (growing it would copy everything written so far, weights included).
// FlatBuffers addresses its buffer with signed 32-bit offsets: a package that
// could reach 2 GiB is refused rather than written with wrapped offsets.
std::uint64_t memoryPackageBound(const std::vector<MemoryEntry>& entries,
                                 std::size_t containerBytes) {
  constexpr std::uint64_t kTableSlack = 256;  // vtables, offsets, alignment
  std::uint64_t bound = 4096;
  std::uint64_t weights = 0;
  for (const auto& e : entries) {
    // The entry, and at most one shared container entry per model.
    bound += 2 * kTableSlack + e.model->name.size() + partitionInfoJson(*e.model).size() +
             containerBytes + containerName(*e.model).size();
    for (const auto& op : e.model->operators) bound += kTableSlack + op.name.size();
    for (const auto& f : e.parts) {
      bound += 4 * kTableSlack + (e.graphHsi.empty() ? f.hsiJson.size() : e.graphHsi.size()) +
               f.externalBufferJson.size() + f.ctrlPktPatchJson.size() + f.ctrlPkt.size() +
               f.program.size() + containerName(*e.model).size();
      weights += weightsDataBytes(*e.model, f) + kWeightsAlignment;
    }
  }
  bound += weights;
  if (bound > FLATBUFFERS_MAX_BUFFER_SIZE)
    throw std::runtime_error("in-memory package: " + std::to_string(weights) +
                             " bytes of weights data do not fit in the " +
                             std::to_string(FLATBUFFERS_MAX_BUFFER_SIZE) +
                             " bytes a package can hold");
  return bound;
}

// The weights data of a sub-partition (its image, or the text form), left
// out of a package buffer: it is encoded as the package is written.
struct WeightsHole {
  std::uint64_t offset = 0;  // from the start of the package
  std::uint64_t size = 0;
  const PartitionDesc* part = nullptr;
  bool text = false;
};

void streamWeightsData(const WeightsHole& hole, const ByteSink& sink) {
  std::uint64_t streamed = 0;
  const ByteSink counted = [&](const std::uint8_t* data, std::size_t size) {
    if (size > hole.size - streamed) throw std::logic_error("weights data longer than planned");
    streamed += size;
    sink(data, size);
  };
  if (hole.text)
    streamWeightsText(*hole.part, counted);
  else
    streamWeightsImage(*hole.part, counted);
  if (streamed != hole.size) throw std::logic_error("weights data shorter than planned");
}

struct BuiltPackage {
  flatbuffers::DetachedBuffer buffer;
  std::vector<WeightsHole> holes;  // ascending offsets; empty when the weights are in the buffer
};

// The in-memory package of `entries` (names unique; the package lists them
// sorted). With `fillWeights` the weights are encoded straight into the
// buffer. Without, their bytes are reserved but never touched, so that the
// buffer's pages there are not even mapped, and the holes tell where
// writePackage streams them in.
BuiltPackage buildPackage(const std::vector<MemoryEntry>& entries, bool fillWeights) {
  const auto container = containerBytes();
  flatbuffers::FlatBufferBuilder fbb(memoryPackageBound(entries, container.size()));
  std::vector<flatbuffers::Offset<trelm::fbs::ModelEntry>> models;
  std::set<std::string> containers;
  std::vector<WeightsHole> holes;  // offsets from the end of the buffer until it is finished
  for (const auto& e : entries) {
    const auto& model = *e.model;
    containers.insert(containerName(model));
    std::vector<flatbuffers::Offset<trelm::fbs::SubPartition>> subs;
    std::vector<flatbuffers::Offset<flatbuffers::String>> customOps;
    if (model.kind == PackageKind::customGraph)
      for (const auto& op : model.operators) customOps.push_back(fbb.CreateString(op.name));
    for (std::size_t p = 0; p < e.parts.size(); ++p) {
      const auto& f = e.parts[p];
      const auto hsiBytes = bytesOf(e.graphHsi.empty() ? f.hsiJson : e.graphHsi);
      const auto ext = bytesOf(f.externalBufferJson);
      const auto patch = bytesOf(f.ctrlPktPatchJson);
      const auto binary = trelm::fbs::CreateBinaryDirect(
          fbb, f.isElf ? 1 : 0, f.isElf ? programFileName(f) : nullptr, &f.program,
          f.ctrlPkt.empty() ? nullptr : &f.ctrlPkt, patch.empty() ? nullptr : &patch);
      const auto txn = trelm::fbs::CreateTransaction(fbb, binary);
      flatbuffers::Offset<trelm::fbs::Weights> weights = 0;
      if (f.weightsBytes != 0) {
        const WeightsHole hole{0, weightsDataBytes(model, f), &model.partitions.at(p),
                               model.textWeights};
        std::uint8_t* data = nullptr;
        // Weights start on a page of a package loaded at a page boundary, so
        // that the runtime can use them where they are instead of copying.
        // (ForceVectorAlignment would do the same but asserts alignments
        // above 32 bytes.)
        fbb.PreAlign(static_cast<std::size_t>(hole.size), kWeightsAlignment);
        const auto vector =
            fbb.CreateUninitializedVector(static_cast<std::size_t>(hole.size), 1, &data);
        if (fillWeights) {
          streamWeightsData(hole, [&](const std::uint8_t* bytes, std::size_t size) {
            std::memcpy(data, bytes, size);
            data += size;
          });
        } else {
          holes.push_back(hole);
          holes.back().offset =
              static_cast<std::uint64_t>(fbb.GetCurrentBufferPointer() + fbb.GetSize() - data);
        }
        weights = trelm::fbs::CreateWeights(fbb, model.textWeights ? 0 : 1, vector);
      }
      subs.push_back(trelm::fbs::CreateSubPartitionDirect(
          fbb, &hsiBytes, &ext, containerName(model).c_str(), txn, weights));
    }
    const auto info = partitionInfoJson(model);
    models.push_back(trelm::fbs::CreateModelEntryDirect(
        fbb, model.name.c_str(), customOps.empty() ? nullptr : &customOps,
        model.kind == PackageKind::plain ? info.c_str() : nullptr, &subs));
  }
  std::vector<flatbuffers::Offset<trelm::fbs::SharedEntry>> shared;
  for (const auto& key : containers)
    shared.push_back(trelm::fbs::CreateSharedEntryDirect(fbb, key.c_str(), &container));
  fbb.Finish(trelm::fbs::CreateModelPackageDirect(fbb, &shared, &models));
  BuiltPackage built{fbb.Release(), {}};
  // The buffer grows downwards: the hole made last lies first.
  for (auto h = holes.rbegin(); h != holes.rend(); ++h) {
    built.holes.push_back(*h);
    built.holes.back().offset = built.buffer.size() - h->offset;
  }
  return built;
}

// Writes a package, streaming the weights into its holes.
void writePackage(const fs::path& file, const BuiltPackage& built) {
  writeStreamed(file, [&](const ByteSink& sink) {
    const auto* data = built.buffer.data();
    std::uint64_t at = 0;
    for (const auto& hole : built.holes) {
      if (hole.offset < at) throw std::logic_error("weights holes overlap");
      sink(data + at, static_cast<std::size_t>(hole.offset - at));
      streamWeightsData(hole, sink);
      at = hole.offset + hole.size;
    }
    sink(data + at, static_cast<std::size_t>(built.buffer.size() - at));
  });
}

// Checks and plans every model of an in-memory package.
BuiltPackage memoryPackage(const std::vector<ModelDescription>& models, bool fillWeights) {
  std::vector<MemoryEntry> entries;
  std::set<std::string> names;
  for (const auto& model : models) {
    reference::computeReference(model);
    if (!names.insert(model.name).second)
      throw DescriptionError("name", "two models are named \"" + model.name + "\"");
    entries.push_back(planMemoryEntry(model));
  }
  return buildPackage(entries, fillWeights);
}

void writeReferenceFiles(const ModelDescription& model,
                         const std::vector<reference::PartitionResult>& results,
                         const fs::path& dir) {
  Json manifest;
  manifest["model"] = model.name;
  manifest["bfloat16_storage"] = "uint16 bit patterns ('<u2')";
  manifest["partitions"] = Json::array();
  for (std::size_t p = 0; p < results.size(); ++p) {
    const auto& part = model.partitions[p];
    Json entry;
    for (const auto& [kind, describedList, tensors] :
         {std::tuple{"input", &part.inputs, &results[p].inputs},
          std::tuple{"output", &part.outputs, &results[p].outputs}}) {
      const auto sub = dir / std::to_string(p) / kind;
      fs::create_directories(sub);
      Json list = Json::array();
      for (std::size_t i = 0; i < describedList->size(); ++i) {
        const auto& t = (*tensors)[i];
        const auto file = (*describedList)[i].name + ".npy";
        writeNpy(sub / file, t);
        Json shape = Json::array();
        for (auto d : t.shape) shape.push_back(d);
        list.push_back({{"name", (*describedList)[i].name},
                        {"file", std::to_string(p) + "/" + kind + "/" + file},
                        {"dtype", elementTypeName(t.type)},
                        {"shape", shape}});
      }
      entry[std::string(kind) + "s"] = list;
    }
    manifest["partitions"].push_back(entry);
  }
  writeFile(dir / "manifest.json", manifest.dump(2) + "\n");
}

}  // namespace

void writeDirectoryPackage(const ModelDescription& model, const fs::path& modelDir) {
  // Plan everything first, so a description fault leaves no half package.
  // The reference run checks every program operand against its buffer.
  reference::computeReference(model);
  writeDirectoryFiles(model, planDirectoryFiles(model), modelDir);
}

std::vector<std::uint8_t> buildMemoryPackage(const std::vector<ModelDescription>& models) {
  const auto built = memoryPackage(models, true);
  return {built.buffer.data(), built.buffer.data() + built.buffer.size()};
}

void writeMemoryPackage(const std::vector<ModelDescription>& models, const fs::path& file) {
  writePackage(file, memoryPackage(models, false));
}

void writeReference(const ModelDescription& model, const fs::path& dir) {
  writeReferenceFiles(model, reference::computeReference(model), dir);
}

void checkModel(const ModelDescription& model) {
  reference::computeReference(model);
  const auto parts = planDirectoryFiles(model);
  if (model.kind == PackageKind::plain) buildPackage({{&model, parts, ""}}, false);
}

void checkMemoryPackage(const std::vector<ModelDescription>& models) {
  memoryPackage(models, false);
}

void writeModel(const ModelDescription& model, const fs::path& outDir) {
  // Everything is checked and planned before the first file is written, as
  // checkModel does.
  const auto results = reference::computeReference(model);
  const auto parts = planDirectoryFiles(model);
  // The runtime reads custom operators and graphs from package directories
  // only: the in-memory form has no place for an operator's metadata, a
  // graph's connectivity or its per-operator programs.
  std::optional<BuiltPackage> memoryForm;
  if (model.kind == PackageKind::plain) memoryForm = buildPackage({{&model, parts, ""}}, false);

  const auto root = outDir / model.name;
  writeDirectoryFiles(model, parts, root / model.name);
  const auto memoryFile = root / (model.name + ".kpkg");
  if (memoryForm)
    writePackage(memoryFile, *memoryForm);
  else
    fs::remove(memoryFile);  // left from an earlier writer, it would not load
  if (usesPlConverters(model)) writeFile(root / "pl-converters.fabpak", plContainerBytes());
  writeReferenceFiles(model, results, root / "reference");
}

}  // namespace korvan::pack
