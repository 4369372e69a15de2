// Tensor handles over the hardware runner's pooled device buffers.

#include <iostream>

#include "core/error.hpp"
#include "runner/korvan_runner.hpp"
#include "session/private_impl.hpp"

namespace korvanrt::client {

std::vector<ErtTensorType> PrivateImpl::getIOTensors(std::string which, bool fromPool) {
  if (runners.empty()) KORVAN_THROW("No runners created for this model");
  if (runners.size() > 1)
    std::cout << "WARNING: returning metadata from first cluster only, pls check model does not "
                 "have multiple clusters"
              << std::endl;
  // The runners map is ordered by cluster id, so this is the runner with the smallest id; tensors
  // from any other cluster are never described here.
  KorvanRunner& runner = *runners.begin()->second;
  // Entries are never removed, so a found list stays where it is.
  const std::vector<TensorMetadataType>* metadata = nullptr;
  {
    std::lock_guard lock(ioMetadataMutex);
    const auto known = ioMetadata.find({which, fromPool});
    if (known != ioMetadata.end()) metadata = &known->second;
  }
  // Building happens outside the lock, so two threads can both build for the same key; emplace
  // keeps whichever was inserted first and the later result is dropped, so both end up pointing at
  // one shared list.
  if (metadata == nullptr) {
    auto made =
        runner.getHWClusterParams().createErtIOMetaData(which, fromPool, runner.roundingMode());
    std::lock_guard lock(ioMetadataMutex);
    metadata = &ioMetadata.emplace(std::make_pair(which, fromPool), std::move(made)).first->second;
  }
  const qel::device& device = runner.getDevice();
  const qel::hw_context& context = runner.getHwContext();
  std::vector<ErtTensorType> handles(metadata->size());
  for (size_t k = 0; k < metadata->size(); ++k)
    createFromImpl(handles[k], createErtTensorTypeImplWithQEL((*metadata)[k], device, context));
  // The cache key above still uses the caller's fromPool. With host pointers configured, the
  // handles come back without pool buffers even when the pool was asked for.
  if (config.useHostPtr) fromPool = false;
  if (fromPool && !handles.empty()) {
    // The pool knows its buffers by the singular kind name.
    const std::string kind = which == "inputs" ? "input" : which == "outputs" ? "output" : which;
    const auto buffers = runner.getTensorsFromMemPool(kind);
    // Buffers are paired with handles by position, so the pool must return exactly one buffer per
    // described tensor.
    if (buffers.size() != handles.size())
      KORVAN_THROW(std::string("Number of BO handles from memory pool does not match number of ") +
                   "tensors");
    for (size_t k = 0; k < handles.size(); ++k) {
      handles[k].impl->setBo(buffers[k]);
      handles[k].hasBo = true;
    }
  }
  return handles;
}

void PrivateImpl::releaseIOTensors(const std::vector<ErtTensorType>& tensors) {
  if (runners.empty()) KORVAN_THROW("No runners created for this model");
  if (runners.size() > 1)
    std::cout << "WARNING: releasing tensors to first cluster only, pls check model does not "
                 "have multiple clusters"
              << std::endl;
  // Host-pointer handles never received pool buffers, so there is nothing to give back.
  if (config.useHostPtr) return;
  runners.begin()->second->releaseTensorsToMemPool(tensors);
}

}  // namespace korvanrt::client
