// The programmable-logic converters: kernels of the programmable-logic
// device that convert chosen tensors instead of the CPU.

#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "core/checked_size.hpp"
#include "core/data_types.hpp"
#include "core/env_integer.hpp"
#include "core/error.hpp"
#include "device/qel_context.hpp"
#include "korvanrt/types.hpp"
#include "model/pl_converter_routes.hpp"
#include "profiling/timestamps.hpp"
#include "runner/korvan_runner.hpp"

namespace korvanrt {
namespace {

// Source tag passed with __LINE__ to the KorvanRTException raised on a converter timeout or on a
// negative device timeout.
constexpr const char* kSource = "korvan_rt/src/KorvanRunner";

// Layout codes a converter kernel receives for its source and destination.
enum Shape32 : uint32_t { kHW = 1, kNHW = 2, kNCHW = 3, kHCWNC = 4, kWo4HW4 = 5 };

// One kernel argument after the two buffers: its value and width in bytes.
struct PlArg {
  // Raw bit pattern of the argument; a narrower argument sits in the low bytes of this field.
  uint64_t bits;
  // Number of bytes of `bits` handed to the kernel: 4 from u32, 8 from u64 and f64.
  uint32_t width;
};

PlArg u32(uint64_t v) {
  return {v, 4};
}
PlArg u64(uint64_t v) {
  return {v, 8};
}
PlArg f64(double v) {
  // memcpy keeps the double's own bytes; a cast to integer would turn 1.0 into the integer 1, and
  // the kernel would read a different value.
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return {bits, 8};
}

uint64_t elements(std::initializer_list<uint64_t> dims) {
  // Product of all dims, throwing instead of wrapping on overflow; an empty list gives 1 and any
  // zero dim gives 0, e.g. {1, 3, 4, 4} gives 48.
  uint64_t n = 1;
  for (const uint64_t d : dims)
    if (__builtin_mul_overflow(n, d, &n))
      throw std::invalid_argument(
          "programmable-logic converter: the tensor has more than 2^64 "
          "elements");
  return n;
}

uint64_t bytesOf(uint64_t count, uint64_t elementBytes) {
  // Element count times element size, also refusing overflow, e.g. 48 fp32 elements at 4 bytes
  // give 192.
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, elementBytes, &bytes))
    throw std::invalid_argument(
        "programmable-logic converter: the tensor has more than 2^64 bytes");
  return bytes;
}

// One conversion: the source into the entry's input buffer, a run of its
// kernel with the buffers and `args` (arguments 2 to 16), and the output
// buffer into the destination. A failing run raises the device's error. A run
// still going after `limit` (0: none) is aborted before the error is raised,
// as a timed-out main run is: the entry's buffers serve the next conversion
// only once the device no longer touches them.
void convert(kernel_params_& params, std::chrono::milliseconds limit, const void* src,
             uint64_t srcBytes, void* dst, uint64_t dstBytes, const std::vector<PlArg>& args) {
  // The kernel and both buffers must be set; a default-built entry, or one whose buffers
  // init_pl_bo never made, is refused before anything reaches the device.
  if (!params.kernel || !params.inBo || !params.outBo)
    throw std::runtime_error("programmable-logic converter without its kernel or buffers");
  const std::string name = params.kernel.get_name();
  // Both size checks come before the copy, so an oversize tensor fails without writing past either
  // buffer.
  if (srcBytes > params.inBo.size())
    throw std::runtime_error("programmable-logic converter " + name + ": the source takes " +
                             std::to_string(srcBytes) + " bytes, its buffer holds " +
                             std::to_string(params.inBo.size()));
  if (dstBytes > params.outBo.size())
    throw std::runtime_error("programmable-logic converter " + name + ": the destination takes " +
                             std::to_string(dstBytes) + " bytes, its buffer holds " +
                             std::to_string(params.outBo.size()));
  // An empty source skips the copy, but the sync and the run still happen.
  if (srcBytes > 0) std::memcpy(params.inBo.map(), src, srcBytes);
  // The sync must follow the copy: the device reads its own view of the buffer, not the host
  // mapping.
  params.inBo.sync(qel::bo::direction::to_device);
  qel::run run(params.kernel);
  run.set_arg_at_index(0, params.inBo);
  run.set_arg_at_index(1, params.outBo);
  // Indices 0 and 1 hold the buffers, so a 15-argument list fills indices 2 to 16.
  for (size_t i = 0; i < args.size(); ++i) {
    // Little-endian hosts: the low `width` bytes of the value.
    run.set_arg_at_index(static_cast<int>(i + 2), &args[i].bits, args[i].width);
  }
  run.start();
  // A limit of 0 waits without bound, which plWaitLimit returns for QEMU_TEST=1 or for a
  // configured 0. The state is read before abort, so the message reports where the run stood when
  // time ran out.
  if (run.wait2(limit) == std::cv_status::timeout) {
    const auto state = run.state();
    run.abort();
    throw KorvanRTException("pl converter " + name + " timed out! Command State=" +
                                std::to_string(static_cast<int>(state)),
                            kSource, __LINE__);
  }
  // The sync from the device must precede reading the mapping, or the host would copy stale bytes;
  // only dstBytes are copied, even when the buffer is larger.
  params.outBo.sync(qel::bo::direction::from_device);
  if (dstBytes > 0) std::memcpy(dst, params.outBo.map(), dstBytes);
}

