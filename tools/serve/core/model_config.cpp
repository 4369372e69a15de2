/*
 * Parses a model's optional config.json into a ModelConfig. It rejects any member outside the five
 * known ones, and any value of the wrong kind, with an error that starts with the file path.
 * Integer members go through one range-checked helper that supplies a default when the key is
 * absent; options are flattened to KEY=VALUE strings.
 */
#include "model_config.hpp"

#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace korvan::serve {

namespace {

using nlohmann::json;

// Only an unsigned JSON integer passes, so negative, fractional or string values are refused.
// Bounds are compared at 64 bits before narrowing, so the final get cannot wrap. For example,
// buffer_sets of 0 fails its minimum of 1.
std::uint32_t count(const json& doc, const char* key, std::uint32_t fallback, std::uint32_t min,
                    std::uint32_t max, const std::string& origin) {
  const auto it = doc.find(key);
  if (it == doc.end()) return fallback;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() < min || it->get<std::uint64_t>() > max)
    throw std::runtime_error(origin + ": \"" + key + "\" must be an integer from " +
                             std::to_string(min) + " to " + std::to_string(max));
  return it->get<std::uint32_t>();
}

// Strings are taken without quotes; numbers and bools use their JSON text, so true becomes "true"
// and 2 becomes "2".
std::string optionText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

ModelConfig readModelConfig(const std::filesystem::path& file) {
  ModelConfig config;
  std::error_code ec;
  // A missing file yields the defaults; an error while checking for the file also counts as
  // missing.
  if (!std::filesystem::exists(file, ec)) return config;
  const std::string origin = file.string();
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) throw std::runtime_error(origin + ": cannot be read");
  // Parsing without exceptions returns a discarded value on bad JSON, which becomes this file's
  // own error here.
  const json doc = json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    throw std::runtime_error(origin + ": not a JSON object");
  static const char* known[] = {"versions", "options", "buffer_sets", "max_queue_size",
                                "dynamic_batching"};
  for (const auto& [key, value] : doc.items()) {
    bool found = false;
    for (const char* k : known) found = found || key == k;
    if (!found) throw std::runtime_error(origin + ": unknown member \"" + key + "\"");
  }
  if (const auto v = doc.find("versions"); v != doc.end()) {
    if (!v->is_array()) throw std::runtime_error(origin + ": \"versions\" must be a list of names");
    for (const auto& name : *v) {
      // Names may be written as numbers, so 2 and "2" both become the name "2".
      if (!name.is_string() && !name.is_number_unsigned())
        throw std::runtime_error(origin + ": \"versions\" must be a list of names");
      config.versions.push_back(optionText(name));
    }
  }
  if (const auto o = doc.find("options"); o != doc.end()) {
    if (!o->is_object()) throw std::runtime_error(origin + ": \"options\" must be an object");
    for (const auto& [key, value] : o->items()) {
      if (value.is_object() || value.is_array() || value.is_null())
        throw std::runtime_error(origin + ": option \"" + key +
                                 "\" must be a string, number or bool");
      config.options.push_back(key + "=" + optionText(value));
    }
  }
  config.bufferSets = count(doc, "buffer_sets", 1, 1, 64, origin);
  // A queue size of 0 is accepted.
  config.maxQueueSize = count(doc, "max_queue_size", 64, 0, 1u << 20, origin);
  // Only a present dynamic_batching object sets batching; members left out of it default to 8
  // batches and 100 microseconds.
  if (const auto b = doc.find("dynamic_batching"); b != doc.end()) {
    if (!b->is_object())
      throw std::runtime_error(origin + ": \"dynamic_batching\" must be an object");
    DynamicBatching batching;
    const std::string inner = origin + ": dynamic_batching";
    batching.maxBatch = count(*b, "max_batch", 8, 1, 4096, inner);
    batching.maxQueueDelayUs = count(*b, "max_queue_delay_us", 100, 0, 10'000'000, inner);
    config.batching = batching;
  }
  return config;
}

}  // namespace korvan::serve
