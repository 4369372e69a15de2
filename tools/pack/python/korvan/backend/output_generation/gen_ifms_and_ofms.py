"""Reference model of a korvan-pack partition.

The runtime's reference runner (runner types "tvg_be" and "tvg_mlir") calls
gen_ifms_and_ofms_runner with the partition's device inputs. This module
reads the partition's intermediate representation ("tensor_dims.json" or
"par.subgraph.dse.mlir", written by korvan-pack beside korvanrt-hsi.json),
executes its program on plain byte buffers with numpy, writes the test
vectors into the output directory it is given and returns the device
outputs, one list per output in output order.

It is written from the instruction set's description alone and shares no
code with the emulated device: the two are independent oracles.
"""

import json
import os
import re

import numpy as np

__all__ = ["gen_ifms_and_ofms_runner", "load_partition", "run_partition"]

# Element types of device tensors and weights: numpy storage type.
_STORAGE = {
    "bf16": np.dtype("<u2"),
    "float": np.dtype("<f4"),
    "int8": np.dtype("i1"),
    "uint8": np.dtype("u1"),
    "int16": np.dtype("<i2"),
    "uint16": np.dtype("<u2"),
    "int32": np.dtype("<i4"),
    "bool": np.dtype("u1"),
}

# Lanes of the channel block of HCWNC8 tensors.
_BLOCK = 8


class IRError(ValueError):
    """The intermediate representation cannot be read or executed."""


# ---------------------------------------------------------------------------
# Numbers


def bf16_to_f32(bits):
    """bfloat16 bit patterns (uint16) to their float32 values, exactly."""
    return (np.asarray(bits, dtype=np.uint32) << 16).view(np.float32)


def f32_to_bf16(values):
    """float32 to bfloat16 bit patterns: nearest, ties to even; a NaN stays a
    quiet NaN with its sign."""
    u = np.ascontiguousarray(values, dtype=np.float32).view(np.uint32).astype(np.uint64)
    nan = (u & 0x7FFFFFFF) > 0x7F800000
    rounded = (u + 0x7FFF + ((u >> 16) & 1)) >> 16
    quiet = (u >> 16) | 0x40
    return np.where(nan, quiet, rounded).astype(np.uint16)


# ---------------------------------------------------------------------------
# Reading the two forms


