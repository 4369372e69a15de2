/*
 * Builds the runtime's metadata for a tensor the caller supplies, taking name, format and
 * quantization from the package's entry and element type, shape and byte size from the caller. The
 * element type and the format name are mapped onto runtime enums, each extent is narrowed to 32
 * bits, and dense row-major strides, counted in elements, are derived from the shape.
 */
#include "caller_metadata.hpp"

#include <stdexcept>

namespace korvan::run {

using korvanrt::client::DataType;
using korvanrt::client::TensorFormat;
using korvanrt::client::TensorMetadataType;

namespace {

// int32 breaks out of the switch to the throw, as would any enum value not listed here, so only
// the seven listed types ever return.
DataType runtimeType(ElementType type, const std::string& tensor) {
  switch (type) {
    case ElementType::fp32:
      return korvanrt::client::FP32;
    case ElementType::bf16:
      return korvanrt::client::BF16;
    case ElementType::int8:
      return korvanrt::client::INT8;
    case ElementType::uint8:
      return korvanrt::client::UINT8;
    case ElementType::int16:
      return korvanrt::client::INT16;
    case ElementType::uint16:
      return korvanrt::client::UINT16;
    case ElementType::boolean:
      return korvanrt::client::BOOL;
    case ElementType::int32:
      break;
  }
  throw std::invalid_argument("tensor " + tensor +
                              ": int32 tensors cannot be passed to the runtime");
}

// Names are matched exactly and case-sensitively; any other text, empty included, maps to OTHER
// rather than failing.
TensorFormat runtimeFormat(const std::string& format) {
  if (format == "NCHW") return korvanrt::client::NCHW;
  if (format == "NHWC") return korvanrt::client::NHWC;
  if (format == "NHW") return korvanrt::client::NHW;
  if (format == "HCWNC8") return korvanrt::client::HCWNC8;
  if (format == "HCWNC4") return korvanrt::client::HCWNC4;
  return korvanrt::client::OTHER;
}

}  // namespace

TensorMetadataType callerMetadata(const TensorInfo& info, ElementType type,
                                  const std::vector<std::uint64_t>& shape, std::uint64_t bytes) {
  TensorMetadataType meta;
  meta.name = info.name;
  meta.size = bytes;
  meta.dtype = runtimeType(type, info.name);
  for (auto d : shape) {
    // The extent check runs before the push, so a too-large extent throws and no metadata is
    // returned.
    if (d > UINT32_MAX) throw std::invalid_argument("tensor " + info.name + ": extent too large");
    meta.shape.push_back(static_cast<uint32_t>(d));
  }
  // Strides start at 1 and each is the next stride times the next extent: shape [2,3,4] gives
  // [12,4,1]. A one-dimensional shape gives [1] and an empty shape leaves strides empty, since the
  // loop needs at least two dimensions.
  meta.strides.assign(meta.shape.size(), 1);
  for (std::size_t d = meta.shape.size(); d-- > 1;)
    meta.strides[d - 1] = meta.strides[d] * meta.shape[d];
  meta.format = runtimeFormat(info.cpuFormat);
  // The dimension order is the identity 0..n-1, matching the row-major strides above.
  for (uint32_t d = 0; d < meta.shape.size(); ++d) meta.dimOrder.push_back(d);
  meta.scale = info.scale.value_or(1.0);
  // Without a zero point in the package entry the runtime gets 0; with no scale it gets 1.0.
  meta.zeroPoint = static_cast<int32_t>(info.zeroPoint.value_or(0));
  return meta;
}

}  // namespace korvan::run