// Arguments 2 to 16 of the blocked converters: NCHW into HCWNC.
std::vector<PlArg> toBlockedArgs(uint64_t n, uint64_t c, uint64_t h, uint64_t w, uint64_t dn,
                                 uint64_t dc, uint64_t dh, uint64_t dw, uint32_t block) {
  // Order: source and destination layout codes, source n, c, h, w, two fixed 1s, destination n, c,
  // h, w, the block as a 32-bit value, a 1, and the double 1.0.
  return {u32(kNCHW), u32(kHCWNC), u64(n),  u64(c),  u64(h),     u64(w), u32(1),  u32(1),
          u64(dn),    u64(dc),     u64(dh), u64(dw), u32(block), u32(1), f64(1.0)};
}

// HCWNC back into NCHW.
std::vector<PlArg> fromBlockedArgs(uint64_t n, uint64_t c, uint64_t h, uint64_t w, uint64_t dn,
                                   uint64_t dc, uint64_t dh, uint64_t dw, uint64_t block) {
  // Unlike toBlockedArgs, the block sits right after the two layout codes and source dims as a
  // 64-bit value, the slot after the destination dims holds a 32-bit 1, and the last argument is
  // the integer 1, not a double.
  return {u32(kHCWNC), u32(kNCHW), u64(n),  u64(c),  u64(h), u64(w), u64(block), u32(1),
          u64(dn),     u64(dc),    u64(dh), u64(dw), u32(1), u32(1), u32(1)};
}

std::vector<PlArg> widthBlockedArgs(uint64_t h, uint64_t w, uint64_t dh, uint64_t dw) {
  // Same 15 slots as toBlockedArgs, with 1 where that list carries n and c on both sides and in
  // the block slot, so h and w land in the same positions as in the 4-D lists.
  return {u32(kHW), u32(kWo4HW4), u32(1),  u32(1),  u64(h), u64(w), u32(1),  u32(1),
          u32(1),   u32(1),       u64(dh), u64(dw), u32(1), u32(1), f64(1.0)};
}

std::vector<PlArg> nhwArgs(uint64_t n, uint64_t h, uint64_t w, uint64_t dn, uint64_t dh,
                           uint64_t dw) {
  // Both layout codes are NHW; the slots where the 4-D lists carry c hold 1, so n, h and w keep
  // their 4-D positions.
  return {u32(kNHW), u32(kNHW), u64(n),  u32(1),  u64(h), u64(w), u32(1), u32(1),
          u64(dn),   u32(1),    u64(dh), u64(dw), u32(1), u32(1), u32(1)};
}

uint32_t blockOf(const std::string& hwFormat) {
  // Only the exact string "HCWNC4" gives 4; every other format, including an empty one, gives 8.
  return hwFormat == "HCWNC4" ? 4 : 8;
}

pl::Element plElement(const std::string& dtype) {
  // A dtype string that stringToDataType rejects by throwing becomes other, the same as a known
  // type no converter takes, so plMismatch can word the refusal instead of letting the parse error
  // escape.
  try {
    switch (stringToDataType(dtype)) {
      case client::FP32:
        return pl::Element::fp32;
      case client::BF16:
        return pl::Element::bf16;
      case client::INT8:
        return pl::Element::int8;
      default:
        return pl::Element::other;
    }
  } catch (const std::exception&) {
    return pl::Element::other;
  }
}

