"""korvanrt-serve over HTTP/REST: curl for JSON, urllib for the binary tensor
data extension; outputs compared bit for bit with the packages' references."""

import json
import signal
import subprocess
import threading
import time
import urllib.error
import urllib.request

import numpy as np
import pytest

from conftest import Server, make_repository, reference

DTYPES = {"float32": "FP32", "int8": "INT8", "uint8": "UINT8", "int16": "INT16",
          "uint16": "UINT16", "bool": "BOOL"}
NUMPY = {"FP32": np.float32, "INT8": np.int8, "UINT8": np.uint8, "INT16": np.int16,
         "UINT16": np.uint16, "BOOL": np.bool_, "BF16": np.uint16}


def curl(url, *args):
    """(status, body) of a curl call."""
    out = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", *args, url],
                         capture_output=True, check=True).stdout
    body, _, status = out.rpartition(b"\n")
    return int(status), body


def post(url, body, headers=None):
    """(status, headers, body) of a POST through urllib."""
    request = urllib.request.Request(url, data=body, headers=headers or {}, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=120) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def binary_request(inputs, outputs=None, binary_out=True, request_id=None):
    """Body and headers of an inference with every input in binary form."""
    doc = {"inputs": [], "parameters": {"binary_data_output": binary_out}}
    if request_id:
        doc["id"] = request_id
    blobs = []
    for name, array in inputs.items():
        datatype = "BF16" if array.dtype == np.uint16 and name.endswith("bf16") else \
            DTYPES[str(array.dtype)]
        raw = np.ascontiguousarray(array).tobytes()
        doc["inputs"].append({"name": name, "shape": list(array.shape), "datatype": datatype,
                              "parameters": {"binary_data_size": len(raw)}})
        blobs.append(raw)
    if outputs is not None:
        doc["outputs"] = [{"name": n, "parameters": {"binary_data": binary_out}} for n in outputs]
    header = json.dumps(doc).encode()
    return header + b"".join(blobs), {"Inference-Header-Content-Length": str(len(header)),
                                      "Content-Type": "application/octet-stream"}


def decode_response(headers, body):
    """The response's outputs as name -> array (binary or JSON data)."""
    length = headers.get("Inference-Header-Content-Length")
    head = body[:int(length)] if length else body
    doc = json.loads(head)
    at = int(length) if length else 0
    arrays = {}
    for out in doc["outputs"]:
        dtype = NUMPY[out["datatype"]]
        size = out.get("parameters", {}).get("binary_data_size")
        if size is not None:
            arrays[out["name"]] = np.frombuffer(body[at:at + size], dtype=dtype).reshape(out["shape"])
            at += size
        else:
            arrays[out["name"]] = np.array(out["data"], dtype=dtype).reshape(out["shape"])
    return doc, arrays


def same_bits(a, b):
    return a.shape == b.shape and a.tobytes() == b.astype(a.dtype).tobytes()


def test_health_and_metadata(server):
    assert curl(server.url + "/v2/health/live")[0] == 200
    assert curl(server.url + "/v2/health/ready")[0] == 200
    status, body = curl(server.url + "/v2")
    meta = json.loads(body)
    assert status == 200 and meta["name"] == "korvanrt-serve"
    assert "binary_tensor_data" in meta["extensions"]

    status, body = curl(server.url + "/v2/models/conv")
    meta = json.loads(body)
    assert status == 200 and meta["versions"] == ["1", "2"]
    assert meta["inputs"] == [{"name": "ifm_ddr_0", "datatype": "FP32", "shape": [-1, 16, 4, 4]}]
    assert meta["outputs"][0]["shape"] == [-1, 8, 4, 4]
    status, body = curl(server.url + "/v2/models/wo4hw4/versions/1")
    assert [o["datatype"] for o in json.loads(body)["outputs"]] == ["BF16", "INT8"]

    for path, expected in [("/v2/models/conv/ready", 200),
                           ("/v2/models/conv/versions/1/ready", 200),
                           ("/v2/models/broken/ready", 503),
                           ("/v2/models/nothing/ready", 404),
                           ("/v2/models/conv/versions/7/ready", 404)]:
        assert curl(server.url + path)[0] == expected, path
    # The model that failed to load says why.
    status, body = curl(server.url + "/v2/models/broken")
    assert status == 503 and "holds no package" in json.loads(body)["error"]


