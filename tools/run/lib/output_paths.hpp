#pragma once

// Checks of the files and directories a command will write, made before it
// runs anything: a long run must not end in "cannot write".

#include <filesystem>
#include <string>

namespace korvan::run {

// `file` can be created or replaced: its directory exists and is writable,
// and it is not a directory itself. Throws std::invalid_argument naming
// `option` and the reason.
void checkWritableFile(const std::filesystem::path& file, const std::string& option);

// Creates `dir` (with its parents) when missing and checks that files can be
// written into it. Throws std::invalid_argument naming `option` and the
// reason.
void prepareOutputDirectory(const std::filesystem::path& dir, const std::string& option);

// The file <dir>/<tensor>.npy that `option` writes a tensor to. The tensor's
// name comes from the package: one holding '/' or a NUL byte would name
// another place, so it throws std::invalid_argument.
std::filesystem::path tensorFileIn(const std::filesystem::path& dir, const std::string& tensor,
                                   const std::string& option);

}  // namespace korvan::run
