"""InferenceSession: a script written for ONNX Runtime runs with
`import korvanrt as ort`; the refusals name what is wrong; closed sessions
say so."""

import pathlib
import re
import threading

import numpy as np
import pytest

import korvanrt
import korvanrt as ort
from conftest import loopback_expected, package_dir, reference

LOOPBACK = str(package_dir("loopback_bf16_hcwnc8"))
X = np.linspace(-2, 2, 256, dtype=np.float32).reshape(1, 16, 4, 4)


def ort_script(model_path, feeds):
    """What an ONNX Runtime user writes, calls and all: run, IOBinding and
    run_async. Returns the outputs of each."""
    session = ort.InferenceSession(model_path, providers=["CPUExecutionProvider"])
    input_names = [i.name for i in session.get_inputs()]
    output_names = [o.name for o in session.get_outputs()]
    inputs = {name: feeds[name] for name in input_names}

    first = session.run(None, inputs)
    named = session.run(output_names, inputs)

    io_binding = session.io_binding()
    for name in input_names:
        io_binding.bind_cpu_input(name, inputs[name])
    for name in output_names:
        io_binding.bind_output(name)
    session.run_with_iobinding(io_binding)
    bound = io_binding.copy_outputs_to_cpu()
    values = [value.numpy() for value in io_binding.get_outputs()]

    done = threading.Event()
    delivered = {}

    def callback(outputs, user_data, err):
        delivered.update(outputs=outputs, user_data=user_data, err=err,
                         thread=threading.current_thread())
        done.set()

    session.run_async(None, inputs, callback, "frame 1")
    assert done.wait(600)
    return output_names, [first, named, bound, values], delivered


@pytest.mark.parametrize("name", ["conv_bf16", "quant_int8", "loopback_two_inputs"])
def test_onnxruntime_script_gives_the_reference(name):
    inputs, expected = reference(name)
    output_names, results, delivered = ort_script(str(package_dir(name)), inputs)
    assert output_names == list(expected)
    assert delivered["user_data"] == "frame 1" and delivered["err"] == ""
    assert delivered["thread"] is not threading.main_thread()
    for outputs in results + [delivered["outputs"]]:
        assert len(outputs) == len(expected)
        for got, want in zip(outputs, expected.values()):
            np.testing.assert_array_equal(got.view(np.uint8), want.view(np.uint8))


def test_inputs_and_outputs_describe_the_package():
    session = ort.InferenceSession(str(package_dir("loopback_two_inputs")))
    assert [(i.name, i.shape, i.type) for i in session.get_inputs()] == [
        ("image", [1, 8, 2, 2], "tensor(int8)"), ("mask", [1, 2, 2, 2], "tensor(float)")]
    assert [(o.name, o.type) for o in session.get_outputs()] == [
        ("image_out", "tensor(int8)"), ("mask_out", "tensor(float)")]
    # The outputs come in the order asked for.
    inputs, expected = reference("loopback_two_inputs")
    mask, image = session.run(["mask_out", "image_out"], inputs)
    np.testing.assert_array_equal(image, expected["image_out"])
    np.testing.assert_array_equal(mask, expected["mask_out"])
    # ONNX Runtime copies other layouts; so does InferenceSession.
    def unaligned(a):
        storage = np.frombuffer(bytearray(a.nbytes + 1), np.uint8)[1:]
        copy = storage.view(a.dtype).reshape(a.shape)
        copy[...] = a
        return copy

    assert not unaligned(inputs["mask"]).flags.aligned
    for layout in (np.asfortranarray, unaligned):
        feeds = {k: layout(v) for k, v in inputs.items()}
        outputs = session.run(None, feeds)
        np.testing.assert_array_equal(outputs[0], expected["image_out"])
        np.testing.assert_array_equal(outputs[1], expected["mask_out"])


def test_bfloat16_outputs_are_named_so():
    name = "loopback_pl_wo4hw4"
    container = pathlib.Path(package_dir(name)).parent / "pl-converters.fabpak"
    session = ort.InferenceSession(
        str(package_dir(name)),
        providers=[("KorvanNPUExecutionProvider", {"pl_converter_fabpak_path": str(container)})])
    assert [o.type for o in session.get_outputs()] == ["tensor(bfloat16)", "tensor(int8)"]


ARGUMENT_ORDER = "run(output_names, input_feed): the first argument is the list of output names"


@pytest.mark.parametrize("call", [
    lambda s: s.run({"ifm_ddr_0": X}),
    lambda s: s.run({"ifm_ddr_0": X}, None),
    lambda s: s.run({"ifm_ddr_0": X}, ["ofm_ddr_0"]),
    lambda s: s.run("ofm_ddr_0", {"ifm_ddr_0": X}),
    lambda s: s.run(None, [X]),
    lambda s: s.run_async({"ifm_ddr_0": X}, None, lambda *a: None, None),
], ids=["feeds only", "feeds then None", "feeds then names", "one name", "list of arrays",
        "run_async swapped"])
