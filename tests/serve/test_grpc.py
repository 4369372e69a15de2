"""korvanrt-serve over gRPC: the protocol's service through the Python client
generated from the server's inference.proto, outputs compared bit for bit
with the packages' references."""

import os
import signal
import subprocess
import sys
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import grpc
import numpy as np
import pytest

from conftest import Server, make_repository, reference

sys.path.insert(0, os.environ["KORVANRT_SERVE_PYSTUBS"])
import inference_pb2 as pb  # noqa: E402
import inference_pb2_grpc as pb_grpc  # noqa: E402

DATATYPES = {"float32": "FP32", "int8": "INT8"}


@pytest.fixture(scope="module")
def stub(server):
    channel = grpc.insecure_channel(f"127.0.0.1:{server.grpc_port}")
    yield pb_grpc.GRPCInferenceServiceStub(channel)
    channel.close()


def le_bytes(array):
    """The array's bytes, little-endian, row-major."""
    return np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("<")).tobytes()


def infer_request(model, inputs, form="raw", version=""):
    """A ModelInfer request of `inputs` (name -> array) as raw or typed contents."""
    request = pb.ModelInferRequest(model_name=model, model_version=version, id=f"{model}-{form}")
    for name, array in inputs.items():
        datatype = DATATYPES[str(array.dtype)]
        tensor = request.inputs.add(name=name, datatype=datatype, shape=array.shape)
        if form == "raw":
            request.raw_input_contents.append(le_bytes(array))
        elif datatype == "FP32":
            tensor.contents.fp32_contents.extend(array.ravel().tolist())
        else:
            tensor.contents.int_contents.extend(array.ravel().tolist())
    return request


def check_outputs(response, expected, datatypes=None):
    """The response holds exactly `expected` (name -> array) as raw contents."""
    assert [o.name for o in response.outputs] == list(expected)
    assert len(response.raw_output_contents) == len(expected)
    for tensor, raw, (name, array) in zip(response.outputs, response.raw_output_contents,
                                          expected.items()):
        if datatypes:
            assert tensor.datatype == datatypes[name], name
        assert list(tensor.shape) == list(array.shape), name
        assert raw == le_bytes(array), name


CASES = [  # (model, version, example, output datatypes)
    ("conv", "1", "conv_bf16", {"ofm_ddr_0": "FP32"}),
    ("conv", "2", "conv_bf16", {"ofm_ddr_0": "FP32"}),
    ("quant", "", "quant_int8", None),
    ("two_inputs", "", "loopback_two_inputs", {"image_out": "INT8", "mask_out": "FP32"}),
    # A BF16 output (uint16 bit patterns in the reference).
    ("wo4hw4", "", "loopback_pl_wo4hw4", None),
]


@pytest.mark.parametrize("model,version,example,datatypes", CASES)
@pytest.mark.parametrize("form", ["raw", "typed"])
def test_outputs_match_the_references(server, stub, model, version, example, datatypes, form):
    inputs, expected = reference(example)
    request = infer_request(model, inputs, form, version)
    response = stub.ModelInfer(request, timeout=120)
    assert response.model_name == model and response.id == request.id
    assert response.model_version == (version or ("2" if model == "conv" else "1"))
    check_outputs(response, expected, datatypes)


def test_only_the_requested_outputs_are_answered(stub):
    inputs, expected = reference("loopback_two_inputs")
    request = infer_request("two_inputs", inputs)
    request.outputs.add(name="mask_out")
    check_outputs(stub.ModelInfer(request, timeout=120), {"mask_out": expected["mask_out"]})


def test_concurrent_calls_get_their_own_outputs(stub):
    rng = np.random.default_rng(7)
    arrays = [rng.integers(-128, 128, size=(1, 8, 2, 4), dtype=np.int8) for _ in range(32)]

    def call(k):
        request = infer_request("loop_int8", {"ifm_ddr_0": arrays[k]})
        request.id = str(k)
        response = stub.ModelInfer(request, timeout=120)
        return response.id == str(k) and response.raw_output_contents[0] == arrays[k].tobytes()

    with ThreadPoolExecutor(max_workers=8) as pool:
        assert all(pool.map(call, range(len(arrays))))


