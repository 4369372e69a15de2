#pragma once

// A tensor's conversion decided once, when the model loads. Every pair of
// element types has an ordered list of routes; the first that applies to the
// entry's description is kept with its fixed extents and parameters, and
// each inference only runs it. The last route of every list is the planned
// one: the per-call pipeline of conversion.hpp, which handles every
// description (transformation lists, padding, the generic pad-and-permute
// plan). With `reference` set the planned route is taken for every tensor,
// and it runs the scalar form of each converter: the reference the fast
// routes are checked against.

#include <cstddef>
#include <cstdint>

#include "korvanrt/types.hpp"
#include "model/io_params.hpp"
#include "tensor/layout/extents.hpp"
#include "tensor/pipeline/conversion_context.hpp"

namespace korvanrt {

struct PreparedRoute {
  // The route's name, as the route lists name it ("planned" for the last).
  const char* name = "planned";
  // Profiling section the route's work is recorded under, or null.
  const char* section = nullptr;
  // Null for the planned route.
  void (*run)(const PreparedRoute&, const ConversionContext&, const void* src, void* dst) = nullptr;

  // Fixed when prepared.
  Extents4 cpu, dev;
  size_t cpuElements = 0, devElements = 0;
  int block = 0;
  qdq_params q;
  int32_t zeroPoint = 0;

  bool planned() const { return run == nullptr; }
  // Runs the route on memory holding the entry's element counts.
  void operator()(const ConversionContext& ctx, const void* src, void* dst) const;
};

// The route of input `entry` from the caller's `cpu` type to the device's
// `dev` type; `reference` picks the planned route.
PreparedRoute prepareInputRoute(const IOParams& entry, client::DataType cpu, client::DataType dev,
                                bool reference);
// The route of output `entry` from the device's `dev` type back to `cpu`.
PreparedRoute prepareOutputRoute(const IOParams& entry, client::DataType dev, client::DataType cpu,
                                 bool reference);

}  // namespace korvanrt
