"""Packs the korvanrt Python package into a wheel, offline.

Run by the build (`make python`), not by hand: KORVANRT_WHEEL_ROOT is a
site-packages directory staged by `cmake --install <build> --component
python_env`, holding korvanrt/ (the extension module, __init__.py and lib/
with the runtime library and the emulated device library) and korvan/ (the
reference model). The wheel is tagged for the interpreter running this
script: it carries a compiled extension.
"""

import os
import re

from setuptools import Distribution, setup

ROOT = os.environ["KORVANRT_WHEEL_ROOT"]
VERSION = os.environ.get("KORVANRT_WHEEL_VERSION", "0")


class BinaryDistribution(Distribution):
    """A distribution with compiled code: a platform wheel, not py3-none-any."""

    def has_ext_modules(self):
        return True


def library_files():
    """korvanrt/lib entries the loader looks for: each library under its
    SONAME (libkorvanrt.so, libqel_coreutil.so.2). The development name
    libqel_coreutil.so and the fully versioned file would only be copies."""
    names = sorted(n for n in os.listdir(os.path.join(ROOT, "korvanrt", "lib"))
                   if re.search(r"\.so(\.\d+)?$", n))
    kept = [n for n in names if not any(o != n and o.startswith(n + ".") for o in names)]
    return ["lib/" + n for n in kept]


def packages():
    found = []
    for top in ("korvanrt", "korvan"):
        for path, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            if "__init__.py" in files:
                found.append(os.path.relpath(path, ROOT).replace(os.sep, "."))
    return found


setup(
    name="korvanrt",
    version=VERSION,
    description="Run Korvan model packages on the (emulated) Pellix NPU from Python",
    packages=packages(),
    package_dir={"": ROOT},
    package_data={"korvanrt": ["_korvanrt*.so"] + library_files()},
    include_package_data=False,
    zip_safe=False,
    python_requires=">=3.8",
    install_requires=["numpy"],
    distclass=BinaryDistribution,
)
