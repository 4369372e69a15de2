#pragma once

// Sessions opened the way a framework opens them: libkorvanrt.so through the
// dynamic loader and its exported entry points. Example packages are written
// to a scratch directory with their reference results.

#include <dlfcn.h>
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

#include "korvanrt/client.hpp"
#include "model_description.hpp"
#include "reference_model.hpp"
#include "support/example_packages.hpp"
#include "support/files.hpp"
#include "support/loaded_runtime.hpp"
#include "support/messages.hpp"

namespace session_test {

namespace fs = std::filesystem;
using korvan::pack::ElementType;
using korvan::pack::HostTensor;
using korvan::pack::ModelDescription;
using korvan::pack::PackageKind;
using korvanrt::client::ErtTensorType;
using korvanrt::client::ImplBase;
using korvanrt::client::Options;
using korvanrt::client::TensorMetadataType;
using korvanrt_test::endsWith;
using korvanrt_test::example;
using korvanrt_test::exampleNames;
using korvanrt_test::messageOf;
using korvanrt_test::openSession;
using korvanrt_test::readText;
using korvanrt_test::Reference;
using korvanrt_test::referenceOf;
using korvanrt_test::Runtime;
using korvanrt_test::Session;
using korvanrt_test::tensorOver;
using korvanrt_test::writeText;
using korvanrt_test::writtenExamples;
using Scratch = korvanrt_test::ScratchDir;

// Replaces every occurrence of `from` in the file by `to`.
inline void replaceInFile(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = readText(file);
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  writeText(file, text);
}

// Zero-filled outputs shaped like the reference outputs.
inline std::vector<HostTensor> zerosLike(const std::vector<HostTensor>& list) {
  std::vector<HostTensor> out;
  for (const auto& t : list) out.push_back(HostTensor::zeros(t.type, t.shape));
  return out;
}

inline std::vector<ErtTensorType> handlesOver(std::vector<HostTensor>& tensors,
                                              const std::vector<korvan::pack::TensorDesc>& descs) {
  std::vector<ErtTensorType> list;
  for (size_t i = 0; i < tensors.size(); ++i) list.push_back(tensorOver(tensors[i], descs[i].name));
  return list;
}

// Options of a directory package.
inline Options directoryOptions(const fs::path& modelDir) {
  Options o;
  o.modelPath = modelDir.string();
  o.deviceName = "tmk";
  return o;
}

// Options of an in-memory package; `bytes` must outlive the session.
inline Options memoryOptions(const std::string& bytes, const std::string& model,
                             const fs::path& cacheDir) {
  Options o;
  o.deviceName = "tmk";
  o.modelName = model;
  o.options["fbs_buffer"] = reinterpret_cast<const uint8_t*>(bytes.data());
  o.options["fbs_buffer_size"] = static_cast<uint64_t>(bytes.size());
  o.options["cache_dir"] = cacheDir.string();
  return o;
}

}  // namespace session_test