CASES = [  # (model, version, example)
    ("conv", "1", "conv_bf16"),
    ("conv", "2", "conv_bf16"),
    ("quant", "", "quant_int8"),
    ("two_inputs", "", "loopback_two_inputs"),
    ("wo4hw4", "", "loopback_pl_wo4hw4"),
]


@pytest.mark.parametrize("model,version,example", CASES)
@pytest.mark.parametrize("form", ["json", "binary"])
def test_outputs_match_the_references(server, model, version, example, form):
    inputs, expected = reference(example)
    path = f"/v2/models/{model}" + (f"/versions/{version}" if version else "") + "/infer"
    if form == "binary":
        body, headers = binary_request(inputs, request_id="r-7")
        status, headers, body = post(server.url + path, body, headers)
    else:
        # BF16 outputs come back in binary form even then.
        doc = {"id": "r-7", "inputs": [
            {"name": n, "shape": list(a.shape), "datatype": DTYPES[str(a.dtype)],
             "data": a.tolist()} for n, a in inputs.items()]}
        status, headers, body = post(server.url + path, json.dumps(doc).encode(),
                                     {"Content-Type": "application/json"})
    assert status == 200, body[:300]
    doc, outputs = decode_response(headers, body)
    assert doc["id"] == "r-7" and doc["model_name"] == model
    assert doc["model_version"] == (version or ("2" if model == "conv" else "1"))
    assert list(outputs) == list(expected)
    for name, array in expected.items():
        assert same_bits(outputs[name], array), name


def test_output_selection_and_nested_json_data(server):
    inputs, expected = reference("loopback_two_inputs")
    doc = {"inputs": [{"name": n, "shape": list(a.shape), "datatype": DTYPES[str(a.dtype)],
                       "data": a.tolist()} for n, a in inputs.items()],
           "outputs": [{"name": "mask_out"}]}
    status, body = curl(server.url + "/v2/models/two_inputs/infer", "-d", json.dumps(doc))
    assert status == 200
    _, outputs = decode_response({}, body)
    assert list(outputs) == ["mask_out"] and same_bits(outputs["mask_out"], expected["mask_out"])


