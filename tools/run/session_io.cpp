/*
 * Prepares and runs inferences for run and bench. `gatherInputs` picks each model input's data.
 * `sessionOptions` merges the user's options with package and profiling settings. `ProfileScope`
 * makes the profile directory the working directory around a session. `Binding` owns host copies
 * of the inputs and zeroed output buffers, and builds tensor handles whose data pointers aim into
 * those buffers. In copy mode the handles are built once in the constructor. In pool mode they are
 * rebuilt in each `acquire`, which must precede `forward` or `submit`, and `release` follows.
 */
#include "session_io.hpp"

#include <fmt/core.h>
#include <sys/resource.h>
#include <unistd.h>

#include <random>
#include <set>
#include <stdexcept>

#include "caller_metadata.hpp"
#include "package_container.hpp"
#include "session_options.hpp"

namespace korvan::run {

namespace fs = std::filesystem;
using korvanrt::client::ErtTensorType;

// An explicit reference directory wins. Otherwise a default one beside the package is used, and
// with neither there is no reference set.
std::optional<ReferenceSet> findReferenceSet(const PackageInfo& info,
                                             const std::string& referenceDir) {
  if (!referenceDir.empty()) return readReferenceSet(referenceDir);
  const auto dir = defaultReferenceDir(info.path);
  if (!dir) return std::nullopt;
  return readReferenceSet(*dir);
}

ModelInputs gatherInputs(const PackageInfo& info, const CommonSettings& settings,
                         const std::optional<ReferenceSet>& references, bool randomFallback) {
  // Only the first partition's inputs are filled; `at` throws when the package has no partition.
  const PartitionInfo& partition = info.partitions.at(0);
  // There is one slot per model input in the model's order, so `--input` entries given in any
  // order land in place.
  std::vector<std::optional<TensorSource>> chosen(partition.inputs.size());
  for (const auto& text : settings.inputs) {
    TensorSource source = parseTensorSource(text, true);
    const std::size_t i = findTensor(partition.inputs, source.name, "input");
    if (chosen[i]) throw std::invalid_argument("input " + source.name + " is given twice");
    chosen[i] = std::move(source);
  }
  ModelInputs out;
  std::mt19937_64 generator;
  std::optional<std::uint64_t> batches;
  for (std::size_t i = 0; i < partition.inputs.size(); ++i) {
    const TensorInfo& entry = partition.inputs[i];
    std::optional<TensorSource>& source = chosen[i];
    // Priority per input is an explicit `--input`, then a reference file of the same name (the
    // last matching file wins), then random data if allowed.
    if (!source && references) {
      for (const auto& file : references->inputs)
        if (file.name == entry.name) source = TensorSource{entry.name, false, file.file};
      if (source) out.usedSamples = true;
    }
    if (!source && randomFallback) source = TensorSource{entry.name, true, {}};
    if (!source)
      throw std::invalid_argument("no data for input " + entry.name + ": give --input " +
                                  entry.name + "=@file.npy or " + entry.name +
                                  "=random (the package has no sample for it)");
    HostTensor tensor;
    if (source->random) {
      // The seed is fixed once, at the first random input, from `--seed` or `random_device`. Later
      // random inputs continue the same generator stream, so a given seed reproduces the whole
      // set.
      if (!out.seed) {
        out.seed = settings.seed ? *settings.seed : std::random_device{}();
        generator.seed(*out.seed);
      }
      out.usedRandom = true;
      // The batch count comes from the inputs seen so far, defaulting to 1. For example, if a
      // random input precedes a file input holding 4 batches, the random one gets 1 batch and the
      // check below then throws.
      tensor = randomTensor(callerType(entry), callerShape(entry, batches.value_or(1)), generator);
    } else {
      tensor = loadNpy(source->file);
    }
    // The first input fixes the batch count, and every later input must match it.
    const std::uint64_t b = checkCallerTensor(entry, tensor, "input");
    if (batches && *batches != b)
      throw std::invalid_argument("input " + entry.name + " holds " + std::to_string(b) +
                                  " batches, input " + partition.inputs[0].name + " holds " +
                                  std::to_string(*batches));
    batches = b;
    out.tensors.push_back(std::move(tensor));
  }
  // A model with no inputs runs with 1 batch.
  out.batches = batches.value_or(1);
  return out;
}

// `begin_` is recorded even without a directory. An empty directory leaves `directory_` empty, so
// `active()` is false.
ProfileScope::ProfileScope(const std::string& directory)
    : begin_(std::chrono::system_clock::now()) {
  if (directory.empty()) return;
  // The path is made absolute because `enter()` and `directory()` are used after the working
  // directory has changed.
  directory_ = fs::absolute(directory);
  fs::create_directories(directory_);
  // Files of an earlier profile would mix into this one.
  for (const auto& entry : fs::directory_iterator(directory_)) {
    const std::string name = entry.path().filename().string();
    // Only the runtime's profile file names are removed; other files in the directory stay.
    if (entry.is_regular_file() &&
        (name.rfind("inference_summary_", 0) == 0 || name.rfind("cpu_inference_summary_", 0) == 0 ||
         name == "record_timer_subgraph_cpu_ts.json" || name == "trace.json"))
      fs::remove(entry.path());
  }
}

// This uses the `error_code` overload so the destructor never throws, unlike `leave()`.
ProfileScope::~ProfileScope() {
  if (inside_) {
    std::error_code ec;
    fs::current_path(previous_, ec);
  }
}

std::int64_t ProfileScope::beginEpochNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(begin_.time_since_epoch()).count();
}

