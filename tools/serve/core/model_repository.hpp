#pragma once

// The models of a repository directory:
//
//   DIR/<model>/config.json          optional (model_config.hpp)
//   DIR/<model>/<version>/           a package directory, or a directory
//                                    holding one package (directory or .kpkg)
//
// Each version served is one session. A version that fails to load is logged
// and reported not ready; the others are served.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "served_model.hpp"

namespace korvan::serve {

class Metrics;
class ServerLog;

class ModelRepository {
 public:
  // Reads the repository's layout and the models' config.json files;
  // throws std::runtime_error when the directory cannot be read.
  ModelRepository(std::filesystem::path directory, std::string device);
  ~ModelRepository();

  // Loads every model version; returns once all have loaded or failed.
  void load(Metrics& metrics, ServerLog& log);
  bool loaded() const { return loaded_.load(); }

  // The served version (empty: the newest), or ServeError not_found naming
  // the model or version; a version not loaded (yet, or for good) is
  // ServeError unavailable with the reason.
  ServedModel& find(const std::string& name, const std::string& version) const;
  // Whether the version exists and loaded; ServeError not_found when unknown.
  bool ready(const std::string& name, const std::string& version) const;
  // The version names of a model, in serving order; ServeError not_found.
  std::vector<std::string> versions(const std::string& name) const;

 private:
  struct Version {
    std::string name;
    std::filesystem::path versionDir;
    std::unique_ptr<ServedModel> model;  // set before `ready`
    std::string error;                   // set before `failed`
    std::atomic<bool> ready{false}, failed{false};
  };
  struct Model {
    ModelConfig config;
    std::string configError;
    std::vector<std::unique_ptr<Version>> versions;  // oldest first
  };
  const Model& model(const std::string& name) const;
  const Version& version(const std::string& name, const std::string& version) const;

  std::filesystem::path directory_;
  std::string device_;
  std::map<std::string, Model> models_;
  std::atomic<bool> loaded_{false};
};

// Where the package of a version directory lies: the directory itself when
// it is a package directory, else its one package directory or .kpkg file.
// Throws std::runtime_error when it holds none or several.
std::filesystem::path versionPackage(const std::filesystem::path& versionDir);

}  // namespace korvan::serve
