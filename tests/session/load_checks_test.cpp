// Damaged packages are refused when the session is created, with a message
// naming the layer or tensor and the file at fault, instead of loading and
// failing (or addressing memory outside a buffer) at the first inference.

#include <nlohmann/json.hpp>

#include "session_fixture.hpp"

namespace session_test {
namespace {

using Json = nlohmann::ordered_json;

// conv_bf16: weight layers conv_weights and conv_bias (offsets in 32-bit
// words), spill layer conv_result, bfloat16 input ifm_ddr_0 and output
// ofm_ddr_0, all in HCWNC8.
constexpr const char* kModel = "conv_bf16";

fs::path copyOfPackage(const fs::path& scratch) {
  fs::copy(writtenExamples() / kModel, scratch / kModel, fs::copy_options::recursive);
  return scratch / kModel / kModel;
}

void editJson(const fs::path& file, const std::function<void(Json&)>& edit) {
  Json doc = Json::parse(readText(file));
  edit(doc);
  writeText(file, doc.dump());
}

// The external buffer entry called `name`.
Json& bufferNamed(Json& doc, const std::string& name) {
  for (auto& [key, entry] : doc["external_buffers"].items())
    if (entry["name"] == name) return entry;
  throw std::runtime_error("no external buffer " + name);
}

struct Damage {
  const char* what;
  std::function<void(const fs::path& partition)> apply;
  // Texts the message must hold besides the partition file it names (the
  // partition directory for an empty name).
  std::vector<std::string> named;
  const char* file;
  Options (*options)(const fs::path& modelDir) = directoryOptions;
};

void hsi(const fs::path& p, const std::function<void(Json&)>& edit) {
  editJson(p / "korvanrt-hsi.json", edit);
}
void buffers(const fs::path& p, const std::function<void(Json&)>& edit) {
  editJson(p / "external_buffer_id.json", edit);
}

Options balanced(const fs::path& modelDir) {
  Options o = directoryOptions(modelDir);
  o.options["perf_mem_trade_off"] = std::string("balanced");
  return o;
}

TEST(SessionLoadChecks, DamagedPackagesAreRefusedAtLoadNamingWhatAndWhere) {
  const Damage damages[] = {
      {"weight layer at offset -1",
       [](const fs::path& p) { hsi(p, [](Json& d) { d["weights"]["layers"][1]["offset"] = -1; }); },
       {"conv_bias", "offset -1", "wts32.bin"},
       "korvanrt-hsi.json"},
      {"weight layer past the end of the weights",
       [](const fs::path& p) {
         hsi(p, [](Json& d) { d["weights"]["layers"][1]["offset"] = 1 << 20; });
       },
       {"conv_bias", "offset 1048576", "wts32.bin"},
       "korvanrt-hsi.json"},
      {"weights buffer larger than the weights file",
       [](const fs::path& p) {
         buffers(p, [](Json& d) { bufferNamed(d, "coalesed_weights")["size_in_bytes"] = 65536; });
       },
       {"coalesed_weights", "65536 bytes", "wts32.bin"},
       "external_buffer_id.json"},
      {"spill layer past the end of its buffer",
       [](const fs::path& p) {
         buffers(p, [](Json& d) {
           bufferNamed(d, "coalesed_spills")["coalesed_buffers"][0]["offset_in_bytes"] = 4096;
         });
       },
       {"conv_result", "offset 4096"},
       "external_buffer_id.json"},
      {"device shape whose element count overflows",
       [](const fs::path& p) {
         hsi(p, [](Json& d) {
           d["outputs"][0]["hw_shape"] = {2147483647, 2147483647, 2147483647, 1, 8};
         });
       },
       {"ofm_ddr_0", "hw_shape", "overflow"},
       "korvanrt-hsi.json"},
      {"input extent of 2147483647 (host staging in balanced mode)",
       [](const fs::path& p) {
         hsi(p, [](Json& d) { d["inputs"][0]["hw_shape"] = {1, 1, 2147483647, 1, 8}; });
       },
       {"Input ifm_ddr_0", "does not fit its device buffer of 512 bytes"},
       "external_buffer_id.json",
       balanced},
      {"output device shape larger than its device buffer",
       [](const fs::path& p) {
         hsi(p, [](Json& d) { d["outputs"][0]["hw_shape"] = {4, 2, 4, 1, 8}; });
       },
       {"Output ofm_ddr_0", "512 bytes", "does not fit its device buffer of 256 bytes"},
       "external_buffer_id.json"},
      {"no configuration container",
       [](const fs::path& p) { fs::remove(p / "unified-4x4.fabpak"); },
       {"configuration container", "unified-4x4.fabpak"},
       ""},
      {"no weights file",
       [](const fs::path& p) {
         // Neither form: the text form stands in for a missing binary one.
         fs::remove(p / "wts32.bin");
         fs::remove(p / "wts32.txt");
       },
       {"conv_weights", "wts32.bin"},
       "korvanrt-hsi.json"},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    const Scratch scratch;
    const auto dir = copyOfPackage(scratch.dir);
    const auto partition = dir / "0";
    d.apply(partition);
    const std::string message = messageOf([&] { openSession(d.options(dir)); });
    const auto file = *d.file != '\0' ? partition / d.file : partition;
    EXPECT_NE(message.find(file.string()), std::string::npos) << message;
    for (const auto& text : d.named) EXPECT_NE(message.find(text), std::string::npos) << message;
  }

  // An in-memory package whose partition names a container it lacks (the
  // key differs from that of the one container held).
  const Scratch cache;
  std::string bytes = readText(writtenExamples() / kModel / (std::string(kModel) + ".kpkg"));
  const std::string key = "unified-4x4.fabpak";
  const size_t at = bytes.find(key);
  ASSERT_NE(at, std::string::npos);
  bytes[at + key.size() - 1] = 'X';
  const std::string message =
      messageOf([&] { openSession(memoryOptions(bytes, kModel, cache.dir)); });
  EXPECT_NE(message.find("no configuration container unified-4x4.fabpa"), std::string::npos)
      << message;
  EXPECT_NE(message.find(std::string("model ") + kModel + ", partition 0"), std::string::npos)
      << message;

  // The undamaged package loads and gives its reference results.
  const auto m = example(kModel);
  const auto ref = referenceOf(writtenExamples(), m);
  Session s = openSession(directoryOptions(writtenExamples() / kModel / kModel));
  HostTensor in = ref.inputs[0];
  HostTensor out = HostTensor::zeros(ref.outputs[0].type, ref.outputs[0].shape);
  std::vector<ErtTensorType> inputs{tensorOver(in, "ifm_ddr_0")};
  std::vector<ErtTensorType> outputs{tensorOver(out, "ofm_ddr_0")};
  s->forwardErtTensor(inputs, outputs);
  EXPECT_EQ(out.bytes, ref.outputs[0].bytes);
}

// Entries no inference could convert are refused when the session loads,
// naming the tensor and what is wrong, with the converters or without: a
// converter kernel that does not convert its tensor (or is none), an output
// larger than its device tensor, an input of another device batch.
// loopback_pl_bf16_hcwnc8: float NCHW [2, 13, 4, 5] into bf16 HCWNC8
// [4, 2, 5, 2, 8] and back, both through converters.
TEST(SessionLoadChecks, EntriesNoInferenceCouldConvertAreRefused) {
  const std::string model = "loopback_pl_bf16_hcwnc8";
  const struct {
    const char* what;
    std::function<void(Json&)> edit;
    std::vector<std::string> named;
  } faults[] = {
      {"converter of another output layout",
       [](Json& d) {
         d["outputs"][0]["hw_format"] = "NHWC";
         d["outputs"][0]["hw_shape"] = {2, 4, 5, 13};
         d["outputs"][0]["pl_converter_kernel"] = "Bf16ToFp32_PL";
       },
       {"output \"ofm_ddr_0\": pl_converter_kernel \"Bf16ToFp32_PL\" does not convert this "
        "output from NHWC bf16 of 4 axes to NCHW fp32 of 4 axes"}},
      {"output converter on an input",
       [](Json& d) { d["inputs"][0]["pl_converter_kernel"] = "HCWNCsBf16ToNCHWFp32_PL"; },
       {"input \"ifm_ddr_0\": pl_converter_kernel \"HCWNCsBf16ToNCHWFp32_PL\" does not "
        "convert this input from NCHW fp32 of 4 axes to HCWNC8 bf16 of 5 axes"}},
      {"no such converter",
       [](Json& d) { d["inputs"][0]["pl_converter_kernel"] = "Transpose_PL"; },
       {"input \"ifm_ddr_0\": pl_converter_kernel \"Transpose_PL\" is not a "
        "programmable-logic converter"}},
      {"output larger than its device tensor",
       [](Json& d) {
         d["outputs"][0]["cpu_shape"] = {2, 13, 5, 5};
       },
       {"output \"ofm_ddr_0\": device extents N=2 C=16 H=4 W=5 are smaller than the CPU "
        "extents N=2 C=13 H=5 W=5"}},
      {"input of another device batch",
       [](Json& d) {
         d["inputs"][0]["cpu_shape"] = {1, 13, 4, 5};
       },
       {"input \"ifm_ddr_0\": device batch 2 differs from the CPU batch 1"}},
  };
  for (const auto& f : faults) {
    for (const bool converters : {false, true}) {
      SCOPED_TRACE(std::string(f.what) + (converters ? ", with converters" : ""));
      const Scratch scratch;
      fs::copy(writtenExamples() / model, scratch.dir / model, fs::copy_options::recursive);
      const fs::path dir = scratch.dir / model / model;
      hsi(dir / "0", f.edit);
      Options o = directoryOptions(dir);
      if (converters)
        o.options["pl_converter_fabpak_path"] =
            (scratch.dir / model / "pl-converters.fabpak").string();
      std::string message = "(loaded)";
      try {
        openSession(o);
      } catch (const korvanrt::KorvanRTException& e) {
        message = e.what();
      }
      for (const auto& text : f.named) EXPECT_NE(message.find(text), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace session_test
