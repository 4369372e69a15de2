/*
 * Scans a repository directory into models and their versions at construction, then load turns
 * each version into a ServedModel and records success or failure in per-version atomic flags.
 * find, ready and versions only read the map the constructor built, which load does not reshape.
 * They check the flags with acquire loads that pair with load's release stores, so another thread
 * sees the model or error written before its flag. Versions found on disk are kept oldest first,
 * so lookups search from the back for the newest.
 */
#include "model_repository.hpp"

#include <algorithm>
#include <chrono>

#include "metrics.hpp"
#include "server_log.hpp"

namespace korvan::serve {

namespace fs = std::filesystem;

namespace {

// At most 18 digits fit a signed 64-bit integer, so stoll below cannot overflow; longer digit
// strings are ordered as text.
bool allDigits(const std::string& s) {
  return !s.empty() && s.size() < 19 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric version names in numeric order, before other names in text order.
bool olderThan(const std::string& a, const std::string& b) {
  // For example, 2 sorts before 10, both sort before "beta", and "alpha" precedes "beta" by text.
  const bool na = allDigits(a), nb = allDigits(b);
  if (na && nb) return std::stoll(a) < std::stoll(b);
  if (na != nb) return na;
  return a < b;
}

}  // namespace

fs::path versionPackage(const fs::path& versionDir) {
  // A version directory that is itself a package is used without looking inside it.
  if (run::looksLikePackageDirectory(versionDir)) return versionDir;
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(versionDir, ec)) {
    const fs::path& p = entry.path();
    std::error_code kindError;
    // Subdirectories count only if they look like packages, and plain files only by the .kpkg
    // extension; an entry whose kind cannot be read is judged as a file.
    if (entry.is_directory(kindError) ? run::looksLikePackageDirectory(p)
                                      : p.extension() == ".kpkg")
      found.push_back(p);
  }
  // Checked after the loop because an iterator error ends the loop rather than throwing.
  if (ec) throw std::runtime_error(versionDir.string() + ": cannot be read: " + ec.message());
  if (found.empty())
    throw std::runtime_error(versionDir.string() +
                             " holds no package (a package directory or a .kpkg file)");
  if (found.size() > 1) {
    // Sorted so the message lists the clashing names in the same order on every run.
    std::sort(found.begin(), found.end());
    std::string names;
    for (const auto& f : found) names += (names.empty() ? "" : ", ") + f.filename().string();
    throw std::runtime_error(versionDir.string() + " holds several packages: " + names);
  }
  return found.front();
}

ModelRepository::ModelRepository(fs::path directory, std::string device)
    : directory_(std::move(directory)), device_(std::move(device)) {
  std::error_code ec;
  if (!fs::is_directory(directory_, ec))
    throw std::runtime_error("model repository " + directory_.string() + " is not a directory");
  for (const auto& modelEntry : fs::directory_iterator(directory_, ec)) {
    std::error_code kindError;
    if (!modelEntry.is_directory(kindError)) continue;
    const std::string name = modelEntry.path().filename().string();
    // Hidden entries are skipped here and for versions below.
    if (name.empty() || name[0] == '.') continue;
    Model& model = models_[name];
    // A bad config.json does not stop the scan. The error is kept, every version of this model
    // fails with it at load, and the default config still filters the version directories.
    try {
      model.config = readModelConfig(modelEntry.path() / "config.json");
    } catch (const std::exception& e) {
      model.configError = e.what();
    }
    std::vector<std::string> names;
    for (const auto& versionEntry : fs::directory_iterator(modelEntry.path(), ec)) {
      if (!versionEntry.is_directory(kindError)) continue;
      const std::string version = versionEntry.path().filename().string();
      if (version.empty() || version[0] == '.') continue;
      // With a versions list, only listed directories are taken.
      if (!model.config.versions.empty() &&
          std::find(model.config.versions.begin(), model.config.versions.end(), version) ==
              model.config.versions.end())
        continue;
      names.push_back(version);
    }
    std::sort(names.begin(), names.end(), olderThan);
    for (const auto& version : names) {
      auto v = std::make_unique<Version>();
      v->name = version;
      v->versionDir = modelEntry.path() / version;
      model.versions.push_back(std::move(v));
    }
    // Listed versions without a directory are still added, after the found ones, so they stay
    // known names and get a load result of their own.
    for (const auto& wanted : model.config.versions)
      if (std::find(names.begin(), names.end(), wanted) == names.end()) {
        auto v = std::make_unique<Version>();
        v->name = wanted;
        v->versionDir = modelEntry.path() / wanted;
        model.versions.push_back(std::move(v));
      }
  }
  if (ec)
    throw std::runtime_error("model repository " + directory_.string() +
                             " cannot be read: " + ec.message());
}

ModelRepository::~ModelRepository() = default;

void ModelRepository::load(Metrics& metrics, ServerLog& log) {
  for (auto& [name, model] : models_) {
    // A model with no version is logged but stays in the map, so lookups report it as unavailable
    // rather than unknown.
    if (model.versions.empty())
      log.error("model_load_failed",
                {{"model", name}, {"reason", std::string("no version directory to serve")}});
    for (auto& v : model.versions) {
      // Versions load one after another on this thread; the time covers reading the package and
      // opening the session.
      const auto start = std::chrono::steady_clock::now();
      try {
        // Raising the config error inside the try sends it down the same failure path as a package
        // error.
        if (!model.configError.empty()) throw std::runtime_error(model.configError);
        const fs::path package = versionPackage(v->versionDir);
        v->model = std::make_unique<ServedModel>(name, v->name, package, model.config, device_,
                                                 metrics.model(name, v->name));
        // Device memory is registered before ready is set, so a version that answers already has
        // its memory series.
        metrics.setDeviceMemory(name, v->name, v->model->deviceMemory());
        // Release order publishes v->model to any thread that then sees ready through an acquire
        // load.
        v->ready.store(true, std::memory_order_release);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        log.info("model_loaded",
                 {{"model", name},
                  {"version", v->name},
                  {"package", package.string()},
                  {"load_seconds", seconds},
                  {"device_memory_bytes", static_cast<std::int64_t>(v->model->deviceBytes())}});
      } catch (const std::exception& e) {
        // If the failure came after the ServedModel was built, its session is released here.
        v->model.reset();
        v->error = e.what();
        v->failed.store(true, std::memory_order_release);
        log.error("model_load_failed",
                  {{"model", name}, {"version", v->name}, {"reason", v->error}});
      }
    }
  }
  // Set only after every version has a result.
  loaded_.store(true);
}

const ModelRepository::Model& ModelRepository::model(const std::string& name) const {
  const auto it = models_.find(name);
  if (it == models_.end()) throw ServeError(ErrorKind::not_found, "unknown model \"" + name + "\"");
  return it->second;
}

const ModelRepository::Version& ModelRepository::version(const std::string& name,
                                                         const std::string& version) const {
  const Model& m = model(name);
  if (m.versions.empty())
    throw ServeError(ErrorKind::unavailable, "model \"" + name + "\" has no version to serve");
  // Falling back to the newest version even when it is not loaded lets find report that version's
  // failure or loading state.
  if (version.empty()) {
    // The newest version that loaded, else the newest.
    for (auto it = m.versions.rbegin(); it != m.versions.rend(); ++it)
      if ((*it)->ready.load(std::memory_order_acquire)) return **it;
    return *m.versions.back();
  }
  for (const auto& v : m.versions)
    if (v->name == version) return *v;
  throw ServeError(ErrorKind::not_found,
                   "unknown version \"" + version + "\" of model \"" + name + "\"");
}

ServedModel& ModelRepository::find(const std::string& name, const std::string& version) const {
  const Version& v = this->version(name, version);
  if (v.ready.load(std::memory_order_acquire)) return *v.model;
  // A version that is neither ready nor failed has not been reached by load yet.
  if (v.failed.load(std::memory_order_acquire))
    throw ServeError(ErrorKind::unavailable,
                     "model \"" + name + "\" version " + v.name + " failed to load: " + v.error);
  throw ServeError(ErrorKind::unavailable,
                   "model \"" + name + "\" version " + v.name + " is still loading");
}

bool ModelRepository::ready(const std::string& name, const std::string& version) const {
  return this->version(name, version).ready.load(std::memory_order_acquire);
}

std::vector<std::string> ModelRepository::versions(const std::string& name) const {
  std::vector<std::string> names;
  for (const auto& v : model(name).versions) names.push_back(v->name);
  return names;
}

}  // namespace korvan::serve
