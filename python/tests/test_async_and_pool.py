"""run_async and the pooled device buffers give the bits of run."""

import concurrent.futures
import threading

import numpy as np
import pytest

import korvanrt
from conftest import loopback_expected, package_dir, reference


def frames(count):
    rng = np.random.default_rng(11)
    return [rng.standard_normal((1, 16, 4, 4), dtype=np.float32) for _ in range(count)]


def test_run_async_results_match_run():
    session = korvanrt.Session(package_dir("loopback_bf16_hcwnc8"),
                               options={"num_of_trelmrt_threads": 2})
    inputs = frames(20)
    futures = [session.run_async({"ifm_ddr_0": x}) for x in inputs]
    for x, future in zip(inputs, futures):
        assert isinstance(future, concurrent.futures.Future)
        np.testing.assert_array_equal(future.result(timeout=60)["ofm_ddr_0"],
                                      loopback_expected(x))
    session.close()


def test_run_async_takes_the_inputs_when_called():
    # One buffer set: most inferences wait in the queue while the caller
    # overwrites their arrays.
    session = korvanrt.Session(package_dir("loopback_bf16_hcwnc8"))
    inputs = frames(40)
    expected = [loopback_expected(x) for x in inputs]
    futures = []
    for x in inputs:
        futures.append(session.run_async({"ifm_ddr_0": x}))
        x[:] = 0
    for want, future in zip(expected, futures):
        np.testing.assert_array_equal(future.result(timeout=600)["ofm_ddr_0"], want)
    session.close()


def test_run_async_racing_close_says_the_session_is_closed():
    # Every inference accepted before close() runs to its result; every call
    # after it raises the package's own error, never one of the executor's.
    session = korvanrt.Session(package_dir("loopback_bf16_hcwnc8"))
    x = frames(1)[0]
    stop = threading.Event()

    def closer():
        while not stop.is_set():
            session.close()

    futures, refused = [], []
    thread = threading.Thread(target=closer)
    thread.start()
    try:
        for _ in range(200):
            try:
                futures.append(session.run_async({"ifm_ddr_0": x}))
            except korvanrt.SessionClosedError as error:
                refused.append(str(error))
        for future in futures:
            np.testing.assert_array_equal(future.result(timeout=600)["ofm_ddr_0"],
                                          loopback_expected(x))
    finally:
        stop.set()
        thread.join()
    assert len(futures) + len(refused) == 200
    assert set(refused) <= {"session is closed"}
    with pytest.raises(korvanrt.SessionClosedError, match="session is closed"):
        session.run_async({"ifm_ddr_0": x})


@pytest.mark.parametrize("name", ["conv_bf16", "quant_int8", "loopback_two_inputs"])
def test_pooled_buffers_match_the_reference(name):
    inputs, expected = reference(name)
    session = korvanrt.Session(package_dir(name))
    with session.io_binding() as binding:
        for _ in range(3):
            outputs = binding.run(inputs)
            for key, want in expected.items():
                np.testing.assert_array_equal(outputs[key].view(np.uint8), want.view(np.uint8))
    assert binding.closed
    with pytest.raises(ValueError, match="closed"):
        binding.run(inputs)
    # The buffers went back: a second binding gets them.
    with session.io_binding() as again:
        again.run(inputs)


def test_pooled_binding_takes_one_model_batch(loopback):
    with loopback.io_binding() as binding:
        with pytest.raises(ValueError, match="one model batch"):
            binding.run({"ifm_ddr_0": np.zeros((2, 16, 4, 4), np.float32)})
        x = frames(1)[0]
        np.testing.assert_array_equal(binding.run({"ifm_ddr_0": x})["ofm_ddr_0"],
                                      loopback_expected(x))
