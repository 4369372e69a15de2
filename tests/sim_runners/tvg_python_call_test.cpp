// The call of the reference module through the embedded interpreter: the ten
// arguments, the output directories, what comes back, and every way the
// Python side can fail. Each test is a process of its own (the interpreter
// keeps the first module it imported).

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tvg_fixture.hpp"

namespace tvg_test {
namespace {

using korvanrt_test::messageOf;
using ::testing::HasSubstr;

// One execution through the runner's device step, as the base runner calls it.
void execute(KorvanTVGRunner& runner, const Partition& p, DeviceTensors& t) {
  // Uses batch number 1 on every call, so each execution writes into
  // tvg_output.dir.tensor_dims.batch_1.
  korvanrt::tvgTopUnified(t.inputs, t.outputs, p.dir.string(), "tensor_dims.json",
                          p.moduleDir.string(), runner.getHWClusterParams(), 1, runner.pythonCfg());
}

TEST(TVGPythonCall, PassesTheTenArgumentsAndWritesTheResults) {
  Partition p;
  p.installStandIn();
  // The int8 list holds -3.7 and 2.9, expected to become -3 and 2 by truncation; 1.01171875 for
  // bfloat16 y becomes 0x3F81 instead of the round-to-nearest 0x3F82.
  const std::string cfg = "values:[[1.0, 1.01171875], [-3.7, 2.9, 127]]";
  // Both IR file names are run; the name decides both the first argument and the middle part of
  // the output directory name.
  for (const char* file : {"tensor_dims.json", "par.subgraph.dse.mlir"}) {
    SCOPED_TRACE(file);
    auto runner = p.runner(cfg, file);
    DeviceTensors t;
    testing::internal::CaptureStdout();
    korvanrt::tvgTopUnified(t.inputs, t.outputs, p.dir.string(), file, p.moduleDir.string(),
                            runner->getHWClusterParams(), 2, runner->pythonCfg());
    // The whole log is compared: the partition directory, the IR file name, and the success line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "INFO: the directory for the partition is " + p.dir.string() +
                  "\n\nINFO: the irfile is: " + file +
                  "\n\nINFO: reference model completed successfully.\n");
    EXPECT_THAT(t.y, ::testing::ElementsAre(0x3F80, 0x3F81));
    EXPECT_THAT(t.q, ::testing::ElementsAre(-3, 2, 127));

    const std::string kind = std::string(file) == "tensor_dims.json" ? "tensor_dims" : "mlir";
    const fs::path out = p.dir / ("tvg_output.dir." + kind + ".batch_2");
    // args.json is written by the Python function itself, so each index checks one of the ten
    // arguments as they were received, in call order.
    const auto args = nlohmann::json::parse(readText(out / "args.json"));
    EXPECT_EQ(args[0], (p.dir / file).string());
    // The input arrives as bfloat16 values, not as bit patterns.
    EXPECT_EQ(args[1], nlohmann::json::parse("[[1.0, 2.0, -1.0, 0.0]]"));
    EXPECT_EQ(args[2], nlohmann::json::parse("[[1, 4]]"));
    EXPECT_EQ(args[3], out.string());
    // The formats come from the HSI entries: one hw and one cpu format for the input, and one each
    // per output (two outputs).
    EXPECT_EQ(args[4], nlohmann::json::parse(R"(["NC"])"));
    EXPECT_EQ(args[5], nlohmann::json::parse(R"(["NC"])"));
    EXPECT_EQ(args[6], nlohmann::json::parse(R"(["NC", "NC"])"));
    EXPECT_EQ(args[7], nlohmann::json::parse(R"(["NC", "NC"])"));
    EXPECT_EQ(args[8], cfg);
    EXPECT_EQ(args[9], nlohmann::json::parse("[[1, 2], [1, 3]]"));
  }
}

// Every shortfall of the reference model fails the execution naming the
// output, and the interpreter stays usable for the next one.
TEST(TVGPythonCall, AShortfallFailsAndTheNextCallWorks) {
  Partition p;
  p.installStandIn();
  struct Case {
    const char* cfg;
    const char* printed;
    const char* message;
  };
  // Each case gives the configuration, the line expected on stdout, and the expected message. A
  // raised exception and a None result print the exception line. A non-list result, a missing
  // second list or a text entry are logged as success, but still leave an output with 0 values,
  // which the size check rejects by its index. A one-element first list gives size 1 against the
  // expected 2.
  const Case cases[] = {
      {"raise", "ERROR: Exception during TVG Model\n",
       "Output size mismatch at output_0, data output size is 0, model output size is 2"},
      {"none", "ERROR: Exception during TVG Model\n",
       "Output size mismatch at output_0, data output size is 0, model output size is 2"},
      {"not_a_list", "INFO: reference model completed successfully.\n",
       "Output size mismatch at output_0, data output size is 0, model output size is 2"},
      {"values:[[1.0, 2.0]]", "INFO: reference model completed successfully.\n",
       "Output size mismatch at output_1, data output size is 0, model output size is 3"},
      {"values:[[1.0, 2.0], \"x\"]", "INFO: reference model completed successfully.\n",
       "Output size mismatch at output_1, data output size is 0, model output size is 3"},
      {"values:[[1.0], [1, 2, 3]]", "INFO: reference model completed successfully.\n",
       "Output size mismatch at output_0, data output size is 1, model output size is 2"},
  };
  // Every case reuses one Partition and the same embedded interpreter, so a failed case must leave
  // nothing that breaks the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg);
    auto runner = p.runner(c.cfg);
    DeviceTensors t;
    testing::internal::CaptureStdout();
    const std::string message = messageOf([&] { execute(*runner, p, t); });
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_THAT(message, HasSubstr(std::string("KorvanTVGRunner:150: ") + c.message));
    EXPECT_THAT(printed, HasSubstr(c.printed));
  }
  // After all the failures, a correct answer is still written: -2.0 becomes 0xC000, and q receives
  // 1, 2, 3.
  auto good = p.runner("values:[[1.0, -2.0], [1, 2, 3]]");
  DeviceTensors t;
  execute(*good, p, t);
  EXPECT_THAT(t.y, ::testing::ElementsAre(0x3F80, 0xC000));
  EXPECT_THAT(t.q, ::testing::ElementsAre(1, 2, 3));
}

