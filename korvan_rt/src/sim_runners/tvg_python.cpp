// The reference runner's side of the embedded interpreter: starting it once,
// the call of the reference model and the lists passed to it.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <iostream>
#include <limits>
#include <mutex>

#include "sim_runners/korvan_tvg_runner.hpp"

namespace korvanrt {

namespace {

// Starts the interpreter unless the process already runs one (a Python host,
// or another component), then gives up the interpreter lock so that every
// thread takes it through PyGILState_Ensure. The interpreter lives as long as
// the process.
void ensureInterpreter() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (Py_IsInitialized()) return;
    // No signal handlers: the host process keeps its own.
    Py_InitializeEx(0);
    PyEval_SaveThread();
  });
}

// The interpreter lock for the life of the object.
class GilState {
 public:
  GilState() : state_(PyGILState_Ensure()) {}
  ~GilState() { PyGILState_Release(state_); }
  GilState(const GilState&) = delete;
  GilState& operator=(const GilState&) = delete;

 private:
  PyGILState_STATE state_;
};

// One owned reference.
class PyRef {
 public:
  explicit PyRef(PyObject* p = nullptr) : p_(p) {}
  ~PyRef() { Py_XDECREF(p_); }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_;
};

// Adds `dir` to the module search path unless it is there already, so that
// the path does not grow with every execution.
void addToSearchPath(const std::string& dir) {
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (path == nullptr || !PyList_Check(path)) return;
  PyRef entry(PyUnicode_DecodeFSDefaultAndSize(dir.data(), static_cast<Py_ssize_t>(dir.size())));
  if (!entry) {
    PyErr_Clear();
    return;
  }
  const int present = PySequence_Contains(path, entry.get());
  if (present == 0) {
    if (PyList_Append(path, entry.get()) != 0) PyErr_Clear();
  } else if (present < 0) {
    PyErr_Clear();
  }
}

// Prints the pending Python error, if any, and clears it.
void printPythonError() {
  if (PyErr_Occurred() != nullptr) PyErr_Print();
}

template <typename T>
PyObject* listOfLists(const std::vector<std::vector<T>>& values) {
  PyRef outer(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!outer) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyRef inner(PyList_New(static_cast<Py_ssize_t>(values[i].size())));
    if (!inner) return nullptr;
    for (size_t j = 0; j < values[i].size(); ++j) {
      PyObject* item;
      if constexpr (std::is_same_v<T, float>)
        item = PyFloat_FromDouble(static_cast<double>(values[i][j]));
      else
        item = PyLong_FromUnsignedLong(values[i][j]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(inner.get(), static_cast<Py_ssize_t>(j), item);  // steals
    }
    PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(i), inner.release());
  }
  return outer.release();
}

