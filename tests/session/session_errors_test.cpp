// Loading errors, inference errors that leave the session usable, the model
// registry and the asynchronous waiting rules.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "qel/emulator.hpp"
#include "session/private_impl.hpp"
#include "session_fixture.hpp"

namespace session_test {
namespace {

using korvanrt::client::ErtIoTypeNew;

// A copy of a written example's package directory that a test may change.
fs::path copyOfPackage(const fs::path& scratch, const std::string& name) {
  // fs::copy creates only the last directory of its target, so the per-case scratch directory,
  // which does not exist yet, is made first.
  const auto to = scratch / name;
  fs::create_directories(scratch);
  fs::copy(writtenExamples() / name, to, fs::copy_options::recursive);
  // Returns the inner directory, since the packages are laid out as <name>/<name>.
  return to / name;
}

TEST(SessionLoading, PackageErrorsGiveTheirMessages) {
  const Scratch scratch;
  const auto info = [&](const std::string& tag, const std::string& pattern,
                        const std::string& with) {
    // Each case edits its own copy under its tag, so no case sees another case's edit.
    const auto dir = copyOfPackage(scratch.dir / tag, "loopback_int8_hcwnc8");
    replaceInFile(dir / "partition-info.json", pattern, with);
    return dir;
  };
  const std::string prefix = "ERROR: Korvan model partition info file ";
  struct Case {
    std::string what;
    fs::path dir;
    std::string tail;
  } cases[] = {
      {"partition count as a float",
       info("a", "\"num_kte_partitions\": 1", "\"num_kte_partitions\": 2.0"),
       prefix + "has no valid num_kte_partitions entry.\n"},
      {"no model name", info("b", "\"modelname\"", "\"model\""),
       prefix + "has no valid modelname string entry.\n"},
      {"profiling flag as text",
       info("c", "\"vistrel_profiling_enabled\": false", "\"vistrel_profiling_enabled\": \"no\""),
       prefix + "has no valid vistrel_profiling_enabled entry.\n"},
      // The count is checked against the partitions present before anything
      // is sized by it.
      {"partition count beyond the package",
       info("e", "\"num_kte_partitions\": 1", "\"num_kte_partitions\": 2147483647"),
       "KorvanRT HSI JSON path not valid!"},
      {"not JSON", info("d", "{", "["), "Error: failed to parse partition-info.json file - "},
      {"missing directory", scratch.dir / "nowhere",
       "Partition Info JSON path " + (scratch.dir / "nowhere").string() +
           "/partition-info.json not valid!"},
  };
  // Tails are searched with find, so a message may carry a prefix such as a file path before them.
  for (const auto& c : cases) {
    const auto message = messageOf([&] { openSession(directoryOptions(c.dir)); });
    EXPECT_NE(message.find(c.tail), std::string::npos) << c.what << ": " << message;
  }

  // Numeric settings from the environment name themselves when they are not numbers.
  const auto valid = writtenExamples() / "loopback_int8_hcwnc8" / "loopback_int8_hcwnc8";
  for (const char* variable : {"QEMU_TEST", "DUMP_L3_BUFFERS"}) {
    // The variable is removed right after the load and before the check, so a failed expectation
    // does not leave it set for the next iteration or later tests.
    setenv(variable, "yes", 1);
    const auto message = messageOf([&] { openSession(directoryOptions(valid)); });
    unsetenv(variable);
    EXPECT_NE(message.find(std::string(variable) + "=\"yes\" is not an integer"), std::string::npos)
        << message;
  }
}

// A null file access means the local files, as giving none does.
TEST(SessionLoading, NullFileAccessReadsLocalFiles) {
  const auto m = example("loopback_int8_hcwnc8");
  auto ref = referenceOf(writtenExamples(), m);
  Options o = directoryOptions(writtenExamples() / m.name / m.name);
  // The cast makes the option hold a KorvanIOAPI pointer that is null rather than a
  // std::nullptr_t, which is the case being tested.
  o.options["io_api"] = static_cast<korvanrt::KorvanIOAPI*>(nullptr);
  Session s = openSession(o);
  HostTensor out = HostTensor::zeros(ref.outputs[0].type, ref.outputs[0].shape);
  std::vector<ErtTensorType> inputs{tensorOver(ref.inputs[0], "ifm_ddr_0")};
  std::vector<ErtTensorType> outputs{tensorOver(out, "ofm_ddr_0")};
  // Matching the reference bytes shows the package was read through the local files.
  s->forwardErtTensor(inputs, outputs);
  EXPECT_EQ(out.bytes, ref.outputs[0].bytes);
}

// A caller's option of the wrong type ends the load with the runtime's own
// exception, naming the option and both types.
TEST(SessionLoading, WronglyTypedOptionIsARunnerCreationError) {
  Options o = directoryOptions(writtenExamples() / "loopback_int8_hcwnc8" / "loopback_int8_hcwnc8");
  // The literal is stored as const char*, not std::string, which is what the expected message
  // names.
  o.options["pl_converter_fabpak_path"] = "pl-converters.fabpak";
  try {
    openSession(o);
    ADD_FAILURE() << "loaded";
  } catch (const korvanrt::KorvanRTException& e) {
    EXPECT_TRUE(
        endsWith(e.what(),
                 ": ERROR during KorvanHWRunner creation: option 'pl_converter_fabpak_path' "
                 "must be of type std::string, given const char*"))
        << e.what();
  }
}

TEST(SessionLoading, RunnerTypesNotInThisBuildAreRefused) {
  const auto dir = writtenExamples() / "loopback_int8_hcwnc8" / "loopback_int8_hcwnc8";
  Options o = directoryOptions(dir);

  // The checks made before creating the runner come first.
  Options custom = directoryOptions(writtenExamples() / "custom_op_copy" / "custom_op_copy");
  // This package with the simulation runner is refused by a check made before runner creation,
  // regardless of the environment set up below.
  custom.options["runner_type"] = std::string("ktesim");
  EXPECT_TRUE(endsWith(messageOf([&] { openSession(custom); }),
                       ": Error: KTE Simulation not supported for custom Ops/Graph flow\n"));

  // The values are copied into strings before unsetenv, since the pointers getenv returned may not
  // stay valid; only variables that were set are restored.
  const char* venv = std::getenv("VIRTUAL_ENV");
  const char* conda = std::getenv("CONDA_PREFIX");
  const std::string savedVenv = venv ? venv : "", savedConda = conda ? conda : "";
  ::unsetenv("VIRTUAL_ENV");
  ::unsetenv("CONDA_PREFIX");
  // With both variables unset, this runner type cannot start.
  o.options["runner_type"] = std::string("tvg_be");
  EXPECT_TRUE(endsWith(messageOf([&] { openSession(o); }),
                       ": CONDA_PREFIX or VIRTUAL_ENV required for end2end TVG run is not set."));
  if (venv) ::setenv("VIRTUAL_ENV", savedVenv.c_str(), 1);
  if (conda) ::setenv("CONDA_PREFIX", savedConda.c_str(), 1);
}

TEST(SessionLoading, InMemoryOptionErrors) {
  const Scratch cache;
  const std::string bytes = readText(writtenExamples() / "loopback_nhwc" / "loopback_nhwc.kpkg");
  // Each case starts from fresh options and spoils exactly one entry.
  Options wrongBuffer = memoryOptions(bytes, "loopback_nhwc", cache.dir);
  // A string where the package pointer is expected.
  wrongBuffer.options["fbs_buffer"] = std::string("not a pointer");
  EXPECT_EQ(messageOf([&] { openSession(wrongBuffer); }), "ERROR: Failed to cast fbs_buffer");
  Options wrongCache = memoryOptions(bytes, "loopback_nhwc", cache.dir);
  wrongCache.options["cache_dir"] = 7;
  EXPECT_EQ(messageOf([&] { openSession(wrongCache); }), "ERROR: Failed to cast cache_dir");
  Options noCache = memoryOptions(bytes, "loopback_nhwc", cache.dir);
  noCache.options.erase("cache_dir");
  // Without cache_dir the failure surfaces as std::out_of_range, not as the runtime's exception.
  EXPECT_THROW(openSession(noCache), std::out_of_range);
  Options otherModel = memoryOptions(bytes, "not_in_the_package", cache.dir);
  EXPECT_THROW(openSession(otherModel), korvanrt::KorvanRTException);
  // A truncated package is refused before anything reads it.
  const std::string cut = bytes.substr(0, bytes.size() / 2);
  // Half the bytes of a valid package.
  Options truncated = memoryOptions(cut, "loopback_nhwc", cache.dir);
  EXPECT_THROW(openSession(truncated), korvanrt::KorvanRTException);
}

// Sessions whose package has no user library share the id 0.
TEST(SessionRegistry, LookupsOfModelsWithoutSessionRaise) {
  // 123456789 is used as an id that no session holds; each lookup by it throws.
  const auto& rt = Runtime::get();
  EXPECT_NE(messageOf([&] {
              rt.executeRunner(123456789, 0, nullptr, 0, nullptr, 0);
            }).find("No model session registered for model id 123456789"),
            std::string::npos);
  EXPECT_THROW(rt.executeRunnerNew(123456789, 0, nullptr), korvanrt::KorvanRTException);
  EXPECT_THROW(rt.paramLoader(123456789, "w", "d", ""), korvanrt::KorvanRTException);

  const auto dir = writtenExamples() / "loopback_int8_hcwnc8" / "loopback_int8_hcwnc8";
  // A construction that fails after registering leaves no entry behind.
  Options failing = directoryOptions(writtenExamples() / "custom_op_copy" / "custom_op_copy");
  failing.options["runner_type"] = std::string("ktesim");
  // Whether id 0 is then free is checked right after, with no other session open in this test.
  EXPECT_THROW(openSession(failing), korvanrt::KorvanRTException);
  EXPECT_THROW(rt.executeRunner(0, 0, nullptr, 0, nullptr, 0), korvanrt::KorvanRTException);

  Session first = openSession(directoryOptions(dir));
  // Two sessions of the same package both take id 0.
  Session second = openSession(directoryOptions(dir));
  EXPECT_NO_THROW(rt.executeRunner(0, 0, nullptr, 0, nullptr, 0));
  first.reset();  // the entry now belongs to the second session
  EXPECT_NO_THROW(rt.executeRunner(0, 0, nullptr, 0, nullptr, 0));
  // Only the bf16tof32 transform is accepted; its result belongs to the caller and is released
  // with std::free.
  void* empty = rt.paramLoader(0, "w", "d", "bf16tof32");
  EXPECT_NE(empty, nullptr);
  std::free(empty);
  EXPECT_NE(messageOf([&] {
              rt.paramLoader(0, "w", "d", "f32tobf16");
            }).find("ERROR: only bfloat16 to float32 (bf16tof32) transform supported!"),
            std::string::npos);
  second.reset();
  // With both sessions gone, id 0 has no entry again.
  EXPECT_THROW(rt.executeRunner(0, 0, nullptr, 0, nullptr, 0), korvanrt::KorvanRTException);
  // Destroying nothing does nothing.
  rt.destroy(nullptr);
}

TEST(SessionInference, ErrorsLeaveTheSessionUsable) {
  const auto m = example("batch_double");
  const auto& part = m.partitions.at(0);
  const auto ref = referenceOf(writtenExamples(), m);
  Session s = openSession(directoryOptions(writtenExamples() / m.name / m.name));
  HostTensor in = ref.inputs[0];
  // The output matches the input in type and shape for this model.
  HostTensor out = HostTensor::zeros(in.type, in.shape);
  // 1x8x2x3 gives 48 elements against the 32 of 1x8x2x2, the counts in the expected message.
  HostTensor odd = HostTensor::zeros(in.type, {1, 8, 2, 3});
  // Runs a correct inference after each failing call; zeroing the output first keeps bytes from
  // the previous run from passing the comparison.
  auto good = [&] {
    std::fill(out.bytes.begin(), out.bytes.end(), 0);
    std::vector<ErtTensorType> inputs{tensorOver(in, part.inputs[0].name)};
    std::vector<ErtTensorType> outputs{tensorOver(out, part.outputs[0].name)};
    s->forwardErtTensor(inputs, outputs);
    EXPECT_EQ(out.bytes, ref.outputs[0].bytes);
  };
  // These calls are expected to fail on counts or sizes, whatever the names a, b and c.
  std::vector<ErtTensorType> two{tensorOver(in, "a"), tensorOver(in, "b")};
  std::vector<ErtTensorType> one{tensorOver(out, "c")};
  std::vector<ErtTensorType> oddIn{tensorOver(odd, "a")};
  // Two input sets against one output set.
  std::vector<std::vector<ErtTensorType>> twoSets{one, one}, oneSet{one};
  std::vector<ErtIoTypeNew> records(1), outRecords(1), weights;
  // The input record has data and type but an empty shape, so the first check it meets is the IFM
  // shape.
  records[0].data = in.bytes.data();
  records[0].dtype = "float";
  outRecords[0] = records[0];
  // The output record copies the input, then takes a shape and index 3, which the message below is
  // expected to name.
  outRecords[0].shape = {8, 8, 2, 2};
  outRecords[0].index = 3;
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string tail;
  } cases[] = {
      {"two inputs", [&] { s->forwardErtTensor(two, one); }, ": Received 2 inputs, expected 1"},
      {"odd element count", [&] { s->forwardErtTensor(oddIn, one); },
       ": Input 0 number of elements mismatch: received 48 expected 32"},
      {"batch sets", [&] { s->forwardErtTensorBatch(twoSets, oneSet); },
       ": Number of input and output tensors must match"},
      {"empty record shape", [&] { s->forward(records, outRecords, weights); },
       ": IFM shape cannot be empty"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(endsWith(messageOf(c.call), c.tail)) << c.what << ": " << messageOf(c.call);
    // A correct run after each case shows the failed call left nothing behind that spoils later
    // inferences.
    good();
  }
  // With a shape given, the IFM check passes and the call goes on to the output record.
  records[0].shape = {8, 8, 2, 2};
  EXPECT_NE(messageOf([&] { s->forward(records, outRecords, weights); }).find("Output index 3"),
            std::string::npos);
  // Legacy entry points the package's library does not provide.
  EXPECT_NE(messageOf([&] {
              // A null float pointer selects the legacy forward overload; the call fails on the
              // missing entry point.
              s->forward(static_cast<const float*>(nullptr));
            }).find("has no forward entry point"),
            std::string::npos);
  EXPECT_NE(messageOf([&] { s->getOfmShapes(); }).find("has no argument size entry point"),
            std::string::npos);
  good();
}

TEST(SessionAsync, WaitingAndErrorsOfAsyncInferences) {
  using korvanrt::client::PrivateImpl;
  std::future<void> none;
  // A default-constructed future has no shared state, so waiting on it throws std::future_error
  // both here and through the session.
  EXPECT_THROW(PrivateImpl::waitFor(none, 0), std::future_error);

  const auto m = example("batch_double");
  const auto ref = referenceOf(writtenExamples(), m);
  Session s = openSession(directoryOptions(writtenExamples() / m.name / m.name));
  EXPECT_THROW(s->waitForwardAsync(none, 10), std::future_error);
  HostTensor in = ref.inputs[0];
  HostTensor out = HostTensor::zeros(in.type, in.shape);
  std::vector<ErtTensorType> inputs{tensorOver(in, "ifm_ddr_0")};
  std::vector<ErtTensorType> outputs{tensorOver(out, "ofm_ddr_0")};

  // Each of the 8 runs takes 2 s (16 s in all, within the session's device
  // limit): the inference is in flight for as long as the limited waits take,
  // however busy the machine.
  qel::emu::set_run_delay(std::chrono::seconds(2));
  // With the 2 s delay per run the inference cannot finish during the three limited waits below.
  auto future = s->forwardAsync(inputs, outputs);
  EXPECT_EQ(PrivateImpl::waitFor(future, 0), std::future_status::timeout);
  EXPECT_EQ(PrivateImpl::waitFor(future, 20), std::future_status::timeout);
  EXPECT_EQ(s->waitForwardAsync(future, 0), std::future_status::timeout);
  // Without a limit the wait lasts until the inference ends. Meanwhile the
  // delays are cut short: a reset wakes the runs delayed at that moment, a
  // run that reaches the engine after it needs the next.
  std::atomic<bool> ended{false};
  // Resets the emulator about every millisecond until the wait returns, so the remaining delayed
  // runs end quickly.
  std::thread release([&] {
    while (!ended.load()) {
      qel::emu::reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(s->waitForwardAsync(future, -1), std::future_status::ready);
  // The flag is set only after the wait returns, so the resetting thread keeps running for the
  // whole wait.
  ended = true;
  release.join();
  EXPECT_EQ(PrivateImpl::waitFor(future, 0), std::future_status::ready);
  // get rethrows any error of the task; none is expected here.
  future.get();
  EXPECT_EQ(out.bytes, ref.outputs[0].bytes);

  // The handles are copied before forwardAsync returns: vectors that end at
  // once are never read by the task.
  HostTensor again = HostTensor::zeros(in.type, in.shape);
  std::future<void> scoped;
  {
    std::vector<ErtTensorType> ins{tensorOver(in, "ifm_ddr_0")};
    std::vector<ErtTensorType> outs{tensorOver(again, "ofm_ddr_0")};
    // ins and outs are destroyed at the end of this block, before the inference is waited on.
    scoped = s->forwardAsync(ins, outs);
  }
  EXPECT_EQ(s->waitForwardAsync(scoped, -1), std::future_status::ready);
  scoped.get();
  EXPECT_EQ(again.bytes, ref.outputs[0].bytes);

  // An error inside the task reaches the caller through the future only.
  HostTensor odd = HostTensor::zeros(in.type, {1, 8, 2, 3});
  std::vector<ErtTensorType> oddIn{tensorOver(odd, "ifm_ddr_0")};
  // The launch itself does not throw; the status becomes ready once the task has failed.
  auto failing = s->forwardAsync(oddIn, outputs);
  EXPECT_EQ(s->waitForwardAsync(failing, -1), std::future_status::ready);
  EXPECT_THROW(failing.get(), korvanrt::KorvanRTException);
}

// Dropping what an asynchronous launch returned waits for its inference:
// once the future or the queued inference is gone, the outputs are written
// and nothing touches the caller's memory any more. 8 runs of 40 ms each.
TEST(SessionAsync, DroppedFuturesAndQueuedInferencesWaitForTheirInference) {
  const auto m = example("batch_double");
  const auto ref = referenceOf(writtenExamples(), m);
  Session s = openSession(directoryOptions(writtenExamples() / m.name / m.name));
  HostTensor in = ref.inputs[0];
  using Launch = std::function<void(HostTensor&)>;
  const std::pair<const char*, Launch> launches[] = {
      {"forwardAsync",
       [&](HostTensor& out) {
         std::vector<ErtTensorType> ins{tensorOver(in, "ifm_ddr_0")};
         std::vector<ErtTensorType> outs{tensorOver(out, "ofm_ddr_0")};
         auto dropped = s->forwardAsync(ins, outs);
       }},
      {"forwardAsync, batch",
       [&](HostTensor& out) {
         std::vector<std::vector<ErtTensorType>> ins{{tensorOver(in, "ifm_ddr_0")}};
         std::vector<std::vector<ErtTensorType>> outs{{tensorOver(out, "ofm_ddr_0")}};
         auto dropped = s->forwardAsync(ins, outs);
       }},
      {"submitForward",
       [&](HostTensor& out) {
         std::vector<ErtTensorType> ins{tensorOver(in, "ifm_ddr_0")};
         std::vector<ErtTensorType> outs{tensorOver(out, "ofm_ddr_0")};
         auto dropped = s->submitForward(ins, outs);
       }},
      {"submitForward, batch",
       [&](HostTensor& out) {
         std::vector<std::vector<ErtTensorType>> ins{{tensorOver(in, "ifm_ddr_0")}};
         std::vector<std::vector<ErtTensorType>> outs{{tensorOver(out, "ofm_ddr_0")}};
         auto dropped = s->submitForward(ins, outs);
       }},
      {"submitForward, assigned over",
       [&](HostTensor& out) {
         std::vector<ErtTensorType> ins{tensorOver(in, "ifm_ddr_0")};
         std::vector<ErtTensorType> outs{tensorOver(out, "ofm_ddr_0")};
         korvanrt::client::QueuedInference held = s->submitForward(ins, outs);
         held = korvanrt::client::QueuedInference();
       }},
  };
  // 40 ms per run, 320 ms for the 8 runs, makes each launch slow enough that its output would
  // still be zero if dropping it did not wait.
  qel::emu::set_run_delay(std::chrono::milliseconds(40));
  for (const auto& [what, launch] : launches) {
    HostTensor out = HostTensor::zeros(in.type, in.shape);
    // Each launch returns only after its future or queued inference is destroyed at the end of its
    // lambda, so the output is checked at once.
    launch(out);
    EXPECT_EQ(out.bytes, ref.outputs[0].bytes) << what;
  }
  qel::emu::reset();

  // The queued inference's own waiting and failure.
  HostTensor out = HostTensor::zeros(in.type, in.shape);
  std::vector<ErtTensorType> ins{tensorOver(in, "ifm_ddr_0")};
  std::vector<ErtTensorType> outs{tensorOver(out, "ofm_ddr_0")};
  auto queued = s->submitForward(ins, outs);
  // waitFor(-1) waits without limit, as waitForwardAsync does.
  EXPECT_EQ(queued.waitFor(-1), std::future_status::ready);
  queued.get();
  // get consumes the result, after which the queued inference behaves like an empty future:
  // invalid, and waiting on it throws.
  EXPECT_FALSE(queued.valid());
  EXPECT_THROW(queued.waitFor(0), std::future_error);
  EXPECT_EQ(out.bytes, ref.outputs[0].bytes);
  HostTensor odd = HostTensor::zeros(in.type, {1, 8, 2, 3});
  std::vector<ErtTensorType> oddIn{tensorOver(odd, "ifm_ddr_0")};
  auto failing = s->submitForward(oddIn, outs);
  // get without a prior wait both waits and rethrows the task's error.
  EXPECT_THROW(failing.get(), korvanrt::KorvanRTException);
}

// Destroying a session waits for the inferences it started: the threads of
// forwardAsync and the queued ones of submitForward (one worker thread,
// three inferences each).
TEST(SessionAsync, DestructionWaitsForOutstandingInferences) {
  const auto m = example("batch_double");
  const auto ref = referenceOf(writtenExamples(), m);
  Options o = directoryOptions(writtenExamples() / m.name / m.name);
  // One worker thread takes the queued inferences one at a time.
  o.options["num_async_threads"] = int32_t{1};
  Session s = openSession(o);
  HostTensor in = ref.inputs[0];
  // Six zero tensors, one per launch, so each launch's output is checked on its own.
  std::vector<HostTensor> outs(6, HostTensor::zeros(in.type, in.shape));
  std::vector<std::future<void>> futures;
  std::vector<korvanrt::client::QueuedInference> queued;
  qel::emu::set_run_delay(std::chrono::milliseconds(5));
  for (size_t k = 0; k < outs.size(); ++k) {
    std::vector<ErtTensorType> inputs{tensorOver(in, "ifm_ddr_0")};
    std::vector<ErtTensorType> outputs{tensorOver(outs[k], "ofm_ddr_0")};
    // Even k use forwardAsync and odd k use submitForward, three of each.
    if (k % 2 == 0)
      futures.push_back(s->forwardAsync(inputs, outputs));
    else
      queued.push_back(s->submitForward(inputs, outputs));
  }
  // Destroying the session must wait for all six; the zero-second waits below then find each one
  // ready.
  s.reset();
  qel::emu::reset();
  for (auto& future : futures) {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    future.get();
  }
  for (auto& inference : queued) {
    EXPECT_EQ(inference.waitFor(0), std::future_status::ready);
    inference.get();
  }
  for (size_t k = 0; k < outs.size(); ++k) EXPECT_EQ(outs[k].bytes, ref.outputs[0].bytes) << k;
}

TEST(SessionProfiling, SummaryIsWrittenWhenProfilingIsOn) {
  const Scratch scratch;
  const auto m = example("batch_double");
  const auto ref = referenceOf(writtenExamples(), m);
  // The summary is read from the working directory, so the test moves into the scratch directory
  // and moves back after the session ends.
  const auto cwd = fs::current_path();
  fs::current_path(scratch.dir);
  {
    Options o = directoryOptions(writtenExamples() / m.name / m.name);
    // Profiling is switched on through the option while the model was not compiled for it, hence
    // the warning below.
    o.options["vistrel_profiling"] = true;
    Session s = openSession(o);
    testing::internal::CaptureStdout();
    s->setVistrelProfiling();
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "WARNING: Model is not compiled with Vistrel Profiling enabled. Layer by layer "
                  "profiling cannot be generated\n"),
              std::string::npos);
    HostTensor in = ref.inputs[0];
    HostTensor out = HostTensor::zeros(in.type, in.shape);
    std::vector<ErtTensorType> inputs{tensorOver(in, "ifm_ddr_0")};
    std::vector<ErtTensorType> outputs{tensorOver(out, "ofm_ddr_0")};
    s->forwardErtTensor(inputs, outputs);
    s->timestampEnd("never started");  // nothing happens
  }
  // The session was destroyed at the end of the block above, before the summary is read.
  fs::current_path(cwd);
  const auto summary = readText(scratch.dir / "cpu_inference_summary_batch_double.json");
  // The summary holds the ExecuteRunner entry for iteration 7 and no trace of the label that was
  // ended without a start.
  EXPECT_NE(summary.find("ExecuteRunner execution for iteration 7"), std::string::npos);
  EXPECT_EQ(summary.find("never started"), std::string::npos);
}

}  // namespace
}  // namespace session_test
