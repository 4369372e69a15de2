/*
 * Serves one model version: it opens the runtime session, limits inferences to a fixed number of
 * I/O buffer sets, and can merge concurrent requests into one runtime call. infer checks a
 * request, then either admits it directly or joins or opens a Batch. The request that opened a
 * batch waits for it to fill or for its delay, then admits, executes, and hands every member its
 * result or error under mutex_. Each successful admit is paired with a leave around execute, since
 * freeSets_ counts the sets still free. execute either uses the input bytes in place or copies
 * them, runs the session, and splits merged outputs back per member.
 */
#include "served_model.hpp"

#include <unistd.h>

#include <cstring>
#include <exception>

#include "caller_metadata.hpp"
#include "datatypes.hpp"
#include "request_checks.hpp"
#include "runtime_library.hpp"
#include "session_options.hpp"
#include "tensor_source.hpp"

namespace korvan::serve {

namespace fs = std::filesystem;
using korvanrt::client::ErtTensorType;

// Lives on the stack of the infer call that owns the request; other threads touch it only under
// mutex_, through the Batch, while that call waits for done.
struct ServedModel::Member {
  const InferenceRequest* request = nullptr;
  CheckedRequest checked;
  InferenceResponse response;
  std::exception_ptr error;
  Clock::time_point arrived;
  bool done = false;
};

// Shared by the members' threads: batches sums their model batches, and changed wakes the opener
// when the batch fills and the members when done is set.
struct ServedModel::Batch {
  std::vector<Member*> members;
  std::uint64_t batches = 0;
  std::condition_variable changed;
};

namespace {

std::uint64_t microseconds(ServedModel::Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::uint64_t byteCount(const std::vector<std::uint64_t>& shape, ElementType type) {
  std::uint64_t n = pack::elementSize(type);
  for (auto d : shape) n *= d;
  return n;
}

// The session's I/O tensor pool lends a buffer set for the life of this.
class LentBuffers {
 public:
  // Takes one input set and one output set from the pool; the destructor returns them even when
  // the inference threw.
  explicit LentBuffers(korvanrt::client::ImplBase& session) : session_(session) {
    inputs = session_.getIOTensors("inputs", true);
    outputs = session_.getIOTensors("outputs", true);
  }
  ~LentBuffers() {
    try {
      if (!inputs.empty()) session_.releaseIOTensors(inputs);
      if (!outputs.empty()) session_.releaseIOTensors(outputs);
    } catch (...) {
      // The pool reports its faults on the inference that meets them.
    }
  }
  LentBuffers(const LentBuffers&) = delete;
  LentBuffers& operator=(const LentBuffers&) = delete;

  std::vector<ErtTensorType> inputs, outputs;

 private:
  korvanrt::client::ImplBase& session_;
};

}  // namespace

ServedModel::ServedModel(std::string name, std::string version, const fs::path& package,
                         const ModelConfig& config, const std::string& device, ModelStats& stats)
    : name_(std::move(name)), version_(std::move(version)), config_(config), stats_(stats) {
  info_ = run::readPackage(package);
  if (info_.partitions.empty()) throw std::runtime_error(package.string() + ": no partitions");
  model_ = &info_.partitions.front();
  run::checkDevice(device, info_.programForm);
  std::map<std::string, std::any> options = run::parseOptions(config_.options);
  // The thread option and bufferSets are kept equal. When the option is absent it is taken from
  // bufferSets; when given it overrides bufferSets, with a floor of 1, so 0 or -3 yields one set.
  if (options.count("num_of_trelmrt_threads") == 0)
    options["num_of_trelmrt_threads"] = static_cast<std::int32_t>(config_.bufferSets);
  else
    config_.bufferSets = static_cast<std::uint32_t>(
        std::max(1, std::any_cast<std::int32_t>(options["num_of_trelmrt_threads"])));
  if (info_.form == run::PackageForm::memory) {
    // The runtime unpacks an in-memory package into a cache directory; one of
    // this process and version alone, so that no other server or version
    // writes there at the same time.
    if (options.count("cache_dir") == 0) {
      // The name joins the process id, model and version; removing first means a directory left
      // under the same name starts empty.
      ownCacheDir_ = fs::temp_directory_path() / ("korvanrt-serve-" + std::to_string(::getpid()) +
                                                  "-" + name_ + "-" + version_);
      std::error_code ec;
      fs::remove_all(ownCacheDir_, ec);
      options["cache_dir"] = ownCacheDir_.string();
    }
    run::addMemoryPackageOptions(options, info_.bytes.data(), info_.bytes.size(), "", "");
  }
  // An in-memory package has no path; the runtime reaches it through the memory options added
  // above.
  const std::string path =
      info_.form == run::PackageForm::memory ? std::string() : info_.path.string();
  session_ = std::make_unique<run::Session>(path, info_.modelName, device, std::move(options));
  // Starts at the possibly overridden bufferSets, matching the sets the session was opened with.
  freeSets_ = config_.bufferSets;

  // Inputs, outputs and control packets scale with the buffer sets, while the other kinds count
  // once; for example, 1 MB of inputs with 2 sets gives 2 MB.
  if (const auto& sizes = model_->deviceBuffers) {
    deviceMemory_ = {{"weights", sizes->weights},
                     {"inputs", sizes->inputs * config_.bufferSets},
                     {"outputs", sizes->outputs * config_.bufferSets},
                     {"spills", sizes->spills},
                     {"control_packet", sizes->controlPacket * config_.bufferSets},
                     {"other", sizes->other}};
  }
}

ServedModel::~ServedModel() {
  // The session is closed before its cache directory is removed.
  session_.reset();
  if (!ownCacheDir_.empty()) {
    std::error_code ec;
    fs::remove_all(ownCacheDir_, ec);
  }
}

ModelMetadata ServedModel::metadata() const {
  ModelMetadata meta;
  meta.name = name_;
  meta.platform = "korvanrt";
  const auto describe = [](const run::TensorInfo& entry) {
    TensorMetadata t;
    t.name = entry.name;
    t.datatype = protocolName(run::callerType(entry));
    for (auto d : entry.cpuShape) t.shape.push_back(static_cast<std::int64_t>(d));
    // Requests may carry any number of model batches.
    if (!t.shape.empty()) t.shape[0] = -1;
    return t;
  };
  for (const auto& entry : model_->inputs) meta.inputs.push_back(describe(entry));
  for (const auto& entry : model_->outputs) meta.outputs.push_back(describe(entry));
  return meta;
}

std::uint64_t ServedModel::deviceBytes() const {
  std::uint64_t total = 0;
  for (const auto& [kind, bytes] : deviceMemory_) total += bytes;
  return total;
}

void ServedModel::admit(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The direct path is taken only when nobody is queued, so a new request does not take a set
  // ahead of waiting ones.
  if (freeSets_ > 0 && queued_ == 0) {
    --freeSets_;
    return;
  }
  // Requests beyond maxQueueSize are refused at once; with a size of 0, any request that cannot
  // take a set immediately is refused.
  if (queued_ >= config_.maxQueueSize)
    throw ServeError(ErrorKind::unavailable, "model " + name_ + " version " + version_ +
                                                 " is busy: " + std::to_string(queued_) +
                                                 " requests already wait for a buffer set");
  ++queued_;
  // The predicate rechecks the count after each wake, and the wait gives up at the request's
  // deadline.
  const bool free = freed_.wait_until(lock, deadline, [&] { return freeSets_ > 0; });
  --queued_;
  if (!free)
    throw ServeError(ErrorKind::deadline_exceeded,
                     "model " + name_ + " version " + version_ +
                         ": no buffer set became free within the request timeout");
  --freeSets_;
}

void ServedModel::leave() {
  {
    std::lock_guard lock(mutex_);
    ++freeSets_;
  }
  // One freed set wakes one waiter; notifying after unlocking lets it take the mutex at once.
  freed_.notify_one();
}

InferenceResponse ServedModel::infer(const InferenceRequest& request, Clock::time_point deadline) {
  Member member;
  member.request = &request;
  member.arrived = Clock::now();
  member.checked = checkRequest(*model_, request);

  // A request already holding maxBatch batches or more runs alone; with max_batch 8, a request of
  // 8 batches skips batching and one of 3 may batch.
  const bool batching = config_.batching && config_.batching->maxBatch > 1 &&
                        member.checked.batches < config_.batching->maxBatch;
  if (!batching) {
    admit(deadline);
    try {
      // Every failure returns the buffer set before rethrowing.
      execute({&member}, member.checked.batches);
    } catch (...) {
      leave();
      throw;
    }
    leave();
    return std::move(member.response);
  }

  std::unique_lock lock(mutex_);
  const std::uint32_t maxBatch = config_.batching->maxBatch;
  // A request joins the open batch only if the sum stays within maxBatch. Otherwise it opens a new
  // batch that replaces open_, and the old batch simply runs when its delay ends.
  if (open_ && open_->batches + member.checked.batches <= maxBatch) {
    // Join the batch that is filling; its first request runs it.
    std::shared_ptr<Batch> batch = open_;
    batch->members.push_back(&member);
    batch->batches += member.checked.batches;
    // Filling the batch closes it to newcomers and wakes the opener early.
    if (batch->batches >= maxBatch) {
      open_.reset();
      batch->changed.notify_all();
    }
    // Only the opener sets done, so this wait, which releases the mutex, ends once the whole batch
    // has run.
    batch->changed.wait(lock, [&] { return member.done; });
    if (member.error) std::rethrow_exception(member.error);
    return std::move(member.response);
  }

  auto batch = std::make_shared<Batch>();
  batch->members.push_back(&member);
  batch->batches = member.checked.batches;
  open_ = batch;
  // The opener waits until the batch fills or until maxQueueDelayUs after its own arrival; with a
  // delay of 0 it runs alone, since nobody could join while it held the lock.
  batch->changed.wait_until(
      lock, member.arrived + std::chrono::microseconds(config_.batching->maxQueueDelayUs),
      [&] { return batch->batches >= maxBatch; });
  // Cleared only if it still points at this batch, since a newer batch may have replaced it; from
  // here no request can join.
  if (open_ == batch) open_.reset();
  // Unlocking lets other requests form the next batch while this one runs.
  lock.unlock();

  std::exception_ptr error;
  try {
    // The opener's deadline governs admission for the whole batch, and an admit failure reaches
    // every member just like an execute failure.
    admit(deadline);
    try {
      execute(batch->members, batch->batches);
    } catch (...) {
      error = std::current_exception();
    }
    leave();
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  // Every member, the opener included, gets the same error and done under the lock; notify_all
  // wakes the joined threads.
  for (Member* m : batch->members) {
    m->error = error;
    m->done = true;
  }
  batch->changed.notify_all();
  lock.unlock();
  if (error) std::rethrow_exception(error);
  return std::move(member.response);
}

void ServedModel::execute(const std::vector<Member*>& members, std::uint64_t batches) {
  const auto start = Clock::now();
  // Queue time runs from each member's own arrival, so members that joined later record less than
  // the opener.
  for (Member* m : members)
    stats_.phases[static_cast<std::size_t>(Phase::queue)].observe(microseconds(start - m->arrived));

  const Member& first = *members.front();
  const bool single = members.size() == 1;
  std::vector<std::vector<std::uint8_t>> scratch;
  scratch.reserve(model_->inputs.size() + model_->outputs.size());

  try {
    // The set is borrowed inside the try, so a pool failure becomes an internal ServeError naming
    // the model.
    LentBuffers lent(**session_);
    if (lent.inputs.size() != model_->inputs.size() ||
        lent.outputs.size() != model_->outputs.size())
      throw std::runtime_error("the I/O tensor pool lent " + std::to_string(lent.inputs.size()) +
                               " inputs and " + std::to_string(lent.outputs.size()) +
                               " outputs; the model has " + std::to_string(model_->inputs.size()) +
                               " and " + std::to_string(model_->outputs.size()));

    std::vector<ErtTensorType> inputs, outputs;
    inputs.reserve(model_->inputs.size());
    outputs.reserve(model_->outputs.size());
    for (std::size_t i = 0; i < model_->inputs.size(); ++i) {
      const run::TensorInfo& entry = model_->inputs[i];
      const ElementType type = first.checked.inputTypes[i];
      const auto shape = run::callerShape(entry, batches);
      const std::uint64_t bytes = byteCount(shape, type);
      const std::uint8_t* data = first.checked.inputs[i]->data;
      // The request's bytes are used where they lie unless several requests
      // meet in one call or the bytes are not aligned to their element.
      if (!single || reinterpret_cast<std::uintptr_t>(data) % pack::elementSize(type) != 0) {
        auto& joined = scratch.emplace_back(bytes);
        std::size_t at = 0;
        for (const Member* m : members) {
          const RequestInput& part = *m->checked.inputs[i];
          std::memcpy(joined.data() + at, part.data, part.size);
          at += part.size;
        }
        data = joined.data();
      }
      inputs.emplace_back(lent.inputs[i], run::callerMetadata(entry, type, shape, bytes));
      inputs.back().data = const_cast<std::uint8_t*>(data);
      inputs.back().index = static_cast<std::int32_t>(i);
    }

    // A lone request's outputs are written straight into its answer.
    std::vector<std::uint8_t*> outputData(model_->outputs.size(), nullptr);
    if (single) {
      Member& m = *members.front();
      for (std::size_t k = 0; k < m.checked.outputs.size(); ++k) {
        const std::size_t o = m.checked.outputs[k];
        const run::TensorInfo& entry = model_->outputs[o];
        const ElementType type = run::callerType(entry);
        ResponseOutput& out = m.response.outputs.emplace_back();
        out.name = entry.name;
        out.datatype = protocolName(type);
        out.binary = m.checked.binary[k];
        // For a lone request batches is its own count, so the answer's shape is the model's shape
        // at that batch count.
        const auto shape = run::callerShape(entry, batches);
        for (auto d : shape) out.shape.push_back(static_cast<std::int64_t>(d));
        out.bytes.resize(byteCount(shape, type));
        outputData[o] = reinterpret_cast<std::uint8_t*>(out.bytes.data());
      }
    }
    for (std::size_t o = 0; o < model_->outputs.size(); ++o) {
      const run::TensorInfo& entry = model_->outputs[o];
      const ElementType type = run::callerType(entry);
      const auto shape = run::callerShape(entry, batches);
      const std::uint64_t bytes = byteCount(shape, type);
      // Outputs nobody asked for, and every output of a merged call, still get a buffer because
      // the runtime writes all outputs.
      if (outputData[o] == nullptr) outputData[o] = scratch.emplace_back(bytes).data();
      outputs.emplace_back(lent.outputs[o], run::callerMetadata(entry, type, shape, bytes));
      outputs.back().data = outputData[o];
      outputs.back().index = static_cast<std::int32_t>(o);
    }

    (*session_)->forwardErtTensor(inputs, outputs);

    if (!single) {
      // Split the outputs back along the first extent.
      std::uint64_t batchOffset = 0;
      for (Member* m : members) {
        for (std::size_t k = 0; k < m->checked.outputs.size(); ++k) {
          const std::size_t o = m->checked.outputs[k];
          const run::TensorInfo& entry = model_->outputs[o];
          const ElementType type = run::callerType(entry);
          const auto shape = run::callerShape(entry, m->checked.batches);
          const std::uint64_t bytes = byteCount(shape, type);
          // The slice size per batch; for example, 3 batches in 96 bytes give 32 bytes each, and a
          // member starting at batch 5 reads from byte 160.
          const std::uint64_t perBatch = bytes / m->checked.batches;
          ResponseOutput& out = m->response.outputs.emplace_back();
          out.name = entry.name;
          out.datatype = protocolName(type);
          out.binary = m->checked.binary[k];
          for (auto d : shape) out.shape.push_back(static_cast<std::int64_t>(d));
          out.bytes.assign(reinterpret_cast<const char*>(outputData[o]) + batchOffset * perBatch,
                           bytes);
        }
        // The offset advances even for a member that asked for no outputs, keeping later members
        // on their own batches.
        batchOffset += m->checked.batches;
      }
    }
  } catch (const ServeError&) {
    // ServeErrors pass through unchanged; other exceptions are wrapped with the model's name.
    throw;
  } catch (const std::exception& e) {
    throw ServeError(ErrorKind::internal,
                     "model " + name_ + " version " + version_ + ": inference failed: " + e.what());
  }
  const auto end = Clock::now();
  stats_.executions.fetch_add(1, std::memory_order_relaxed);
  // One call counts every merged request as an inference, so the gap between inferences and
  // executions shows how much batching merged.
  stats_.inferences.fetch_add(members.size(), std::memory_order_relaxed);
  // Each member records the whole call's duration as its compute time.
  for (std::size_t i = 0; i < members.size(); ++i)
    stats_.phases[static_cast<std::size_t>(Phase::compute)].observe(microseconds(end - start));
  for (Member* m : members) {
    m->response.modelName = name_;
    m->response.modelVersion = version_;
    m->response.id = m->request->id;
  }
}

}  // namespace korvan::serve
