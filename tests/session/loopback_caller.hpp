#pragma once

// A caller of the float -> bfloat16 -> float loopback example that can check
// its own outputs: every input element is one exact value, and every output
// element must come back as that value.

#include <algorithm>
#include <vector>

#include "session_fixture.hpp"

namespace session_test {

// How the caller hands over its tensors: copied through the session's own
// buffers, in device buffers borrowed from the I/O tensor pool, or copied by
// an asynchronous inference.
enum class Caller { copy, pooled, async };

class LoopbackCaller {
 public:
  LoopbackCaller(ImplBase& s, Caller kind) : session_(s), kind_(kind) {
    inputMeta_ = s.getIOTensors("inputs", false).at(0).impl->getMetadata();
    outputMeta_ = s.getIOTensors("outputs", false).at(0).impl->getMetadata();
    in_.resize(inputMeta_.size / sizeof(float));
    out_.resize(outputMeta_.size / sizeof(float));
  }

  // One inference; returns the number of output elements that differ from
  // `value`. Errors of the inference propagate; borrowed tensors go back
  // to the pool either way.
  size_t run(float value) {
    std::fill(in_.begin(), in_.end(), value);
    std::fill(out_.begin(), out_.end(), -1.0f);
    std::vector<ErtTensorType> inputs, outputs;
    Lent lent{session_, {}, {}};
    if (kind_ == Caller::pooled) {
      // Borrow device buffers and describe them with the caller's side.
      lent.in = session_.getIOTensors("inputs", true);
      lent.out = session_.getIOTensors("outputs", true);
      inputs.emplace_back(lent.in.at(0), inputMeta_);
      outputs.emplace_back(lent.out.at(0), outputMeta_);
    } else {
      inputs.emplace_back(inputMeta_);
      outputs.emplace_back(outputMeta_);
    }
    inputs[0].data = in_.data();
    outputs[0].data = out_.data();
    if (kind_ == Caller::async) {
      auto done = session_.forwardAsync(inputs, outputs);
      session_.waitForwardAsync(done, -1);
      done.get();
    } else {
      session_.forwardErtTensor(inputs, outputs);
    }
    return static_cast<size_t>(
        std::count_if(out_.begin(), out_.end(), [&](float v) { return v != value; }));
  }

 private:
  struct Lent {
    ImplBase& session;
    std::vector<ErtTensorType> in, out;
    ~Lent() {
      if (!in.empty()) session.releaseIOTensors(in);
      if (!out.empty()) session.releaseIOTensors(out);
    }
  };

  ImplBase& session_;
  Caller kind_;
  TensorMetadataType inputMeta_, outputMeta_;
  std::vector<float> in_, out_;
};

}  // namespace session_test
