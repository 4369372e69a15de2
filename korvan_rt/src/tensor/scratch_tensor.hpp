#pragma once

// Owning scratch tensors of the conversion steps. Include only from source
// files (and headers only those include): the storage is an xtensor
// container, heavier to compile than the views passed around elsewhere.

#include <cstddef>
#include <utility>
#include <xtensor/xstorage.hpp>

#include "tensor/aligned_allocator.hpp"
#include "tensor/tensor_view.hpp"

namespace korvanrt {

// Owning row-major tensor over 4096-byte aligned, zero-initialised storage.
template <typename T>
class ScratchTensor {
 public:
  using storage_type = xt::uvector<T, aligned_4k_allocator<T>>;

  ScratchTensor() = default;
  explicit ScratchTensor(Shape shape)
      : shape_(std::move(shape)), storage_(shapeSize(shape_), T{}) {}

  TensorView<T> view() { return TensorView<T>(storage_.data(), shape_); }
  T* data() { return storage_.data(); }
  const T* data() const { return storage_.data(); }
  const Shape& shape() const { return shape_; }
  size_t size() const { return storage_.size(); }
  const storage_type& storage() const { return storage_; }

 private:
  Shape shape_;
  storage_type storage_;
};

}  // namespace korvanrt
