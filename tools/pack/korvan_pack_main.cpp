// korvan-pack: writes model packages (directory and in-memory forms) and
// their reference results from model descriptions.
//
// Exit codes as korvanrt-run's: 0 done, 2 usage error or a description that
// cannot be written (1, a mismatch there, has no counterpart here).

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "model_description.hpp"
#include "package_writer.hpp"

#ifndef KORVAN_PACK_VERSION
// Reported by --version when the build does not define it.
#define KORVAN_PACK_VERSION "unknown"
#endif

namespace fs = std::filesystem;

namespace {

constexpr int kExitDone = 0;
constexpr int kExitError = 2;

// The whole file is read into a text and parsed; an error from opening carries the system's
// message for errno, and a parse error propagates to main.
korvan::pack::ModelDescription load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open: ") + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return korvan::pack::parseModelDescriptionText(text.str());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Writes model packages for the emulated device: for each description, "
      "OUT/<name>/<name>/ (directory form), OUT/<name>/<name>.kpkg (in-memory form) "
      "and OUT/<name>/reference/ (sample inputs and expected outputs as .npy)."};
  app.set_version_flag("--version", std::string("korvan-pack ") + KORVAN_PACK_VERSION);
  std::vector<std::string> descriptions;
  std::string out = ".";
  std::string combined;
  bool checkOnly = false;
  app.add_option("descriptions", descriptions, "model description files (JSON)")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("-o,--out", out, "output directory");
  app.add_option("--combined", combined,
                 "also write one in-memory package holding every described model to this file");
  app.add_flag("--check", checkOnly,
               "run every check that writing runs, write nothing (exit 0: every description "
               "can be written)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints help, version or the parse error and returns a code; 0, as for --help or
    // --version, maps to done and any other to 2.
    return app.exit(e) == 0 ? kExitDone : kExitError;
  }

  // Each loaded description is kept so that the combined package can hold all of them.
  std::vector<korvan::pack::ModelDescription> models;
  // The first description that fails ends the program with 2; packages already written for earlier
  // descriptions stay on disk.
  for (const auto& path : descriptions) {
    try {
      models.push_back(load(path));
      if (checkOnly)
        korvan::pack::checkModel(models.back());
      else
        korvan::pack::writeModel(models.back(), out);
    } catch (const std::exception& e) {
      std::cerr << "korvan-pack: " << path << ": " << e.what() << "\n";
      return kExitError;
    }
  }
  // Handled only once every single description has loaded and been written or checked.
  if (!combined.empty()) {
    try {
      if (checkOnly)
        korvan::pack::checkMemoryPackage(models);
      else
        korvan::pack::writeMemoryPackage(models, combined);
    } catch (const std::exception& e) {
      std::cerr << "korvan-pack: " << e.what() << "\n";
      return kExitError;
    }
  }
  // Confirms a check run, since a check writes nothing else to show it succeeded.
  if (checkOnly)
    std::cout << "korvan-pack: " << models.size() << " description(s) checked, nothing written\n";
  return kExitDone;
}
