/*
 * Checks one inference's Python arguments against a partition and prepares its arrays.
 * prepareFeeds validates the feeds dict input by input, settles on one batch count, resolves the
 * requested outputs and allocates an array for every output. bind then points the runtime's tensor
 * handles at those arrays' memory. After the run, results picks the requested outputs back out by
 * name. Feeds holds the arrays, so it has to outlive any run that uses the bound handles.
 */
#include "feeds.hpp"

#include <stdexcept>

#include "array_types.hpp"
#include "tensor_source.hpp"

namespace korvanrt_py {

namespace py = pybind11;
using korvan::run::TensorInfo;

namespace {

std::string typeName(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// The array as the runtime reads it, in place: C-contiguous and aligned.
// Any other layout is refused rather than copied behind the caller's back.
void checkLayout(const TensorInfo& entry, const py::array& array) {
  // Both flags must be set. A transposed view or a strided slice clears C_CONTIGUOUS and is
  // refused here.
  constexpr int wanted =
      py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  if ((py::detail::array_proxy(array.ptr())->flags & wanted) != wanted)
    throw std::invalid_argument("input " + entry.name +
                                ": the array is not C-contiguous and aligned; pass "
                                "numpy.ascontiguousarray(array)");
}

// Keeps a reference to the array in `into` and returns the batch count that checkGivenTensor
// derives from its shape. Type and shape are checked before layout, so a wrong shape is reported
// ahead of a bad layout.
std::uint64_t checkInput(const TensorInfo& entry, py::handle value, py::array& into) {
  if (!py::isinstance<py::array>(value))
    throw py::type_error("input " + entry.name + ": expected a numpy.ndarray, given " +
                         typeName(value));
  into = py::reinterpret_borrow<py::array>(value);
  korvan::run::GivenTensor given;
  given.type = elementTypeOf(into.dtype());
  // The dtype's text is kept only when the dtype maps to no element type.
  if (!given.type) given.typeName = py::str(into.dtype()).cast<std::string>();
  given.shape.assign(into.shape(), into.shape() + into.ndim());
  const std::uint64_t batches = korvan::run::checkGivenTensor(entry, given, "input");
  checkLayout(entry, into);
  return batches;
}

std::vector<std::size_t> returnedOutputs(const korvan::run::PartitionInfo& partition,
                                         py::handle names) {
  std::vector<std::size_t> returned;
  // None means every output, in the model's order.
  if (names.is_none()) {
    for (std::size_t i = 0; i < partition.outputs.size(); ++i) returned.push_back(i);
    return returned;
  }
  // A str is itself a sequence, so it is refused explicitly; otherwise "abc" would be read as the
  // three names "a", "b" and "c".
  if (py::isinstance<py::str>(names) || !py::isinstance<py::sequence>(names))
    throw py::type_error("outputs: expected a list of output names, given " + typeName(names));
  for (const auto& name : py::reinterpret_borrow<py::sequence>(names)) {
    if (!py::isinstance<py::str>(name))
      throw py::type_error("outputs: expected output names (str), given " +
                           py::repr(name).cast<std::string>());
    // Duplicates are not removed, so naming an output twice lists its index twice. The dict built
    // in results then holds it once, because the same key is assigned twice.
    returned.push_back(
        korvan::run::findTensor(partition.outputs, name.cast<std::string>(), "output"));
  }
  return returned;
}

}  // namespace

Feeds prepareFeeds(const korvan::run::PartitionInfo& partition, py::handle feeds,
                   py::handle outputNames) {
  if (!py::isinstance<py::dict>(feeds))
    throw py::type_error("feeds: expected a dict of input names to numpy arrays, given " +
                         typeName(feeds));
  const auto& entries = partition.inputs;
  Feeds out;
  out.inputs.resize(entries.size());
  // Zero means not fed: the loop below reads any 0 as a missing input.
  std::vector<std::uint64_t> batches(entries.size(), 0);
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(feeds)) {
    if (!py::isinstance<py::str>(key))
      throw py::type_error("feeds: keys are input names (str), given " +
                           py::repr(key).cast<std::string>());
    const std::size_t i = korvan::run::findTensor(entries, key.cast<std::string>(), "input");
    batches[i] = checkInput(entries[i], value, out.inputs[i]);
  }
  // Every input is compared with entries[0]. For example, batch counts 4, 4 and 2 fail at the
  // third input, and the message names both it and the first.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (batches[i] == 0) throw std::invalid_argument("no data for input " + entries[i].name);
    if (batches[i] != batches[0])
      throw std::invalid_argument("input " + entries[i].name + " holds " +
                                  std::to_string(batches[i]) + " batches, input " +
                                  entries[0].name + " holds " + std::to_string(batches[0]));
  }
  // A partition with no inputs runs one batch.
  out.batches = entries.empty() ? 1 : batches[0];
  out.returned = returnedOutputs(partition, outputNames);
  // Every output gets an array, not only the returned ones, because bind points every output
  // handle at one.
  for (const auto& entry : partition.outputs) {
    const auto shape = korvan::run::callerShape(entry, out.batches);
    out.outputs.emplace_back(numpyType(korvan::run::callerType(entry)),
                             std::vector<py::ssize_t>(shape.begin(), shape.end()));
  }
  return out;
}

void Feeds::bind(std::vector<korvanrt::client::ErtTensorType>& inputHandles,
                 std::vector<korvanrt::client::ErtTensorType>& outputHandles) const {
  // The handles receive raw pointers into the arrays, so the arrays must stay alive until the run
  // ends. Index i here matches handle index i, because the handle sets are built in the model's
  // order.
  for (std::size_t i = 0; i < inputs.size(); ++i)
    inputHandles[i].data = const_cast<void*>(inputs[i].data());
  for (std::size_t i = 0; i < outputs.size(); ++i)
    outputHandles[i].data = const_cast<void*>(outputs[i].data());
}

void Feeds::bind(HandleSet& set) const {
  bind(set.inputs, set.outputs);
}

py::dict Feeds::results(const korvan::run::PartitionInfo& partition) const {
  py::dict dict;
  // Returns the same array objects the runtime wrote into, without copying them.
  for (const std::size_t i : returned) dict[py::str(partition.outputs[i].name)] = outputs[i];
  return dict;
}

}  // namespace korvanrt_py
