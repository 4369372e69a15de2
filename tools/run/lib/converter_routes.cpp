/*
 * Decides for each input and output of a partition whether its data conversion runs on a named PL
 * kernel from the converter container or on the CPU, and renders those choices as text and as
 * JSON. Routes come in order, inputs first, then outputs. One reason is worked out once for all
 * named kernels, from the runner type, a missing container path or an unreadable container; only
 * when there is none is each kernel looked up in the container.
 */
#include "converter_routes.hpp"

#include <qel/qel.hpp>

#include <algorithm>
#include <exception>

#include "session_options.hpp"

namespace korvan::run {

std::vector<TensorRoute> converterRoutes(const PartitionInfo& partition,
                                         const std::map<std::string, std::any>& options,
                                         const std::string& packageRunnerType) {
  std::vector<TensorRoute> routes;
  // Whether an entry is an input is known by which list it came from, compared by address.
  for (const auto* list : {&partition.inputs, &partition.outputs})
    for (const auto& entry : *list)
      routes.push_back({entry.name, list == &partition.inputs, entry.plKernel, false, ""});
  const bool named = std::any_of(routes.begin(), routes.end(),
                                 [](const TensorRoute& r) { return !r.kernel.empty(); });
  // With no named kernel every route stays CPU with an empty reason and no container is opened.
  if (!named) return routes;

  // Why no named kernel is used, when that holds for all of them.
  std::string why;
  std::vector<std::string> provided;
  std::string runnerType = packageRunnerType;
  // The runner_type option replaces the package's only when it holds a std::string; a value of
  // another type is ignored, as is a container path that is not a std::string.
  if (const auto found = options.find("runner_type"); found != options.end())
    if (const auto* text = std::any_cast<std::string>(&found->second)) runnerType = *text;
  const auto container = options.find("pl_converter_fabpak_path");
  const auto* path =
      container != options.end() ? std::any_cast<std::string>(&container->second) : nullptr;
  if (runsWithoutConverters(runnerType)) {
    why = "runner " + runnerType + " converts on the CPU";
  } else if (path == nullptr) {
    why = "no converter container";
  } else {
    try {
      // A failure to read the container, if thrown as std::exception, becomes the shared reason
      // instead of ending the call.
      provided = qel::fabpak(*path).kernel_names();
    } catch (const std::exception& e) {
      why = std::string("container not readable: ") + e.what();
    }
  }
  for (auto& route : routes) {
    if (route.kernel.empty()) continue;
    route.why = why;
    if (!why.empty()) continue;
    // A kernel counts as provided only on an exact name match.
    route.converter = std::find(provided.begin(), provided.end(), route.kernel) != provided.end();
    if (!route.converter) route.why = "not in the container";
  }
  return routes;
}

// For example: "in0 PL (k1), out0 CPU (k2: not in the container), out1 CPU".
std::string routesText(const std::vector<TensorRoute>& routes) {
  std::string text;
  for (const auto& r : routes) {
    if (!text.empty()) text += ", ";
    text += r.name;
    if (r.converter)
      text += " PL (" + r.kernel + ")";
    else if (!r.kernel.empty())
      text += " CPU (" + r.kernel + ": " + r.why + ")";
    else
      text += " CPU";
  }
  return text;
}

// The JSON leaves out the reason and sets kernel to null for entries with no named kernel.
nlohmann::json routesJson(const std::vector<TensorRoute>& routes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : routes)
    list.push_back(
        {{"name", r.name},
         {"direction", r.input ? "input" : "output"},
         {"route", r.converter ? "PL" : "CPU"},
         {"kernel", r.kernel.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.kernel)}});
  return list;
}

}  // namespace korvan::run
