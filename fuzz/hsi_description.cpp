// korvanrt-hsi.json: the partition description, parsed and then read through
// every getter the runners use.

#include <exception>

#include "model/hw_cluster_params.hpp"

namespace {

// Getters are grouped into separate try blocks so a throw in one group still lets the later groups
// run; the first five sit outside any try, so a throw there abandons this entry and, through the
// caller's handler, every entry after it.
void readEntry(const korvanrt::IOParams& entry) {
  (void)entry.name();
  (void)entry.cpuFormat();
  (void)entry.hwFormat();
  (void)entry.cpuDtype();
  (void)entry.hwDtype();
  try {
    (void)entry.cpuShape();
    (void)entry.hwShape();
  } catch (const std::exception&) {
  }
  try {
    (void)entry.getQdqParams();
    (void)entry.zeroPoint();
    (void)entry.plConverterKernel();
  } catch (const std::exception&) {
  }
  try {
    const uint32_t count = entry.numRtTransforms();
    // At most 16 transforms are read whatever count is reported, and each index has its own
    // handler, so one bad transform does not skip the rest.
    for (uint32_t i = 0; i < count && i < 16; ++i) {
      try {
        (void)entry.getRtTransformName(i);
        (void)entry.getRtTransformQdqParams(i);
        (void)entry.getRtTransformPermute(i);
        (void)entry.getRtTransformStart(i);
        (void)entry.getRtTransformSize(i);
        (void)entry.getRtTransformPadBefore(i);
        (void)entry.getRtTransformPadAfter(i);
        (void)entry.getRtTransformShape(i);
        (void)entry.getRtTransformMultiples(i);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    // The input is parsed under the name korvanrt-hsi.json; a throw from the constructor ends the
    // run.
    korvanrt::HWClusterParams params(reinterpret_cast<const char*>(data), size, false,
                                     korvanrt::HsiSource::File, "korvanrt-hsi.json");
    for (uint32_t j = 0; j < params.numInputs(); ++j) readEntry(params.getInput(j));
    for (uint32_t j = 0; j < params.numOutputs(); ++j) readEntry(params.getOutput(j));
    for (uint32_t j = 0; j < params.numWeights(); ++j) readEntry(params.getWeight(j));
    for (uint32_t j = 0; j < params.numWeightsExtend(); ++j) readEntry(params.getWeightExtend(j));
    // Each of the four kind and hardware-flag pairs is tried under its own handler.
    for (const char* kind : {"inputs", "outputs"}) {
      for (const bool hw : {false, true}) {
        try {
          (void)params.createErtIOMetaData(kind, hw, 0);
        } catch (const std::exception&) {
        }
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
