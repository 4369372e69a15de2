#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/runtime_config.hpp"
#include "korvanrt/client.hpp"
#include "model/hw_cluster_params.hpp"
#include "model/io_params.hpp"
#include "qel/qel.hpp"
#include "runner/io_binding.hpp"
#include "runner/staging.hpp"
#include "tensor/pipeline/conversion_context.hpp"
#include "tensor/pipeline/host_tensor.hpp"
#include "tensor/tensor_view.hpp"

namespace trelm::fbs {
struct SubPartition;
}
namespace pellix {
struct qel_context;
}

namespace korvanrt {

struct timestamps;

using OptionsMap = std::map<std::string, std::any>;
// A CPU operator of a user model library: tensors it reads, tensors it writes.
using CustomOpFunction = client::impl::CustomOpFn;
// The CPU operators of a user model library by operator name: applied to
// inputs and outputs on the custom-operator path, and to prepare weights.
struct CustomOperators {
  std::map<std::string, CustomOpFunction> input, output, initWeights;
};
// Bfloat16 tensor view handed to the view-based device step.
using Bf16TensorView = TensorView<bf16_t>;

// Base of every runner: owns the partition description, converts the caller's
// tensors into device tensors and back, and leaves the device step to its
// subclass.
class KorvanRunner : public PlConverters {
 public:
  // Reads the partition's "korvanrt-hsi.json" at `hsiPath` through the
  // options' "io_api" (or the local file system). `options` is not owned and
  // must outlive the runner.
  KorvanRunner(const std::string& partitionDir, const std::string& hsiPath, OptionsMap* options,
               bool profiling);
  // Parses the description embedded in an in-memory package.
  KorvanRunner(const trelm::fbs::SubPartition* subPartition, OptionsMap* options, bool profiling);
  // The same with the options already read (the session reads them once)
  // and the custom-operator path's operators.
  KorvanRunner(const std::string& partitionDir, const std::string& hsiPath,
               const RuntimeConfig& config, bool profiling, const CustomOperators& operators = {});
  KorvanRunner(const trelm::fbs::SubPartition* subPartition, const RuntimeConfig& config,
               bool profiling, const CustomOperators& operators = {});
  KorvanRunner(const KorvanRunner&) = delete;
  KorvanRunner& operator=(const KorvanRunner&) = delete;

  virtual ~KorvanRunner();
  virtual void executeDevice(const std::vector<client::ErtTensorType>& inputs,
                             const std::vector<client::ErtTensorType>& outputs) = 0;
  virtual void executeDevice(const std::vector<Bf16TensorView>& inputs,
                             const std::vector<Bf16TensorView>& outputs,
                             const std::vector<Bf16TensorView>& weights) = 0;
  // How many inferences the runner can have in flight at once.
  virtual size_t concurrency() const { return 1; }
  // The base has no device context.
  virtual pellix::qel_context* get_context() const { return nullptr; }
  virtual std::vector<qel::bo> getTensorsFromMemPool(const std::string& which);
  virtual void releaseTensorsToMemPool(const std::vector<client::ErtTensorType>& tensors);
  virtual const qel::device& getDevice() const;
  virtual const qel::hw_context& getHwContext() const;

  const HWClusterParams& getHWClusterParams() const { return *params_; }
  // Refuses (KorvanRTException naming the tensor) an entry without a
  // transformation list whose device tensor does not cover its CPU tensor
  // or, for an input, has another batch: no inference could convert it.
  // The session calls it once its runners are made.
  void checkEntryExtents() const;
  const RuntimeConfig& config() const { return config_; }
  client::RoundingMode roundingMode() const { return roundingMode_; }
  const std::string& runnerId() const { return runnerId_; }

  // Standard path: every tensor through its prepared conversion route. The
  // caller's handles are only read.
  void execute(std::vector<client::ErtTensorType>& inputs,
               std::vector<client::ErtTensorType>& outputs);
  void execute(const std::vector<client::ErtTensorType>& inputs,
               const std::vector<client::ErtTensorType>& outputs);
  // Custom-operator path: bfloat16 on the device side, with the session's
  // CPU operators replacing the layout conversion where they exist.
  void execute(const std::vector<client::OpsTensor>& inputs,
               const std::vector<client::OpsTensor>& outputs,
               std::vector<client::ErtIoTypeNew>& weights);

  void incr_run();

  // Programmable-logic converters (type 0: inputs, 1: outputs; the position
  // is the tensor's index). The entries are made while the runner is
  // constructed.
  void init_pl_kernel(const std::string& kernelName, int pl_kernel_type, uint64_t position);
  void init_pl_bo(uint64_t inputSize, uint64_t outputSize, int pl_kernel_type, uint64_t position);
  std::unordered_map<uint64_t, kernel_params_>& get_pl_kernel_list(int pl_kernel_type);
  kernel_params_& get_pl_kernel(int pl_kernel_type, uint64_t position);
  // Whether the programmable-logic context is open, and which tensors take
  // their converter.
  bool plActive() const { return plActive_; }
  const std::vector<bool>& inputPlEnabled() const { return inputPlEnabled_; }
  const std::vector<bool>& outputPlEnabled() const { return outputPlEnabled_; }

