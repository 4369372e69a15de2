/*
 * Builds on the example packages written to disk. partitionFiles finds a written partition's
 * description, directory and weights, and makeRunner builds a KorvanHWRunner on them, on the "tmk"
 * family by default. expectReferenceOutputs cuts the reference batch into per-inference slices
 * with sliceOf, runs each slice and compares the outputs bit for bit. ViewCall owns device-form
 * bfloat16 buffers and views over them for executeDevice, and checks them against the whole
 * reference, so it suits only references of a single inference.
 */
#pragma once

// Example packages written to a scratch directory, hardware runners built on
// them, and caller tensors made from the reference files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hw_runner/hw_runner_inspector.hpp"
#include "hw_runner/korvan_hw_runner.hpp"
#include "model_description.hpp"
#include "reference_model.hpp"
#include "support/example_packages.hpp"
#include "support/messages.hpp"

namespace hw_test {

namespace fs = std::filesystem;
using korvan::pack::HostTensor;
using korvan::pack::ModelDescription;
using korvan::pack::PackageKind;
using korvanrt::OptionsMap;
using korvanrt::client::ErtTensorType;
using korvanrt::client::TensorMetadataType;
using korvanrt_test::endsWith;
using korvanrt_test::example;
using korvanrt_test::exampleNames;
using korvanrt_test::messageOf;
using korvanrt_test::readText;
using korvanrt_test::Reference;
using korvanrt_test::referenceOf;
using korvanrt_test::tensorOver;
using korvanrt_test::writtenExamples;
using Scratch = korvanrt_test::ScratchDir;

// Where a written model's runner reads its partition.
struct PartitionFiles {
  // The partition directory, its description file and its weights file.
  std::string dir, hsi, weights;
};

// Custom graphs keep their partition at root/name/name with custom_graph_metadata.json. All other
// kinds use root/name/name/0 with korvanrt-hsi.json, and every kind has wts32.bin inside the
// directory. For root /s and name conv_bf16 the description is
// /s/conv_bf16/conv_bf16/0/korvanrt-hsi.json.
inline PartitionFiles partitionFiles(const fs::path& root, const ModelDescription& m) {
  PartitionFiles f;
  if (m.kind == PackageKind::customGraph) {
    f.dir = (root / m.name / m.name).string();
    f.hsi = f.dir + "/custom_graph_metadata.json";
  } else {
    f.dir = (root / m.name / m.name / "0").string();
    f.hsi = f.dir + "/korvanrt-hsi.json";
  }
  f.weights = f.dir + "/wts32.bin";
  return f;
}

inline std::unique_ptr<korvanrt::KorvanHWRunner> makeRunner(const fs::path& root,
                                                            const ModelDescription& m,
                                                            const OptionsMap& options,
                                                            const std::string& device = "tmk",
                                                            bool profiling = false) {
  // One empty map shared by every runner built here, so no custom operator functions are supplied.
  static std::map<std::string, korvanrt::CustomOpFunction> noOps;
  const auto f = partitionFiles(root, m);
  return std::make_unique<korvanrt::KorvanHWRunner>(f.hsi, f.dir, m.name, 0u, "", f.weights, device,
                                                    false, profiling, options, noOps);
}

// Copies block number `slice`, each block the byte size of `shape`, out of t. For an int8 batch of
// shape [4,3] and shape [1,3], slice 2 takes bytes 6 to 8. The caller must keep (slice+1) blocks
// within t, because nothing checks it.
inline HostTensor sliceOf(const HostTensor& t, uint64_t slice, const std::vector<uint64_t>& shape) {
  HostTensor s = HostTensor::zeros(t.type, shape);
  std::copy_n(t.bytes.begin() + static_cast<std::ptrdiff_t>(slice * s.bytes.size()), s.bytes.size(),
              s.bytes.begin());
  return s;
}

// Runs every slice of the reference batch through `runner` and compares the
// outputs with the reference bit for bit.
inline void expectReferenceOutputs(korvanrt::KorvanRunner& runner, const ModelDescription& m,
                                   const Reference& ref) {
  const auto& part = m.partitions.at(0);
  // The number of inferences is the batch size of input 0 over its per-inference size, for example
  // 8 / 2 = 4. Integer division drops any remainder, and every input is sliced the same way.
  const uint64_t slices = ref.inputs.at(0).shape.at(0) / part.inputs.at(0).cpuShape.at(0);
  for (uint64_t s = 0; s < slices; ++s) {
    std::vector<HostTensor> in, out;
    for (size_t i = 0; i < part.inputs.size(); ++i)
      in.push_back(sliceOf(ref.inputs[i], s, part.inputs[i].cpuShape));
    for (size_t i = 0; i < part.outputs.size(); ++i)
      out.push_back(HostTensor::zeros(part.outputs[i].cpuType, part.outputs[i].cpuShape));
    std::vector<ErtTensorType> inputs, outputs;
    for (size_t i = 0; i < in.size(); ++i) inputs.push_back(tensorOver(in[i], part.inputs[i].name));
    for (size_t i = 0; i < out.size(); ++i)
      outputs.push_back(tensorOver(out[i], part.outputs[i].name));
    runner.execute(inputs, outputs);
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(out[i].bytes, sliceOf(ref.outputs[i], s, part.outputs[i].cpuShape).bytes)
          << m.name << " slice " << s << " output " << i;
  }
}

// Device-form bfloat16 tensors of one inference of a model whose inputs and
// outputs are all bfloat16 on the device.
struct ViewCall {
  std::vector<HostTensor> in, out;
  std::vector<korvanrt::Bf16TensorView> inputs, outputs;

  // Views are taken only after every push_back, so no vector reallocation moves bytes under a
  // view.
  ViewCall(const ModelDescription& m, const Reference& ref) {
    const auto& part = m.partitions.at(0);
    for (size_t i = 0; i < part.inputs.size(); ++i)
      in.push_back(korvan::pack::reference::toDevice(part.inputs[i], ref.inputs[i]));
    for (const auto& t : part.outputs) out.push_back(HostTensor::zeros(t.hwType, t.hwShape));
    auto view = [](HostTensor& t) {
      korvanrt::Shape shape(t.shape.begin(), t.shape.end());
      // Reads the bytes as bfloat16 and depends on every device tensor of the model being
      // bfloat16.
      return korvanrt::Bf16TensorView(reinterpret_cast<korvanrt::bf16_t*>(t.bytes.data()), shape);
    };
    for (auto& t : in) inputs.push_back(view(t));
    for (auto& t : out) outputs.push_back(view(t));
  }

  // Converts each device output back with fromDevice and compares it with the full reference
  // output, not a slice.
  void expectReference(const ModelDescription& m, const Reference& ref) const {
    const auto& part = m.partitions.at(0);
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(korvan::pack::reference::fromDevice(part.outputs[i], out[i]).bytes,
                ref.outputs[i].bytes)
          << "output " << i;
  }
};

}  // namespace hw_test