void ProfileScope::enter() {
  // A second `enter()` is skipped because it would overwrite `previous_` with the profile
  // directory and lose the way back.
  if (!active() || inside_) return;
  previous_ = fs::current_path();
  fs::current_path(directory_);
  inside_ = true;
}

void ProfileScope::leave() {
  if (!inside_) return;
  fs::current_path(previous_);
  inside_ = false;
}

std::map<std::string, std::any> sessionOptions(const PackageInfo& info,
                                               const CommonSettings& settings,
                                               const ProfileScope& profile) {
  // Unknown keys only produce a note and are still passed to the runtime.
  std::map<std::string, std::any> options = parseOptions(settings.options);
  for (const auto& [key, value] : options)
    if (!isKnownOption(key))
      fmt::print(stderr, "note: option {} is not one the runtime reads; passed on as given\n", key);
  std::string runnerType = info.runnerType;
  // A `runner_type` option overrides the package's runner type only when it holds a `std::string`.
  if (const auto found = options.find("runner_type"); found != options.end())
    if (const auto* text = std::any_cast<std::string>(&found->second)) runnerType = *text;
  // The simulator reads the partition's files (the runtime would only say
  // that the description path is not valid).
  if (runnerType == "ktesim" && info.form == PackageForm::memory)
    throw std::invalid_argument("Runner type ktesim runs package directories only");
  if (info.form == PackageForm::memory)
    addMemoryPackageOptions(options, info.bytes.data(), info.bytes.size(), settings.cacheDir,
                            "korvanrt-run-cache");
  addPackageConverterContainer(options, info);
  // `operator[]` assignment overwrites any user option of the same name.
  if (profile.active()) {
    options["vistrel_profiling"] = true;
    options["beginTime"] = profile.begin();
  }
  return options;
}

