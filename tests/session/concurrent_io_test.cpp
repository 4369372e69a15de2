// Many callers on one session, with more or fewer callers than buffer sets,
// through pooled device tensors, the copy path, or both at once: every
// caller must get its own outputs back.

#include <atomic>
#include <thread>

#include "session_fixture.hpp"

namespace session_test {
namespace {

enum class Caller { copy, pooled };

struct Load {
  int callers, sets;
  std::vector<Caller> kinds;  // caller c runs kinds[c % size]
};

// One inference of caller `c`: every input element is `value`, every output
// element must come back as `value` (a bfloat16 loopback of exact values).
class LoopbackCaller {
 public:
  LoopbackCaller(ImplBase& s, Caller kind) : session_(s), kind_(kind) {
    inputMeta_ = s.getIOTensors("inputs", false).at(0).impl->getMetadata();
    outputMeta_ = s.getIOTensors("outputs", false).at(0).impl->getMetadata();
    in_.resize(inputMeta_.size / sizeof(float));
    out_.resize(outputMeta_.size / sizeof(float));
  }

  // Number of output elements that differ from `value`.
  size_t run(float value) {
    std::fill(in_.begin(), in_.end(), value);
    std::fill(out_.begin(), out_.end(), -1.0f);
    std::vector<ErtTensorType> inputs, outputs, lentIn, lentOut;
    if (kind_ == Caller::pooled) {
      // Borrow device buffers and describe them with the caller's side.
      lentIn = session_.getIOTensors("inputs", true);
      lentOut = session_.getIOTensors("outputs", true);
      inputs.emplace_back(lentIn.at(0), inputMeta_);
      outputs.emplace_back(lentOut.at(0), outputMeta_);
    } else {
      inputs.emplace_back(inputMeta_);
      outputs.emplace_back(outputMeta_);
    }
    inputs[0].data = in_.data();
    outputs[0].data = out_.data();
    session_.forwardErtTensor(inputs, outputs);
    if (kind_ == Caller::pooled) {
      session_.releaseIOTensors(lentIn);
      session_.releaseIOTensors(lentOut);
    }
    return static_cast<size_t>(
        std::count_if(out_.begin(), out_.end(), [&](float v) { return v != value; }));
  }

 private:
  ImplBase& session_;
  Caller kind_;
  TensorMetadataType inputMeta_, outputMeta_;
  std::vector<float> in_, out_;
};

TEST(SessionConcurrentIo, EveryCallerGetsItsOwnOutputs) {
  const auto m = example("loopback_bf16_hcwnc8");
  const std::vector<Load> loads = {
      {4, 2, {Caller::pooled}},
      {2, 4, {Caller::pooled}},
      {4, 2, {Caller::copy}},
      {4, 2, {Caller::pooled, Caller::copy}},
      {2, 4, {Caller::pooled, Caller::copy}},
      {3, 1, {Caller::pooled, Caller::copy}},
  };
  constexpr int kRounds = 1000;
  for (const auto& load : loads) {
    SCOPED_TRACE(std::to_string(load.callers) + " callers, " + std::to_string(load.sets) +
                 " sets, " + std::to_string(load.kinds.size()) + " kinds");
    Options o = directoryOptions(writtenExamples() / m.name / m.name);
    o.options["num_of_trelmrt_threads"] = int32_t{load.sets};
    Session s = openSession(o);
    std::atomic<size_t> wrong{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < load.callers; ++c)
      threads.emplace_back([&, c] {
        try {
          LoopbackCaller caller(*s, load.kinds[static_cast<size_t>(c) % load.kinds.size()]);
          for (int k = 0; k < kRounds; ++k)
            if (caller.run(static_cast<float>(c * 32 + k % 32 + 1)) != 0) ++wrong;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++errors;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(errors.load(), 0);
  }
}

}  // namespace
}  // namespace session_test
