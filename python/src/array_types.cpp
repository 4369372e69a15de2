/*
 * Maps NumPy dtypes to the package's element types and back. elementTypeOf accepts a dtype by its
 * kind and item size, in native or little-endian order only. numpyType picks the dtype that output
 * arrays are made with. The two are near inverses, except that bf16 comes back as uint16.
 */
#include "array_types.hpp"

namespace korvanrt_py {

namespace py = pybind11;
using korvan::pack::ElementType;

std::optional<ElementType> elementTypeOf(const py::dtype& dtype) {
  const auto* descr = py::detail::array_descriptor_proxy(dtype.ptr());
  // '=' native, '|' not applicable (one byte), '<' little-endian (native
  // on the machines the runtime serves).
  if (descr->byteorder != '=' && descr->byteorder != '|' && descr->byteorder != '<')
    return std::nullopt;
  const auto size = dtype.itemsize();
  // Kind and size together select the type. For example, int64 ('i', 8) and float64 ('f', 8) match
  // no size test, leave the switch and give none.
  switch (dtype.kind()) {
    case 'f':
      if (size == 4) return ElementType::fp32;
      break;
    case 'i':
      if (size == 1) return ElementType::int8;
      if (size == 2) return ElementType::int16;
      if (size == 4) return ElementType::int32;
      break;
    case 'u':
      if (size == 1) return ElementType::uint8;
      if (size == 2) return ElementType::uint16;
      break;
    // Kind 'b' is accepted without looking at the item size.
    case 'b':
      return ElementType::boolean;
    default:
      break;
  }
  return std::nullopt;
}

py::dtype numpyType(ElementType type) {
  switch (type) {
    case ElementType::fp32:
      return py::dtype::of<float>();
    case ElementType::bf16:
    case ElementType::uint16:
      return py::dtype::of<std::uint16_t>();
    case ElementType::int8:
      return py::dtype::of<std::int8_t>();
    case ElementType::uint8:
      return py::dtype::of<std::uint8_t>();
    case ElementType::int16:
      return py::dtype::of<std::int16_t>();
    case ElementType::int32:
      return py::dtype::of<std::int32_t>();
    case ElementType::boolean:
      return py::dtype::of<bool>();
  }
  // Reached when `type` matches none of the cases above.
  return py::dtype::of<float>();
}

}  // namespace korvanrt_py
