/*
 * Checks, before anything runs, that a command's output files and directories can be written, and
 * builds per-tensor file names inside an output directory. Every failure becomes an
 * std::invalid_argument whose text starts with the option and the path. checkWritableFile and
 * prepareOutputDirectory both end in the same directory test: the directory must exist, must be a
 * directory, and must grant write and search access.
 */
#include "output_paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace korvan::run {

namespace fs = std::filesystem;

namespace {

std::invalid_argument cannotWrite(const std::string& option, const fs::path& path,
                                  const std::string& why) {
  return std::invalid_argument(option + " " + path.string() + ": cannot write: " + why);
}

void requireWritableDirectory(const fs::path& dir, const fs::path& shown,
                              const std::string& option) {
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  // The not-found case is tested before the error code, so a missing directory gets its own
  // message rather than the system's error text.
  if (status.type() == fs::file_type::not_found)
    throw cannotWrite(option, shown, "directory " + dir.string() + " does not exist");
  if (ec) throw cannotWrite(option, shown, ec.message());
  if (!fs::is_directory(status))
    throw cannotWrite(option, shown, dir.string() + " is not a directory");
  // Search permission (X_OK) is needed as well as write permission, because without it no file
  // inside the directory can be created or opened.
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    throw cannotWrite(option, shown, std::strerror(errno));
}

}  // namespace

void checkWritableFile(const fs::path& file, const std::string& option) {
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (fs::is_directory(status)) throw cannotWrite(option, file, "it is a directory");
  // An existing file only needs write access. A missing file, or one whose status could not be
  // read, is judged by its directory instead.
  if (status.type() != fs::file_type::not_found && !ec) {
    if (::access(file.c_str(), W_OK) != 0) throw cannotWrite(option, file, std::strerror(errno));
    return;
  }
  // A bare name such as "out.json" has no parent path, so the current directory is checked.
  const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
  requireWritableDirectory(parent, file, option);
}

void prepareOutputDirectory(const fs::path& dir, const std::string& option) {
  std::error_code ec;
  // create_directories does not fail on an existing directory, so a reused output directory
  // passes.
  fs::create_directories(dir, ec);
  if (ec) throw cannotWrite(option, dir, ec.message());
  requireWritableDirectory(dir, dir, option);
}

fs::path tensorFileIn(const fs::path& dir, const std::string& tensor, const std::string& option) {
  if (tensor.find('/') != std::string::npos || tensor.find('\0') != std::string::npos)
    throw std::invalid_argument(option + ": the package's tensor name \"" + tensor +
                                "\" holds '/' or a NUL byte; it cannot name a file in " +
                                dir.string());
  return dir / (tensor + ".npy");
}

}  // namespace korvan::run