// Why the entry's converter does not convert it; empty when it does. The
// strings behind the entry's views live in `keep`.
struct PlEntryTexts {
  std::string cpuFormat, hwFormat, cpuDtype, hwDtype;
};

std::string plMismatch(const IOParams& entry, bool input, const std::string& kernel) {
  // `keep` is declared before `t` and outlives it; views into the temporaries returned by the
  // accessors would dangle once this statement ended.
  PlEntryTexts keep{entry.cpuFormat(), entry.hwFormat(), entry.cpuDtype(), entry.hwDtype()};
  const std::vector<uint32_t> cpu = entry.cpuDims(), hw = entry.hwDims();
  pl::TensorEntry t;
  t.input = input;
  t.cpuFormat = keep.cpuFormat;
  t.hwFormat = keep.hwFormat;
  t.cpuDtype = keep.cpuDtype;
  t.hwDtype = keep.hwDtype;
  t.cpuType = plElement(keep.cpuDtype);
  t.hwType = plElement(keep.hwDtype);
  t.cpuRank = cpu.size();
  t.hwRank = hw.size();
  // True only when the rank and every dim match, e.g. {1, 3, 4, 4} against {1, 3, 4, 8} gives
  // false.
  t.sameShape = cpu == hw;
  return pl::mismatch(kernel, t);
}

// The converter of an entry whose kernel the session checked at load.
pl::Kernel plKernelOf(const IOParams& entry) {
  const std::string name = entry.plConverterKernel();
  // A name with no route throws; the switches below then choose the conversion by the route's
  // kernel, not by the name.
  const pl::Route* route = pl::routeNamed(name);
  if (route == nullptr)
    KORVAN_THROW("tensor \"" + entry.name() + "\": \"" + name +
                 "\" is not a programmable-logic converter");
  return route->kernel;
}

// A converter asked for a conversion of element types it does not make.
[[noreturn]] void notThisConversion(const IOParams& entry, const char* from, const char* to) {
  KORVAN_THROW("tensor \"" + entry.name() + "\": pl_converter_kernel \"" +
               entry.plConverterKernel() + "\" does not convert " + from + " to " + to);
}

// Times a conversion as a section of the runner's open profiling interval.
template <typename Fn>
void timed(timestamps* record, const char* label, Fn&& fn) {
  // With profiling off, the conversion runs without a section.
  if (record == nullptr) {
    fn();
    return;
  }
  record->start_section(label);
  fn();
  // Reached only when fn returns; a conversion that throws adds no time.
  record->accum_section(label);
}

}  // namespace

