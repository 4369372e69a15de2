"""The wheel installs into a fresh virtual environment (system site packages
for NumPy, no network) and runs an example from there, with the runtime
library of the wheel's korvanrt/lib."""

import os
import pathlib
import subprocess
import sys
import venv

import pytest

from conftest import EXAMPLES

DIST = pathlib.Path(os.environ.get("KORVANRT_WHEEL_DIR", "build/python/dist"))

CHECK = """
import json, pathlib, sys
import numpy as np, korvanrt
example = pathlib.Path(sys.argv[1])
session = korvanrt.Session(example / example.name)
ref = pathlib.Path(session.info()["reference"])
first = json.loads((ref / "manifest.json").read_text())["partitions"][0]
feeds = {e["name"]: np.load(ref / e["file"]) for e in first["inputs"]}
out = session.run(feeds)
for e in first["outputs"]:
    np.testing.assert_array_equal(out[e["name"]], np.load(ref / e["file"]))
maps = pathlib.Path("/proc/self/maps").read_text()
print(korvanrt.__file__)
print(korvanrt.__version__)
print(sorted({l.split()[-1] for l in maps.splitlines() if "libkorvanrt.so" in l}))
"""


def venv_available():
    try:
        import ensurepip  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.skipif(not venv_available(), reason="this interpreter has no ensurepip: "
                    "venv cannot install pip (Debian: apt-get install python3-venv)")
def test_wheel_installs_and_runs_an_example(tmp_path):
    wheels = sorted(DIST.glob("korvanrt-*.whl"))
    assert wheels, f"no wheel in {DIST} (make python builds it)"
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    assert f"-{tag}-{tag}-linux_" in wheels[-1].name
    env_dir = tmp_path / "env"
    venv.EnvBuilder(system_site_packages=True, with_pip=True).create(env_dir)
    python = env_dir / "bin" / "python"
    clean = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps",
                    "--disable-pip-version-check", wheels[-1]], check=True, env=clean)
    done = subprocess.run([python, "-c", CHECK, EXAMPLES / "conv_bf16"], check=True, env=clean,
                          cwd=tmp_path, capture_output=True, text=True)
    module, version, libraries = done.stdout.splitlines()
    assert wheels[-1].name.startswith(f"korvanrt-{version}-")
    site = env_dir / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}" / \
        "site-packages" / "korvanrt"
    assert pathlib.Path(module).parent == site
    assert libraries == str([str(site / "lib" / "libkorvanrt.so")])
