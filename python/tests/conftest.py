"""Shared fixtures: the example packages of the build and their reference
inputs and outputs. CTest sets KORVANRT_EXAMPLES_DIR and puts the build's
korvanrt package on PYTHONPATH."""

import json
import os
import pathlib

import numpy as np
import pytest

EXAMPLES = pathlib.Path(os.environ.get("KORVANRT_EXAMPLES_DIR", "build/examples"))


def plain_examples():
    """Examples with an in-memory form: the plain ones."""
    return sorted(p.name for p in EXAMPLES.iterdir() if (p / f"{p.name}.kpkg").is_file())


def package_dir(name):
    return EXAMPLES / name / name


def example_options(name):
    """Session options an example needs: the converter container of the
    examples whose tensors take the programmable-logic converters (some have
    no CPU conversion)."""
    container = EXAMPLES / name / "pl-converters.fabpak"
    return {"pl_converter_fabpak_path": str(container)} if container.is_file() else {}


def reference(name):
    """({input: array}, {output: array}) of the example's reference set."""
    directory = EXAMPLES / name / "reference"
    manifest = json.loads((directory / "manifest.json").read_text())
    first = manifest["partitions"][0]
    load = lambda entries: {e["name"]: np.load(directory / e["file"]) for e in entries}
    return load(first["inputs"]), load(first["outputs"])


@pytest.fixture(scope="module")
def loopback():
    """A session on the 1x16x4x4 float loopback (bf16 on the device)."""
    import korvanrt

    return korvanrt.Session(package_dir("loopback_bf16_hcwnc8"))


def loopback_expected(x):
    """What the loopback returns for float32 x: x rounded to bfloat16
    (nearest even), back to float32."""
    bits = x.astype(np.float32).view(np.uint32)
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000
    return rounded.astype(np.uint32).view(np.float32)