// The stand-in, with results that fight back: numbers whose conversion
// changes or frees the result being read, raises or exits, and entries that
// are not lists of numbers (configuration "hostile:<kind>").
constexpr const char* kHostileModule = R"(
import sys

class _Number:
    def __init__(self, action):
        self.action = action
    def __float__(self):
        self.action()
        return 1.0

class _LyingList(list):
    def __len__(self):
        return 2
    def __iter__(self):
        return iter([1.0, 2.0])

class _Sequence:
    def __len__(self):
        return 2
    def __getitem__(self, i):
        if i < 2:
            return 1.0
        raise IndexError(i)

def _raise():
    raise ValueError("no number")

def _hostile(kind):
    q = [1, 2, 3]
    if kind == "clear":
        result = [None, q]
        result[0] = [_Number(lambda: result.clear()), 2.0]
        return result
    if kind == "shrink":
        y = []
        y.extend([_Number(lambda: y.pop()), 2.0])
        return [y, q]
    if kind == "replace":
        result = [None, q]
        result[0] = [_Number(lambda: result.__setitem__(0, None)), 2.0]
        return result
    if kind == "grow":
        result = [None, q]
        result[0] = [_Number(lambda: result.append([0.0])), 2.0]
        return result
    if kind == "raise":
        return [[_Number(_raise), 2.0], q]
    if kind == "exit_in_float":
        return [[_Number(lambda: sys.exit(3)), 2.0], q]
    if kind == "exit":
        sys.exit(3)
    if kind == "none_first":
        return [None, [1.0, 2.0], q]
    if kind == "text_first":
        return [["x", "y"], [1.0, 2.0], q]
    if kind == "lying_len":
        return [_LyingList([1.0]), q]
    if kind == "sequence":
        return [_Sequence(), q]
    if kind == "generator":
        return (x for x in [[1.0, 2.0], q])
    if kind == "inner_generator":
        return [(x for x in [1.0, 2.0]), q]
    raise AssertionError(kind)

_plain = gen_ifms_and_ofms_runner

def gen_ifms_and_ofms_runner(*args):
    if args[8].startswith("hostile:"):
        return _hostile(args[8][len("hostile:"):])
    return _plain(*args)
)";

// Whatever the model's result does while it is read, the execution fails
// naming the first output without data, the process carries on and the next
// call works.
TEST(TVGPythonCall, AHostileResultFailsTheExecutionAndTheNextCallWorks) {
  // The hostile module is appended to the base module, so gen_ifms_and_ofms_runner is rebound to a
  // wrapper that handles "hostile:" configurations and passes every other configuration to the
  // original function.
  Partition p;
  writeText(p.moduleDir / "gen_ifms_and_ofms.py", std::string(kStandInModule) + kHostileModule);
  const std::string noFirst =
      "Output size mismatch at output_0, data output size is 0, model output size is 2";
  // The first four kinds change the result list or y while a number's __float__ is running.
  // "raise" and "exit_in_float" throw from __float__, and "exit" raises SystemExit from the
  // function itself. "lying_len" is a list subclass that claims 2 elements but holds 1. "sequence"
  // and the generators are not lists.
  const struct {
    const char* kind;
    std::string message;
  } cases[] = {
      {"clear", noFirst},
      {"shrink", noFirst},
      {"replace", noFirst},
      {"grow", noFirst},
      {"raise", noFirst},
      {"exit_in_float", noFirst},
      {"exit", noFirst},
      // A bad first entry leaves output 0 without data; the lists after it
      // are not moved up into its place.
      {"none_first", noFirst},
      {"text_first", noFirst},
      // The list's own elements count, not what its methods claim.
      {"lying_len", "Output size mismatch at output_0, data output size is 1"},
      {"sequence", noFirst},
      {"generator", noFirst},
      {"inner_generator", noFirst},
  };
  // Each kind gets a new runner on the same interpreter; both streams are captured and discarded,
  // and only the message is checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto runner = p.runner(std::string("hostile:") + c.kind);
    DeviceTensors t;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string message = messageOf([&] { execute(*runner, p, t); });
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(message, HasSubstr("KorvanTVGRunner:150: " + c.message));
  }
  // A normal call after every hostile kind shows that the interpreter and the runner are still
  // usable.
  auto good = p.runner("values:[[1.0, -2.0], [1, 2, 3]]");
  DeviceTensors t;
  execute(*good, p, t);
  EXPECT_THAT(t.y, ::testing::ElementsAre(0x3F80, 0xC000));
  EXPECT_THAT(t.q, ::testing::ElementsAre(1, 2, 3));
}

