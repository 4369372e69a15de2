// korvanrt-run run: one inference, outputs written and compared.

#include <fmt/core.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "commands.hpp"
#include "comparison.hpp"
#include "converter_routes.hpp"
#include "output_paths.hpp"
#include "run_report.hpp"
#include "session_options.hpp"

namespace korvan::run {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed steady-clock time in microseconds as a double; the load time is printed as this value
// divided by 1000, in milliseconds.
double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::string indexText(const std::vector<std::uint64_t>& index) {
  return shapeText(index);
}

// Expected values per output: explicit --expected files, else the package's
// reference outputs (unless the inputs were not the package's samples).
std::vector<std::optional<fs::path>> expectedFiles(const RunSettings& settings,
                                                   const PartitionInfo& partition,
                                                   const std::optional<ReferenceSet>& references) {
  // One slot per partition output, filled by output index; a slot left empty means that output is
  // not compared.
  std::vector<std::optional<fs::path>> files(partition.outputs.size());
  for (const auto& text : settings.expected) {
    const TensorSource source = parseTensorSource(text, false);
    const std::size_t i = findTensor(partition.outputs, source.name, "output");
    // The index findTensor returns picks the slot, so two --expected files for the same output
    // land on one slot and are rejected.
    if (files[i]) throw std::invalid_argument("expected output " + source.name + " is given twice");
    files[i] = source.file;
  }
  // Any --expected turns off the reference fallback entirely, so outputs not named keep empty
  // slots and are not compared; with no reference set there is nothing to fall back to.
  if (!settings.expected.empty() || !references) return files;
  // Reference outputs belong to the package's own sample inputs, so they are not used when the
  // inputs come from the command line.
  if (!settings.common.inputs.empty()) {
    fmt::print(
        "compare     skipped: inputs given on the command line; use --expected to compare\n");
    return files;
  }
  // Matched by name; reference outputs with no partition output of that name are ignored.
  for (std::size_t i = 0; i < partition.outputs.size(); ++i)
    for (const auto& ref : references->outputs)
      if (ref.name == partition.outputs[i].name) files[i] = ref.file;
  return files;
}

// An earlier run's accuracy report (--baseline), or null.
nlohmann::json readAccuracyBaseline(const std::string& path) {
  if (path.empty()) return nullptr;
  std::ifstream in(path);
  if (!in)
    throw std::invalid_argument("--baseline " + path + ": cannot open: " + std::strerror(errno));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument("--baseline " + path + ": not JSON: " + e.what());
  }
  // Only a JSON object with this schema and an "outputs" array is accepted, so baselineEntry can
  // iterate "outputs" without further checks.
  if (!doc.is_object() || doc.value("schema", "") != "korvanrt-run.accuracy" ||
      !doc.contains("outputs") || !doc["outputs"].is_array())
    throw std::invalid_argument("--baseline " + path +
                                ": not an accuracy report of korvanrt-run run --report");
  return doc;
}

// Returns the first object in the baseline's outputs whose "name" equals name; returns null when
// there is no baseline or no such entry.
const nlohmann::json* baselineEntry(const nlohmann::json& baseline, const std::string& name) {
  if (baseline.is_null()) return nullptr;
  for (const auto& entry : baseline["outputs"])
    if (entry.is_object() && entry.value("name", "") == name) return &entry;
  return nullptr;
}

}  // namespace

