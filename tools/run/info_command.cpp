// korvanrt-run info: what a package holds, read from its descriptions.

#include <fmt/core.h>

#include "commands.hpp"
#include "name_suggestion.hpp"

namespace korvan::run {

using pack::joinNames;

namespace {

using nlohmann::json;

// Joins the steps as "name(key=value, ...) -> name(...)": [{"transformation":"pad","axis":1}]
// prints pad(axis=1). A value that is not an array is dumped as JSON, as is any step that is not
// an object, and a step lacking "transformation" shows "?".
std::string transformationText(const json& list) {
  if (!list.is_array()) return list.dump();
  std::string text;
  for (const auto& step : list) {
    if (!text.empty()) text += " -> ";
    if (!step.is_object()) {
      text += step.dump();
      continue;
    }
    text += step.value("transformation", std::string("?"));
    std::string args;
    for (const auto& [key, value] : step.items()) {
      if (key == "transformation") continue;
      args += (args.empty() ? "" : ", ") + key + "=" + value.dump();
    }
    if (!args.empty()) text += "(" + args + ")";
  }
  return text;
}

void printTensor(const char* kind, const TensorInfo& t) {
  fmt::print("  {} {}\n", kind, t.name);
  fmt::print("    cpu    {} {} {}\n", t.cpuDtype, t.cpuFormat, shapeText(t.cpuShape));
  fmt::print("    device {} {} {}\n", t.hwDtype, t.hwFormat, shapeText(t.hwShape));
  // The quantization line appears only when a scale or zero point is present and differs from 1.0
  // or 0; the half that is missing prints as that default.
  if ((t.scale && *t.scale != 1.0) || (t.zeroPoint && *t.zeroPoint != 0))
    fmt::print("    quantization scale {} zero point {}\n", t.scale.value_or(1.0),
               t.zeroPoint.value_or(0));
  if (!t.rtTransformations.is_null())
    fmt::print("    transformations {}\n", transformationText(t.rtTransformations));
}

}  // namespace

int infoCommand(const InfoSettings& settings) {
  const PackageInfo info = readPackage(settings.package, settings.model);
  const auto references = findReferenceSet(info, settings.referenceDir);
  const char* form = info.form == PackageForm::directory ? "directory" : "in-memory file";

  // With json set the whole report is the JSON document, and the function returns before any text
  // line is printed.
  if (settings.json) {
    const json doc = packageInfoJson(
        info,
        references ? std::optional<std::filesystem::path>(references->directory) : std::nullopt);
    fmt::print("{}\n", doc.dump(2));
    return kExitPass;
  }

  fmt::print("package     {} ({})\n", info.path.string(), form);
  // The model list is printed only for an in-memory file that holds more than one model.
  if (info.form == PackageForm::memory && info.modelsInFile.size() > 1)
    fmt::print("models      {}\n", joinNames(info.modelsInFile));
  fmt::print("model       {}\n", info.modelName);
  // Any kind other than "plain" or "custom_op" is shown as a custom-operator graph.
  fmt::print("kind        {}\n", info.kind == "plain"       ? "plain partitions"
                                 : info.kind == "custom_op" ? "custom operator"
                                                            : "custom-operator graph");
  fmt::print("runner      {}\n", info.runnerType);
  fmt::print("profiling   {}\n", info.profilingEnabled ? "compiled with layer profiling"
                                                       : "compiled without layer profiling");
  fmt::print("custom ops  {}\n", info.customOps.empty() ? "none" : joinNames(info.customOps));
  fmt::print("partitions  {}\n", info.partitions.size());
  for (const auto& p : info.partitions) {
    fmt::print("partition {}{}\n", p.index,
               p.deviceBatchSize ? fmt::format(" (device batch {})", *p.deviceBatchSize) : "");
    for (const auto& t : p.inputs) printTensor("input ", t);
    for (const auto& t : p.outputs) printTensor("output", t);
    if (!p.weightLayers.empty()) fmt::print("  weights {}\n", joinNames(p.weightLayers));
    if (!p.spillLayers.empty()) fmt::print("  spills  {}\n", joinNames(p.spillLayers));
    // The byte figures appear only when the partition has device-buffer sizes, and "other" only
    // when it is nonzero.
    if (const auto& d = p.deviceBuffers) {
      fmt::print(
          "  device buffers  weights {} B, spills {} B; per buffer set: inputs {} B, outputs {} "
          "B, control packet {} B{}\n",
          d->weights, d->spills, d->inputs, d->outputs, d->controlPacket,
          d->other ? fmt::format("; other {} B", d->other) : std::string());
    }
  }
  // The samples line depends on findReferenceSet having found a set in the reference directory or
  // next to the package; both branches fall through to the pass exit code.
  if (references)
    fmt::print("samples     {} ({} inputs, {} expected outputs)\n", references->directory.string(),
               references->inputs.size(), references->outputs.size());
  else
    fmt::print("samples     none found\n");
  return kExitPass;
}

}  // namespace korvan::run