void KorvanRunner::pl_init() {
  // A converter that does not convert its tensor is a fault of the package,
  // refused whether or not the converters are in use.
  auto check = [](const IOParams& entry, bool input) {
    // An empty kernel name leaves the tensor without a converter and unchecked.
    const std::string kernel = entry.plConverterKernel();
    if (kernel.empty()) return;
    const std::string why = plMismatch(entry, input, kernel);
    if (!why.empty())
      KORVAN_THROW(std::string(input ? "input" : "output") + " \"" + entry.name() +
                   "\": pl_converter_kernel " + why);
  };
  // These checks run before the fabpak path is looked at, so a mismatched package fails load even
  // when no converters are configured.
  for (uint32_t i = 0; i < params_->numInputs(); ++i) check(params_->getInput(i), true);
  for (uint32_t i = 0; i < params_->numOutputs(); ++i) check(params_->getOutput(i), false);

  plActive_ = true;
  plContext_ = nullptr;
  if (config_.plConverterFabpakPath) {
    const std::string& path = *config_.plConverterFabpakPath;
    std::cout << "Using fabpak path: " << path << std::endl;
    try {
      // The address of the returned context is kept for later kernel and buffer creation.
      plContext_ = &pellix::qel_context::init_pl_instance(path);
    } catch (const std::exception&) {
      std::cout << "Running CPU implementation of Converter Kernel." << std::endl;
      plActive_ = false;
      plContext_ = nullptr;
    }
  } else {
    plActive_ = false;
  }
  // Without converters every tensor takes the CPU routes; the bits stay
  // clear.
  inputPlEnabled_.assign(params_->numInputs(), false);
  outputPlEnabled_.assign(params_->numOutputs(), false);
  if (!plActive_) return;

  // Type 0 selects inputs and 1 selects outputs, as get_pl_kernel_list expects; `i` is the
  // tensor's index and its key in that list.
  auto setUp = [&](const IOParams& entry, int type, uint64_t i, std::vector<bool>& enabled) {
    const std::string kernel = entry.plConverterKernel();
    if (kernel.empty()) return;
    // Both types are ones a converter takes (checked above), under any of
    // their spellings.
    const uint64_t cpuBytes = elementSize(stringToDataType(entry.cpuDtype()));
    const uint64_t hwBytes = elementSize(stringToDataType(entry.hwDtype()));
    try {
      // A failed kernel disables only this tensor; the others still get converters.
      init_pl_kernel(kernel, type, i);
    } catch (const std::exception&) {
      std::cout << "Kernel init failed for kernel: " << kernel << std::endl;
      enabled[i] = false;
      return;
    }
    // Set before the buffers are made and cleared again if they fail, in which case the kernel
    // stays in the list without buffers.
    enabled[i] = true;
    try {
      const auto cpuCount = checkedProduct(entry.cpuDims());
      const auto hwCount = checkedProduct(entry.hwDims());
      // An empty product stands for overflow and is turned into an exception, so the catch below
      // disables the tensor.
      if (!cpuCount || !hwCount) throw std::overflow_error("element count overflows");
      const uint64_t cpuSize = bytesOf(*cpuCount, cpuBytes), hwSize = bytesOf(*hwCount, hwBytes);
      // The input buffer holds what the kernel reads: CPU-side bytes for an input, hardware-side
      // bytes for an output. E.g. an fp32 input of 1x3x4x4 gets a 192-byte input buffer and, as
      // bf16 of the same shape, a 96-byte output buffer.
      if (type == 0)
        init_pl_bo(cpuSize, hwSize, type, i);
      else
        init_pl_bo(hwSize, cpuSize, type, i);
    } catch (const std::exception&) {
      std::cout << "QEL BO init failed for kernel: " << kernel << std::endl;
      enabled[i] = false;
    }
  };
  for (uint32_t i = 0; i < params_->numInputs(); ++i)
    setUp(params_->getInput(i), 0, i, inputPlEnabled_);
  for (uint32_t i = 0; i < params_->numOutputs(); ++i)
    setUp(params_->getOutput(i), 1, i, outputPlEnabled_);
}

std::chrono::milliseconds KorvanRunner::plWaitLimit() const {
  // QEMU_TEST=1 removes the limit, whatever the configuration says.
  if (envInteger("QEMU_TEST", 0) == 1) return std::chrono::milliseconds{0};
  // An unset configuration uses kDefaultDeviceTimeoutMs; a configured 0 means no limit, and a
  // negative value throws on each conversion that asks.
  const int32_t ms = config_.deviceTimeoutMs.value_or(kDefaultDeviceTimeoutMs);
  if (ms < 0)
    throw KorvanRTException(
        "device_timeout_ms must be 0 (no limit) or more, not " + std::to_string(ms), kSource,
        __LINE__);
  return std::chrono::milliseconds{ms};
}

void KorvanRunner::init_pl_kernel(const std::string& kernelName, int pl_kernel_type,
                                  uint64_t position) {
  auto& list = get_pl_kernel_list(pl_kernel_type);
  // A position already in the list is refused, so one tensor never gets two kernels.
  if (list.count(position) != 0)
    throw std::invalid_argument("Invalid index provided. Index already exists.");
  // Needs the context pl_init opened; without it no kernel can be made.
  if (plContext_ == nullptr)
    throw std::runtime_error("no programmable-logic context is open for kernel " + kernelName);
  kernel_params_ entry;
  // The entry enters the list only after the kernel is built, so a throwing constructor leaves no
  // half-made entry.
  entry.kernel = qel::kernel(plContext_->pl_hw_context, kernelName);
  list.emplace(position, std::move(entry));
}

void KorvanRunner::init_pl_bo(uint64_t inputSize, uint64_t outputSize, int pl_kernel_type,
                              uint64_t position) {
  kernel_params_& entry = get_pl_kernel(pl_kernel_type, position);
  // Each buffer goes in the memory group of the kernel argument it is bound to in convert: 0 for
  // input, 1 for output. This must follow init_pl_kernel, since get_pl_kernel throws for a
  // position not yet in the list.
  entry.inBo = qel::bo(plContext_->pl_device, inputSize, entry.kernel.group_id(0));
  entry.outBo = qel::bo(plContext_->pl_device, outputSize, entry.kernel.group_id(1));
}

