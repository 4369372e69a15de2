"""The shipped reference model on its own: number rules, both forms of the
intermediate representation, and its refusals."""

import json
import math

import numpy as np
import pytest

import gen_ifms_and_ofms as ref

MLIR = """// two inputs, one output
module @partition_0 attributes {korvan.model = "t"} {
  korvan.input @a {index = 0, hw_dtype = "bf16", hw_format = "NC", hw_shape = [1, 4], bytes = 8, padding_before = 0}
  korvan.input @"b b" {index = 1, hw_dtype = "int8", hw_format = "NC", hw_shape = [1, 4], bytes = 4, padding_before = 16}
  korvan.output @y {index = 0, hw_dtype = "bf16", hw_format = "NC", hw_shape = [1, 4], bytes = 8, padding_before = 0}
  korvan.output @q {index = 1, hw_dtype = "int8", hw_format = "NC", hw_shape = [1, 4], bytes = 4, padding_before = 0}
  korvan.spill @s {bytes = 8}
  func.func @main() {
    korvan.add {dst = @s[0], a = @a[0], b = @a[0], type = "bf16", count = 4}
    korvan.copy {dst = @y[0], src = @s[0], bytes = 8}
    korvan.add {dst = @q[0], a = @"b b"[0], b = @"b b"[0], type = "int8", count = 4}
    korvan.fill {dst = @q[3], bytes = 1, value = 257}
    func.return
  }
}
"""

TENSOR_DIMS = {
    "format": "korvan-tensor-dims", "version": 1,
    "inputs": [
        {"name": "a", "index": 0, "hw_dtype": "bf16", "hw_format": "NC", "hw_shape": [1, 4],
         "bytes": 8, "padding_before": 0},
        {"name": "b b", "index": 1, "hw_dtype": "int8", "hw_format": "NC", "hw_shape": [1, 4],
         "bytes": 4, "padding_before": 16}],
    "outputs": [
        {"name": "y", "index": 0, "hw_dtype": "bf16", "hw_format": "NC", "hw_shape": [1, 4],
         "bytes": 8, "padding_before": 0},
        {"name": "q", "index": 1, "hw_dtype": "int8", "hw_format": "NC", "hw_shape": [1, 4],
         "bytes": 4, "padding_before": 0}],
    "weights_file": None, "weights": [], "spills": [{"name": "s", "bytes": 8}],
    "program": [
        {"op": "add", "dst": {"buffer": "s", "offset": 0}, "a": {"buffer": "a", "offset": 0},
         "b": {"buffer": "a", "offset": 0}, "type": "bf16", "count": 4},
        {"op": "copy", "dst": {"buffer": "y", "offset": 0}, "src": {"buffer": "s", "offset": 0},
         "bytes": 8},
        {"op": "add", "dst": {"buffer": "q", "offset": 0}, "a": {"buffer": "b b", "offset": 0},
         "b": {"buffer": "b b", "offset": 0}, "type": "int8", "count": 4},
        {"op": "fill", "dst": {"buffer": "q", "offset": 3}, "bytes": 1, "value": 257}],
}


def write_forms(tmp_path):
    (tmp_path / "par.subgraph.dse.mlir").write_text(MLIR)
    (tmp_path / "tensor_dims.json").write_text(json.dumps(TENSOR_DIMS))
    return [str(tmp_path / "par.subgraph.dse.mlir"), str(tmp_path / "tensor_dims.json")]


def test_bfloat16_rounds_to_nearest_even_and_keeps_nan():
    values = np.array([1.0, 1.00390625, 1.01171875, -2.5, math.inf], dtype=np.float32)
    assert ref.f32_to_bf16(values).tolist() == [0x3F80, 0x3F80, 0x3F82, 0xC020, 0x7F80]
    nan = np.array([0x7F810000], dtype=np.uint32).view(np.float32)
    assert ref.f32_to_bf16(nan).tolist() == [0x7FC1]


@pytest.mark.parametrize("form", [0, 1])
def test_both_forms_run_the_same_program(tmp_path, form):
    path = write_forms(tmp_path)[form]
    out_dir = tmp_path / ("out%d" % form)
    result = ref.gen_ifms_and_ofms_runner(
        path, [[1.0, 1.5, -3.0, 100.0], [100, -100, 3, 7]], [[1, 4], [1, 4]], str(out_dir),
        ["NC", "NC"], ["NC", "NC"], ["NC", "NC"], ["NC", "NC"], "", [[1, 4], [1, 4]])
    assert result == [[2.0, 3.0, -6.0, 200.0], [127, -128, 6, 1]]
    manifest = json.loads((out_dir / "manifest.json").read_text())
    assert [t["name"] for t in manifest["inputs"]] == ["a", "b b"]
    assert (out_dir / "ofm_1.bin").read_bytes() == bytes([127, 128, 6, 1])


@pytest.mark.parametrize("text, message", [
    ("module @m {\n  korvan.input a {}\n}\n", ":2: expected a buffer declaration"),
    ("module @m {\n  func.func @main() {\n    korvan.copy {dst = @y[0], bytes = }\n",
     ":3: unexpected '}'"),
    ("module @m {\n", "the module is not closed"),
    ("module @m {\n  korvan.spill @s {bytes = 4}\n  func.func @main() {\n"
     "    korvan.copy {dst = @s[2], src = @s[0], bytes = 4}\n  }\n}\n",
     "program[0] (copy).dst: 4 bytes at offset 2 exceed 's' of 4 bytes"),
    ("module @m {\n  func.func @main() {\n    korvan.matmul {}\n  }\n}\n",
     "program[0] (matmul): unknown operation"),
])
def test_faults_are_reported(tmp_path, text, message):
    path = tmp_path / "bad.mlir"
    path.write_text(text)
    with pytest.raises(ref.IRError, match=None) as info:
        ref.run_partition(ref.load_partition(str(path)), str(tmp_path), [])
    assert message in str(info.value)


def test_wrong_input_sizes_are_reported(tmp_path):
    path = write_forms(tmp_path)[0]
    with pytest.raises(ref.IRError, match=r"input 0 \(a\): 3 values for 4 elements"):
        ref.run_partition(ref.load_partition(path), str(tmp_path), [[1, 2, 3], [1, 2, 3, 4]])
