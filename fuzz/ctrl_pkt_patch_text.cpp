// ctrlPktPatch.json as an in-memory package stores it: a byte vector.

#include <flatbuffers/flatbuffers.h>

#include <vector>

#include "txn/ctrl_pkt_patch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(builder.CreateVector(data, size));
  const auto* text = flatbuffers::GetRoot<flatbuffers::Vector<uint8_t>>(builder.GetBufferPointer());
  std::vector<ControlPacketPatch> patches;
  korvanrt::readCtrlPktPatchJson(text, patches);
  return 0;
}