std::unordered_map<uint64_t, kernel_params_>& KorvanRunner::get_pl_kernel_list(int pl_kernel_type) {
  // 0 maps to inputs and 1 to outputs; any other value throws.
  if (pl_kernel_type == 0) return inputPlParams_;
  if (pl_kernel_type == 1) return outputPlParams_;
  throw std::invalid_argument("Invalid pl_kernel_type provided");
}

kernel_params_& KorvanRunner::get_pl_kernel(int pl_kernel_type, uint64_t position) {
  if (pl_kernel_type != 0 && pl_kernel_type != 1)
    throw std::invalid_argument("Invalid pl_kernel_type provided");
  auto& list = get_pl_kernel_list(pl_kernel_type);
  // An empty list is reported on standard output as well as thrown.
  if (list.empty()) {
    const char* message =
        pl_kernel_type == 0 ? "Input kernel list is empty" : "Output kernel list is empty";
    std::cout << message << std::endl;
    throw std::invalid_argument(message);
  }
  // A position with no kernel, for instance one whose kernel init failed, throws with the index.
  const auto found = list.find(position);
  if (found == list.end())
    throw std::invalid_argument("Incorrect index: " + std::to_string(position));
  return found->second;
}

void KorvanRunner::preprocess_input_pl(const float* src, const IOParams& entry, uint16_t* dst,
                                       kernel_params_& params) {
  // Shapes and kernel are resolved before the timed section, so an unknown route throws without
  // opening a profiling section.
  const TensorDims cpu = entry.cpuShape(), hw = entry.hwShape();
  const std::string hwFormat = entry.hwFormat();
  const pl::Kernel kernel = plKernelOf(entry);
  timed(profiling_ ? profileRecord() : nullptr, "pl_converter", [&] {
    // Inputs pass the CPU shape as source and the hardware shape as destination; a kernel outside
    // these cases throws, naming fp32 to bf16.
    switch (kernel) {
      case pl::Kernel::NCHWFp32ToHCWNCsBf16:
        NCHWFp32ToHCWNCsBf16_PL(src, dst, cpu.n(), cpu.c(), cpu.h(), cpu.w(), hw.n(), hw.c(),
                                hw.h(), hw.w(), blockOf(hwFormat), params);
        break;
      case pl::Kernel::HWFp32ToWo4HW4Bf16:
        HWFp32ToWo4HW4Bf16_PL(src, dst, cpu.h(), cpu.w(), hw.h(), hw.w(), params);
        break;
      default:
        notThisConversion(entry, "fp32", "bf16");
    }
  });
}

void KorvanRunner::preprocess_input_pl(const int8_t* src, const IOParams& entry, int8_t* dst,
                                       kernel_params_& params) {
  const TensorDims cpu = entry.cpuShape(), hw = entry.hwShape();
  const std::string hwFormat = entry.hwFormat();
  const pl::Kernel kernel = plKernelOf(entry);
  timed(profiling_ ? profileRecord() : nullptr, "pl_converter", [&] {
    switch (kernel) {
      case pl::Kernel::NCHWInt8ToHCWNCsInt8:
        // The block comes from the hardware format: 4 for HCWNC4 and 8 otherwise.
        NCHWInt8ToHCWNCsInt8_PL(src, dst, cpu.n(), cpu.c(), cpu.h(), cpu.w(), hw.n(), hw.c(),
                                hw.h(), hw.w(), blockOf(hwFormat), params);
        break;
      case pl::Kernel::HWInt8ToWo4HW4Int8:
        HWInt8ToWo4HW4Int8_PL(src, dst, cpu.h(), cpu.w(), hw.h(), hw.w(), params);
        break;
      default:
        notThisConversion(entry, "int8", "int8");
    }
  });
}

