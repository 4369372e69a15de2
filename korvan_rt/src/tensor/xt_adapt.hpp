#pragma once

// xtensor adaptors over tensor views, for the n-dimensional operations.
// Include only from source files: it pulls in xtensor.
//
// Assign into adaptors and into views of them with xt::noalias(target) =
// expression only. With xtensor 0.24 a plain `=` into a strided view of an
// adaptor goes through a temporary and writes nothing (or fails with
// std::bad_array_new_length); the noalias assignment writes every element in
// place and refuses an expression of another element count ("xbuffer_storage
// not resizable").

#include <cstddef>
#include <utility>
#include <vector>
#include <xtensor/xadapt.hpp>
#include <xtensor/xnoalias.hpp>
#include <xtensor/xstrided_view.hpp>

#include "tensor/tensor_view.hpp"

namespace korvanrt {

// Row-major xtensor adaptor over the view's memory with the given shape
// (the view's own by default). The adaptor does not own the memory;
// assigning to it writes the elements in place (an expression of another
// shape is an error, the adaptor is never resized).
//
// The pointer is handed over as a value: given an lvalue pointer, xt::adapt
// keeps a reference to that pointer variable, which dangles (and writes go
// astray) once the adaptor outlives the view it came from.
template <typename T>
auto adaptView(const TensorView<T>& v, const Shape& shape) {
  T* data = v.data;
  return xt::adapt(std::move(data), shapeSize(shape), xt::no_ownership(), shape);
}
template <typename T>
auto adaptView(const TensorView<T>& v) {
  return adaptView(v, v.shape);
}

// Strided slice vector of the box start[k] .. start[k] + extent[k] - 1.
inline xt::xstrided_slice_vector boxSlices(const Shape& start, const Shape& extent) {
  xt::xstrided_slice_vector box;
  box.reserve(extent.size());
  for (size_t k = 0; k < extent.size(); ++k)
    box.push_back(xt::range(start[k], start[k] + extent[k]));
  return box;
}

// The leading corner of extents `extent`.
inline xt::xstrided_slice_vector cornerSlices(const Shape& extent) {
  return boxSlices(Shape(extent.size(), 0), extent);
}

}  // namespace korvanrt
