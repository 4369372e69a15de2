#pragma once

// Session options given as Python values, typed like the runtime reads
// them. Only the keys the runtime knows are taken.

#include <pybind11/pybind11.h>

#include <any>
#include <map>
#include <string>

namespace korvanrt_py {

// `options`: None or a mapping of str to bool, int, str or os.PathLike.
// Raises ValueError for an unknown key (with the known ones), a value out
// of range, an unknown runner type or a converter container that does not
// exist (the run tool's checks), TypeError for a value of the wrong type.
std::map<std::string, std::any> typedOptions(pybind11::handle options);

}  // namespace korvanrt_py