Binding::Binding(korvanrt::client::ImplBase& session, const PartitionInfo& partition,
                 const std::vector<HostTensor>& inputs, std::uint64_t batches, bool pool)
    : session_(session), partition_(partition), pool_(pool), inputCopies_(inputs) {
  for (std::size_t i = 0; i < partition.inputs.size(); ++i)
    inputMeta_.push_back(callerMetadata(partition.inputs[i], inputCopies_[i].type,
                                        inputCopies_[i].shape, inputCopies_[i].bytes.size()));
  for (const auto& entry : partition.outputs) {
    outputs_.push_back(HostTensor::zeros(callerType(entry), callerShape(entry, batches)));
    outputMeta_.push_back(callerMetadata(entry, outputs_.back().type, outputs_.back().shape,
                                         outputs_.back().bytes.size()));
  }
  // Handles are built only after `outputs_` is complete, because an earlier `push_back` could move
  // buffers that a handle already points to.
  if (!pool_) {
    for (std::size_t i = 0; i < inputMeta_.size(); ++i) {
      inputHandles_.emplace_back(inputMeta_[i]);
      inputHandles_.back().data = inputCopies_[i].bytes.data();
      inputHandles_.back().index = static_cast<int32_t>(i);
    }
    for (std::size_t i = 0; i < outputMeta_.size(); ++i) {
      outputHandles_.emplace_back(outputMeta_[i]);
      outputHandles_.back().data = outputs_[i].bytes.data();
      outputHandles_.back().index = static_cast<int32_t>(i);
    }
  }
}

Binding::~Binding() {
  try {
    // Errors are swallowed because a destructor must not throw.
    release();
  } catch (...) {
    // The session reports pool errors on the inference that hits them.
  }
}

void Binding::acquire() {
  // This is a no-op in copy mode or while buffers are already held, so a repeated `acquire` keeps
  // the same buffers.
  if (!pool_ || !poolInputs_.empty() || !poolOutputs_.empty()) return;
  poolInputs_ = session_.getIOTensors("inputs", true);
  poolOutputs_ = session_.getIOTensors("outputs", true);
  // On a count mismatch the lent tensors stay recorded, so a later `release()` or the destructor
  // still returns them.
  if (poolInputs_.size() != inputMeta_.size() || poolOutputs_.size() != outputMeta_.size())
    throw std::runtime_error("the I/O tensor pool lent " + std::to_string(poolInputs_.size()) +
                             " inputs and " + std::to_string(poolOutputs_.size()) +
                             " outputs; the model has " + std::to_string(inputMeta_.size()) +
                             " and " + std::to_string(outputMeta_.size()));
  // The caller's tensors re-describe the lent device buffers with the
  // caller's layout and type; the runtime converts into them in place.
  inputHandles_.clear();
  outputHandles_.clear();
  for (std::size_t i = 0; i < inputMeta_.size(); ++i) {
    inputHandles_.emplace_back(poolInputs_[i], inputMeta_[i]);
    inputHandles_.back().data = inputCopies_[i].bytes.data();
    inputHandles_.back().index = static_cast<int32_t>(i);
  }
  for (std::size_t i = 0; i < outputMeta_.size(); ++i) {
    outputHandles_.emplace_back(poolOutputs_[i], outputMeta_[i]);
    outputHandles_.back().data = outputs_[i].bytes.data();
    outputHandles_.back().index = static_cast<int32_t>(i);
  }
}

void Binding::release() {
  if (!pool_) return;
  // Handles describing the lent tensors are dropped before those tensors go back. Clearing both
  // lists at the end makes a second `release` a no-op.
  inputHandles_.clear();
  outputHandles_.clear();
  if (!poolInputs_.empty()) session_.releaseIOTensors(poolInputs_);
  if (!poolOutputs_.empty()) session_.releaseIOTensors(poolOutputs_);
  poolInputs_.clear();
  poolOutputs_.clear();
}

void Binding::forward() {
  // In pool mode, calling this before `acquire()` passes empty handle lists.
  session_.forwardErtTensor(inputHandles_, outputHandles_);
}

korvanrt::client::QueuedInference Binding::submit() {
  // The handles' data pointers aim into this binding's buffers, so the binding must outlive the
  // queued inference.
  return session_.submitForward(inputHandles_, outputHandles_);
}

std::uint64_t peakRssKiB() {
  rusage usage{};
  // The result is 0 when `getrusage` fails. `ru_maxrss` is in kilobytes on Linux.
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

}  // namespace korvan::run