void KorvanRunner::postprocess_output_pl(const uint16_t* src, const IOParams& entry, float* dst,
                                         kernel_params_& params) {
  const TensorDims cpu = entry.cpuShape(), hw = entry.hwShape();
  const std::string hwFormat = entry.hwFormat();
  const pl::Kernel kernel = plKernelOf(entry);
  // This direction records under its own section label.
  timed(profiling_ ? profileRecord() : nullptr, "pl dequant+depad+transpose", [&] {
    // Raw dims serve the kernels below that take a fixed rank; the TensorDims accessors serve the
    // 4-D case.
    const auto& s = hw.dims();
    const auto& d = cpu.dims();
    switch (kernel) {
      case pl::Kernel::HCWNCsBf16ToNCHWFp32:
        HCWNCsBf16ToNCHWFp32_PL(src, dst, hw.n(), hw.c(), hw.h(), hw.w(), cpu.n(), cpu.c(), cpu.h(),
                                cpu.w(), blockOf(hwFormat), params);
        break;
      case pl::Kernel::NHWBf16ToNHWFp32:
        // A rank other than 3 on either side throws before s and d are indexed.
        if (s.size() != 3 || d.size() != 3) notThisConversion(entry, "bf16", "fp32");
        NHWBf16ToNHWFp32_PL(src, dst, s[0], s[1], s[2], d[0], d[1], d[2], params);
        break;
      case pl::Kernel::Bf16ToFp32:
        // Same guard for rank 4; the four dims are passed in order.
        if (s.size() != 4 || d.size() != 4) notThisConversion(entry, "bf16", "fp32");
        Bf16ToFp32_PL(src, dst, s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3], params);
        break;
      default:
        notThisConversion(entry, "bf16", "fp32");
    }
  });
}

void KorvanRunner::postprocess_output_pl(const int8_t* src, const IOParams& entry, int8_t* dst,
                                         kernel_params_& params) {
  const TensorDims cpu = entry.cpuShape(), hw = entry.hwShape();
  const std::string hwFormat = entry.hwFormat();
  const pl::Kernel kernel = plKernelOf(entry);
  timed(profiling_ ? profileRecord() : nullptr, "pl_converter", [&] {
    switch (kernel) {
      // Outputs pass the hardware shape as source and the CPU shape as destination, the reverse of
      // inputs.
      case pl::Kernel::HCWNCsInt8ToNCHWInt8:
        HCWNCsInt8ToNCHWInt8_PL(src, dst, hw.n(), hw.c(), hw.h(), hw.w(), cpu.n(), cpu.c(), cpu.h(),
                                cpu.w(), blockOf(hwFormat), params);
        break;
      case pl::Kernel::NHWInt8ToNHWInt8:
        NHWInt8ToNHWInt8_PL(src, dst, hw.n(), hw.h(), hw.w(), cpu.n(), cpu.h(), cpu.w(), params);
        break;
      default:
        notThisConversion(entry, "int8", "int8");
    }
  });
}

void KorvanRunner::NCHWFp32ToHCWNCsBf16_PL(const float* src, uint16_t* dst, uint64_t n, uint64_t c,
                                           uint64_t h, uint64_t w, uint64_t dn, uint64_t dc,
                                           uint64_t dh, uint64_t dw, uint32_t block,
                                           kernel_params_& params) {
  // plMutex_ lets one conversion at a time use the device, across all tensors and threads, and the
  // limit is read for each run. E.g. a 1x3x4x4 fp32 source is 48 x 4 = 192 bytes, and a 1x3x4x8
  // bf16 destination is 96 x 2 = 192 bytes.
  std::lock_guard lock(plMutex_);
  convert(params, plWaitLimit(), src, bytesOf(elements({n, c, h, w}), 4), dst,
          bytesOf(elements({dn, dc, dh, dw}), 2), toBlockedArgs(n, c, h, w, dn, dc, dh, dw, block));
}

void KorvanRunner::NCHWInt8ToHCWNCsInt8_PL(const int8_t* src, int8_t* dst, uint64_t n, uint64_t c,
                                           uint64_t h, uint64_t w, uint64_t dn, uint64_t dc,
                                           uint64_t dh, uint64_t dw, uint32_t block,
                                           kernel_params_& params) {
  std::lock_guard lock(plMutex_);
  // An int8 element is one byte, so element counts are byte counts and need no bytesOf.
  convert(params, plWaitLimit(), src, elements({n, c, h, w}), dst, elements({dn, dc, dh, dw}),
          toBlockedArgs(n, c, h, w, dn, dc, dh, dw, block));
}

