/*
 * Reads and type-checks one entry of the external-buffer JSON description, builds the parser error
 * message, and classifies buffers by substrings of their names.
 */
#include "txn/external_buffer_entry.hpp"

#include <rapidjson/document.h>

#include <stdexcept>
#include <string>

namespace korvanrt {

std::string externalBufferParseError(int code, const char* reason, size_t offset) {
  // No separator comes before the code, so code 3 yields "Error reading external_buffer_id.json3:
  // ...".
  return "Error reading external_buffer_id.json" + std::to_string(code) + ": " + reason +
         " (offset " + std::to_string(offset) + ")";
}

ExternalBufferEntry readExternalBufferEntry(const rapidjson::Value& entry) {
  if (!entry.IsObject())
    throw std::runtime_error("external_buffer_id.json: a buffer entry is not an object");
  // qel_id presence is checked before name, so an entry lacking both reports the qel_id error. Its
  // type is checked after name so the message can name the buffer.
  auto id = entry.FindMember("qel_id");
  if (id == entry.MemberEnd())
    throw std::runtime_error("[Error] qel_id field not specified in external_buffer_id.json");
  auto name = entry.FindMember("name");
  if (name == entry.MemberEnd() || !name->value.IsString())
    throw std::runtime_error("external_buffer_id.json: a buffer entry has no string \"name\"");
  // This view points into the JSON value, so the entry stays valid only while the document lives.
  const std::string_view n(name->value.GetString(), name->value.GetStringLength());
  if (!id->value.IsUint())
    throw std::runtime_error("external_buffer_id.json: \"qel_id\" of " + std::string(n) +
                             " is not an unsigned 32-bit integer");
  auto size = entry.FindMember("size_in_bytes");
  if (size == entry.MemberEnd() || !size->value.IsUint64())
    throw std::runtime_error("external_buffer_id.json: \"size_in_bytes\" of " + std::string(n) +
                             " is missing or not an unsigned 64-bit integer");
  // IsUint was checked first, so the id fits in 32 bits.
  return {n, id->value.GetUint(), size->value.GetUint64()};
}

BufferClass classifyBuffer(std::string_view name, bool withControlPacket) {
  auto has = [&](std::string_view s) { return name.find(s) != std::string_view::npos; };
  // The order of checks decides ties: a name containing both "ifm_ddr" and "spill" is Input.
  if (has("ifm_ddr")) return BufferClass::Input;
  if (has("ofm_ddr")) return BufferClass::Output;
  if (has("wts_ddr") || has("coalesed_weights")) return BufferClass::Weights;
  if (has("spill")) return BufferClass::Spill;
  // Without withControlPacket, a control-packet name falls through to None.
  if (withControlPacket && has("runtime_control_packet")) return BufferClass::ControlPacket;
  return BufferClass::None;
}

}  // namespace korvanrt
