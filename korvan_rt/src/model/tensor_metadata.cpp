/*
 * Turns a cluster's input or output entries into client metadata records. For each entry it takes
 * the device or CPU name, shape, dtype and layout, then derives the byte size, row-major strides
 * and axis order with the free helpers. It also copies the scale and the zero point.
 */
#include "model/tensor_metadata.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/checked_size.hpp"
#include "model/hw_cluster_params.hpp"

namespace korvanrt {

client::TensorFormat tensorFormatOf(const std::string& format) {
  if (format == "NCHW") return client::NCHW;
  if (format == "NHWC") return client::NHWC;
  if (format == "NHW") return client::NHW;
  if (format == "HCWNC8") return client::HCWNC8;
  if (format == "HCWNC4") return client::HCWNC4;
  return client::OTHER;
}

// The element size is chosen before the empty-shape check, so an unsupported type throws even for
// an empty shape. Example: BF16 [2,3,4] gives 24*2 = 48 bytes.
uint64_t tensorByteSize(client::DataType dtype, const std::vector<uint32_t>& shape) {
  uint64_t elementBytes = 0;
  switch (dtype) {
    case client::FP32:
      elementBytes = 4;
      break;
    case client::INT8:
    case client::UINT8:
    case client::BOOL:
      elementBytes = 1;
      break;
    case client::INT16:
    case client::UINT16:
    case client::BF16:
    case client::FP16:
      elementBytes = 2;
      break;
    default:
      throw std::invalid_argument("Unsupported DataType for size calculation");
  }
  if (shape.empty()) return 0;
  const auto bytes = checkedProduct(shape, elementBytes);
  if (!bytes)
    throw std::overflow_error("Tensor of shape " + shapeText(shape) +
                              " has more bytes than a size of 64 bits can count");
  return *bytes;
}

// Walks from the last axis inward, so [2,3,4] gives [12,4,1]. The running product is 32-bit and
// wraps.
std::vector<uint32_t> rowMajorStrides(const std::vector<uint32_t>& shape) {
  std::vector<uint32_t> strides(shape.size());
  uint32_t stride = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= shape[i];
  }
  return strides;
}

// CPU "NCHW" with hardware "NHWC" gives [0,2,3,1]. A letter repeated in the CPU layout maps to its
// first position.
std::vector<uint32_t> hwDimOrder(const std::string& cpuFormat, const std::string& hwFormat) {
  std::vector<uint32_t> order;
  if (cpuFormat.empty() || hwFormat.empty()) return order;
  if (cpuFormat.size() != hwFormat.size()) {
    const size_t rank = std::min(cpuFormat.size(), hwFormat.size());
    for (size_t i = 0; i < rank; ++i) order.push_back(static_cast<uint32_t>(i));
    return order;
  }
  for (char letter : hwFormat) {
    const size_t position = cpuFormat.find(letter);
    if (position == std::string::npos) {
      throw std::invalid_argument(std::string("Character '") + letter +
                                  "' in HW format not found in CPU format.");
    }
    order.push_back(static_cast<uint32_t>(position));
  }
  return order;
}

// The member-function pointer picks getInput or getOutput once, so the loop treats both sides
// alike. Any other kind returns an empty vector rather than throwing.
std::vector<client::TensorMetadataType> HWClusterParams::createErtIOMetaData(
    const std::string& kind, bool hw, int32_t roundingMode) const {
  std::vector<client::TensorMetadataType> records;
  uint32_t count = 0;
  IOParams (HWClusterParams::*entry)(size_t) const = nullptr;
  if (kind == "input" || kind == "inputs") {
    count = numInputs();
    entry = &HWClusterParams::getInput;
  } else if (kind == "output" || kind == "outputs") {
    count = numOutputs();
    entry = &HWClusterParams::getOutput;
  } else {
    return records;
  }

  records.reserve(count);
  for (uint32_t j = 0; j < count; ++j) {
    const IOParams params = (this->*entry)(j);
    client::TensorMetadataType record;
    record.name = params.name();
    record.shape = (hw ? params.hwShape() : params.cpuShape()).dims();
    record.dtype = stringToDataType(hw ? params.hwDtype() : params.cpuDtype());
    record.format = tensorFormatOf(hw ? params.hwFormat() : params.cpuFormat());
    try {
      record.size = tensorByteSize(record.dtype, record.shape);
    } catch (const std::overflow_error& e) {
      // The overflow is rethrown with kind, tensor name and origin_ prepended, so the message
      // names the tensor.
      throw std::overflow_error(kind + " " + record.name + " of " + origin_ + ": " + e.what());
    }
    record.strides = rowMajorStrides(record.shape);
    // The CPU side always gets the identity order. The device side gets hwDimOrder only for
    // layouts tensorFormatOf maps to OTHER; for the others dimOrder stays empty.
    if (!hw) {
      for (uint32_t axis = 0; axis < record.shape.size(); ++axis) record.dimOrder.push_back(axis);
    } else if (record.format == client::OTHER) {
      record.dimOrder = hwDimOrder(params.cpuFormat(), params.hwFormat());
    }
    const qdq_params qdq = params.getQdqParams();
    record.scale = qdq.scale;
    // Uses the full 32-bit zeroPoint(), not the low byte held in qdq; only the scale comes from
    // qdq.
    record.zeroPoint = params.zeroPoint();
    record.roundingMode = static_cast<client::RoundingMode>(roundingMode);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace korvanrt
