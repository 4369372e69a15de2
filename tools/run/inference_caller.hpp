#pragma once

// One bench caller thread's way of running an inference: a binding to the
// in-process session, or a connection to a model server (bench --url).

namespace korvan::run {

class InferenceCaller {
 public:
  virtual ~InferenceCaller() = default;
  // One inference, returning when its outputs are there; throws when it
  // fails (the bench stops with the message).
  virtual void infer() = 0;
};

}  // namespace korvan::run
