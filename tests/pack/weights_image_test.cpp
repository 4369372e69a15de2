// Weights images are written a block at a time. Whatever their size relative
// to a block, wts32.bin, wts32.txt and the in-memory package (written or
// built in memory) hold the same words, each layer where korvanrt-hsi.json
// says it is and zero in between.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "example_models.hpp"
#include "model/package.hpp"
#include "package_generated.h"
#include "support/scratch_dir.hpp"
#include "weights_image.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvan::pack;
using Json = nlohmann::ordered_json;

// Layer k of a test model is an int32 ramp of this shape whose element i
// holds first(k) + i; a three-byte int8 layer {1, 2, 3} may follow them.
struct Layout {
  const char* what;
  std::vector<std::vector<std::uint64_t>> shapes;
  bool byteTail;
};

std::int64_t first(std::size_t k) {
  return 1000000 * static_cast<std::int64_t>(k + 1);
}

Json description(const std::string& name, const Layout& layout, bool text) {
  auto doc = Json::parse(R"({
    "partitions": [{
      "inputs": [{"name": "in", "cpu_format": "NCHW", "cpu_dtype": "float", "cpu_shape": [1, 8, 1, 1],
                  "hw_format": "NCHW", "hw_dtype": "float", "hw_shape": [1, 8, 1, 1]}],
      "outputs": [{"name": "out", "cpu_format": "NCHW", "cpu_dtype": "float", "cpu_shape": [1, 8, 1, 1],
                   "hw_format": "NCHW", "hw_dtype": "float", "hw_shape": [1, 8, 1, 1]}],
      "weights": [],
      "program": [{"op": "copy", "dst": "out", "src": "in", "bytes": 32}]
    }]
  })");
  doc["name"] = name;
  doc["weights_file"] = text ? "text" : "binary";
  auto& weights = doc["partitions"][0]["weights"];
  for (std::size_t k = 0; k < layout.shapes.size(); ++k)
    weights.push_back({{"name", "w" + std::to_string(k)},
                       {"dtype", "int32"},
                       {"shape", layout.shapes[k]},
                       {"generator", {{"kind", "ramp"}, {"first", first(k)}, {"step", 1}}}});
  if (layout.byteTail)
    weights.push_back({{"name", "tail"}, {"dtype", "int8"}, {"shape", {3}}, {"values", {1, 2, 3}}});
  return doc;
}

// The image the runtime expects from the written descriptions: layers at
// their offsets in korvanrt-hsi.json, in a buffer of the size that
// external_buffer_id.json gives.
std::vector<std::uint8_t> expectedImage(const fs::path& partDir, const Layout& layout) {
  const auto hsi = Json::parse(pack_test::readText(partDir / "korvanrt-hsi.json"));
  const auto ext = Json::parse(pack_test::readText(partDir / "external_buffer_id.json"));
  std::uint64_t size = 0;
  for (const auto& [key, entry] : ext.at("external_buffers").items())
    if (entry.at("name") == "coalesed_weights") size = entry.at("size_in_bytes");
  std::vector<std::uint8_t> image(size, 0);
  const auto& layers = hsi.at("weights").at("layers");
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const auto at = 4 * layers[k].at("offset").get<std::uint64_t>();
    if (k == layout.shapes.size()) {  // the int8 tail
      for (std::uint8_t b = 1; b <= 3; ++b) image.at(at + b - 1) = b;
      continue;
    }
    std::uint64_t count = 1;
    for (auto d : layout.shapes[k]) count *= d;
    if (at + 4 * count > size) {
      ADD_FAILURE() << "layer " << k << " ends past the weights buffer";
      break;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto v = static_cast<std::int32_t>(first(k) + static_cast<std::int64_t>(i));
      std::memcpy(image.data() + at + 4 * i, &v, 4);
    }
  }
  return image;
}

// wts32.txt read as the runtime does: one 8-digit word per line, stored
// little-endian.
std::vector<std::uint8_t> wordsOf(const std::string& text) {
  std::vector<std::uint8_t> image;
  EXPECT_EQ(text.size() % 9, 0u);
  for (std::size_t line = 0; line + 9 <= text.size(); line += 9) {
    const auto digits = text.substr(line, 8);
    if (digits.find_first_not_of("0123456789abcdef") != std::string::npos ||
        text[line + 8] != '\n') {
      ADD_FAILURE() << "line " << line / 9 << " is not 8 hexadecimal digits";
      break;
    }
    const auto word = static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
    for (int k = 0; k < 4; ++k) image.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
  }
  return image;
}

