#pragma once

// Element types of the package's caller side as NumPy dtypes. bfloat16
// travels as its 16-bit patterns (uint16), like the run tool's .npy files.

#include <pybind11/numpy.h>

#include <optional>

#include "element_type.hpp"

namespace korvanrt_py {

// The element type of a dtype in native byte order; none for any other
// (float64, big-endian float32, object, ...).
std::optional<korvan::pack::ElementType> elementTypeOf(const pybind11::dtype& dtype);

pybind11::dtype numpyType(korvan::pack::ElementType type);

}  // namespace korvanrt_py
