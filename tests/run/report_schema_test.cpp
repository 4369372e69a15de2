// The bench report follows its documented schema, and the schema checker
// notices the faults it is meant to find.

#include <gtest/gtest.h>

#include "json_schema_check.hpp"
#include "run_report.hpp"

namespace korvan::run {
namespace {

using nlohmann::json;

// Fills the optional parts too (seed, stages, routes, server), so the schema checks reach them.
// The tests below clear or mutate them from this base.
BenchReport sampleReport() {
  BenchReport r;
  r.toolVersion = "3.0.0";
  r.apiVersion = "3.0";
  r.runtimeLibrary = "/x/libkorvanrt.so";
  r.packagePath = "/x/conv";
  r.packageForm = "memory";
  r.model = "conv";
  r.options = {{"num_of_trelmrt_threads", "2"}};
  r.settings.io = "pool";
  r.settings.iterations = 3;
  r.seed = 42;
  r.latency = summarize({10, 20, 30});
  r.latencySamples = {10, 30, 20};
  r.packageContentHash = "fnv1a64:0123456789abcdef";
  r.throughput = 50;
  r.stages.push_back({"runner conv partition 0", "Kernel Execution", {5, 6}, {{"copy", {1, 2}}}});
  r.routes = {{"ifm_ddr_0", true, "NCHWFp32ToHCWNCsBf16_PL", true, ""},
              {"ofm_ddr_0", false, "", false, ""}};
  r.server = ServerTarget{"http://127.0.0.1:8000/conv", "http"};
  return r;
}

// The runners profile the first and warm-up inferences too: the last
// intervals of each stage are the measured ones; what the stages leave of
// the tool's bracket is the rest.
TEST(ReportSchema, BreakdownOfTheMeasuredInferences) {
  const std::string runner = "runner conv partition 0";
  const std::vector<StageTimes> stages = {
      {runner, "Input Quantization and Transformation", {90, 1, 2}, {}},
      {runner, "Kernel Execution", {90, 5, 7}, {}},
      {runner, "Output DeQuantization and Transformation", {90, 1, 1}, {}},
      {"session conv", "KorvanRT Total", {10, 13}, {}}};
  // Only the last 2 intervals of each stage count: input conversion {1, 2} has mean 1.5, and the
  // device stage {5, 7} has max 7. rest is the session total minus the three stages.
  const auto b = inferenceBreakdown(stages, 2);
  ASSERT_TRUE(b);
  EXPECT_DOUBLE_EQ(b->inputConversion.mean, 1.5);
  EXPECT_DOUBLE_EQ(b->device.max, 7);
  EXPECT_DOUBLE_EQ(b->outputConversion.mean, 1);
  EXPECT_DOUBLE_EQ(b->rest.min, 3);  // 10 - 1 - 5 - 1 and 13 - 2 - 7 - 1
  EXPECT_DOUBLE_EQ(b->rest.max, 3);
  // Stages that do not cover the measured inferences give no breakdown.
  EXPECT_FALSE(inferenceBreakdown(stages, 3));
  // With only the session total and no runner stages, nothing can be broken down.
  EXPECT_FALSE(inferenceBreakdown({stages[3]}, 2));

  BenchReport r = sampleReport();
  r.breakdown = b;
  // An empty list of violations means the report conforms to the schema file named by
  // KORVANRT_REPORT_SCHEMA.
  EXPECT_EQ(test::schemaViolations(test::readJsonFile(KORVANRT_REPORT_SCHEMA), reportJson(r)),
            std::vector<std::string>{});
}

TEST(ReportSchema, ReportConformsToTheDocumentedSchema) {
  const json schema = test::readJsonFile(KORVANRT_REPORT_SCHEMA);
  const json report = reportJson(sampleReport());
  EXPECT_EQ(test::schemaViolations(schema, report), std::vector<std::string>{});
  // A report without seed, stages or server must still conform, so those parts are optional in the
  // schema.
  BenchReport noSeed = sampleReport();
  noSeed.seed.reset();
  noSeed.stages.clear();
  noSeed.server.reset();
  EXPECT_EQ(test::schemaViolations(schema, reportJson(noSeed)), std::vector<std::string>{});
}

TEST(ReportSchema, CheckerFindsViolations) {
  const json schema = test::readJsonFile(KORVANRT_REPORT_SCHEMA);
  const json good = reportJson(sampleReport());
  const struct {
    const char* pointer;
    json value;  // null with erase
    bool erase;
  } cases[] = {
      {"/statistics/p99_us", json(), true}, {"/statistics/count", "3", false},
      {"/settings/io", "mmap", false},      {"/settings/threads", 0, false},
      {"/schema_version", 2, false},        {"/options/num_of_trelmrt_threads", 2, false},
      {"/stages/0/count", 0, false},        {"/routes/0/route", "GPU", false},
      {"/routes/1/kernel", 3, false},       {"/server/protocol", "ftp", false},
      {"/server/url", json(), true},        {"/latency_samples_us/1", -2, false},
      {"/settings/batch", 0, false},
  };
  // Each case breaks one place in an otherwise valid report, either removing the key from its
  // parent or overwriting the value, and the checker must report at least one violation.
  for (const auto& c : cases) {
    json broken = good;
    const json::json_pointer p(c.pointer);
    if (c.erase)
      broken.at(p.parent_pointer()).erase(p.back());
    else
      broken[p] = c.value;
    EXPECT_FALSE(test::schemaViolations(schema, broken).empty()) << c.pointer;
  }
}

}  // namespace
}  // namespace korvan::run
