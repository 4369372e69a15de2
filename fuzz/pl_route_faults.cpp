// Inferences of a session whose tensors take the programmable-logic
// converters, with device faults injected into their runs. Per inference the
// bytes give the fault (none, one of the failure states, a hang), which of its
// three runs meets it (input converter, main run, output converter), the
// caller's path (copy or asynchronous) and the input values. An inference may
// fail; one that succeeds must give back its input bit for bit (the model is
// a loopback), and none may hang: a stuck run is aborted at the session's
// device time limit.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <vector>

#include "fuzz_support.hpp"
#include "korvanrt/client.hpp"
#include "qel/emulator.hpp"

using namespace korvanrt_fuzz;
using korvanrt::client::ErtTensorType;
using korvanrt::client::TensorMetadataType;

namespace {

constexpr const char* kModel = "loopback_pl_bf16_hcwnc8";
// Short, so that a hung run costs little; a run that misses it on a busy
// machine only fails its inference.
constexpr int32_t kLimitMs = 100;
constexpr int kMaxInferences = 4;

class PlSession {
 public:
  PlSession() {
    korvanrt::client::Options o;
    o.deviceName = "tmk";
    o.modelPath = (examplesDir() / kModel / kModel).string();
    o.options["pl_converter_fabpak_path"] =
        (examplesDir() / kModel / "pl-converters.fabpak").string();
    o.options["device_timeout_ms"] = kLimitMs;
    session_ = korvan_client_Model_createImpl(&o, sizeof(o));
    // The session's own handles of the caller's side: made by the runtime,
    // they need no library lookup by name (the fuzz build links the runtime
    // into the program).
    inputs_ = session_->getIOTensors("inputs", false);
    outputs_ = session_->getIOTensors("outputs", false);
    input_ = inputs_.at(0).impl->getMetadata();
    output_ = outputs_.at(0).impl->getMetadata();
  }
  ~PlSession() {
    // The handles' implementations go back to the runtime linked into this
    // program directly; the handles' own lookup by library name finds none.
    for (auto* handles : {&inputs_, &outputs_})
      for (auto& h : *handles) {
        korvan_client_ErtTensorType_destroyImpl(h.impl);
        h.impl = nullptr;
      }
    korvan_client_Model_destroyImpl(session_);
  }
  PlSession(const PlSession&) = delete;
  PlSession& operator=(const PlSession&) = delete;

  // One inference of `in`; false when it failed.
  bool run(std::vector<float>& in, std::vector<float>& out, bool async) {
    inputs_[0].data = in.data();
    outputs_[0].data = out.data();
    try {
      if (async)
        session_->forwardAsync(inputs_, outputs_).get();
      else
        session_->forwardErtTensor(inputs_, outputs_);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  size_t inputElements() const { return input_.size / sizeof(float); }
  size_t outputElements() const { return output_.size / sizeof(float); }

 private:
  korvanrt::client::ImplBase* session_ = nullptr;
  std::vector<ErtTensorType> inputs_, outputs_;
  TensorMetadataType input_, output_;
};

void injectInto(std::uint64_t run, uint8_t fault) {
  using qel::command_state;
  static const command_state states[] = {command_state::error, command_state::abort,
                                         command_state::timeout, command_state::no_response};
  if (fault == 0) return;
  if (fault == 5)
    qel::emu::set_hang(run);
  else
    qel::emu::set_fault(run, states[fault - 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PlSession session;
  qel::emu::reset();
  std::vector<float> in(session.inputElements()), out(session.outputElements());
  if (in.size() != out.size()) std::abort();
  for (size_t at = 0, k = 0; at + 4 <= size && k < kMaxInferences; at += 4, ++k) {
    const uint8_t how = data[at];
    const auto seed = data[at + 2];
    const int exponent = data[at + 3] % 32 - 16;
    // Values of at most 8 significant bits: exact in bfloat16.
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = std::ldexp(static_cast<float>(static_cast<int8_t>(seed + i)), exponent);
    std::fill(out.begin(), out.end(), std::nanf(""));
    injectInto(qel::emu::runs_submitted() + 1 + data[at + 1] % 3, how % 6);
    if (session.run(in, out, (how & 0x8) != 0) &&
        std::memcmp(in.data(), out.data(), in.size() * sizeof(float)) != 0) {
      std::fprintf(stderr, "inference %zu succeeded with outputs that differ from its inputs\n", k);
      std::abort();
    }
  }
  return 0;
}
