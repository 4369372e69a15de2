// Control-packet patch locations inside external_buffer_id.json.

#include <rapidjson/document.h>

#include <exception>
#include <vector>

#include "txn/ctrl_pkt_patch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rapidjson::Document doc;
  // The iterative flag parses without recursion, so deeply nested input cannot exhaust the stack.
  doc.Parse<rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag>(
      reinterpret_cast<const char*>(data), size);
  // Malformed JSON stops here; only a parsed document reaches the patch reader.
  if (doc.HasParseError()) return 0;
  std::vector<ControlPacketPatch> patches;
  try {
    korvanrt::readCtrlPktPatchJson(doc, patches);
  } catch (const std::exception&) {
  }
  return 0;
}