  // One conversion through the tensor's converter kernel (the session
  // refused at load every entry whose kernel does not convert it; a kernel
  // of other element types raises an error). Conversions of one runner take
  // turns: every entry has one pair of buffers.
  void preprocess_input_pl(const float* src, const IOParams& entry, uint16_t* dst,
                           kernel_params_& params) override;
  void preprocess_input_pl(const int8_t* src, const IOParams& entry, int8_t* dst,
                           kernel_params_& params) override;
  void postprocess_output_pl(const uint16_t* src, const IOParams& entry, float* dst,
                             kernel_params_& params) override;
  void postprocess_output_pl(const int8_t* src, const IOParams& entry, int8_t* dst,
                             kernel_params_& params) override;

  // The converters: source and destination dimensions (n, c, h, w; n, h, w;
  // or h, w), the block where the layout has one.
  void NCHWFp32ToHCWNCsBf16_PL(const float* src, uint16_t* dst, uint64_t n, uint64_t c, uint64_t h,
                               uint64_t w, uint64_t dn, uint64_t dc, uint64_t dh, uint64_t dw,
                               uint32_t block, kernel_params_& params);
  void NCHWInt8ToHCWNCsInt8_PL(const int8_t* src, int8_t* dst, uint64_t n, uint64_t c, uint64_t h,
                               uint64_t w, uint64_t dn, uint64_t dc, uint64_t dh, uint64_t dw,
                               uint32_t block, kernel_params_& params);
  void HWFp32ToWo4HW4Bf16_PL(const float* src, uint16_t* dst, uint64_t h, uint64_t w, uint64_t dh,
                             uint64_t dw, kernel_params_& params);
  void HWInt8ToWo4HW4Int8_PL(const int8_t* src, int8_t* dst, uint64_t h, uint64_t w, uint64_t dh,
                             uint64_t dw, kernel_params_& params);
  void HCWNCsBf16ToNCHWFp32_PL(const uint16_t* src, float* dst, uint64_t n, uint64_t c, uint64_t h,
                               uint64_t w, uint64_t dn, uint64_t dc, uint64_t dh, uint64_t dw,
                               uint64_t block, kernel_params_& params);
  void HCWNCsInt8ToNCHWInt8_PL(const int8_t* src, int8_t* dst, uint64_t n, uint64_t c, uint64_t h,
                               uint64_t w, uint64_t dn, uint64_t dc, uint64_t dh, uint64_t dw,
                               uint64_t block, kernel_params_& params);
  void NHWBf16ToNHWFp32_PL(const uint16_t* src, float* dst, uint64_t n, uint64_t h, uint64_t w,
                           uint64_t dn, uint64_t dh, uint64_t dw, kernel_params_& params);
  void NHWInt8ToNHWInt8_PL(const int8_t* src, int8_t* dst, uint64_t n, uint64_t h, uint64_t w,
                           uint64_t dn, uint64_t dh, uint64_t dw, kernel_params_& params);
  void Bf16ToFp32_PL(const uint16_t* src, float* dst, uint64_t d0, uint64_t d1, uint64_t d2,
                     uint64_t d3, uint64_t e0, uint64_t e1, uint64_t e2, uint64_t e3,
                     kernel_params_& params);

  // Conversion entry points (caller to device, device to caller).
  void preprocess_input(const HostTensor& cpuTensor, const HostTensor& deviceTensor,
                        const IOParams& entry, bool usePL, kernel_params_& params, int position);
  void postprocess_output(const HostTensor& deviceTensor, const HostTensor& cpuTensor,
                          const IOParams& entry, bool usePL, kernel_params_& params);
  // The same over tensor handles; a source already in device format is
  // copy-assigned to the destination instead.
  void preprocess_input(client::ErtTensorType& cpuTensor, client::ErtTensorType& deviceTensor,
                        const IOParams& entry, bool usePL, kernel_params_& params, int position);
  void postprocess_output(client::ErtTensorType& deviceTensor, client::ErtTensorType& cpuTensor,
                          const IOParams& entry, bool usePL, kernel_params_& params);

