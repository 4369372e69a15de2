// Where the weights buffer's memory comes from. A weights file the reader
// holds in memory, and an in-memory package whose weights start at a page
// boundary, back the buffer directly: no device memory for the image. Otherwise the
// image goes straight into a fresh device buffer (read from the file,
// copied from the package, or parsed from its text form) without a host
// copy on the way. Every operator new of this program is watched for the
// largest allocation.

#include <algorithm>

#include "core/file_io_api.hpp"
#include "hw_fixture.hpp"
#include "model/package.hpp"
#include "package_generated.h"
#include "qel/emulator.hpp"
#include "support/counting_new.hpp"

using counting_new::largest;
using counting_new::watching;

namespace hw_test {
namespace {

constexpr uint64_t kPage = 4096;

// Over 4 MiB of weights whose image does not end at a page boundary; the
// program reads the last layer, which lies in the image's last page, and a
// window deep inside the first one.
constexpr const char* kModel = R"({
  "name": "weights_bin",
  "weights_file": "binary",
  "partitions": [{
    "inputs": [{"name": "ifm_ddr_0", "cpu_format": "NCHW", "cpu_dtype": "int8",
                "cpu_shape": [1, 64, 8, 8], "hw_format": "NCHW", "hw_dtype": "int8",
                "hw_shape": [1, 64, 8, 8], "scale_factor": 1.0}],
    "outputs": [{"name": "ofm_ddr_0", "cpu_format": "NCHW", "cpu_dtype": "int8",
                 "cpu_shape": [1, 64, 8, 8], "hw_format": "NCHW", "hw_dtype": "int8",
                 "hw_shape": [1, 64, 8, 8], "scale_factor": 1.0}],
    "weights": [
      {"name": "bulk", "dtype": "int8", "shape": [65, 64536],
       "generator": {"kind": "uniform", "min": -8, "max": 8, "seed": 3}},
      {"name": "tail", "dtype": "int8", "shape": [4096],
       "generator": {"kind": "uniform", "min": -8, "max": 8, "seed": 4}}
    ],
    "spills": [{"name": "acc", "size": 4096}],
    "program": [
      {"op": "add", "dst": "acc", "a": "ifm_ddr_0", "b": "tail", "type": "int8", "count": 4096},
      {"op": "add", "dst": "ofm_ddr_0", "a": "acc", "b": {"buffer": "bulk", "offset": 3000000},
       "type": "int8", "count": 4096}
    ]
  }]
})";

struct Written {
  ModelDescription binary, text;
  uint64_t imageBytes = 0;
};

const Written& written() {
  static const Written w = [] {
    Written w;
    w.binary = korvan::pack::parseModelDescriptionText(kModel);
    w.text = w.binary;
    w.text.name = "weights_text";
    w.text.textWeights = true;
    for (const auto* m : {&w.binary, &w.text}) korvan::pack::writeModel(*m, writtenExamples());
    w.imageBytes = fs::file_size(partitionFiles(writtenExamples(), w.binary).weights);
    return w;
  }();
  return w;
}

// Local files, with the weights file's reader unable to map it.
class UnmappedWeightsAPI : public korvanrt::KorvanIOAPI {
 public:
  korvanrt::ReaderHandle open_reader(const char* path) override {
    korvanrt::ReaderHandle file = files_.open_reader(path);
    if (!file || !endsWith(path, "/wts32.bin")) return file;
    return korvanrt::ReaderHandle(new Reader(std::move(file)),
                                  [](korvanrt::KorvanIOReader* r) { delete r; });
  }
  korvanrt::DirectoryHandle open_directory(const char* path) override {
    return files_.open_directory(path);
  }

 private:
  struct Reader : korvanrt::KorvanIOReader {
    explicit Reader(korvanrt::ReaderHandle file) : file_(std::move(file)) {}
    size_t sequential_read(void* buffer, size_t length) const override {
      return file_->sequential_read(buffer, length);
    }
    void rewind() override { file_->rewind(); }
    int64_t size() const override { return file_->size(); }
    const char* name() const override { return file_->name(); }
    korvanrt::ReaderHandle file_;
  };
  korvanrt::IOAPI files_;
};

// The path of the file mapped at `address`, from the process's mappings.
std::string mappedFileAt(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    const size_t dash = range.find('-');
    const uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (at >= begin && at < end) return path;
  }
  return {};
}

enum class Form { directory, memoryAtPage, memoryOffPage };

struct Case {
  const char* label;
  Form form;
  bool text;
  bool unmapped;  // directory form: a reader that cannot map
  bool shared;    // the buffer lies over the file or the package
};

