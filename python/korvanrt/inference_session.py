"""InferenceSession: korvanrt with the calling conventions of ONNX Runtime's
Python API, so that a script written for it runs by changing the import and
the model file name:

    import korvanrt as ort
    session = ort.InferenceSession("build/examples/conv_bf16/conv_bf16")
    name = session.get_inputs()[0].name
    y = session.run(None, {name: x})[0]

It is a thin layer over korvanrt.Session: the same packages, arrays, errors
and threads.
"""

import os
import sys
from typing import List, NamedTuple

import numpy as np

from . import Session as _Session

__all__ = ["InferenceSession", "IOBinding", "NodeArg", "OrtValue", "RunOptions",
           "SessionOptions", "get_available_providers"]

PROVIDER = "KorvanNPUExecutionProvider"
# ONNX Runtime lists its CPU provider last, as the fallback. Here the model
# runs on the device either way; the name is accepted so that such lists work.
CPU_PROVIDER = "CPUExecutionProvider"
KNOWN_PROVIDERS = (PROVIDER, CPU_PROVIDER)

# The caller-side element types as packages write them -> ONNX's names.
_ONNX_TYPES = {"float": "float", "fp32": "float", "float32": "float", "bf16": "bfloat16",
               "bfloat16": "bfloat16", "int8": "int8", "uint8": "uint8", "int16": "int16",
               "uint16": "uint16", "int32": "int32", "bool": "bool"}

_ARGUMENT_ORDER = ("run(output_names, input_feed): the first argument is the list of output "
                   "names (or None), the second the dict of inputs")


def get_available_providers():
    return list(KNOWN_PROVIDERS)


class NodeArg(NamedTuple):
    """One input or output: name, shape (list; the first extent may be any
    multiple of shape[0]) and element type as ONNX names it
    ("tensor(float)", "tensor(bfloat16)", ...)."""

    name: str
    shape: List[int]
    type: str


class SessionOptions:
    """Options of an InferenceSession.

    enable_profiling: the runtime's layer profiling (option
        "vistrel_profiling"); end_profiling() ends the session and returns
        the file the runtime wrote.
    add_session_config_entry(key, value): any runtime option by name, as
        korvanrt.Session takes them (bool, int or str values).
    Other attributes of ONNX Runtime's SessionOptions may be set; nothing
    reads them.
    """

    def __init__(self):
        self.enable_profiling = False
        self._entries = {}

    def add_session_config_entry(self, key, value):
        self._entries[str(key)] = value

    def get_session_config_entry(self, key):
        return self._entries[key]

    def options(self):
        """The runtime options these settings give."""
        options = dict(self._entries)
        if self.enable_profiling:
            options["vistrel_profiling"] = True
        return options


class RunOptions:
    """Accepted for ONNX Runtime's signatures; nothing in it changes a run."""

    def __init__(self):
        self.log_severity_level = 2
        self.run_tag = ""


def _providers(providers):
    """(device, runtime options, [(name, options)]) from ONNX Runtime's
    providers argument: names, or (name, options) pairs."""
    device, options, chosen = "tmk", {}, []
    for item in providers or [PROVIDER]:
        if isinstance(item, (tuple, list)) and len(item) == 2:
            name, given = item
        else:
            name, given = item, {}
        if not isinstance(name, str) or name not in KNOWN_PROVIDERS:
            raise ValueError(f"unknown execution provider {name!r} "
                             f"(known: {', '.join(KNOWN_PROVIDERS)})")
        if not isinstance(given, dict):
            raise TypeError(f"provider {name}: the options must be a dict, "
                            f"given {type(given).__name__}")
        if name == CPU_PROVIDER:
            if given:
                raise ValueError(f"provider {name} takes no options")
            continue
        given = dict(given)
        device = str(given.pop("device", device))
        options.update(given)
        chosen.append((name, dict(given, device=device)))
    if not chosen:
        chosen.append((PROVIDER, {"device": device}))
    return device, options, chosen


def _contiguous(feeds):
    if not isinstance(feeds, dict):
        raise TypeError(f"{_ARGUMENT_ORDER}; input_feed is a {type(feeds).__name__}")
    return {name: _readable(value) for name, value in feeds.items()}


def _readable(value):
    """The array as the session reads it (C-contiguous and aligned): copied
    if it is not, as ONNX Runtime does."""
    if isinstance(value, np.ndarray):
        return np.require(value, requirements=["C", "A"])
    return value


def _output_names(output_names):
    if isinstance(output_names, dict):
        raise TypeError(f"{_ARGUMENT_ORDER}; the first argument given is a dict")
    if output_names is None:
        return None
    if isinstance(output_names, str):
        raise TypeError(f"{_ARGUMENT_ORDER}; output_names is a str, not a list of names")
    return list(output_names)


