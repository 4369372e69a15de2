"""Fixtures of the server tests: a model repository made of the example
packages, and korvanrt-serve started on it on ephemeral 127.0.0.1 ports."""

import json
import os
import queue
import signal
import subprocess
import threading
from pathlib import Path

import numpy as np
import pytest

SERVE = os.environ["KORVANRT_SERVE"]
EXAMPLES = Path(os.environ["KORVANRT_EXAMPLES_DIR"])


def reference(example):
    """(inputs, outputs) of an example's reference set: name -> array, in
    the model's order; bfloat16 arrays as their uint16 bit patterns."""
    root = EXAMPLES / example / "reference"
    manifest = json.loads((root / "manifest.json").read_text())
    part = manifest["partitions"][0]
    load = lambda entries: {e["name"]: np.load(root / e["file"]) for e in entries}
    return load(part["inputs"]), load(part["outputs"])


class Server:
    """A running korvanrt-serve; its log lines (JSON) collect in `events`."""

    def __init__(self, repository, *args, env=None):
        self.repository = Path(repository)
        self.examples = EXAMPLES
        self.process = subprocess.Popen(
            [SERVE, "--model-repository", str(repository), "--http-port", "0",
             "--grpc-port", "0", "--log-format", "json", *args],
            stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
            env={**os.environ, **(env or {})})
        self.events = []
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.http_port = self.grpc_port = None
        while True:
            event = self.wait_event(("server_ready", "server_failed"))
            if event["event"] == "server_failed":
                raise RuntimeError(f"korvanrt-serve failed: {event}")
            if event["event"] == "server_ready":
                break
        for event in self.events:
            if event["event"] == "http_listening":
                self.http_port = event["port"]
            if event["event"] == "grpc_listening":
                self.grpc_port = event["port"]

    @staticmethod
    def examples_dir():
        return EXAMPLES

    def _read(self):
        for line in self.process.stderr:
            self._lines.put(line)
        self._lines.put(None)

    def wait_event(self, names):
        """The next log event named one of `names` (earlier ones are kept)."""
        while True:
            line = self._lines.get()
            if line is None:
                raise RuntimeError(f"korvanrt-serve ended: {self.events}")
            try:
                event = json.loads(line)
            except json.JSONDecodeError:
                continue
            self.events.append(event)
            if event["event"] in names:
                return event

    @property
    def url(self):
        return f"http://127.0.0.1:{self.http_port}"

    def stop(self, sig=signal.SIGTERM):
        """Signals the server and returns its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.process.wait()


def make_repository(root):
    """The standard repository: two versions of one model (directory and
    .kpkg), int8 and multi-input models, a model whose bf16 output needs the
    package's converters (config options), a batching model and one that
    cannot load."""
    root = Path(root)

    def version(model, number, source):
        d = root / model / str(number)
        d.mkdir(parents=True)
        (d / source.name).symlink_to(source)

    version("conv", 1, EXAMPLES / "conv_bf16" / "conv_bf16")
    version("conv", 2, EXAMPLES / "conv_bf16" / "conv_bf16.kpkg")
    version("quant", 1, EXAMPLES / "quant_int8" / "quant_int8")
    version("two_inputs", 1, EXAMPLES / "loopback_two_inputs" / "loopback_two_inputs")
    version("loop_int8", 1, EXAMPLES / "loopback_int8_hcwnc8" / "loopback_int8_hcwnc8")
    version("wo4hw4", 1, EXAMPLES / "loopback_pl_wo4hw4" / "loopback_pl_wo4hw4")
    fabpak = EXAMPLES / "loopback_pl_wo4hw4" / "pl-converters.fabpak"
    (root / "wo4hw4" / "config.json").write_text(
        json.dumps({"options": {"pl_converter_fabpak_path": str(fabpak)}}))
    version("batched", 1, EXAMPLES / "conv_bf16" / "conv_bf16")
    (root / "batched" / "config.json").write_text(json.dumps({
        "buffer_sets": 1,
        "dynamic_batching": {"max_batch": 8, "max_queue_delay_us": 20000}}))
    (root / "broken" / "1").mkdir(parents=True)
    return root


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(make_repository(tmp_path_factory.mktemp("repository")))
    yield s
    assert s.stop() == 0