def test_health_and_metadata(stub):
    assert stub.ServerLive(pb.ServerLiveRequest()).live
    assert stub.ServerReady(pb.ServerReadyRequest()).ready
    meta = stub.ServerMetadata(pb.ServerMetadataRequest())
    assert meta.name == "korvanrt-serve" and meta.version
    assert "binary_tensor_data" in meta.extensions

    meta = stub.ModelMetadata(pb.ModelMetadataRequest(name="conv"))
    assert meta.name == "conv" and list(meta.versions) == ["1", "2"]
    assert [(t.name, t.datatype, list(t.shape)) for t in meta.inputs] == \
        [("ifm_ddr_0", "FP32", [-1, 16, 4, 4])]
    assert [(t.name, t.datatype, list(t.shape)) for t in meta.outputs] == \
        [("ofm_ddr_0", "FP32", [-1, 8, 4, 4])]
    meta = stub.ModelMetadata(pb.ModelMetadataRequest(name="wo4hw4", version="1"))
    assert [t.datatype for t in meta.outputs] == ["BF16", "INT8"]

    for name, version, ready in [("conv", "", True), ("conv", "1", True), ("broken", "", False)]:
        assert stub.ModelReady(pb.ModelReadyRequest(name=name, version=version)).ready == ready


@pytest.mark.parametrize("call,name,version,words", [
    ("ModelReady", "nothing", "", 'unknown model "nothing"'),
    ("ModelReady", "conv", "7", 'unknown version "7"'),
    ("ModelMetadata", "nothing", "", 'unknown model "nothing"'),
])
def test_unknown_models_are_not_found(stub, call, name, version, words):
    request = getattr(pb, call + "Request")(name=name, version=version)
    with pytest.raises(grpc.RpcError) as error:
        getattr(stub, call)(request)
    assert error.value.code() == grpc.StatusCode.NOT_FOUND
    assert words in error.value.details()


def bad_requests():
    """(what, change of a good raw request to two_inputs, status code, words in the message)."""

    def change(**fields):
        def apply(r):
            for path, value in fields.items():
                target = r
                *parents, last = path.split(".")
                for p in parents:
                    target = target[int(p)] if p.isdigit() else getattr(target, p)
                if isinstance(value, list):
                    del getattr(target, last)[:]
                    getattr(target, last).extend(value)
                elif last.isdigit():
                    target[int(last)] = value
                else:
                    setattr(target, last, value)
        return apply

    def typed_with(values):
        def apply(r):
            del r.raw_input_contents[:]
            r.inputs[0].contents.int_contents.extend(values)
            r.inputs[1].contents.fp32_contents.extend([0.0] * 8)
        return apply

    invalid = grpc.StatusCode.INVALID_ARGUMENT
    return [
        ("unknown model", change(model_name="nothing"), grpc.StatusCode.NOT_FOUND,
         'unknown model "nothing"'),
        ("model that failed", change(model_name="broken"), grpc.StatusCode.UNAVAILABLE,
         "failed to load"),
        # The bytes of 32 FP32 values: only the datatype is wrong.
        ("wrong datatype", change(**{"inputs.0.datatype": "FP32",
                                     "raw_input_contents.0": bytes(128)}), invalid,
         "image: expected datatype INT8, given FP32"),
        # As many bytes as the shape takes; the model's shape is another.
        ("wrong shape", change(**{"inputs.0.shape": [1, 8, 4]}), invalid, "image"),
        ("raw size mismatch", change(**{"raw_input_contents.0": bytes(31)}), invalid,
         "input image has 31 bytes of raw contents"),
        ("raw entries not one per input", lambda r: r.raw_input_contents.pop(), invalid,
         "1 raw_input_contents entries for 2 inputs"),
        ("raw and typed contents",
         lambda r: r.inputs[1].contents.fp32_contents.extend([0.0] * 8), invalid,
         "input mask has contents"),
        ("value out of range", typed_with([1, 300] + [0] * 30), invalid,
         "input image has the value 300 at element 1, out of the range of INT8"),
        ("too few values", typed_with([0] * 31), invalid,
         "input image has 31 values in int_contents"),
        ("values in another type's field",
         lambda r: (typed_with([])(r), r.inputs[0].contents.fp32_contents.extend([0.0] * 32)),
         invalid, "input image of datatype INT8 takes its values in int_contents"),
        ("no values", lambda r: r.raw_input_contents.__delitem__(slice(None)), invalid,
         "input image has no values"),
        ("negative extent", change(**{"inputs.1.shape": [-1, 2, 2, 2]}), invalid,
         "input mask has a negative extent"),
        ("extents whose product overflows", change(**{"inputs.1.shape": [2**40] * 3}), invalid,
         "input mask has too many elements"),
        ("unknown datatype", change(**{"inputs.1.datatype": "FLOAT"}), invalid,
         "input mask has the unknown datatype 'FLOAT'"),
        ("unknown input", change(**{"inputs.1.name": "masks"}), invalid, 'unknown input "masks"'),
        ("unknown output", lambda r: r.outputs.add(name="out"), invalid, 'unknown output "out"'),
    ]


