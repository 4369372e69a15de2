"""Run Korvan model packages with libkorvanrt from Python.

    import numpy as np, korvanrt
    session = korvanrt.Session("build/examples/conv_bf16/conv_bf16")
    x = np.random.rand(*session.inputs[0].shape).astype(session.inputs[0].dtype)
    y = session.run({session.inputs[0].name: x})["ofm_ddr_0"]

A session runs on the package's caller side: NumPy arrays of the shapes and
dtypes `session.inputs` and `session.outputs` give. bfloat16 tensors are
exchanged as their 16-bit patterns (dtype uint16), like the .npy files of
korvanrt-run. The runtime library and the emulated device library come with
the package (korvanrt/lib/).
"""

import concurrent.futures
import json
import threading
from typing import NamedTuple, Optional, Tuple

import numpy as np

from ._korvanrt import Error
from . import _korvanrt

__all__ = ["Error", "IOBinding", "InferenceSession", "Session", "SessionClosedError",
           "SessionOptions", "TensorInfo", "__version__"]

try:
    from ._version import __version__
except ImportError:  # the source tree, not a build of it
    __version__ = "0+unknown"


class SessionClosedError(Error):
    """A call on a session after its close()."""

    def __init__(self, message="session is closed"):
        super().__init__(message)


_SWAPPED = ("Session.{}(feeds, outputs=None): the first argument is the dict of inputs, the "
            "second the list of output names; korvanrt.InferenceSession takes ONNX Runtime's "
            "run(output_names, input_feed)")


class TensorInfo(NamedTuple):
    """One input or output: the caller's side (name, shape, NumPy dtype; the
    first extent may be any multiple of shape[0]) and the package's entry
    as `korvanrt-run info --json` shows it (cpu and device ("hw") dtype,
    format and shape, quantization)."""

    name: str
    shape: Tuple[int, ...]
    dtype: Optional[np.dtype]
    entry: dict


class Session:
    """A model session on a package.

    package: a package directory, an in-memory package file (.kpkg), or the
        bytes of one (copied once into memory the session keeps).
    device:  the device generation ("tmk", "pvk", "Tamsk", "Pavik", "nd2").
    options: runtime options by name, as Python values (bool, int, str);
        unknown names are refused with the list of known ones.
    model:   the entry of an in-memory package that holds several models.

    Calls on one session may come from any number of threads; the runtime
    works without the interpreter's lock, so they run at the same time (up to
    the option num_of_trelmrt_threads on the device).
    """

    def __init__(self, package, device="tmk", options=None, model=""):
        self._native = _korvanrt.Session(package, device, options, model)
        self._info = json.loads(self._native.info_json())
        entries = self._info["partitions"][0] if self._info["partitions"] else {}
        self.inputs = self._describe(self._native.inputs, entries.get("inputs", []))
        self.outputs = self._describe(self._native.outputs, entries.get("outputs", []))
        self._executor = None
        self._executor_lock = threading.Lock()
        self._closed = False

    @staticmethod
    def _describe(native, entries):
        return [TensorInfo(name, tuple(shape), dtype, entry)
                for (name, shape, dtype), entry in zip(native, entries)]

    def _open(self):
        native = self._native
        if native is None or self._closed:
            raise SessionClosedError()
        return native

    def info(self):
        """What the package holds, as `korvanrt-run info --json` prints it."""
        return json.loads(json.dumps(self._info))

    @property
    def closed(self):
        return self._closed

    def run(self, feeds, outputs=None):
        """One inference: `feeds` maps every input name to a C-contiguous
        array of its dtype and shape (the first extent any multiple of the
        model's batch). The arrays are read in place; other layouts are
        refused (numpy.ascontiguousarray makes one). `outputs` picks output
        names; by default every output is returned. Returns {name: array}.

        Raises ValueError/TypeError for wrong names, shapes, dtypes or
        layouts, and korvanrt.Error with the runtime's message when the
        inference fails; the session stays usable either way."""
        if isinstance(outputs, dict):
            raise TypeError(_SWAPPED.format("run"))
        return self._open().run(feeds, outputs)

    def run_async(self, feeds, outputs=None):
        """Starts an inference and returns a concurrent.futures.Future of its
        result dict. The feeds are checked now (errors raise here) and the
        inputs copied before the call returns: writing into the arrays
        afterwards does not change this inference. The inference is queued
        on the session's worker threads; up to num_of_trelmrt_threads run at
        once."""
        return self._run_async(feeds, outputs)

    def _run_async(self, feeds, outputs, finish=None):
        """run_async; with `finish`, the worker calls finish(result, None) or
        finish(None, exception) once the inference has run."""
        if isinstance(outputs, dict):
            raise TypeError(_SWAPPED.format("run_async"))
        with self._executor_lock:
            native = self._open()
            if self._executor is None:
                self._executor = concurrent.futures.ThreadPoolExecutor(
                    max_workers=native.buffer_sets, thread_name_prefix="korvanrt")
            pending = native.submit(feeds, outputs)
            # Submitted under the lock: close() cannot shut the executor
            # down between the two steps.
            if finish is None:
                return self._executor.submit(pending.result)
            return self._executor.submit(_deliver, pending, finish)

    def io_binding(self):
        """Device buffers lent by the session's I/O tensor pool, for a loop
        of inferences of one model batch each: the runtime converts the
        arrays straight into them and the results out of them. Use it as a
        context manager (or call close()) to give the buffers back; while
        every buffer set is lent, the next io_binding() waits for one."""
        return IOBinding(self._open().lend_buffers())

    def close(self):
        """Waits for the inferences started with run_async and ends the
        session; later calls raise SessionClosedError ("session is closed").
        Bindings still open keep the runtime's session until they close.
        Closing again does nothing."""
        with self._executor_lock:
            executor, self._executor = self._executor, None
            self._closed = True
        if executor is not None:
            executor.shutdown(wait=True)
        # Calls running on other threads hold their own reference: the
        # runtime's session ends when the last of them returns.
        self._native = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _deliver(pending, finish):
    try:
        result = pending.result()
    except Exception as error:  # handed to the caller's callback
        finish(None, error)
    else:
        finish(result, None)


class IOBinding:
    """Pooled device buffers of one session (see Session.io_binding)."""

    def __init__(self, native):
        self._native = native

    def run(self, feeds, outputs=None):
        """As Session.run, through the lent buffers (one model batch)."""
        return self._native.run(feeds, outputs)

    def close(self):
        self._native.close()

    @property
    def closed(self):
        return not self._native.open

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


from .inference_session import (  # noqa: E402 - built on Session
    InferenceSession, NodeArg, OrtValue, RunOptions, SessionOptions, get_available_providers)