// Every argument is checked before the session loads: tolerance names, the report path, the
// baseline and its identity, the expected tensors and the output file names. So a bad argument
// fails before any model is loaded.
int runCommand(const RunSettings& settings) {
  const auto atol = parseToleranceOverrides(settings.atol, "--atol");
  const auto rtol = parseToleranceOverrides(settings.rtol, "--rtol");
  const PackageInfo info = readPackage(settings.common.package, settings.common.model);
  checkDevice(settings.common.device, info.programForm);
  const PartitionInfo& partition = info.partitions.at(0);
  // The index findTensor returns is discarded; the call is there for the check it makes on each
  // --atol and --rtol output name.
  for (const auto* overrides : {&atol, &rtol})
    for (const auto& [name, value] : overrides->byName)
      findTensor(partition.outputs, name, "output");
  if (!settings.report.empty()) checkWritableFile(settings.report, "--report");
  const nlohmann::json baseline = readAccuracyBaseline(settings.baseline);
  const auto references = findReferenceSet(info, settings.common.referenceDir);
  const ModelInputs inputs = gatherInputs(info, settings.common, references, false);
  // What makes two accuracy reports comparable (the package's content, the
  // model and the settings), written into the report and checked against
  // the baseline's before anything runs.
  const auto givenOptions = parseOptions(settings.common.options);
  std::string runnerType = info.runnerType;
  // A runner_type given in the options replaces the package's value in the identity, but only when
  // it holds a std::string; the pointer form of std::any_cast yields null for any other type.
  if (const auto r = givenOptions.find("runner_type"); r != givenOptions.end())
    if (const auto* text = std::any_cast<std::string>(&r->second)) runnerType = *text;
  const nlohmann::json identity = {{"schema", "korvanrt-run.accuracy"},
                                   {"model", info.modelName},
                                   {"content_hash", packageContentHash(info)},
                                   {"settings",
                                    {{"device", settings.common.device},
                                     {"io", settings.common.io},
                                     {"runner_type", runnerType},
                                     {"batch", inputs.batches}}},
                                   {"options", optionsAsText(givenOptions)}};
  if (settings.baselineForce && settings.baseline.empty())
    throw std::invalid_argument("--baseline-force needs --baseline");
  // The baseline is checked against this run's identity before any inference, with
  // settings.baselineForce passed along.
  if (!baseline.is_null())
    checkBaselineIdentity(baseline, identity, settings.baseline, settings.baselineForce);
  const auto expected = settings.noCompare
                            ? std::vector<std::optional<fs::path>>(partition.outputs.size())
                            : expectedFiles(settings, partition, references);
  // Read and check the expected outputs before running anything.
  std::vector<std::optional<HostTensor>> expectedTensors(partition.outputs.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!expected[i]) continue;
    HostTensor tensor = loadNpy(*expected[i]);
    // The figure checkCallerTensor returns must equal the inputs' batch count; otherwise the error
    // shows the shape expected for that batch count beside the shape given.
    const std::uint64_t b = checkCallerTensor(partition.outputs[i], tensor, "expected output");
    if (b != inputs.batches)
      throw std::invalid_argument("expected output " + partition.outputs[i].name + ": expected " +
                                  shapeText(callerShape(partition.outputs[i], inputs.batches)) +
                                  ", given " + shapeText(tensor.shape));
    expectedTensors[i] = std::move(tensor);
  }
  std::vector<fs::path> outputFiles;
  if (!settings.outputDir.empty()) {
    // Every output's file name is computed before the directory is prepared; with no --output-dir,
    // outputFiles stays empty and nothing is saved.
    for (const auto& output : partition.outputs)
      outputFiles.push_back(tensorFileIn(settings.outputDir, output.name, "--output-dir"));
    prepareOutputDirectory(settings.outputDir, "--output-dir");
  }

  fmt::print("model       {} ({})\n", info.modelName,
             info.form == PackageForm::directory ? "directory" : "in-memory file");
  if (inputs.usedRandom) fmt::print("seed        {}\n", *inputs.seed);

  ProfileScope profile(settings.common.profileDir);
  std::vector<HostTensor> outputs;
  std::vector<TensorRoute> routes;
  {
    // The enclosing braces end the session and the binding before profile.leave() and the profile
    // export run.
    const auto options = sessionOptions(info, settings.common, profile);
    routes = converterRoutes(partition, options, info.runnerType);
    profile.enter();
    const auto loadStart = Clock::now();
    Session session(info.form == PackageForm::directory ? fs::absolute(info.path).string() : "",
                    info.form == PackageForm::memory ? info.modelName : "", settings.common.device,
                    options);
    fmt::print("load        {:.1f} ms\n", microsSince(loadStart) / 1000.0);
    fmt::print("route       {}\n", routesText(routes));
    Binding binding(*session, partition, inputs.tensors, inputs.batches,
                    settings.common.io == "pool");
    // The measured inference covers acquire, forward and release, but not loading or building the
    // binding.
    const auto start = Clock::now();
    binding.acquire();
    // The KorvanRT Total span is recorded only while profiling.
    if (profile.active()) session->timestampStart("KorvanRT Total");
    binding.forward();
    if (profile.active()) session->timestampEnd("KorvanRT Total");
    binding.release();
    fmt::print("inference   {:.1f} us\n", microsSince(start));
    outputs = binding.outputs();
  }
  profile.leave();
  if (profile.active()) exportProfile(profile);

  // Bounded by both sizes, so outputs are saved only when --output-dir gave a file for each.
  for (std::size_t i = 0; i < outputs.size() && i < outputFiles.size(); ++i) {
    saveNpy(outputFiles[i], outputs[i]);
    fmt::print("output      {} -> {}\n", partition.outputs[i].name, outputFiles[i].string());
  }

  bool compared = false, passed = true, worse = false;
  nlohmann::json figures = nlohmann::json::array();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (!expectedTensors[i]) continue;
    compared = true;
    const TensorInfo& entry = partition.outputs[i];
    // The default tolerance depends on the output's type and on whether its hardware dtype is
    // bf16; --atol and --rtol values given for this output replace either part.
    Tolerance tolerance = defaultTolerance(outputs[i].type, entry.hwDtype == "bf16");
    if (const auto given = atol.forOutput(entry.name)) tolerance.atol = *given;
    if (const auto given = rtol.forOutput(entry.name)) tolerance.rtol = *given;
    const ComparisonResult r =
        compareTensors(partition.outputs[i].name, outputs[i], *expectedTensors[i], tolerance,
                       settings.showMismatches);
    // A single failing output makes the whole run a mismatch.
    passed = passed && r.passed();
    fmt::print(
        "{:<11} {} {}: max abs error {:.6g}, max rel error {:.6g}, mismatches {}/{} ({:.4g}%), "
        "atol {:g} rtol {:g}\n",
        r.passed() ? "PASS" : "MISMATCH", partition.outputs[i].name, shapeText(outputs[i].shape),
        r.maxAbsError, r.maxRelError, r.mismatches, r.elements, 100.0 * r.mismatchShare(),
        tolerance.atol, tolerance.rtol);
    fmt::print(
        "            mean abs error {:.6g}, cosine similarity {:.9g}; passes with atol >= {:.3g} "
        "(at rtol {:g}) or rtol >= {:.3g} (at atol {:g})\n",
        r.meanAbsError, r.cosineSimilarity, r.passingAtol, tolerance.rtol, r.passingRtol,
        tolerance.atol);
    for (const auto& m : r.firstMismatches)
      fmt::print("            at {}: got {:.9g}, expected {:.9g}\n", indexText(m.index), m.actual,
                 m.expected);
    figures.push_back(accuracyJson(r));
    // Only outputs present in the baseline are compared with it, and any one of them being worse
    // marks the whole run as worse.
    if (const nlohmann::json* entry = baselineEntry(baseline, r.name)) {
      const AccuracyChange c = compareAccuracy(*entry, r);
      worse = worse || c.worse;
      fmt::print("baseline    {}: max abs error {:.6g} -> {:.6g}, mismatches {} -> {}: {}\n",
                 r.name, c.baselineMaxAbsError, r.maxAbsError, c.baselineMismatches, r.mismatches,
                 c.worse ? "WORSE" : "not worse");
    }
  }
  // If no slot was compared the result is "ran", if all outputs pass it is "pass", and any failure
  // gives "mismatch".
  const char* result = !compared ? "ran" : passed ? "pass" : "mismatch";
  if (!settings.report.empty()) {
    // The report reuses the identity's hash, settings and options, so it can serve as a later
    // run's --baseline and be checked the same way.
    const nlohmann::json doc = {{"schema", "korvanrt-run.accuracy"},
                                {"schema_version", 1},
                                {"package", fs::absolute(info.path).string()},
                                {"model", info.modelName},
                                {"content_hash", identity["content_hash"]},
                                {"settings", identity["settings"]},
                                {"options", identity["options"]},
                                {"result", result},
                                {"routes", routesJson(routes)},
                                {"outputs", figures}};
    std::ofstream out(settings.report, std::ios::trunc);
    out << doc.dump(2) << "\n";
    // Checking the stream's state after the write catches both a failed open and a failed write.
    if (!out) throw std::runtime_error("cannot write " + settings.report);
    fmt::print("report      {}\n", settings.report);
  }
  // With nothing compared, no baseline comparison happened either, and the run passes.
  if (!compared) {
    fmt::print("result      ran; no expected outputs to compare against\n");
    return kExitPass;
  }
  fmt::print("result      {}{}\n", passed ? "PASS" : "MISMATCH",
             worse ? "; less accurate than the baseline" : "");
  // A pass needs every compared output within tolerance and none worse than the baseline; for
  // example, all outputs passing but one worse than the baseline returns kExitMismatch.
  return passed && !worse ? kExitPass : kExitMismatch;
}

}  // namespace korvan::run
