"""Every plain example through Session.run gives its reference outputs bit
for bit, from the package directory, the .kpkg file and bytes in memory."""

import pathlib

import numpy as np
import pytest

import korvanrt
from conftest import EXAMPLES, example_options, package_dir, plain_examples, reference


def sources(name):
    kpkg = EXAMPLES / name / f"{name}.kpkg"
    return {"directory": package_dir(name), "file": kpkg, "bytes": kpkg.read_bytes()}


@pytest.mark.parametrize("form", ["directory", "file", "bytes"])
@pytest.mark.parametrize("name", plain_examples())
def test_example_matches_reference_bits(name, form):
    inputs, expected = reference(name)
    session = korvanrt.Session(sources(name)[form], options=example_options(name))
    assert [t.name for t in session.inputs] == list(inputs)
    outputs = session.run(inputs)
    assert list(outputs) == [t.name for t in session.outputs]
    for key, want in expected.items():
        got = outputs[key]
        assert got.dtype == want.dtype and got.shape == want.shape, key
        np.testing.assert_array_equal(got.view(np.uint8), want.view(np.uint8), err_msg=key)


@pytest.mark.parametrize("form", ["directory", "file"])
def test_package_brings_its_converter_container(form):
    """The width-blocked example has no CPU conversion: without options it
    runs through the converter container korvan-pack wrote beside it."""
    name = "loopback_pl_wo4hw4"
    inputs, expected = reference(name)
    outputs = korvanrt.Session(sources(name)[form]).run(inputs)
    for key, want in expected.items():
        np.testing.assert_array_equal(outputs[key].view(np.uint8), want.view(np.uint8), err_msg=key)


def test_bytes_take_no_container_from_the_working_directory(monkeypatch):
    name = "loopback_pl_wo4hw4"
    inputs, _ = reference(name)
    monkeypatch.chdir(EXAMPLES / name)
    with pytest.raises(Exception, match="no CPU conversion plan"):
        korvanrt.Session(sources(name)["bytes"]).run(inputs)


@pytest.mark.parametrize("form", ["directory", "file"])
def test_info_is_what_the_run_tool_prints(form):
    import json
    import os
    import subprocess

    package = str(pathlib.Path(sources("quant_int8")[form]).resolve())
    printed = subprocess.run([os.environ["KORVANRT_RUN_TOOL"], "info", "--json", package],
                             check=True, capture_output=True, text=True).stdout
    assert korvanrt.Session(package).info() == json.loads(printed)


def test_info_and_descriptions_follow_the_package():
    session = korvanrt.Session(package_dir("conv_bf16"))
    info = session.info()
    assert info["model"] == "conv_bf16" and info["form"] == "directory"
    assert info["reference"].endswith("reference")
    (x,) = session.inputs
    assert (x.name, x.shape, x.dtype) == ("ifm_ddr_0", (1, 16, 4, 4), np.dtype(np.float32))
    assert x.entry["hw"]["dtype"] == "bf16"
    memory = korvanrt.Session((EXAMPLES / "conv_bf16" / "conv_bf16.kpkg").read_bytes())
    assert memory.info()["form"] == "memory" and memory.info()["reference"] is None


def test_batches_of_the_model_batch_and_selected_outputs(loopback):
    from conftest import loopback_expected

    x = np.random.default_rng(3).standard_normal((3, 16, 4, 4), dtype=np.float32)
    out = loopback.run({"ifm_ddr_0": x}, outputs=["ofm_ddr_0"])
    assert list(out) == ["ofm_ddr_0"] and out["ofm_ddr_0"].shape == (3, 16, 4, 4)
    np.testing.assert_array_equal(out["ofm_ddr_0"], loopback_expected(x))


def test_reference_runner_runs_in_this_interpreter(tmp_path, monkeypatch):
    """The runtime embeds Python for its reference runner; loaded into a
    running interpreter it must use that one, not start another: the
    reference model's module shows up in this interpreter's sys.modules."""
    import os
    import shutil
    import sys

    model = pathlib.Path(os.environ["KORVANRT_REFERENCE_MODEL_DIR"]) / "korvan"
    site = tmp_path / "env" / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}"
    (site / "site-packages").mkdir(parents=True)
    (site / "site-packages" / "korvan").symlink_to(model)
    monkeypatch.setenv("VIRTUAL_ENV", str(tmp_path / "env"))
    # The runner writes its test vectors beside the partition: a copy.
    shutil.copytree(EXAMPLES / "conv_bf16", tmp_path / "conv_bf16")
    inputs, expected = reference("conv_bf16")
    session = korvanrt.Session(tmp_path / "conv_bf16" / "conv_bf16",
                               options={"runner_type": "tvg_be"})
    outputs = session.run(inputs)
    np.testing.assert_array_equal(outputs["ofm_ddr_0"], expected["ofm_ddr_0"])
    assert "gen_ifms_and_ofms" in sys.modules