// The weights data of model `name` in a package file, and where it starts
// in the file (a page boundary, so that a package loaded at one lends the
// runtime its weights where they lie).
struct PackagedWeights {
  std::string data;
  std::size_t offset = 0;
};

PackagedWeights packagedWeights(const fs::path& kpkg, const std::string& name) {
  const auto bytes = pack_test::readText(kpkg);
  const auto* start = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* root = korvanrt::verifyPackage(start, bytes.size());
  const auto* data =
      korvanrt::subPartitionAt(*korvanrt::findModel(*root, name), 0).weights()->data();
  return {{reinterpret_cast<const char*>(data->data()), data->size()},
          static_cast<std::size_t>(data->data() - start)};
}

class PackWeightsImage : public ::testing::Test {
 protected:
  const korvanrt_test::ScratchDir scratch_{"korvan_weights_test"};
  const fs::path dir = scratch_.dir;
};

TEST_F(PackWeightsImage, BothFormsHoldTheLayersAtTheirOffsets) {
  const std::uint64_t blockWords = kWeightsBlock / 4;
  const std::vector<Layout> layouts = {
      {"less than a block", {{7}}, true},
      {"exactly a block", {{blockWords / 4, 4}}, false},
      {"a block and a word", {{blockWords / 4, 4}, {1}}, false},
      {"over two blocks, gaps, a byte tail", {{blockWords / 8 + 1, 8}, {6, 65535}, {5}}, true},
  };
  std::vector<ModelDescription> models;
  for (std::size_t c = 0; c < layouts.size(); ++c) {
    SCOPED_TRACE(layouts[c].what);
    for (const bool text : {false, true}) {
      SCOPED_TRACE(text ? "text form" : "binary form");
      const auto name = std::string(text ? "text" : "bin") + std::to_string(c);
      const auto model = parseModelDescription(description(name, layouts[c], text));
      // The whole model (its weights file taken from the in-memory package)
      // and the directory form alone (weights encoded as they are written).
      writeModel(model, dir);
      writeDirectoryPackage(model, dir / "directory" / name);
      const auto partDir = dir / name / name / "0";
      const char* file = text ? "wts32.txt" : "wts32.bin";
      const auto written = pack_test::readText(partDir / file);
      EXPECT_EQ(text ? wordsOf(written) : std::vector<std::uint8_t>(written.begin(), written.end()),
                expectedImage(partDir, layouts[c]));
      EXPECT_TRUE(pack_test::readText(dir / "directory" / name / "0" / file) == written);
      const auto packaged = packagedWeights(dir / name / (name + ".kpkg"), name);
      EXPECT_TRUE(packaged.data == written);
      EXPECT_EQ(packaged.offset % 4096, 0u);
      models.push_back(model);
    }
  }
  // All of them in one package: written, each weights image is streamed into
  // its place; built in memory, encoded there.
  writeMemoryPackage(models, dir / "all.kpkg");
  const auto inMemory = buildMemoryPackage(models);
  EXPECT_TRUE(pack_test::readText(dir / "all.kpkg") ==
              std::string(inMemory.begin(), inMemory.end()));
  for (const auto& model : models)
    EXPECT_EQ(packagedWeights(dir / "all.kpkg", model.name).offset % 4096, 0u) << model.name;
}

TEST_F(PackWeightsImage, InMemoryPackageBeyondTwoGiBIsRefusedBeforeAnyFile) {
  // 15 layers of 64 MiB: 960 MiB as an image, over 2 GiB as text. FlatBuffers
  // offsets would wrap; nothing is encoded or written.
  const Layout layout{"", std::vector(15, std::vector<std::uint64_t>{4096, 4096}), false};
  const auto doc = description("huge", layout, true);
  const auto model = parseModelDescription(doc);
  EXPECT_THROW(buildMemoryPackage({model}), std::runtime_error);
  EXPECT_THROW(writeModel(model, dir), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir / "huge"));
}

}  // namespace