// No module is installed, so the import fails and y keeps its 0xFFFF preset.
TEST(TVGPythonCall, AMissingModuleIsReportedAndLeavesTheInterpreterFree) {
  Partition p;
  auto runner = p.runner("values:[[0.0, 0.0], [0, 0, 0]]");
  DeviceTensors t;
  testing::internal::CaptureStdout();
  EXPECT_THAT(messageOf([&] { execute(*runner, p, t); }),
              HasSubstr("Output size mismatch at output_0, data output size is 0"));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Cannot find TVG module.\n"));
  EXPECT_THAT(t.y, ::testing::ElementsAre(0xFFFF, 0xFFFF));

  // Found once it is there; the lock was given back after the failure.
  p.installStandIn();
  // The same runner finds the module on this later call, so a failed import is not remembered
  // between executions.
  execute(*runner, p, t);
  // The configuration returns 0.0 for both y values, which are written as zero patterns.
  EXPECT_THAT(t.y, ::testing::ElementsAre(0, 0));
}

TEST(TVGPythonCall, AModuleWithoutTheFunctionIsReported) {
  Partition p;
  // The module imports but lacks the function; the run still fails through the output size check,
  // after the missing-function error is printed.
  writeText(p.moduleDir / "gen_ifms_and_ofms.py", "something_else = 1\n");
  // An empty configuration is never read, because the function is never found.
  auto runner = p.runner("");
  DeviceTensors t;
  testing::internal::CaptureStdout();
  EXPECT_THAT(messageOf([&] { execute(*runner, p, t); }), HasSubstr("Output size mismatch"));
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("ERROR: Cannot find gen_ifms_and_ofms_runner \n"));
}

// Two threads executing one runner get their own executions and directories.
TEST(TVGPythonCall, ExecutionsAreCountedPerPartitionAcrossThreads) {
  Partition p;
  p.installStandIn();
  auto runner = p.runner("values:[[1.0, 2.0], [1, 2, 3]]");
  std::vector<std::thread> threads;
  // Two threads each run four executions on one runner through executeDevice, which is the path
  // that batchCount counts.
  for (int k = 0; k < 2; ++k)
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        // The dtypes and shapes must match the HSI entries: BF16 [1,4] for x, BF16 [1,2] for y,
        // INT8 [1,3] for q.
        korvanrt::client::TensorMetadataType x, y, q;
        x.dtype = y.dtype = korvanrt::client::BF16;
        q.dtype = korvanrt::client::INT8;
        x.shape = {1, 4};
        y.shape = {1, 2};
        q.shape = {1, 3};
        // Each iteration has its own buffers, so the threads never write to the same output
        // arrays.
        DeviceTensors t;
        std::vector<korvanrt::client::ErtTensorType> in(1), out(2);
        in[0] = korvanrt::client::ErtTensorType(x);
        out[0] = korvanrt::client::ErtTensorType(y);
        out[1] = korvanrt::client::ErtTensorType(q);
        in[0].data = t.x;
        out[0].data = t.y;
        out[1].data = t.q;
        runner->executeDevice(in, out);
        EXPECT_THAT(t.q, ::testing::ElementsAre(1, 2, 3));
      }
    });
  for (auto& th : threads) th.join();
  // Two threads times four executions gives 8. If two executions had taken the same batch number,
  // one of batch_1 to batch_8 would be missing args.json.
  EXPECT_EQ(runner->batchCount(), 8u);
  for (int n = 1; n <= 8; ++n)
    EXPECT_TRUE(
        fs::exists(p.dir / ("tvg_output.dir.tensor_dims.batch_" + std::to_string(n)) / "args.json"))
        << n;
}

}  // namespace
}  // namespace tvg_test