@pytest.mark.parametrize("change,code,words", [c[1:] for c in bad_requests()],
                         ids=[c[0] for c in bad_requests()])
def test_bad_requests_are_refused_and_the_server_still_serves(stub, change, code, words):
    inputs, expected = reference("loopback_two_inputs")
    request = infer_request("two_inputs", inputs)
    change(request)
    with pytest.raises(grpc.RpcError) as error:
        stub.ModelInfer(request, timeout=120)
    assert error.value.code() == code, error.value.details()
    assert words in error.value.details()
    check_outputs(stub.ModelInfer(infer_request("two_inputs", inputs), timeout=120), expected)


def test_request_size_limit(tmp_path):
    s = Server(make_repository(tmp_path), "--max-request-bytes", "4096")
    try:
        with grpc.insecure_channel(f"127.0.0.1:{s.grpc_port}") as channel:
            stub = pb_grpc.GRPCInferenceServiceStub(channel)
            inputs, expected = reference("loopback_two_inputs")
            request = infer_request("two_inputs", inputs)
            request.id = "x" * 5000
            with pytest.raises(grpc.RpcError) as error:
                stub.ModelInfer(request, timeout=120)
            assert error.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
            check_outputs(stub.ModelInfer(infer_request("two_inputs", inputs), timeout=120),
                          expected)
    finally:
        assert s.stop() == 0


def test_tls(tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-keyout", str(key), "-out", str(cert), "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    s = Server(make_repository(tmp_path / "repository"), "--tls-cert", str(cert),
               "--tls-key", str(key))
    try:
        address = f"127.0.0.1:{s.grpc_port}"
        credentials = grpc.ssl_channel_credentials(root_certificates=cert.read_bytes())
        with grpc.secure_channel(address, credentials) as channel:
            stub = pb_grpc.GRPCInferenceServiceStub(channel)
            inputs, expected = reference("loopback_two_inputs")
            check_outputs(stub.ModelInfer(infer_request("two_inputs", inputs), timeout=120),
                          expected)
        # A plain client gets no answer.
        with grpc.insecure_channel(address) as channel:
            with pytest.raises(grpc.RpcError) as error:
                pb_grpc.GRPCInferenceServiceStub(channel).ServerLive(pb.ServerLiveRequest(),
                                                                     timeout=30)
            assert error.value.code() == grpc.StatusCode.UNAVAILABLE
    finally:
        assert s.stop() == 0


def inflight(server):
    with urllib.request.urlopen(server.url + "/metrics", timeout=30) as r:
        text = r.read().decode()
    return int(next(l for l in text.splitlines() if l.startswith("korvanrt_inflight_requests "))
               .split()[-1])


def test_sigterm_lets_calls_in_flight_finish(tmp_path):
    # Each device run takes 300 ms.
    s = Server(make_repository(tmp_path), "--drain-timeout", "30",
               env={"QEL_EMU_FAULTS": "delay_us=300000"})
    inputs, expected = reference("conv_bf16")
    with grpc.insecure_channel(f"127.0.0.1:{s.grpc_port}") as channel:
        stub = pb_grpc.GRPCInferenceServiceStub(channel)
        calls = [stub.ModelInfer.future(infer_request("conv", inputs), timeout=120)
                 for _ in range(3)]
        while inflight(s) < 3:
            time.sleep(0.01)
        s.process.send_signal(signal.SIGTERM)
        s.wait_event(("draining",))
        # Refused while draining (or, once the calls in flight are done, by
        # the front end shutting down).
        with pytest.raises(grpc.RpcError) as late:
            stub.ModelInfer(infer_request("conv", inputs), timeout=120)
        assert late.value.code() == grpc.StatusCode.UNAVAILABLE
        for call in calls:
            check_outputs(call.result(), expected)
    assert s.process.wait() == 0
