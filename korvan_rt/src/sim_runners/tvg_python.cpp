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
// the path does not grow with every execution. The comparison runs Python code
// of the path's entries, which may rebind sys.path: the list is held here.
void addToSearchPath(const std::string& dir) {
  PyObject* borrowed = PySys_GetObject("path");
  if (borrowed == nullptr || !PyList_Check(borrowed)) return;
  Py_INCREF(borrowed);
  PyRef path(borrowed);
  PyRef entry(PyUnicode_DecodeFSDefaultAndSize(dir.data(), static_cast<Py_ssize_t>(dir.size())));
  if (!entry) {
    PyErr_Clear();
    return;
  }
  const int present = PySequence_Contains(path.get(), entry.get());
  if (present == 0) {
    if (PyList_Append(path.get(), entry.get()) != 0) PyErr_Clear();
  } else if (present < 0) {
    PyErr_Clear();
  }
}

// Prints the pending Python error, if any, and clears it. Unlike PyErr_Print
// this never ends the process (SystemExit is shown like any other error) and
// keeps no reference to the error in sys.
void printPythonError() {
  if (PyErr_Occurred() == nullptr) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* error = PyErr_GetRaisedException();
  if (error != nullptr) PyErr_DisplayException(error);
  Py_XDECREF(error);
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (type != nullptr) PyErr_Display(type, value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
#endif
  // Whatever printing itself raised.
  PyErr_Clear();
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

// Appends the lists of the reference model's result to `values`, up to the
// first entry that is not a list of numbers: the outputs from there on get no
// data, and the execution fails naming the first of them. Converting a
// number may run any Python code of the model (__float__, __index__), which
// may change or free the result while it is read, so the result and every
// list are read from copies that hold their own references, and a result
// that changed under the reading is not taken further.
void readResult(PyObject* result, const std::vector<std::string>& outputTypes,
                std::vector<std::vector<float>>& values) {
  if (!PyList_Check(result)) return;
  PyRef lists(PyList_AsTuple(result));
  if (!lists) {
    printPythonError();
    return;
  }
  const Py_ssize_t count = PyTuple_GET_SIZE(lists.get());
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* list = PyTuple_GET_ITEM(lists.get(), k);  // held by `lists`
    if (!PyList_Check(list)) {
      std::cout << "ERROR: TVG Model result " << k << " is not a list" << std::endl;
      return;
    }
    PyRef items(PyList_AsTuple(list));
    if (!items) {
      printPythonError();
      return;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    std::vector<float> numbers;
    numbers.reserve(static_cast<size_t>(n));
    for (Py_ssize_t j = 0; j < n; ++j) {
      const double v = PyFloat_AsDouble(PyTuple_GET_ITEM(items.get(), j));
      if (v == -1.0 && PyErr_Occurred() != nullptr) {
        std::cout << "ERROR: TVG Model result " << k << " holds something other than numbers"
                  << std::endl;
        printPythonError();
        return;
      }
      numbers.push_back(toFloat(v));
    }
    if (PyList_GET_SIZE(result) != count || PyList_GET_ITEM(result, k) != list ||
        PyList_GET_SIZE(list) != n) {
      std::cout << "ERROR: TVG Model result changed while it was read" << std::endl;
      return;
    }
    const size_t position = static_cast<size_t>(k);
    if (position < outputTypes.size() && outputTypes[position] == "bfloat16")
      numbers = convertFloatToBfloat16Vec(numbers);
    values.push_back(std::move(numbers));
  }
}

}  // namespace

std::pair<int, int> embeddedPythonVersion() {
  ensureInterpreter();
  GilState gil;
  std::pair<int, int> version{PY_MAJOR_VERSION, PY_MINOR_VERSION};
  PyObject* borrowed = PySys_GetObject("version_info");
  if (borrowed == nullptr || !PyTuple_Check(borrowed) || PyTuple_Size(borrowed) < 2) {
    PyErr_Clear();
    return version;
  }
  // Held: reading a number may run Python code that rebinds sys.version_info.
  Py_INCREF(borrowed);
  PyRef info(borrowed);
  const long major = PyLong_AsLong(PyTuple_GET_ITEM(info.get(), 0));
  if (major == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return version;
  }
  const long minor = PyLong_AsLong(PyTuple_GET_ITEM(info.get(), 1));
  if (minor == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return version;
  }
  return {static_cast<int>(major), static_cast<int>(minor)};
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
  readResult(result.get(), outputTypes, outputValues);
}

}  // namespace korvanrt