// A double as the nearest float; beyond the float range, infinity.
float toFloat(double v) {
  if (v > static_cast<double>(std::numeric_limits<float>::max()))
    return std::numeric_limits<float>::infinity();
  if (v < -static_cast<double>(std::numeric_limits<float>::max()))
    return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

PyObject* stringOf(const std::string& s) {
  return PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

}  // namespace

std::pair<int, int> embeddedPythonVersion() {
  ensureInterpreter();
  GilState gil;
  std::pair<int, int> version{PY_MAJOR_VERSION, PY_MINOR_VERSION};
  PyObject* info = PySys_GetObject("version_info");  // borrowed
  if (info != nullptr && PyTuple_Check(info) && PyTuple_Size(info) >= 2) {
    const long major = PyLong_AsLong(PyTuple_GetItem(info, 0));
    const long minor = PyLong_AsLong(PyTuple_GetItem(info, 1));
    if (!PyErr_Occurred()) version = {static_cast<int>(major), static_cast<int>(minor)};
  }
  PyErr_Clear();
  return version;
}

PyObject* vector2dToPylist(const std::vector<std::vector<float>>& values) {
  return listOfLists(values);
}

PyObject* vector2dToPylist(const std::vector<std::vector<uint32_t>>& values) {
  return listOfLists(values);
}

PyObject* vectorStringToPylist(const std::vector<std::string>& values) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* s = stringOf(values[i]);
    if (s == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

void TVGModelUnified(const std::string& path, const std::vector<std::vector<float>>& inputValues,
                     const std::vector<std::vector<uint32_t>>& inputShapes,
                     const std::vector<std::vector<uint32_t>>& outputShapes,
                     std::vector<std::vector<float>>& outputValues,
                     const std::vector<std::string>& inputHwFormats,
                     const std::vector<std::string>& inputCpuFormats,
                     const std::vector<std::string>& outputHwFormats,
                     const std::vector<std::string>& outputCpuFormats,
                     const std::vector<std::string>& inputTypes,
                     const std::vector<std::string>& outputTypes, const std::string& outputGenDir,
                     const std::string& outputDir, const std::string& pythonCfg) {
  ensureInterpreter();
  // Released on every way out, the early ones included.
  GilState gil;
  addToSearchPath(outputGenDir);

  PyRef module(PyImport_ImportModule("gen_ifms_and_ofms"));
  if (!module) {
    printPythonError();
    std::cout << "Cannot find TVG module.\n" << std::flush;
    return;
  }
  PyRef function(PyObject_GetAttrString(module.get(), "gen_ifms_and_ofms_runner"));
  if (!function || !PyCallable_Check(function.get())) {
    std::cout << "ERROR: Cannot find gen_ifms_and_ofms_runner \n" << std::flush;
    printPythonError();
    if (!function) return;
  }

  // The ten arguments, in the order the reference model takes them.
  PyObject* items[10] = {
      stringOf(path),
      vector2dToPylist(convertToFloatVec2D(inputValues, inputTypes)),
      vector2dToPylist(inputShapes),
      stringOf(outputDir),
      vectorStringToPylist(inputHwFormats),
      vectorStringToPylist(inputCpuFormats),
      vectorStringToPylist(outputHwFormats),
      vectorStringToPylist(outputCpuFormats),
      stringOf(pythonCfg),
      vector2dToPylist(outputShapes),
  };
  PyRef args(PyTuple_New(10));
  bool built = static_cast<bool>(args);
  for (int i = 0; i < 10; ++i) {
    if (items[i] == nullptr) built = false;
    if (args && items[i] != nullptr)
      PyTuple_SET_ITEM(args.get(), i, items[i]);  // steals
    else
      Py_XDECREF(items[i]);
  }
  if (!built) {
    std::cout << "ERROR: Exception during TVG Model" << std::endl;
    printPythonError();
    return;
  }

  PyRef result(PyObject_CallObject(function.get(), args.get()));
  if (!result || result.get() == Py_None) {
    std::cout << "ERROR: Exception during TVG Model" << std::endl;
    printPythonError();
    return;
  }
  std::cout << "INFO: reference model completed successfully." << std::endl;
  if (!PyList_Check(result.get())) return;
  const Py_ssize_t lists = PyList_Size(result.get());
  for (Py_ssize_t k = 0; k < lists; ++k) {
    PyObject* item = PyList_GetItem(result.get(), k);  // borrowed
    if (!PyList_Check(item)) continue;
    const Py_ssize_t n = PyList_Size(item);
    std::vector<float> values;
    values.reserve(static_cast<size_t>(n));
    bool numbers = true;
    for (Py_ssize_t j = 0; j < n; ++j) {
      const double v = PyFloat_AsDouble(PyList_GetItem(item, j));
      if (v == -1.0 && PyErr_Occurred()) {
        // Not a number: the list does not count as an output.
        printPythonError();
        numbers = false;
        break;
      }
      values.push_back(toFloat(v));
    }
    if (!numbers) continue;
    const size_t position = static_cast<size_t>(k);
    if (position < outputTypes.size() && outputTypes[position] == "bfloat16")
      values = convertFloatToBfloat16Vec(values);
    outputValues.push_back(std::move(values));
  }
}

}  // namespace korvanrt
