#pragma once

// The example model descriptions of examples/ (KORVAN_PACK_EXAMPLES), written
// as packages with their reference results to a scratch directory once per
// program, and caller tensors over the reference files. Needs the package
// writer library.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "korvanrt/client.hpp"
#include "model_description.hpp"
#include "npy_file.hpp"
#include "package_writer.hpp"
#include "partition_plan.hpp"
#include "support/files.hpp"
#include "support/scratch_dir.hpp"

namespace korvanrt_test {

inline korvan::pack::ModelDescription example(const std::string& name) {
  return korvan::pack::parseModelDescriptionText(
      readText(std::filesystem::path(KORVAN_PACK_EXAMPLES) / (name + ".json")));
}

// The names of the example descriptions, sorted.
inline std::vector<std::string> exampleNames() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(KORVAN_PACK_EXAMPLES))
    if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every example written once per program; the directory goes at exit.
inline const std::filesystem::path& writtenExamples() {
  static const ScratchDir scratch("korvanrt_examples");
  static const bool written = [] {
    for (const auto& name : exampleNames()) korvan::pack::writeModel(example(name), scratch.dir);
    return true;
  }();
  (void)written;
  return scratch.dir;
}

// A model that only runs with its programmable-logic converters
// (needsPlConverters) gets the option naming the container written beside
// it (`root` as for writtenExamples()); other models run as described.
template <typename OptionMap>
void addNeededConverters(OptionMap& options, const std::filesystem::path& root,
                         const korvan::pack::ModelDescription& m) {
  if (korvan::pack::needsPlConverters(m))
    options["pl_converter_fabpak_path"] = (root / m.name / "pl-converters.fabpak").string();
}

inline korvanrt::client::DataType dataTypeOf(korvan::pack::ElementType t) {
  using korvan::pack::ElementType;
  switch (t) {
    case ElementType::fp32:
      return korvanrt::client::FP32;
    case ElementType::bf16:
      return korvanrt::client::BF16;
    case ElementType::int8:
      return korvanrt::client::INT8;
    case ElementType::uint8:
      return korvanrt::client::UINT8;
    case ElementType::int16:
      return korvanrt::client::INT16;
    case ElementType::uint16:
      return korvanrt::client::UINT16;
    case ElementType::boolean:
      return korvanrt::client::BOOL;
    default:
      return korvanrt::client::FP32;
  }
}

// A caller tensor over `t`'s bytes.
inline korvanrt::client::ErtTensorType tensorOver(korvan::pack::HostTensor& t,
                                                  const std::string& name) {
  korvanrt::client::TensorMetadataType m;
  m.name = name;
  m.size = t.bytes.size();
  m.dtype = dataTypeOf(t.type);
  for (const auto d : t.shape) m.shape.push_back(static_cast<uint32_t>(d));
  korvanrt::client::ErtTensorType tensor(m);
  tensor.data = t.bytes.data();
  return tensor;
}

// Reference inputs and expected outputs of partition 0 of a written model.
struct Reference {
  std::vector<korvan::pack::HostTensor> inputs, outputs;
};

inline Reference referenceOf(const std::filesystem::path& root,
                             const korvan::pack::ModelDescription& m) {
  Reference r;
  const auto dir = root / m.name / "reference" / "0";
  const auto& part = m.partitions.at(0);
  for (const auto& t : part.inputs) {
    r.inputs.push_back(korvan::pack::readNpy(dir / "input" / (t.name + ".npy")));
    r.inputs.back().type = t.cpuType;
  }
  for (const auto& t : part.outputs) {
    r.outputs.push_back(korvan::pack::readNpy(dir / "output" / (t.name + ".npy")));
    r.outputs.back().type = t.cpuType;
  }
  return r;
}

}  // namespace korvanrt_test
