// The extension module korvanrt._korvanrt: sessions, their inferences and
// the runtime's errors. korvanrt/__init__.py builds the public API on it.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "array_types.hpp"
#include "inference.hpp"
#include "model_session.hpp"
#include "runtime_failure.hpp"
#include "tensor_source.hpp"

namespace py = pybind11;
using korvanrt_py::Feeds;
using korvanrt_py::ModelSession;
using korvanrt_py::PendingInference;
using korvanrt_py::PooledBinding;

namespace {

// (name, shape, numpy dtype) of each entry.
py::list describe(const std::vector<korvan::run::TensorInfo>& entries) {
  py::list list;
  for (const auto& entry : entries) {
    // The shape is copied into a tuple of fixed size, one dimension at a time; an entry with no
    // dimensions gives an empty tuple.
    py::tuple shape(entry.cpuShape.size());
    for (std::size_t d = 0; d < entry.cpuShape.size(); ++d) shape[d] = entry.cpuShape[d];
    py::object dtype = py::none();
    try {
      // An invalid_argument from this type mapping leaves dtype as None, so one unsupported entry
      // does not stop the listing of the others.
      dtype = korvanrt_py::numpyType(korvan::run::callerType(entry));
    } catch (const std::invalid_argument&) {
      // An element type callers cannot give: described without a dtype.
    }
    list.append(py::make_tuple(entry.name, shape, dtype));
  }
  return list;
}

}  // namespace

PYBIND11_MODULE(_korvanrt, m) {
  m.doc() = "Sessions of libkorvanrt on model packages (used through the korvanrt package).";

  // The object is static, so the Python exception type stays alive for the translator below;
  // because Error derives from RuntimeError, except RuntimeError also catches it.
  static py::exception<korvanrt_py::RuntimeFailure> error(m, "Error", PyExc_RuntimeError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // The translator receives the active exception as a pointer and rethrows it so that the
      // catch clauses can pick its type. Types not caught here fall through to pybind11's other
      // translators.
      if (p) std::rethrow_exception(p);
    } catch (const korvanrt_py::RuntimeFailure& e) {
      error(e.what());
    } catch (const korvan::run::TensorMismatch& e) {
      // A mismatch of kind type raises TypeError; every other kind raises ValueError.
      PyErr_SetString(
          e.kind == korvan::run::TensorMismatch::Kind::type ? PyExc_TypeError : PyExc_ValueError,
          e.what());
    }
  });

  // The class is held by shared_ptr, so submit and lend_buffers can pass the session's own
  // shared_ptr to the objects they create.
  py::class_<ModelSession, std::shared_ptr<ModelSession>>(m, "Session")
      .def(py::init<py::handle, const std::string&, py::handle, const std::string&>(),
           py::arg("package"), py::arg("device"), py::arg("options"), py::arg("model"))
      .def_property_readonly("inputs",
                             [](const ModelSession& s) { return describe(s.partition().inputs); })
      .def_property_readonly("outputs",
                             [](const ModelSession& s) { return describe(s.partition().outputs); })
      .def_property_readonly("buffer_sets", &ModelSession::bufferSets)
      .def("info_json", &ModelSession::infoJson)
      .def(
          "run",
          [](ModelSession& s, py::handle feeds, py::handle outputs) {
            // The feeds are checked against the partition and prepared first, then run
            // synchronously; when outputs is None, the None is passed on to prepareFeeds.
            return korvanrt_py::runFeeds(s,
                                         korvanrt_py::prepareFeeds(s.partition(), feeds, outputs));
          },
          py::arg("feeds"), py::arg("outputs") = py::none())
      .def(
          "submit",
          [](const std::shared_ptr<ModelSession>& s, py::handle feeds, py::handle outputs) {
            // The pending inference gets the session's shared_ptr together with the prepared
            // feeds; Python collects the outputs later through its result method.
            return std::make_unique<PendingInference>(
                s, korvanrt_py::prepareFeeds(s->partition(), feeds, outputs));
          },
          py::arg("feeds"), py::arg("outputs") = py::none())
      .def("lend_buffers", [](const std::shared_ptr<ModelSession>& s) {
        return std::make_unique<PooledBinding>(s);
      });

  py::class_<PendingInference>(m, "PendingInference").def("result", &PendingInference::result);

  py::class_<PooledBinding>(m, "PooledBinding")
      .def("run", &PooledBinding::run, py::arg("feeds"), py::arg("outputs") = py::none())
      .def("close", &PooledBinding::close)
      .def_property_readonly("open", &PooledBinding::open);
}