def test_swapped_arguments_name_the_order(call):
    session = ort.InferenceSession(LOOPBACK)
    with pytest.raises(TypeError, match=re.escape(ARGUMENT_ORDER)):
        call(session)
    np.testing.assert_array_equal(session.run(None, {"ifm_ddr_0": X})[0], loopback_expected(X))


def test_run_async_passes_failures_to_the_callback():
    session = ort.InferenceSession(LOOPBACK)
    done = threading.Event()
    seen = []

    def callback(outputs, user_data, err):
        seen.append((outputs, user_data, err))
        done.set()

    # Refused arguments raise at the call, as run() does.
    with pytest.raises(TypeError, match="element types differ"):
        session.run_async(None, {"ifm_ddr_0": X.astype(np.float64)}, callback, 1)
    session.run_async(["ofm_ddr_0"], {"ifm_ddr_0": X}, callback, 2)
    assert done.wait(600)
    outputs, user_data, err = seen[0]
    assert (user_data, err) == (2, "")
    np.testing.assert_array_equal(outputs[0], loopback_expected(X))


PROVIDER_CASES = [
    # (providers, exception, message part)
    (["CUDAExecutionProvider"], ValueError,
     "unknown execution provider 'CUDAExecutionProvider' "
     "(known: KorvanNPUExecutionProvider, CPUExecutionProvider)"),
    ([("KorvanNPUExecutionProvider", "tmk")], TypeError,
     "provider KorvanNPUExecutionProvider: the options must be a dict, given str"),
    ([("KorvanNPUExecutionProvider", {"num_of_trelmrt_thread": 2})], ValueError,
     'unknown option "num_of_trelmrt_thread"; did you mean "num_of_trelmrt_threads"?'),
    ([("CPUExecutionProvider", {"threads": 2})], ValueError,
     "provider CPUExecutionProvider takes no options"),
]


@pytest.mark.parametrize("providers,error,message", PROVIDER_CASES,
                         ids=["unknown", "options not a dict", "unknown option", "cpu options"])
def test_providers_are_checked(providers, error, message):
    with pytest.raises(error) as raised:
        ort.InferenceSession(LOOPBACK, providers=providers)
    assert message in str(raised.value)


def test_provider_options_reach_the_session():
    session = ort.InferenceSession(
        LOOPBACK, providers=[("KorvanNPUExecutionProvider",
                              {"device": "tmk", "num_of_trelmrt_threads": 2}),
                             "CPUExecutionProvider"])
    assert session.get_providers() == ["KorvanNPUExecutionProvider"]
    assert session.get_provider_options() == {
        "KorvanNPUExecutionProvider": {"device": "tmk", "num_of_trelmrt_threads": "2"}}
    assert session._session._native.buffer_sets == 2
    assert ort.InferenceSession(LOOPBACK).get_providers() == ["KorvanNPUExecutionProvider"]
    options = ort.SessionOptions()
    options.add_session_config_entry("num_of_trelmrt_threads", 3)
    assert ort.InferenceSession(LOOPBACK, options)._session._native.buffer_sets == 3


def test_version_is_the_project_version():
    cmake = pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt"
    project = re.search(r"project\(korvanrt VERSION ([0-9.]+)", cmake.read_text()).group(1)
    assert korvanrt.__version__ == project


def test_end_profiling_names_the_written_profile(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    options = ort.SessionOptions()
    options.enable_profiling = True
    session = ort.InferenceSession(LOOPBACK, sess_options=options)
    session.run(None, {"ifm_ddr_0": X})
    profile = session.end_profiling()
    assert profile == str(tmp_path / "cpu_inference_summary_loopback_bf16_hcwnc8.json")
    assert pathlib.Path(profile).is_file()
    assert ort.InferenceSession(LOOPBACK).end_profiling() == ""


CLOSED_CALLS = [
    ("run", lambda s: s.run({"ifm_ddr_0": X})),
    ("run_async", lambda s: s.run_async({"ifm_ddr_0": X})),
    ("io_binding", lambda s: s.io_binding()),
    ("ort run", lambda s: ort.InferenceSession.run(s, None, {"ifm_ddr_0": X})),
    ("ort run_async",
     lambda s: ort.InferenceSession.run_async(s, None, {"ifm_ddr_0": X}, print, None)),
]


def _closed_pair():
    plain = korvanrt.Session(LOOPBACK)
    plain.close()
    wrapped = ort.InferenceSession(LOOPBACK)
    wrapped.close()
    return plain, wrapped


@pytest.mark.parametrize("what,call", CLOSED_CALLS, ids=[c[0] for c in CLOSED_CALLS])
def test_calls_on_a_closed_session_say_so(what, call):
    plain, wrapped = _closed_pair()
    session = wrapped if what.startswith("ort") else plain
    with pytest.raises(korvanrt.SessionClosedError, match="^session is closed$"):
        call(session)
    assert isinstance(korvanrt.SessionClosedError(), korvanrt.Error)
    session.close()  # again: nothing happens
    assert plain.closed

