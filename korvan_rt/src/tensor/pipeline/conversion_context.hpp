#pragma once

#include <string>

namespace korvanrt {

// Receives the named profiling sections that conversion steps open and close.
class SectionRecorder {
 public:
  virtual ~SectionRecorder() = default;
  virtual void startSection(const std::string& label) = 0;
  virtual void accumSection(const std::string& label) = 0;
};

class PlConverters;

// What a conversion needs from its runner: the bfloat16 rounding mode of the
// partition, when profiling is on where to record sections, whether it runs
// the reference (the scalar form of every converter), and the runner's
// programmable-logic converters for the tensors that take them.
struct ConversionContext {
  int roundingMode = 0;
  SectionRecorder* sections = nullptr;
  bool reference = false;
  PlConverters* pl = nullptr;

  template <typename Fn>
  void section(const char* label, Fn&& fn) const {
    if (sections == nullptr) {
      fn();
      return;
    }
    sections->startSection(label);
    fn();
    sections->accumSection(label);
  }
};

}  // namespace korvanrt
