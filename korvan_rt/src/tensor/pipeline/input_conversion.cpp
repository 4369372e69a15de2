/*
 * Converts a caller's input tensor into the device tensor's element type and layout:
 * preprocessInput picks a route for each pair of element types, the route queues its steps on an
 * InputPlan, and the queue runs once at the end. The routes are the programmable-logic converter,
 * the entry's transformation list, a plain number conversion or copy when format and shape agree,
 * vectorized converters for particular layouts, and the generic pad-reshape-permute plan.
 * Quantizing routes first convert into a scratch tensor of the CPU shape. Queued steps capture the
 * plan by reference, so it must stay alive until the queue has run.
 */
#include <vector>

#include "core/error.hpp"
#include "tensor/layout/blocked_converters.hpp"
#include "tensor/layout/pad_depad.hpp"
#include "tensor/layout/shape_ops.hpp"
#include "tensor/layout/simd_converters.hpp"
#include "tensor/pipeline/conversion.hpp"
#include "tensor/pipeline/conversion_plan.hpp"
#include "tensor/pipeline/layout_plan.hpp"

namespace korvanrt {
namespace {

// The input side of a plan: quantizing into scratch, the generic
// pad-and-permute plan and the blocked int8 converter.
struct InputPlan : ConversionPlan {
  using ConversionPlan::ConversionPlan;

  // Number conversion of the whole caller tensor into a scratch tensor of the
  // CPU shape in the device number format.
  template <typename TCpu, typename TDev>
  TensorView<TDev> quantizeToScratch(const TensorView<TCpu>& src) {
    // The scratch tensor is held in `keep`, so this view stays valid when the queued step runs
    // later.
    auto s = scratch<TDev>(cpuShape());
    queueQdq(src, s);
    return s;
  }

  // Pads S (device number format, CPU shape) at the end of every axis to the
  // device extents, then reshapes and permutes it into the device layout.
  template <typename T>
  void generic(const TensorView<T>& S, const TensorView<T>& dst) {
    requirePlannableLayouts(cpu, hw);
    // Padding is added only at the end of each axis. For example, a CPU extent of 3 with a device
    // extent of 4 gives 0 before and 1 after.
    const auto P = paddedCpuShape(cpu, hw);
    const Shape cpuShape = this->cpuShape();
    const Shape padded = toShape(P);
    TensorView<T> T0 = S;
    // When no axis grows, T0 is S itself and no pad step is queued.
    if (padded != cpuShape) {
      Shape after(padded.size());
      for (size_t i = 0; i < padded.size(); ++i) {
        if (padded[i] < cpuShape[i])
          KORVAN_THROW("device extent " + std::to_string(padded[i]) + " of axis " +
                       std::string(1, cpu.format().at(i)) + " is smaller than the CPU extent " +
                       std::to_string(cpuShape[i]));
        after[i] = padded[i] - cpuShape[i];
      }
      T0 = scratch<T>(padded);
      // Shapes are captured by value because these locals are gone when the queue runs.
      queue.push([this, S, T0, cpuShape, after, padded] {
        ctx.section("pad",
                    [&] { padTensor(S, cpuShape, Shape(cpuShape.size(), 0), after, padded, T0); });
      });
    }
    std::vector<uint32_t> K, perm;
    // The reshape factors and permutation are computed now, while planning, and then copied into
    // the step.
    planCpuToHw(cpu, hw, K, perm);
    queue.push([this, T0, K, perm, dst] {
      ctx.section("reshape_and_transpose", [&] { reshapeAndTranspose(T0, K, perm, dst); });
    });
  }