TEST(HWRunnerWeightsBuffer, MappedOrSharedWhereAlignedElseFilledWithoutAHostCopy) {
  const Written& w = written();
  const Case cases[] = {
      {"weights file in the reader's memory", Form::directory, false, false, true},
      {"weights file without a mapping", Form::directory, false, true, false},
      {"text weights file", Form::directory, true, false, false},
      {"package weights at a page boundary", Form::memoryAtPage, false, false, true},
      {"package weights off a page boundary", Form::memoryOffPage, false, false, false},
      {"package text weights", Form::memoryAtPage, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ModelDescription& m = c.text ? w.text : w.binary;
    const auto ref = referenceOf(writtenExamples(), m);
    UnmappedWeightsAPI unmapped;
    OptionsMap options;
    if (c.unmapped) options["io_api"] = static_cast<korvanrt::KorvanIOAPI*>(&unmapped);

    // The in-memory form placed so that its weights data starts at a page
    // boundary, or 64 bytes after one.
    std::string file;
    uint8_t* memory = nullptr;
    const uint8_t* package = nullptr;
    const trelm::fbs::SubPartition* sub = nullptr;
    if (c.form != Form::directory) {
      file = readText(writtenExamples() / m.name / (m.name + ".kpkg"));
      auto partitionOf = [&](const uint8_t* bytes) {
        const auto* root = korvanrt::verifyPackage(bytes, file.size());
        return &korvanrt::subPartitionAt(*korvanrt::findModel(*root, m.name), 0);
      };
      const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
      const uint64_t at = partitionOf(bytes)->weights()->data()->data() - bytes;
      const uint64_t shift = kPage - at % kPage + (c.form == Form::memoryOffPage ? 64 : 0);
      memory = static_cast<uint8_t*>(std::aligned_alloc(kPage, (file.size() / kPage + 2) * kPage));
      package = static_cast<uint8_t*>(std::memcpy(memory + shift, bytes, file.size()));
      sub = partitionOf(package);
      options["fbs_buffer"] = package;
      options["fbs_buffer_size"] = static_cast<uint64_t>(file.size());
    }

    const uint64_t deviceBefore = qel::emu::memory_in_use();
    largest = 0;
    watching = true;
    std::unique_ptr<korvanrt::KorvanHWRunner> runner;
    std::map<std::string, korvanrt::CustomOpFunction> noOps;
    if (sub == nullptr)
      runner = makeRunner(writtenExamples(), m, options);
    else
      runner = std::make_unique<korvanrt::KorvanHWRunner>(sub, m.name, 0u, "tmk", false, false,
                                                          options, noOps);
    watching = false;
    const uint64_t deviceUsed = qel::emu::memory_in_use() - deviceBefore;

    const qel::bo& weights = korvanrt::HWRunnerInspector(*runner).weightsBuffer();
    ASSERT_TRUE(weights);
    EXPECT_LT(largest.load(), w.imageBytes / 4) << "a host copy of the weights image";
    if (c.shared) {
      EXPECT_LT(deviceUsed, w.imageBytes) << "device memory for the weights image";
      if (c.form == Form::directory) {
        // Memory of the process, not a mapping of the file: later writes to
        // the file cannot reach it.
        EXPECT_EQ(mappedFileAt(weights.map()), "");
      } else {
        EXPECT_EQ(weights.map(), static_cast<const void*>(sub->weights()->data()->data()));
      }
      EXPECT_EQ(weights.size(), w.imageBytes);
    } else {
      EXPECT_GE(deviceUsed, w.imageBytes);
      EXPECT_EQ(weights.size(), w.imageBytes);
    }
    for (int round = 0; round < 2; ++round) expectReferenceOutputs(*runner, m, ref);
    runner.reset();
    std::free(memory);
  }
}

// A weight layer that starts inside the weights file and runs past its end
// (here into the rest of the file's last page) is refused by the device,
// whether the buffer lies over the reader's memory or was filled from it.
TEST(HWRunnerWeightsBuffer, LayerRunningPastTheEndOfTheFileIsRefused) {
  const auto m = example("conv_bf16");
  const auto ref = referenceOf(writtenExamples(), m);
  for (const bool unmapped : {false, true}) {
    SCOPED_TRACE(unmapped ? "reader without memory" : "reader memory");
    Scratch scratch;
    fs::copy(writtenExamples() / m.name, scratch.dir / m.name, fs::copy_options::recursive);
    const auto f = partitionFiles(scratch.dir, m);
    const uint64_t words = fs::file_size(f.weights) / 4;
    ASSERT_NE(fs::file_size(f.weights) % kPage, 0u);
    // conv_bias, 32 bytes, from the last word of the file on.
    auto hsi = nlohmann::ordered_json::parse(readText(f.hsi));
    ASSERT_EQ(hsi["weights"]["layers"][1]["name"], "conv_bias");
    hsi["weights"]["layers"][1]["offset"] = words - 1;
    std::ofstream(f.hsi) << hsi.dump();
    UnmappedWeightsAPI api;
    OptionsMap options;
    if (unmapped) options["io_api"] = static_cast<korvanrt::KorvanIOAPI*>(&api);
    auto runner = makeRunner(scratch.dir, m, options);
    const std::string what = messageOf([&] { expectReferenceOutputs(*runner, m, ref); });
    EXPECT_NE(what.find("is not inside a live buffer"), std::string::npos) << what;
  }
}

// A device shape with one extent of 2147483647 (34 GB of bfloat16) in a
// 512-byte device buffer is refused while the runner is made, in every
// memory mode, before anything of that size is allocated: the modes that
// stage through host memory used to ask for all of it at the first
// inference.
TEST(HWRunnerLoadChecks, HugeDeviceShapeIsRefusedBeforeAnyLargeAllocation) {
  const auto m = example("conv_bf16");
  Scratch scratch;
  korvan::pack::writeModel(m, scratch.dir);
  const auto f = partitionFiles(scratch.dir, m);
  auto hsi = nlohmann::ordered_json::parse(readText(f.hsi));
  hsi["inputs"][0]["hw_shape"] = {1, 1, 2147483647, 1, 8};
  std::ofstream(f.hsi) << hsi.dump();
  for (const char* mode : {"performance", "balanced", "low mem"}) {
    SCOPED_TRACE(mode);
    largest = 0;
    watching = true;
    const std::string what = messageOf([&] {
      makeRunner(scratch.dir, m, {{"perf_mem_trade_off", std::string(mode)}});
    });
    watching = false;
    EXPECT_NE(what.find("Input ifm_ddr_0 of " + f.hsi), std::string::npos) << what;
    EXPECT_NE(what.find("takes 34359738352 bytes and does not fit its device buffer of 512 bytes"),
              std::string::npos)
        << what;
    EXPECT_LT(largest.load(), size_t{1} << 20);
  }
}

}  // namespace
}  // namespace hw_test