  // The conversion steps, each inside its profiling section when profiling
  // is on. qdq uses the description's rounding mode.
  template <typename T1, typename T2>
  void qdq(const TensorView<T1>& src, const qdq_params& params, const TensorView<T2>& dst);
  template <typename T>
  void pad(const TensorView<T>& src, const Shape& in_shape, const Shape& pad_before,
           const Shape& pad_after, const Shape& out_shape, const TensorView<T>& dst);
  template <typename T>
  void depad(const TensorView<T>& src, const Shape& in_shape, const Shape& out_shape,
             const TensorView<T>& dst);
  template <typename T>
  void reshape_and_transpose(const TensorView<T>& src, const std::vector<uint32_t>& K,
                             const std::vector<uint32_t>& perm, const TensorView<T>& dst);
  // "NCHW" float to "HCWNC4"/"HCWNC8" bfloat16 with the device extents given.
  void NCHWFp32ToHCWNCsBf16(const float* src, bf16_t* dst, size_t N, size_t C, size_t H, size_t W,
                            size_t hwN, size_t hwC, size_t hwH, size_t hwW, int block,
                            int roundingMode);

  // The records of every input and output, prepared when the runner was
  // made, and whether every conversion takes the reference route (the
  // environment variable KORVANRT_REFERENCE_CONVERSIONS set to 1).
  const std::vector<IoBinding>& inputBindings() const { return inputBindings_; }
  const std::vector<IoBinding>& outputBindings() const { return outputBindings_; }
  bool referenceConversions() const { return referenceConversions_; }

  std::map<std::string, CustomOpFunction> inputCustomOps_;
  std::map<std::string, CustomOpFunction> outputCustomOps_;

 protected:
  // This runner's profiling record (under runnerId_ in timestamps_), made on
  // first need (null when it has none and `make` is false). The runner owns
  // the records it makes; any thread may ask.
  timestamps* profileRecord(bool make = true);

  // The description from `subPartition` when it is set, else from the file
  // at `hsiPath`.
  KorvanRunner(const trelm::fbs::SubPartition* subPartition, const std::string& partitionDir,
               const std::string& hsiPath, const RuntimeConfig& config, bool profiling,
               const CustomOperators& operators);

  // Appends the device-side handle for one tensor to `list`: a copy of the
  // caller's handle when `metadata` is null (tensors already in device
  // format), otherwise a handle that shares the caller's device buffer object
  // with the new metadata and `data`, both flags cleared.
  virtual void appendDeviceTensor(std::vector<client::ErtTensorType>& list,
                                  const client::ErtTensorType& caller,
                                  const client::TensorMetadataType* metadata, void* data);
  // A staging slot for one inference: host memory of every tensor's device
  // size. Runners with device memory give device buffers instead.
  virtual std::unique_ptr<StagingSlot> makeStagingSlot();
  // Where the caller's own device buffer (lent by the I/O tensor pool) holds
  // the device-side bytes of input or output `index`, so that conversions
  // write or read there directly; empty when it has none to offer.
  virtual StagingTensor deviceWindow(const client::ErtTensorType& caller, bool input, size_t index,
                                     uint64_t bytes);
  // Staging slots reused across inferences; a subclass may bound their number.
  StagingPool staging_;

  // Metadata of a caller tensor (its implementation's copy).
  virtual const client::TensorMetadataType& callerMetadata(const client::ErtTensorType& tensor,
                                                           const char* side, size_t index) const;

  // Programmable-logic converters; without "pl_converter_fabpak_path" among
  // the options every tensor takes the CPU routes. Refuses an entry whose
  // converter kernel does not convert it.
  void pl_init();

  std::string partitionDir_;
  std::shared_ptr<HWClusterParams> params_;
  OptionsMap* options_ = nullptr;
  bool profiling_ = false;
  std::unordered_map<std::string, timestamps*> timestamps_;
  std::string runnerId_;
  client::RoundingMode roundingMode_ = client::ROUND_NEAREST_EVEN;
  std::unordered_map<uint64_t, kernel_params_> inputPlParams_, outputPlParams_;
  std::vector<bool> inputPlEnabled_, outputPlEnabled_;
  bool plActive_ = false;
  pellix::qel_context* plContext_ = nullptr;
  // Held around every programmable-logic conversion: an entry's two buffers
  // serve one conversion at a time, and concurrent inferences convert the
  // same tensors.
  std::mutex plMutex_;
  // Limit of the wait for one converter run: the device runs' limit
  // ("device_timeout_ms", default 20 s, 0 none; QEMU_TEST=1 lifts it).
  std::chrono::milliseconds plWaitLimit() const;

 private:
  void initCommon(bool profiling);
  // Builds the records of every input and output.
  void prepareBindings();
  void applyRoundingMode();
  void openPhase(const char* label);
  void closePhase();
  // Conversion context of one call; `recorder` receives its sections.
  ConversionContext conversionContext(std::unique_ptr<SectionRecorder>& recorder);

  // Records this runner created itself (the map only points at them);
  // recordsMutex_ guards both.
  std::vector<std::unique_ptr<timestamps>> ownedRecords_;
  std::mutex recordsMutex_;
  RuntimeConfig config_;
  std::vector<IoBinding> inputBindings_, outputBindings_;
  bool referenceConversions_ = false;
  // Device-side handles reused by later inferences.
  DeviceFramePool frames_;
};

}  // namespace korvanrt
