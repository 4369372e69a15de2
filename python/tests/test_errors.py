"""Refused calls: each raises a clear exception naming what is wrong, and the
session runs normally afterwards."""

import numpy as np
import pytest

import korvanrt
from conftest import loopback_expected, package_dir

X = np.linspace(-2, 2, 256, dtype=np.float32).reshape(1, 16, 4, 4)
LOOPBACK = package_dir("loopback_bf16_hcwnc8")

RUN_ERRORS = [
    # (what, feeds, outputs, exception, message part)
    ("unknown input", {"ifm_ddr_1": X}, None, ValueError,
     'unknown input "ifm_ddr_1"; did you mean "ifm_ddr_0"?'),
    ("missing input", {}, None, ValueError, "no data for input ifm_ddr_0"),
    ("dtype", {"ifm_ddr_0": X.astype(np.float64)}, None, TypeError,
     "input ifm_ddr_0: expected float [1, 16, 4, 4], given float64 [1, 16, 4, 4]: "
     "element types differ"),
    ("byte order", {"ifm_ddr_0": X.astype(">f4")}, None, TypeError, "element types differ"),
    ("extent", {"ifm_ddr_0": np.zeros((1, 16, 4, 5), np.float32)}, None, ValueError,
     "input ifm_ddr_0: expected float [1, 16, 4, 4], given float [1, 16, 4, 5]: extent 3 differs"),
    ("rank", {"ifm_ddr_0": X.reshape(16, 4, 4)}, None, ValueError, "ranks differ"),
    ("empty batch", {"ifm_ddr_0": np.zeros((0, 16, 4, 4), np.float32)}, None, ValueError,
     "the first extent must be a positive multiple of 1"),
    ("not contiguous", {"ifm_ddr_0": np.zeros((1, 4, 4, 16), np.float32).transpose(0, 3, 1, 2)},
     None, ValueError, "input ifm_ddr_0: the array is not C-contiguous and aligned"),
    ("not an array", {"ifm_ddr_0": X.tolist()}, None, TypeError,
     "input ifm_ddr_0: expected a numpy.ndarray, given list"),
    ("unknown output", {"ifm_ddr_0": X}, ["ofm"], ValueError, 'unknown output "ofm"'),
    ("ONNX Runtime's order", None, {"ifm_ddr_0": X}, TypeError,
     "Session.run(feeds, outputs=None): the first argument is the dict of inputs, the second "
     "the list of output names; korvanrt.InferenceSession takes ONNX Runtime's "
     "run(output_names, input_feed)"),
]


@pytest.mark.parametrize("what,feeds,outputs,error,message", RUN_ERRORS,
                         ids=[c[0] for c in RUN_ERRORS])
def test_refused_inference_leaves_the_session_usable(loopback, what, feeds, outputs, error,
                                                     message):
    with pytest.raises(error) as raised:
        loopback.run(feeds, outputs)
    assert message in str(raised.value)
    with pytest.raises(error):
        loopback.run_async(feeds, outputs)
    np.testing.assert_array_equal(loopback.run({"ifm_ddr_0": X})["ofm_ddr_0"],
                                  loopback_expected(X))


SESSION_ERRORS = [
    # (what, arguments, exception, message part)
    ("missing package", dict(package="no/such/package"), FileNotFoundError,
     "no/such/package: no such package"),
    ("not a package", dict(package=b"not a package"), korvanrt.Error,
     "not a valid in-memory model package"),
    ("unknown option", dict(options={"num_of_trelmrt_thread": 2}), ValueError,
     'unknown option "num_of_trelmrt_thread"; did you mean "num_of_trelmrt_threads"? (known: '),
    ("option type", dict(options={"num_of_trelmrt_threads": "2"}), TypeError,
     "option num_of_trelmrt_threads: '2' is not a 32-bit integer"),
    ("option bool type", dict(options={"use_host_ptr": "yes"}), TypeError,
     "option use_host_ptr: 'yes' is not true or false"),
    ("option range", dict(options={"gops": -1}), ValueError,
     'option gops: "-1" is not an unsigned 32-bit integer'),
    ("unknown device", dict(device="tmq"), ValueError, 'unknown device "tmq"; did you mean "tmk"?'),
    # Values the runtime would take for something else: an unknown runner
    # type runs on the device, a missing container converts on the CPU.
    ("runner type", dict(options={"runner_type": "ktsim"}), ValueError,
     'unknown runner_type "ktsim"; did you mean "ktesim"? (known: hw, ktesim, tvg_be, tvg_mlir)'),
    ("converter container", dict(options={"pl_converter_fabpak_path": "no/such/x.fabpk"}),
     ValueError, 'option pl_converter_fabpak_path: "no/such/x.fabpk" does not exist'),
    # The runtime's own refusal, with its message.
    ("runtime refusal", dict(options={"num_of_trelmrt_threads": 9}), korvanrt.Error,
     "Number of TRELM Runtime threads (num_of_trelmrt_threads) cannot exceed 8!"),
]


@pytest.mark.parametrize("what,arguments,error,message", SESSION_ERRORS,
                         ids=[c[0] for c in SESSION_ERRORS])
def test_refused_session(what, arguments, error, message):
    arguments = {"package": LOOPBACK, **arguments}
    with pytest.raises(error) as raised:
        korvanrt.Session(**arguments)
    assert message in str(raised.value)


def test_runtime_errors_are_runtime_errors():
    assert issubclass(korvanrt.Error, RuntimeError)


def test_typed_options_reach_the_runtime():
    session = korvanrt.Session(LOOPBACK, options={"num_of_trelmrt_threads": 2,
                                                  "use_host_ptr": False,
                                                  "rounding_mode": "round-to-nearest-even"})
    np.testing.assert_array_equal(session.run({"ifm_ddr_0": X})["ofm_ddr_0"], loopback_expected(X))


def test_inference_failure_carries_the_runtime_message():
    """With use_host_ptr the runtime maps the caller's arrays and refuses any
    not on a page boundary: its message reaches Python, from run and through
    a future, and the session keeps answering."""
    session = korvanrt.Session(LOOPBACK, options={"use_host_ptr": True})
    storage = np.zeros(256 + 16, np.float32)
    start = 1 if storage.ctypes.data % 4096 == 0 else 0
    x = storage[start:start + 256].reshape(1, 16, 4, 4)
    message = "Input user buffer ptr 0 for BO creation is not 4k aligned!"
    for _ in range(2):
        with pytest.raises(korvanrt.Error) as raised:
            session.run({"ifm_ddr_0": x})
        assert message in str(raised.value)
    failed = session.run_async({"ifm_ddr_0": x}).exception(timeout=60)
    assert isinstance(failed, korvanrt.Error) and message in str(failed)
    session.close()