  // int8 "NCHW" into a blocked layout with the vectorized converter when the
  // device tensor is exactly the CPU tensor in blocks; otherwise the generic
  // plan, which pads.
  void int8ToBlocked(const TensorView<int8_t>& S, const TensorView<int8_t>& dst) {
    const unsigned b = static_cast<unsigned>(blockOf(hwFormat));
    // The blocked converter handles only channel rounding up to whole blocks; any other device
    // padding falls back to the generic plan.
    if (!deviceMatchesCpuExtents(cpu, hw, b)) {
      generic(S, dst);
      return;
    }
    const Extents4 e = extentsOf(cpu);
    // Requires n times channels rounded up to the block times h times w to fit in dst. For
    // example, n=1, c=5, h=2, w=3 and b=4 need 1*8*2*3 = 48 elements.
    if (productSaturated({e.n, ceilDiv(e.c, b) * b, e.h, e.w}) > dst.size())
      KORVANRT_OUT_OF_BOUND();
    // Reference runs use the scalar form of the converter.
    const auto convert = ctx.reference ? optimized_reshape_and_transpose_scalar
                                       : optimized_reshape_and_transpose_neon;
    queue.push([S, dst, e, b, convert] {
      convert(S.data, dst.data, static_cast<int>(e.n), static_cast<int>(e.c), static_cast<int>(e.h),
              static_cast<int>(e.w), b);
    });
  }
};

// The first routes of every quantizing variant: the transformation list, then
// (after the element counts) the element-wise conversion when layout and shape
// agree. True when one of them was taken.
template <typename TCpu, typename TDev>
bool listOrElementwise(InputPlan& p, const TensorView<TCpu>& src, const TensorView<TDev>& dst) {
  // The transformation list runs before the element counts are checked.
  if (p.ranTransformList(src, dst)) return true;
  requireInputCounts(p, src.size(), dst.size());
  // Returns false with the counts already checked and nothing queued.
  if (!(p.formatsEqual && p.shapesEqual)) return false;
  p.queueQdq(src, dst);
  return true;
}

void floatToBf16(InputPlan& p, const TensorView<float>& src, const TensorView<bf16_t>& dst,
                 bool usePL, kernel_params_& params) {
  // Here the programmable-logic converter receives the raw float caller tensor, before every other
  // check.
  if (usePL) {
    queueProgrammableLogic<true>(p, src, dst, params);
    return;
  }
  if (listOrElementwise(p, src, dst)) return;
  // NCHW to a channel-blocked layout converts and blocks in one pass, without a scratch tensor.
  if (p.cpuFormat == "NCHW" && isChannelBlocked(p.hwFormat)) {
    const Extents4 c = extentsOf(p.cpu), h = extentsOf(p.hw);
    const int block = blockOf(p.hwFormat);
    const size_t devElements = dst.size();
    const auto convert = p.ctx.reference ? nchwFp32ToHcwncBf16Scalar : nchwFp32ToHcwncBf16;
    p.queue.push([&p, src, dst, c, h, block, devElements, convert] {
      p.ctx.section("NCHWFp32ToHCWNCsBf16", [&] {
        convert(src.data, dst.data, c, h, block, p.ctx.roundingMode, devElements);
      });
    });
    return;
  }
  const auto S = p.quantizeToScratch<float, bf16_t>(src);
  // A block of 1 requires the device extents to equal the CPU extents, so there is no padding.
  if (p.cpuFormat == "NCHW" && p.hwFormat == "NHWC" && deviceMatchesCpuExtents(p.cpu, p.hw, 1)) {
    const Extents4 e = extentsOf(p.cpu);
    const auto convert = p.ctx.reference ? optimized_transpose_nchw_to_nhwc_bf16_scalar
                                         : optimized_transpose_nchw_to_nhwc_bf16;
    p.queue.push([S, dst, e, convert] {
      convert(S.data, dst.data, static_cast<int>(e.n), static_cast<int>(e.c), static_cast<int>(e.h),
              static_cast<int>(e.w));
    });
  } else {
    p.generic(S, dst);
  }
}

void floatToInt8(InputPlan& p, const TensorView<float>& src, const TensorView<int8_t>& dst,
                 bool usePL, kernel_params_& params) {
  if (listOrElementwise(p, src, dst)) return;
  const auto S = p.quantizeToScratch<float, int8_t>(src);
  if (usePL) {
    // Unlike floatToBf16, the programmable-logic converter gets the already quantized scratch
    // tensor here, after the list and count checks.
    queueProgrammableLogic<true>(p, S, dst, params);
  } else if (p.cpuFormat == "NCHW" && isChannelBlocked(p.hwFormat)) {
    p.int8ToBlocked(S, dst);
  } else {
    p.generic(S, dst);
  }
}

// float to int16 and bool to int8: list, element-wise, or quantize then the
// generic plan.
template <typename TCpu, typename TDev>
void quantizeThenGeneric(InputPlan& p, const TensorView<TCpu>& src, const TensorView<TDev>& dst) {
  if (listOrElementwise(p, src, dst)) return;
  p.generic(p.quantizeToScratch<TCpu, TDev>(src), dst);
}

void int8ToInt8(InputPlan& p, const TensorView<int8_t>& src, const TensorView<int8_t>& dst,
                bool usePL, kernel_params_& params) {
  // An identical layout is copied before the list is considered. queueCopy throws when the element
  // counts differ.
  if (p.formatsEqual && p.shapesEqual) {
    p.queueCopy(src, dst);
  } else if (usePL) {
    queueProgrammableLogic<true>(p, src, dst, params);
  } else if (p.cpuFormat == "NCHW" && isChannelBlocked(p.hwFormat)) {
    requireInputCounts(p, src.size(), dst.size());
    p.int8ToBlocked(src, dst);
  } else if (!p.ranTransformList(src, dst)) {
    requireInputCounts(p, src.size(), dst.size());
    p.generic(src, dst);
  }
}

template <typename T>
void sameTypeInput(InputPlan& p, const TensorView<T>& src, const TensorView<T>& dst) {
  if (p.ranTransformList(src, dst)) return;
  if (p.formatsEqual && p.shapesEqual) {
    p.queueCopy(src, dst);
  } else {
    requireInputCounts(p, src.size(), dst.size());
    p.generic(src, dst);
  }
}

}  // namespace

void preprocessInput(const ConversionContext& ctx, const HostTensor& cpuTensor,
                     const HostTensor& deviceTensor, const IOParams& entry, bool usePL,
                     kernel_params_& params, int /*position*/) {
  using namespace client;
  // Type pairs not listed below queue no step.
  const DataType from = cpuTensor.dtype, to = deviceTensor.dtype;
  InputPlan p(ctx, entry);
  if (from == FP32 && to == INT8) {
    floatToInt8(p, cpuTensor.view<float>(), deviceTensor.view<int8_t>(), usePL, params);
  } else if (from == FP32 && to == INT16) {
    quantizeThenGeneric(p, cpuTensor.view<float>(), deviceTensor.view<int16_t>());
  } else if (from == FP32 && to == BF16) {
    floatToBf16(p, cpuTensor.view<float>(), deviceTensor.view<bf16_t>(), usePL, params);
  } else if (from == INT8 && to == INT8) {
    int8ToInt8(p, cpuTensor.view<int8_t>(), deviceTensor.view<int8_t>(), usePL, params);
  } else if (from == INT16 && to == INT16) {
    sameTypeInput(p, cpuTensor.view<int16_t>(), deviceTensor.view<int16_t>());
  } else if (from == BF16 && to == BF16) {
    sameTypeInput(p, cpuTensor.view<bf16_t>(), deviceTensor.view<bf16_t>());
  } else if (from == BOOL && to == INT8) {
    quantizeThenGeneric(p, cpuTensor.view<bool>(), deviceTensor.view<int8_t>());
  }
  // Every planned step runs here, while the plan that the steps reference is still in scope.
  p.queue.run();
}

}  // namespace korvanrt
