/*
 * Converts a Python options mapping into a map from option names to std::any values typed by the
 * runtime's option kinds. typedOptions checks the container and each key, and looks up the key's
 * kind. It then hands the value to typedValue, which accepts only the Python types that fit that
 * kind. Text and integers go through the run tool's own option parser, so its range and content
 * checks and messages apply. A value of the wrong type raises TypeError naming the key, the
 * value's repr and the expected kind.
 */
#include "python_options.hpp"

#include <stdexcept>

#include "session_options.hpp"

namespace korvanrt_py {

namespace py = pybind11;
using korvan::run::OptionKind;

namespace {

py::type_error wrongType(const std::string& key, py::handle value, OptionKind kind) {
  return py::type_error("option " + key + ": " + py::repr(value).cast<std::string>() + " is not " +
                        korvan::run::optionKindText(kind));
}

std::any typedValue(const std::string& key, py::handle value, OptionKind kind) {
  // Python's bool is a subclass of int, so bools are excluded before the integer test; otherwise
  // True would pass as an integer option.
  const bool isBool = PyBool_Check(value.ptr()) != 0;
  const bool isInteger = !isBool && PyIndex_Check(value.ptr()) != 0;
  switch (kind) {
    case OptionKind::text:
      // The run tool's checks of the text (runner types, files named).
      if (py::isinstance<py::str>(value))
        return korvan::run::optionValue(key, value.cast<std::string>());
      // Path-like objects become str through os.fspath and then get the same text checks as a
      // plain str.
      if (py::hasattr(value, "__fspath__"))
        return korvan::run::optionValue(
            key, py::module_::import("os").attr("fspath")(value).cast<std::string>());
      throw wrongType(key, value, kind);
    case OptionKind::boolean:
      // Only genuine bools reach this return, so the ints 0 and 1 are rejected for a boolean
      // option.
      if (isBool) return value.ptr() == Py_True;
      break;
    case OptionKind::int32:
    case OptionKind::uint32:
    case OptionKind::uint64:
      // Range and sign are checked by the run tool's reader of the decimal
      // text, with its messages.
      if (isInteger)
        return korvan::run::optionValue(
            key, py::str(py::int_(py::reinterpret_borrow<py::object>(value))).cast<std::string>());
      break;
  }
  throw wrongType(key, value, kind);
}

}  // namespace

std::map<std::string, std::any> typedOptions(py::handle options) {
  std::map<std::string, std::any> typed;
  if (options.is_none()) return typed;
  // PyMapping_Check is true for str because str supports subscripting, so strings are rejected
  // explicitly.
  if (!PyMapping_Check(options.ptr()) || py::isinstance<py::str>(options))
    throw py::type_error(
        "options: expected a dict of option names to values, given " +
        py::str(py::type::handle_of(options).attr("__name__")).cast<std::string>());
  // pybind11 converts a mapping that is not already a dict through dict(), which gives the
  // key/value pairs iterated below.
  const py::dict items(py::reinterpret_borrow<py::object>(options));
  for (const auto& [k, value] : items) {
    if (!py::isinstance<py::str>(k))
      throw py::type_error("options: keys are option names (str), given " +
                           py::repr(k).cast<std::string>());
    const std::string key = k.cast<std::string>();
    const auto kind = korvan::run::optionKind(key);
    // pybind11 raises std::invalid_argument in Python as ValueError.
    if (!kind) throw std::invalid_argument(korvan::run::unknownOptionText(key));
    typed[key] = typedValue(key, value, *kind);
  }
  return typed;
}

}  // namespace korvanrt_py
