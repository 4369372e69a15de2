/*
 * Builds a runtime session from a package. readSource loads the package from a path or from bytes.
 * The constructor then checks the device, converts the Python options, adds the package's own
 * options, and creates the runtime implementation with the interpreter's lock released. Handle
 * sets for the first partition are made last. For the in-memory form the options pass info_'s
 * bytes by pointer, so info_ has to live as long as the session.
 */
#include "model_session.hpp"

#include <cstring>
#include <filesystem>

#include "package_container.hpp"
#include "python_options.hpp"
#include "reference_set.hpp"
#include "runtime_failure.hpp"
#include "session_options.hpp"

namespace korvanrt_py {

namespace py = pybind11;
namespace fs = std::filesystem;
using korvan::run::PackageForm;

namespace {

korvan::run::PackageInfo readSource(py::handle source, const std::string& model) {
  // Accepts bytes, bytearray, memoryview, or a one-dimensional contiguous array with one-byte
  // items. A float32 array (itemsize 4) or a strided view is refused.
  if (PyObject_CheckBuffer(source.ptr()) != 0 && !py::isinstance<py::str>(source)) {
    const py::buffer_info view = py::reinterpret_borrow<py::buffer>(source).request();
    if (view.itemsize != 1 || view.ndim != 1 || view.strides[0] != 1)
      throw py::type_error("package: a bytes-like object must be contiguous bytes");
    // The bytes are copied into PageBytes here, so the caller's object may change or go away
    // afterwards.
    korvan::run::PageBytes bytes(static_cast<std::size_t>(view.size));
    if (view.size > 0) std::memcpy(bytes.data(), view.ptr, bytes.size());
    return intoRuntime([&] {
      return korvan::run::readPackageBytes(std::move(bytes), "<in-memory package>", model);
    });
  }
  if (!py::isinstance<py::str>(source) && !py::hasattr(source, "__fspath__"))
    throw py::type_error("package: expected a path (str or os.PathLike) or bytes, given " +
                         py::str(py::type::handle_of(source).attr("__name__")).cast<std::string>());
  const std::string path = py::module_::import("os").attr("fspath")(source).cast<std::string>();
  std::error_code ec;
  // With `ec`, exists reports failure as false instead of throwing, so an unreadable path also
  // raises FileNotFoundError.
  if (!fs::exists(path, ec)) {
    PyErr_SetString(PyExc_FileNotFoundError, (path + ": no such package").c_str());
    throw py::error_already_set();
  }
  return intoRuntime([&] { return korvan::run::readPackage(path, model); });
}

}  // namespace

ModelSession::ModelSession(py::handle source, const std::string& device, py::handle options,
                           const std::string& model)
    : info_(readSource(source, model)) {
  korvan::run::checkDevice(device, info_.programForm);
  auto typed = typedOptions(options);
  // The value is clamped to at least 1, so 0 or -3 gives 1. any_cast throws if typedOptions stored
  // the option with another type.
  if (const auto found = typed.find("num_of_trelmrt_threads"); found != typed.end())
    bufferSets_ = std::max(1, std::any_cast<std::int32_t>(found->second));
  // The bytes are passed by pointer and are used where they lie, not copied.
  if (info_.form == PackageForm::memory)
    korvan::run::addMemoryPackageOptions(typed, info_.bytes.data(), info_.bytes.size(), "",
                                         "korvanrt-python-cache");
  korvan::run::addPackageConverterContainer(typed, info_);
  options_.modelPath =
      info_.form == PackageForm::directory ? fs::absolute(info_.path).string() : "";
  options_.modelName = info_.form == PackageForm::memory ? info_.modelName : "";
  options_.deviceName = device;
  options_.options = std::move(typed);
  {
    py::gil_scoped_release release;
    impl_ =
        intoRuntime([&] { return korvan_client_Model_createImpl(&options_, sizeof(options_)); });
  }
  // This check runs after the interpreter's lock is taken again, so the error can be raised as a
  // Python exception.
  if (impl_ == nullptr) throw RuntimeFailure("the runtime returned no session");
  handles_ = std::make_unique<HandleSets>(partition());
}

ModelSession::~ModelSession() {
  // The handle sets are dropped before the implementation is destroyed, since their handles were
  // made through that runtime.
  handles_.reset();
  // The runtime waits here for the inferences the session runs; a thread
  // holding the interpreter's lock must let others (a reference runner,
  // a waiting caller) have it meanwhile.
  if (PyGILState_Check() != 0) {
    py::gil_scoped_release release;
    korvan_client_Model_destroyImpl(impl_);
  } else {
    korvan_client_Model_destroyImpl(impl_);
  }
}

std::string ModelSession::infoJson() const {
  std::optional<fs::path> reference;
  // A package read from bytes has no directory, so no reference directory is looked up.
  if (info_.path != "<in-memory package>") reference = korvan::run::defaultReferenceDir(info_.path);
  return korvan::run::packageInfoJson(info_, reference).dump();
}

}  // namespace korvanrt_py