def test_concurrent_clients_get_their_own_outputs(server):
    rng = np.random.default_rng(5)
    errors = []

    def client(k):
        for i in range(100):
            x = rng.integers(-128, 128, size=(1, 8, 2, 4), dtype=np.int8)
            body, headers = binary_request({"ifm_ddr_0": x}, request_id=f"{k}-{i}")
            status, headers, out = post(server.url + "/v2/models/loop_int8/infer", body, headers)
            doc, outputs = decode_response(headers, out) if status == 200 else ({}, {})
            if status != 200 or doc["id"] != f"{k}-{i}" or not same_bits(outputs["ofm_ddr_0"], x):
                errors.append((k, i, status))

    threads = [threading.Thread(target=client, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def metric(server, name, model, version="1"):
    text = curl(server.url + "/metrics")[1].decode()
    for line in text.splitlines():
        if line.startswith(f'{name}{{model="{model}",version="{version}"}}'):
            return int(line.split()[-1])
    raise AssertionError(f"{name} of {model} missing from /metrics")


def test_dynamic_batching_joins_requests_and_keeps_outputs(server):
    inputs, expected = reference("conv_bf16")
    body, headers = binary_request(inputs)
    results = []

    def client():
        for _ in range(10):
            results.append(post(server.url + "/v2/models/batched/infer", body, headers))

    threads = [threading.Thread(target=client) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 80
    for status, h, out in results:
        assert status == 200
        assert same_bits(decode_response(h, out)[1]["ofm_ddr_0"], expected["ofm_ddr_0"])
    inferences = metric(server, "korvanrt_inference_count_total", "batched")
    executions = metric(server, "korvanrt_execution_count_total", "batched")
    assert inferences == 80 and executions < inferences
    # A request of several model batches is answered with all of them.
    x = np.concatenate([inputs["ifm_ddr_0"]] * 3)
    status, h, out = post(server.url + "/v2/models/batched/infer", *binary_request({"ifm_ddr_0": x}))
    assert status == 200
    assert same_bits(decode_response(h, out)[1]["ofm_ddr_0"],
                     np.concatenate([expected["ofm_ddr_0"]] * 3))


def inflight(server):
    text = curl(server.url + "/metrics")[1].decode()
    return int(next(l for l in text.splitlines() if l.startswith("korvanrt_inflight_requests "))
               .split()[-1])


def test_metrics_text(server):
    status, body = curl(server.url + "/metrics")
    text = body.decode()
    assert status == 200
    for needle in ['korvanrt_request_success_total{model="conv",version="1"}',
                   'korvanrt_latency_us_bucket{model="conv",version="1",phase="queue",le="+Inf"}',
                   'korvanrt_device_memory_bytes{model="conv",version="1",kind="weights"}',
                   "process_resident_memory_bytes "]:
        assert needle in text, needle


def bad_requests():
    x = np.zeros((1, 16, 4, 4), np.float32)
    good = {"name": "ifm_ddr_0", "shape": [1, 16, 4, 4], "datatype": "FP32",
            "data": x.ravel().tolist()}
    js = lambda doc: json.dumps(doc).encode()
    with_input = lambda **changes: js({"inputs": [{**good, **changes}]})
    binary, headers = binary_request({"ifm_ddr_0": x})
    return [  # (what, path, body, headers, status, words in the message)
        ("not JSON", "conv", b"{", {}, 400, "not JSON"),
        ("no inputs", "conv", js({"id": "x"}), {}, 400, '"inputs"'),
        ("unknown model", "nothing", with_input(), {}, 404, 'unknown model "nothing"'),
        ("unknown version", "conv/versions/9", with_input(), {}, 404, 'unknown version "9"'),
        ("model that failed", "broken", with_input(), {}, 503, "failed to load"),
        ("unknown input", "conv", with_input(name="ifm"), {}, 400, 'unknown input "ifm"'),
        ("wrong datatype", "conv", with_input(datatype="INT8", data=[0] * 256), {}, 400,
         "ifm_ddr_0: expected datatype FP32, given INT8"),
        ("wrong shape", "conv", with_input(shape=[1, 16, 4, 2], data=[0] * 128), {}, 400,
         "ifm_ddr_0: expected float [1, 16, 4, 4]"),
        ("batch not a multiple", "conv", with_input(shape=[0, 16, 4, 4], data=[]), {}, 400,
         "positive multiple"),
        ("negative extent", "conv", with_input(shape=[-1, 16, 4, 4]), {}, 400, "negative extent"),
        ("too few elements", "conv", with_input(data=[0.0] * 255), {}, 400,
         "holds 255 elements, its shape 256"),
        ("value not a number", "conv", with_input(data=["a"] * 256), {}, 400, "not a number"),
        ("int8 out of range", "quant", js({"inputs": [{"name": "ifm_ddr_0", "shape": [1, 16, 4, 4],
                                                       "datatype": "INT8", "data": [300] * 256}]}),
         {}, 400, "not an integer from -128 to 127"),
        ("input given twice", "conv", js({"inputs": [good, good]}), {}, 400, "given twice"),
        ("input missing", "two_inputs", js({"inputs": [{**good, "name": "image"}]}), {}, 400,
         "image"),
        ("unknown output", "conv", js({"inputs": [good], "outputs": [{"name": "out"}]}), {}, 400,
         'unknown output "out"'),
        ("binary size beyond the body", "conv", binary[:-4], headers, 400, "exceeds"),
        ("bytes left over", "conv", binary + b"1234", headers, 400, "bytes after the JSON"),
        ("header length beyond the body", "conv", binary,
         {**headers, "Inference-Header-Content-Length": "99999999"}, 400, "exceeds the body"),
        ("header length not a number", "conv", binary,
         {**headers, "Inference-Header-Content-Length": "-3"}, 400, "not a byte count"),
        ("deep nesting", "conv", b'{"inputs": [{"name": "ifm_ddr_0", "shape": [1], "datatype": '
         b'"FP32", "data": ' + b"[" * 100000 + b"]" * 100000 + b"}]}", {}, 400, "ifm_ddr_0"),
        ("BF16 as JSON", "conv", with_input(datatype="BF16"), {}, 400, "binary form"),
    ]


@pytest.mark.parametrize("what,path,body,headers,status,words", bad_requests(),
                         ids=[c[0] for c in bad_requests()])
def test_bad_requests_are_refused_and_the_server_still_serves(server, what, path, body, headers,
                                                              status, words):
    failures = metric(server, "korvanrt_request_failure_total", "conv", "2")
    got, _, answer = post(f"{server.url}/v2/models/{path}/infer", body, headers)
    assert got == status, answer[:300]
    assert words in json.loads(answer)["error"]
    # Refusals count as failures of the model named, however early they come.
    if path == "conv":
        assert metric(server, "korvanrt_request_failure_total", "conv", "2") == failures + 1
    inputs, expected = reference("conv_bf16")
    got, h, out = post(server.url + "/v2/models/conv/infer", *binary_request(inputs))
    assert got == 200 and same_bits(decode_response(h, out)[1]["ofm_ddr_0"], expected["ofm_ddr_0"])


def test_request_size_limit(tmp_path):
    s = Server(make_repository(tmp_path), "--max-request-bytes", "4096")
    try:
        status, _, answer = post(s.url + "/v2/models/conv/infer", b" " * 5000,
                                 {"Content-Type": "application/json"})
        assert status == 413 and "4096" in json.loads(answer)["error"]
    finally:
        assert s.stop() == 0


def queue_count(server, model):
    text = curl(server.url + "/metrics")[1].decode()
    prefix = f'korvanrt_latency_us_count{{model="{model}",version="1",phase="queue"}} '
    return int(next(l for l in text.splitlines() if l.startswith(prefix)).split()[-1])


def test_full_queue_refuses_at_once(tmp_path):
    # One buffer set, no queue; each device run takes 2 s.
    repository = tmp_path / "repository"
    (repository / "busy" / "1").mkdir(parents=True)
    (repository / "busy" / "1" / "conv_bf16").symlink_to(
        Server.examples_dir() / "conv_bf16" / "conv_bf16")
    (repository / "busy" / "config.json").write_text(
        json.dumps({"buffer_sets": 1, "max_queue_size": 0}))
    s = Server(repository, env={"QEL_EMU_FAULTS": "delay_ms=2000"})
    try:
        inputs, expected = reference("conv_bf16")
        body, headers = binary_request(inputs)
        first = []
        t = threading.Thread(target=lambda: first.append(
            post(s.url + "/v2/models/busy/infer", body, headers)))
        t.start()
        while queue_count(s, "busy") == 0:  # the first request holds the buffer set
            time.sleep(0.01)
        status, _, answer = post(s.url + "/v2/models/busy/infer", body, headers)
        assert status == 503 and "is busy" in json.loads(answer)["error"]
        t.join()
        assert first[0][0] == 200
    finally:
        assert s.stop() == 0


def test_sigterm_drains_in_flight_requests(tmp_path):
    # Each device run takes 300 ms.
    s = Server(make_repository(tmp_path), "--drain-timeout", "30",
               env={"QEL_EMU_FAULTS": "delay_us=300000"})
    inputs, expected = reference("conv_bf16")
    body, headers = binary_request(inputs)
    results = []
    threads = [threading.Thread(target=lambda: results.append(
        post(s.url + "/v2/models/conv/infer", body, headers))) for _ in range(3)]
    for t in threads:
        t.start()
    # Wait until the three requests are inside the server.
    while inflight(s) < 3:
        time.sleep(0.01)
    s.process.send_signal(signal.SIGTERM)
    s.wait_event(("draining",))
    late = post(s.url + "/v2/models/conv/infer", body, headers)
    for t in threads:
        t.join()
    assert s.process.wait() == 0
    assert [r[0] for r in results] == [200, 200, 200], results
    for status, h, out in results:
        assert same_bits(decode_response(h, out)[1]["ofm_ddr_0"], expected["ofm_ddr_0"])
    assert late[0] == 503 and "shutting down" in json.loads(late[2])["error"]