class InferenceSession:
    """A session on a model package with ONNX Runtime's calling conventions.

    path_or_bytes: a package directory, an in-memory package file (.kpkg)
        or the bytes of one.
    providers: None, a list of provider names, or (name, options) pairs;
        "KorvanNPUExecutionProvider" takes "device" (as korvanrt.Session)
        and runtime options by name.
    sess_options: a korvanrt.SessionOptions.
    """

    def __init__(self, path_or_bytes, sess_options=None, providers=None, provider_options=None,
                 **kwargs):
        if provider_options is not None:
            if providers is None or len(provider_options) != len(providers):
                raise ValueError("provider_options: one dict for each of the providers")
            providers = list(zip(providers, provider_options))
        device, options, self._providers = _providers(providers)
        if sess_options is not None:
            if not isinstance(sess_options, SessionOptions):
                raise TypeError("sess_options: expected a korvanrt.SessionOptions, given "
                                f"{type(sess_options).__name__}")
            options.update(sess_options.options())
        model = kwargs.pop("model", "")
        if kwargs:
            raise TypeError(f"unexpected arguments: {', '.join(sorted(kwargs))}")
        self._profiling = bool(options.get("vistrel_profiling"))
        self._session = _Session(path_or_bytes, device=device, options=options, model=model)
        self._info = self._session.info()
        entries = self._info["partitions"][0] if self._info["partitions"] else {}
        self._inputs = self._describe(self._session.inputs, entries.get("inputs", []))
        self._outputs = self._describe(self._session.outputs, entries.get("outputs", []))

    @staticmethod
    def _describe(infos, entries):
        described = []
        for info, entry in zip(infos, entries):
            dtype = entry.get("cpu", {}).get("dtype", "")
            described.append(NodeArg(info.name, list(info.shape),
                                     f"tensor({_ONNX_TYPES.get(dtype, dtype)})"))
        return described

    def get_inputs(self):
        return list(self._inputs)

    def get_outputs(self):
        return list(self._outputs)

    def get_providers(self):
        return [name for name, _ in self._providers]

    def get_provider_options(self):
        return {name: {key: str(value) for key, value in options.items()}
                for name, options in self._providers}

    def run(self, output_names, input_feed=None, run_options=None):
        """The outputs named (None: all, in the model's order) as a list of
        arrays, for the inputs of input_feed {name: array}."""
        names = _output_names(output_names)
        if input_feed is None:
            raise TypeError(f"{_ARGUMENT_ORDER}; no input_feed given")
        results = self._session.run(_contiguous(input_feed), names)
        return [results[n] for n in names or (o.name for o in self._outputs)]

    def run_async(self, output_names, input_feed, callback, user_data, run_options=None):
        """Starts an inference and returns; callback(outputs, user_data, error)
        is called on one of the session's worker threads when it has run:
        outputs a list as run() gives, error "" (or the failure's message,
        outputs then empty). Wrong arguments raise here."""
        names = _output_names(output_names)
        if not callable(callback):
            raise TypeError("run_async: callback must be callable")
        order = names or [o.name for o in self._outputs]

        def finish(results, error):
            try:
                if error is None:
                    callback([results[n] for n in order], user_data, "")
                else:
                    callback([], user_data, str(error) or type(error).__name__)
            except BaseException as failure:  # noqa: B036 - reported, not lost
                sys.unraisablehook(_Unraisable(failure, callback))

        self._session._run_async(_contiguous(input_feed), names, finish)

    def io_binding(self):
        return IOBinding(self)

    def run_with_iobinding(self, iobinding, run_options=None):
        iobinding._run(self._session)

    def end_profiling(self):
        """Ends the session (the runtime writes its profile when the session
        ends) and returns the path of the session's stage profile, or "" when
        profiling is off."""
        if not self._profiling:
            return ""
        self.close()
        return os.path.abspath(f"cpu_inference_summary_{_file_name_part(self._info['model'])}.json")

    def close(self):
        """Waits for the inferences started with run_async and ends the session;
        later calls raise korvanrt.SessionClosedError."""
        self._session.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _file_name_part(name):
    """The model's name as the runtime puts it into profile file names."""
    return name.replace("/", "_")


class _Unraisable:
    """What sys.unraisablehook reports for a failing callback."""

    def __init__(self, failure, callback):
        self.exc_type = type(failure)
        self.exc_value = failure
        self.exc_traceback = failure.__traceback__
        self.err_msg = "Exception in the run_async callback"
        self.object = callback


class OrtValue:
    """An output held by an IOBinding, as ONNX Runtime's OrtValue shows it."""

    def __init__(self, array, node):
        self._array = array
        self._type = node.type

    def numpy(self):
        return self._array

    def shape(self):
        return list(self._array.shape)

    def data_type(self):
        return self._type

    def element_type(self):
        return self._array.dtype.type

    def device_name(self):
        return "cpu"

    def is_tensor(self):
        return True

    def has_value(self):
        return True


class IOBinding:
    """Inputs and outputs bound by name for run_with_iobinding. Bound input
    arrays are read when the session runs (writes into them before a run
    reach it); the outputs of the last run are kept until the next one."""

    def __init__(self, session):
        self._session = session
        self._inputs = {}
        self._outputs = []
        self._results = None

    def bind_cpu_input(self, name, arr_on_cpu):
        if not isinstance(arr_on_cpu, np.ndarray):
            raise TypeError(f"input {name}: expected a numpy.ndarray, "
                            f"given {type(arr_on_cpu).__name__}")
        self._inputs[name] = _readable(arr_on_cpu)

    def bind_output(self, name, device_type="cpu", device_id=0, element_type=None, shape=None,
                    buffer_ptr=None):
        if device_type != "cpu" or buffer_ptr is not None:
            raise ValueError(f"output {name}: only outputs on the CPU into new arrays can be bound")
        if name not in self._outputs:
            self._outputs.append(name)

    def clear_binding_inputs(self):
        self._inputs = {}

    def clear_binding_outputs(self):
        self._outputs = []
        self._results = None

    def synchronize_inputs(self):
        pass

    def synchronize_outputs(self):
        pass

    def _run(self, session):
        names = list(self._outputs) or [o.name for o in self._session.get_outputs()]
        results = session.run(self._inputs, names)
        self._results = [(n, results[n]) for n in names]

    def _check_ran(self):
        if self._results is None:
            raise ValueError("the binding holds no outputs: run_with_iobinding has not run it")
        return self._results

    def copy_outputs_to_cpu(self):
        return [array.copy() for _, array in self._check_ran()]

    def get_outputs(self):
        nodes = {o.name: o for o in self._session.get_outputs()}
        return [OrtValue(array, nodes[name]) for name, array in self._check_ran()]
