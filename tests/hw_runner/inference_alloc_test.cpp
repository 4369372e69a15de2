// Memory the runner allocates per inference once warm: nothing at all,
// whether the caller's tensors are copied or lent by the I/O tensor pool,
// the emulated device included. Every operator new of this program is
// counted.

#include "hw_fixture.hpp"
#include "support/counting_new.hpp"

using counting_new::bytes;
using counting_new::calls;

namespace hw_test {
namespace {

// 1x32x64x64 floats in, bfloat16 channel blocks on the device, floats out.
constexpr const char* kModel = R"({
  "name": "alloc_loopback",
  "partitions": [{
    "inputs": [{"name": "ifm_ddr_0", "cpu_format": "NCHW", "cpu_dtype": "float",
                "cpu_shape": [1, 32, 64, 64], "hw_format": "HCWNC8", "hw_dtype": "bf16",
                "hw_shape": [64, 4, 64, 1, 8], "scale_factor": 1.0}],
    "outputs": [{"name": "ofm_ddr_0", "cpu_format": "NCHW", "cpu_dtype": "float",
                 "cpu_shape": [1, 32, 64, 64], "hw_format": "HCWNC8", "hw_dtype": "bf16",
                 "hw_shape": [64, 4, 64, 1, 8], "scale_factor": 1.0}],
    "program": [{"op": "copy", "dst": "ofm_ddr_0", "src": "ifm_ddr_0", "bytes": 262144}]
  }]
})";

struct PerInference {
  long calls, bytes;  // per inference
  long total;         // allocations over all measured rounds
};

template <typename Fn>
PerInference measure(Fn&& inference) {
  for (int i = 0; i < 3; ++i) inference();  // warm
  constexpr int kRounds = 20;
  const long c = calls.load(), b = bytes.load();
  for (int i = 0; i < kRounds; ++i) inference();
  return {(calls.load() - c) / kRounds, (bytes.load() - b) / kRounds, calls.load() - c};
}

TEST(InferenceAllocations, NoneOnceWarm) {
  Scratch scratch;
  const auto m = korvan::pack::parseModelDescriptionText(kModel);
  korvan::pack::writeModel(m, scratch.dir);
  auto runner = makeRunner(scratch.dir, m, {{"num_of_trelmrt_threads", int32_t{2}}});
  const long tensorBytes = 32 * 64 * 64 * sizeof(float);

  const auto& params = runner->getHWClusterParams();
  auto meta = params.createErtIOMetaData("inputs", false, runner->roundingMode());
  auto outMeta = params.createErtIOMetaData("outputs", false, runner->roundingMode());
  std::vector<float> in(32 * 64 * 64), out(in.size());
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 251);

  std::vector<ErtTensorType> inputs{ErtTensorType(meta.at(0))};
  std::vector<ErtTensorType> outputs{ErtTensorType(outMeta.at(0))};
  inputs[0].data = in.data();
  outputs[0].data = out.data();
  const PerInference copy = measure([&] { runner->execute(inputs, outputs); });
  EXPECT_EQ(out, in);

  // Lent buffers described with the caller's side: conversions write and
  // read them in place.
  const auto lentIn = runner->getTensorsFromMemPool("input");
  const auto lentOut = runner->getTensorsFromMemPool("output");
  std::vector<ErtTensorType> pooledIn{ErtTensorType(meta.at(0))};
  std::vector<ErtTensorType> pooledOut{ErtTensorType(outMeta.at(0))};
  pooledIn[0].impl->setBo(lentIn.at(0));
  pooledIn[0].hasBo = true;
  pooledIn[0].data = in.data();
  pooledOut[0].impl->setBo(lentOut.at(0));
  pooledOut[0].hasBo = true;
  pooledOut[0].data = out.data();
  std::fill(out.begin(), out.end(), 0.0f);
  const PerInference pooled = measure([&] { runner->execute(pooledIn, pooledOut); });
  EXPECT_EQ(out, in);

  RecordProperty("copy_calls", static_cast<int>(copy.calls));
  RecordProperty("copy_bytes", static_cast<int>(copy.bytes));
  RecordProperty("pooled_calls", static_cast<int>(pooled.calls));
  RecordProperty("pooled_bytes", static_cast<int>(pooled.bytes));
  EXPECT_EQ(copy.total, 0) << copy.bytes << " bytes per inference of " << tensorBytes;
  EXPECT_EQ(pooled.total, 0) << pooled.bytes << " bytes per inference of " << tensorBytes;
}

}  // namespace
}  // namespace hw_test