def load_partition(path):
    """The partition described by `path` as a dict: "inputs", "outputs",
    "weights", "spills", "weights_file" and "program" (operations with
    their attributes; operands as (buffer, offset))."""
    try:
        with open(path, "r", encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise IRError("cannot read %s: %s" % (path, e.strerror)) from None
    if path.endswith(".json"):
        return _from_tensor_dims(text, path)
    return _from_mlir(text, path)


def _operand(value, where):
    if not isinstance(value, dict) or "buffer" not in value:
        raise IRError("%s: operand is not {buffer, offset}" % where)
    return (str(value["buffer"]), int(value.get("offset", 0)))


_OPERAND_KEYS = ("dst", "src", "a", "b", "weights", "bias")


def _from_tensor_dims(text, path):
    try:
        doc = json.loads(text)
    except ValueError as e:
        raise IRError("%s: %s" % (path, e)) from None
    if not isinstance(doc, dict) or doc.get("format") != "korvan-tensor-dims":
        raise IRError('%s: not a "korvan-tensor-dims" document' % path)
    part = {
        "inputs": doc.get("inputs", []),
        "outputs": doc.get("outputs", []),
        "weights": doc.get("weights", []),
        "spills": doc.get("spills", []),
        "weights_file": doc.get("weights_file"),
        "program": [],
    }
    for i, op in enumerate(doc.get("program", [])):
        entry = dict(op)
        for key in _OPERAND_KEYS:
            if key in entry:
                entry[key] = _operand(entry[key], "%s: program[%d].%s" % (path, i, key))
        part["program"].append(entry)
    return part


_TOKEN = re.compile(
    r"""\s*(?:
      (?P<string>"(?:[^"\\]|\\.)*")
    | (?P<symbol>@(?:"(?:[^"\\]|\\.)*"|[A-Za-z0-9_.$-]+))
    | (?P<number>-?\d+)
    | (?P<word>[A-Za-z_][A-Za-z0-9_.]*)
    | (?P<punct>[{}\[\]=,])
    )""",
    re.VERBOSE,
)


def _tokens(text, where):
    pos = 0
    out = []
    text = text.rstrip()
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if m is None or m.end() == pos:
            raise IRError("%s: cannot read %r" % (where, text[pos : pos + 20]))
        pos = m.end()
        kind = m.lastgroup
        out.append((kind, m.group(kind)))
    return out


def _symbol_name(token):
    name = token[1:]
    return json.loads(name) if name.startswith('"') else name


class _AttrParser:
    """{key = value, ...} with integers, strings, true/false, integer lists
    and operands @name[offset]."""

    def __init__(self, tokens, where):
        self.t = tokens
        self.i = 0
        self.where = where

    def peek(self):
        return self.t[self.i] if self.i < len(self.t) else (None, None)

    def take(self, kind=None, value=None):
        tok = self.peek()
        if tok[0] is None or (kind and tok[0] != kind) or (value and tok[1] != value):
            raise IRError("%s: expected %s, found %r" % (self.where, value or kind, tok[1]))
        self.i += 1
        return tok[1]

    def dictionary(self):
        self.take("punct", "{")
        attrs = {}
        if self.peek() == ("punct", "}"):
            self.i += 1
            return attrs
        while True:
            key = self.take("word")
            self.take("punct", "=")
            attrs[key] = self.value()
            if self.peek() == ("punct", ","):
                self.i += 1
                continue
            self.take("punct", "}")
            return attrs

    def value(self):
        kind, text = self.peek()
        if kind == "number":
            self.i += 1
            return int(text)
        if kind == "string":
            self.i += 1
            return json.loads(text)
        if kind == "word" and text in ("true", "false"):
            self.i += 1
            return text == "true"
        if kind == "symbol":
            self.i += 1
            name = _symbol_name(text)
            self.take("punct", "[")
            offset = int(self.take("number"))
            self.take("punct", "]")
            return (name, offset)
        if (kind, text) == ("punct", "["):
            self.i += 1
            items = []
            while self.peek() != ("punct", "]"):
                items.append(int(self.take("number")))
                if self.peek() == ("punct", ","):
                    self.i += 1
            self.i += 1
            return items
        raise IRError("%s: unexpected %r" % (self.where, text))


def _attributes(text, where):
    parser = _AttrParser(_tokens(text, where), where)
    attrs = parser.dictionary()
    if parser.peek()[0] is not None:
        raise IRError("%s: text after the attributes" % where)
    return attrs


_MODULE = re.compile(r"^module\s+@\S+(?:\s+attributes\s+(\{.*\}))?\s*\{$")
_DECL = re.compile(r'^korvan\.(input|output|weight|spill)\s+(@(?:"(?:[^"\\]|\\.)*"|\S+))\s+(\{.*\})$')
_OP = re.compile(r"^korvan\.([a-z0-9_]+)\s+(\{.*\})$")


def _from_mlir(text, path):
    part = {"inputs": [], "outputs": [], "weights": [], "spills": [], "weights_file": None,
            "program": []}
    in_module = in_func = False
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("//", 1)[0].strip() if not raw.strip().startswith("//") else ""
        where = "%s:%d" % (path, number)
        if not line:
            continue
        if not in_module:
            m = _MODULE.match(line)
            if m is None:
                raise IRError("%s: expected the module" % where)
            attrs = _attributes(m.group(1), where) if m.group(1) else {}
            part["weights_file"] = attrs.get("korvan.weights_file")
            in_module = True
            continue
        if in_func:
            if line == "func.return":
                continue
            if line == "}":
                in_func = False
                continue
            m = _OP.match(line)
            if m is None:
                raise IRError("%s: expected an operation" % where)
            entry = _attributes(m.group(2), where)
            entry["op"] = m.group(1)
            part["program"].append(entry)
            continue
        if line.startswith("func.func"):
            in_func = True
            continue
        if line == "}":
            in_module = False
            continue
        m = _DECL.match(line)
        if m is None:
            raise IRError("%s: expected a buffer declaration" % where)
        entry = _attributes(m.group(3), where)
        entry["name"] = _symbol_name(m.group(2))
        part[m.group(1) + "s"].append(entry)
    if in_module or in_func:
        raise IRError("%s: the module is not closed" % path)
    return part


# ---------------------------------------------------------------------------
# Execution


class _Buffers:
    """Named byte ranges: tensors, weight layers (in the weights image) and
    spill layers."""

    def __init__(self):
        self.ranges = {}

    def add(self, name, storage, base, size):
        self.ranges[name] = (storage, base, size)

    def view(self, operand, length, what):
        name, offset = operand
        if name not in self.ranges:
            raise IRError("%s: no buffer named %r" % (what, name))
        storage, base, size = self.ranges[name]
        if offset < 0 or length < 0 or offset + length > size:
            raise IRError("%s: %d bytes at offset %d exceed %r of %d bytes"
                          % (what, length, offset, name, size))
        return storage[base + offset : base + offset + length]


def _weights_image(directory, part):
    name = part.get("weights_file")
    if not name:
        return np.zeros(0, dtype=np.uint8)
    path = os.path.join(directory, name)
    try:
        if name.endswith(".txt"):
            with open(path, "r", encoding="ascii") as f:
                words = [int(line, 16) for line in f if line.strip()]
            return np.array(words, dtype="<u4").view(np.uint8)
        return np.fromfile(path, dtype=np.uint8)
    except (OSError, ValueError) as e:
        raise IRError("cannot read the weights image %s: %s" % (path, e)) from None


def _count(shape):
    n = 1
    for d in shape:
        n *= int(d)
    return n


def _device_bytes(values, tensor, index):
    dtype = tensor["hw_dtype"]
    if dtype not in _STORAGE:
        raise IRError("input %d: hw_dtype %r is not supported" % (index, dtype))
    count = _count(tensor["hw_shape"])
    data = np.asarray(values, dtype=np.float64).reshape(-1)
    if data.size != count:
        raise IRError("input %d (%s): %d values for %d elements"
                      % (index, tensor["name"], data.size, count))
    if dtype == "bf16":
        # The values are bfloat16 values already: their upper 16 bits.
        bits = data.astype(np.float32).view(np.uint32) >> 16
        return bits.astype("<u2").view(np.uint8)
    if dtype == "float":
        return data.astype("<f4").view(np.uint8)
    return np.trunc(data).astype(np.int64).astype(_STORAGE[dtype]).view(np.uint8)


def _device_values(raw, tensor):
    dtype = tensor["hw_dtype"]
    if dtype not in _STORAGE:
        raise IRError("output %s: hw_dtype %r is not supported" % (tensor["name"], dtype))
    data = np.frombuffer(raw.tobytes(), dtype=_STORAGE[dtype])
    if dtype == "bf16":
        return bf16_to_f32(data).astype(np.float64).tolist()
    if dtype == "float":
        return data.astype(np.float64).tolist()
    return data.astype(np.int64).tolist()


def _blocks(channels):
    return (channels + _BLOCK - 1) // _BLOCK


def _read_hcwnc8(raw, dtype, op, channels):
    """An HCWNC8 tensor as [H, W, N, channels] (padding lanes dropped)."""
    h, w, n = op["height"], op["width"], op["batch"]
    t = np.frombuffer(raw.tobytes(), dtype=dtype).reshape(h, _blocks(channels), w, n, _BLOCK)
    return t.transpose(0, 2, 3, 1, 4).reshape(h, w, n, -1)[..., :channels]


def _write_hcwnc8(values, dtype, op, channels):
    """[H, W, N, channels] as HCWNC8 bytes, padding lanes 0."""
    h, w, n = op["height"], op["width"], op["batch"]
    padded = np.zeros((h, w, n, _blocks(channels) * _BLOCK), dtype=dtype)
    padded[..., :channels] = values
    blocked = padded.reshape(h, w, n, _blocks(channels), _BLOCK).transpose(0, 3, 1, 2, 4)
    return np.ascontiguousarray(blocked).view(np.uint8).reshape(-1)


def _conv_sizes(op, element):
    h, w, n = op["height"], op["width"], op["batch"]
    cin, cout = op["in_channels"], op["out_channels"]
    src = h * _blocks(cin) * _BLOCK * w * n * element
    dst = h * _blocks(cout) * _BLOCK * w * n * element
    return src, dst, cin, cout


def _conv1x1_bf16(buffers, op, where):
    src_bytes, dst_bytes, cin, cout = _conv_sizes(op, 2)
    x = bf16_to_f32(_read_hcwnc8(buffers.view(op["src"], src_bytes, where + ".src"), "<u2", op, cin))
    w = bf16_to_f32(np.frombuffer(buffers.view(op["weights"], cout * cin * 2, where + ".weights")
                                  .tobytes(), dtype="<u2")).reshape(cout, cin)
    acc = np.zeros(x.shape[:3] + (cout,), dtype=np.float32)
    if op.get("bias") is not None:
        acc += np.frombuffer(buffers.view(op["bias"], cout * 4, where + ".bias").tobytes(),
                             dtype="<f4")
    # float32 sums, input channels in ascending order; every product of two
    # bfloat16 values is exact in float32.
    for ci in range(cin):
        acc += x[..., ci : ci + 1] * w[:, ci]
    if op.get("relu"):
        acc = np.where(acc < 0, np.float32(0), acc)
    y = f32_to_bf16(acc)
    buffers.view(op["dst"], dst_bytes, where + ".dst")[:] = _write_hcwnc8(y, "<u2", op, cout)


def _conv1x1_int8(buffers, op, where):
    src_bytes, dst_bytes, cin, cout = _conv_sizes(op, 1)
    x = _read_hcwnc8(buffers.view(op["src"], src_bytes, where + ".src"), "i1", op, cin)
    w = np.frombuffer(buffers.view(op["weights"], cout * cin, where + ".weights").tobytes(),
                      dtype="i1").reshape(cout, cin).astype(np.int64)
    acc = (x.astype(np.int64) - int(op["in_zero"])) @ w.T
    if op.get("bias") is not None:
        acc += np.frombuffer(buffers.view(op["bias"], cout * 4, where + ".bias").tobytes(),
                             dtype="<i4").astype(np.int64)
    # int32 accumulator: two's-complement wrap-around.
    acc = ((acc + 2**31) % 2**32) - 2**31
    shift = int(op["shift"])
    if not 0 <= shift <= 62:
        raise IRError("%s: shift %d is outside 0..62" % (where, shift))
    p = acc * int(op["multiplier"])
    if shift > 0:
        p = (p + (1 << (shift - 1))) >> shift
    low = max(int(op["out_zero"]), -128) if op.get("relu") else -128
    y = np.clip(p + int(op["out_zero"]), low, 127).astype(np.int8)
    buffers.view(op["dst"], dst_bytes, where + ".dst")[:] = _write_hcwnc8(y, "i1", op, cout)


def _add(buffers, op, where):
    count = int(op["count"])
    kind = op["type"]
    size = {"bf16": 2, "int8": 1, "float": 4}.get(kind)
    if size is None:
        raise IRError("%s: add of type %r" % (where, kind))
    a = np.frombuffer(buffers.view(op["a"], count * size, where + ".a").tobytes(), _STORAGE[kind])
    b = np.frombuffer(buffers.view(op["b"], count * size, where + ".b").tobytes(), _STORAGE[kind])
    if kind == "bf16":
        out = f32_to_bf16(bf16_to_f32(a) + bf16_to_f32(b))
    elif kind == "int8":
        out = np.clip(a.astype(np.int16) + b, -128, 127).astype(np.int8)
    else:
        out = (a + b).astype("<f4")
    buffers.view(op["dst"], count * size, where + ".dst")[:] = out.view(np.uint8)


def _execute(program, buffers):
    with np.errstate(all="ignore"):
        for i, op in enumerate(program):
            where = "program[%d] (%s)" % (i, op.get("op"))
            kind = op.get("op")
            if kind == "copy":
                n = int(op["bytes"])
                data = buffers.view(op["src"], n, where + ".src").copy()
                buffers.view(op["dst"], n, where + ".dst")[:] = data
            elif kind == "fill":
                n = int(op["bytes"])
                buffers.view(op["dst"], n, where + ".dst")[:] = int(op["value"]) & 0xFF
            elif kind == "add":
                _add(buffers, op, where)
            elif kind == "conv1x1_bf16":
                _conv1x1_bf16(buffers, op, where)
            elif kind == "conv1x1_int8":
                _conv1x1_int8(buffers, op, where)
            else:
                raise IRError("%s: unknown operation" % where)


def run_partition(part, directory, inputs):
    """Executes `part` (load_partition) with the device input values (one
    sequence per input). Returns (input bytes, output bytes) per tensor."""
    if len(inputs) != len(part["inputs"]):
        raise IRError("%d inputs given, the partition has %d"
                      % (len(inputs), len(part["inputs"])))
    buffers = _Buffers()
    storages_in, storages_out = [], []
    for index, (tensor, values) in enumerate(zip(part["inputs"], inputs)):
        data = _device_bytes(values, tensor, index)
        pad = int(tensor.get("padding_before", 0))
        storage = np.zeros(pad + data.size, dtype=np.uint8)
        storage[pad:] = data
        buffers.add(tensor["name"], storage, pad, data.size)
        storages_in.append(storage[pad:])
    for tensor in part["outputs"]:
        size = _count(tensor["hw_shape"]) * _STORAGE[tensor["hw_dtype"]].itemsize
        pad = int(tensor.get("padding_before", 0))
        storage = np.zeros(pad + size, dtype=np.uint8)
        buffers.add(tensor["name"], storage, pad, size)
        storages_out.append(storage[pad:])
    image = _weights_image(directory, part)
    for layer in part["weights"]:
        offset, size = int(layer["offset"]), int(layer["bytes"])
        if offset + size > image.size:
            raise IRError("weight %r: %d bytes at %d exceed the weights image of %d bytes"
                          % (layer["name"], size, offset, image.size))
        buffers.add(layer["name"], image, offset, size)
    for spill in part["spills"]:
        buffers.add(spill["name"], np.zeros(int(spill["bytes"]), dtype=np.uint8), 0,
                    int(spill["bytes"]))
    _execute(part["program"], buffers)
    return storages_in, storages_out


def _write_vectors(output_dir, part, ins, outs, runtime_cfg):
    os.makedirs(output_dir, exist_ok=True)
    manifest = {"runtime_cfg": runtime_cfg, "inputs": [], "outputs": []}
    for side, tensors, data, prefix in (("inputs", part["inputs"], ins, "ifm"),
                                        ("outputs", part["outputs"], outs, "ofm")):
        for i, (tensor, raw) in enumerate(zip(tensors, data)):
            name = "%s_%d.bin" % (prefix, i)
            raw.tofile(os.path.join(output_dir, name))
            manifest[side].append({"name": tensor["name"], "file": name,
                                   "hw_dtype": tensor["hw_dtype"],
                                   "hw_format": tensor.get("hw_format", ""),
                                   "hw_shape": list(tensor["hw_shape"])})
    with open(os.path.join(output_dir, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2)
        f.write("\n")


def gen_ifms_and_ofms_runner(ir_path, inputs, input_shapes, output_dir, input_hw_formats,
                             input_cpu_formats, output_hw_formats, output_cpu_formats,
                             runtime_cfg, output_shapes):
    """Executes the partition of `ir_path` on `inputs` (device values, one
    list per input) and returns the device outputs, one list per output. The
    test vectors (device bytes of every input and output and manifest.json)
    go to `output_dir`. The shapes and formats are those of the partition
    description; the representation's own are used."""
    del input_shapes, input_hw_formats, input_cpu_formats, output_hw_formats
    del output_cpu_formats, output_shapes
    part = load_partition(ir_path)
    ins, outs = run_partition(part, os.path.dirname(os.path.abspath(ir_path)), inputs)
    _write_vectors(output_dir, part, ins, outs, runtime_cfg)
    return [_device_values(raw, tensor) for raw, tensor in zip(outs, part["outputs"])]