void KorvanRunner::HWFp32ToWo4HW4Bf16_PL(const float* src, uint16_t* dst, uint64_t h, uint64_t w,
                                         uint64_t dh, uint64_t dw, kernel_params_& params) {
  std::lock_guard lock(plMutex_);
  // Only h and w on each side: a two-dimensional CPU tensor to a hardware tensor of dh by dw.
  convert(params, plWaitLimit(), src, bytesOf(elements({h, w}), 4), dst,
          bytesOf(elements({dh, dw}), 2), widthBlockedArgs(h, w, dh, dw));
}

void KorvanRunner::HWInt8ToWo4HW4Int8_PL(const int8_t* src, int8_t* dst, uint64_t h, uint64_t w,
                                         uint64_t dh, uint64_t dw, kernel_params_& params) {
  std::lock_guard lock(plMutex_);
  convert(params, plWaitLimit(), src, elements({h, w}), dst, elements({dh, dw}),
          widthBlockedArgs(h, w, dh, dw));
}

void KorvanRunner::HCWNCsBf16ToNCHWFp32_PL(const uint16_t* src, float* dst, uint64_t n, uint64_t c,
                                           uint64_t h, uint64_t w, uint64_t dn, uint64_t dc,
                                           uint64_t dh, uint64_t dw, uint64_t block,
                                           kernel_params_& params) {
  std::lock_guard lock(plMutex_);
  // bf16 source at 2 bytes per element, fp32 destination at 4.
  convert(params, plWaitLimit(), src, bytesOf(elements({n, c, h, w}), 2), dst,
          bytesOf(elements({dn, dc, dh, dw}), 4),
          fromBlockedArgs(n, c, h, w, dn, dc, dh, dw, block));
}

void KorvanRunner::HCWNCsInt8ToNCHWInt8_PL(const int8_t* src, int8_t* dst, uint64_t n, uint64_t c,
                                           uint64_t h, uint64_t w, uint64_t dn, uint64_t dc,
                                           uint64_t dh, uint64_t dw, uint64_t block,
                                           kernel_params_& params) {
  std::lock_guard lock(plMutex_);
  convert(params, plWaitLimit(), src, elements({n, c, h, w}), dst, elements({dn, dc, dh, dw}),
          fromBlockedArgs(n, c, h, w, dn, dc, dh, dw, block));
}

void KorvanRunner::NHWBf16ToNHWFp32_PL(const uint16_t* src, float* dst, uint64_t n, uint64_t h,
                                       uint64_t w, uint64_t dn, uint64_t dh, uint64_t dw,
                                       kernel_params_& params) {
  std::lock_guard lock(plMutex_);
  // Three-dimensional sizes: n, h and w on each side.
  convert(params, plWaitLimit(), src, bytesOf(elements({n, h, w}), 2), dst,
          bytesOf(elements({dn, dh, dw}), 4), nhwArgs(n, h, w, dn, dh, dw));
}

void KorvanRunner::NHWInt8ToNHWInt8_PL(const int8_t* src, int8_t* dst, uint64_t n, uint64_t h,
                                       uint64_t w, uint64_t dn, uint64_t dh, uint64_t dw,
                                       kernel_params_& params) {
  std::lock_guard lock(plMutex_);
  convert(params, plWaitLimit(), src, elements({n, h, w}), dst, elements({dn, dh, dw}),
          nhwArgs(n, h, w, dn, dh, dw));
}

void KorvanRunner::Bf16ToFp32_PL(const uint16_t* src, float* dst, uint64_t d0, uint64_t d1,
                                 uint64_t d2, uint64_t d3, uint64_t e0, uint64_t e1, uint64_t e2,
                                 uint64_t e3, kernel_params_& params) {
  std::lock_guard lock(plMutex_);
  // Both layout codes are NCHW, and the argument list is written inline with the same slots as the
  // blocked lists: source dims, two 1s, destination dims, then three 1s.
  convert(params, plWaitLimit(), src, bytesOf(elements({d0, d1, d2, d3}), 2), dst,
          bytesOf(elements({e0, e1, e2, e3}), 4),
          {u32(kNCHW), u32(kNCHW), u64(d0), u64(d1), u64(d2), u64(d3), u32(1), u32(1), u64(e0),
           u64(e1), u64(e2), u64(e3), u32(1), u32(1), u32(1)});
}

}  // namespace korvanrt
