"""korvanrt-serve over gRPC: the protocol's service through the Python client
generated from the server's inference.proto, against the example packages'
reference data."""

import json
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import grpc
import numpy as np
import pytest

sys.path.insert(0, os.environ["KORVANRT_SERVE_PYSTUBS"])
import inference_pb2 as pb  # noqa: E402
import inference_pb2_grpc as pb_grpc  # noqa: E402

# Plain models and a custom-operator one; FP32, INT8 and several inputs and
# outputs among them.
MODELS = ["loopback_two_inputs", "batch_double", "conv_bf16", "quant_int8", "custom_op_copy"]
DATATYPES = {"float": "FP32", "int8": "INT8", "bf16": "BF16"}


@pytest.fixture(scope="module")
def stub(server):
    channel = grpc.insecure_channel(f"127.0.0.1:{server.grpc_port}")
    yield pb_grpc.GRPCInferenceServiceStub(channel)
    channel.close()


def reference(server, model):
    """The model's reference inputs and outputs: [(name, datatype, array)]."""
    root = server.examples / model / "reference"
    partition = json.loads((root / "manifest.json").read_text())["partitions"][0]

    def load(tensors):
        return [(t["name"], DATATYPES[t["dtype"]], np.load(root / t["file"])) for t in tensors]

    return load(partition["inputs"]), load(partition["outputs"])


def le_bytes(array):
    """The array's bytes, little-endian, row-major."""
    return np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("<")).tobytes()


def put_contents(tensor, datatype, array):
    if datatype == "FP32":
        tensor.contents.fp32_contents.extend(array.ravel().tolist())
    elif datatype == "INT8":
        tensor.contents.int_contents.extend(array.ravel().tolist())
    else:
        raise AssertionError(f"{datatype} has no typed contents")


def infer_request(model, inputs, raw=True):
    request = pb.ModelInferRequest(model_name=model, id=f"{model}-{raw}")
    for name, datatype, array in inputs:
        tensor = request.inputs.add(name=name, datatype=datatype, shape=array.shape)
        if raw:
            request.raw_input_contents.append(le_bytes(array))
        else:
            put_contents(tensor, datatype, array)
    return request


def check_outputs(response, outputs):
    assert [o.name for o in response.outputs] == [name for name, _, _ in outputs]
    assert len(response.raw_output_contents) == len(outputs)
    for tensor, raw, (name, datatype, expected) in zip(response.outputs, response.raw_output_contents, outputs):
        assert tensor.datatype == datatype, name
        assert list(tensor.shape) == list(expected.shape), name
        assert raw == le_bytes(expected), name


@pytest.mark.parametrize("raw", [True, False], ids=["raw", "typed"])
@pytest.mark.parametrize("model", MODELS)
def test_inference_matches_the_reference(server, stub, model, raw):
    inputs, outputs = reference(server, model)
    if not raw and any(datatype == "BF16" for _, datatype, _ in inputs):
        pytest.skip("BF16 travels only as raw contents")
    request = infer_request(model, inputs, raw)
    response = stub.ModelInfer(request)
    assert response.model_name == model
    assert response.id == request.id
    check_outputs(response, outputs)


def test_only_the_requested_outputs_are_answered(server, stub):
    inputs, outputs = reference(server, "loopback_two_inputs")
    request = infer_request("loopback_two_inputs", inputs)
    request.outputs.add(name=outputs[1][0])
    check_outputs(stub.ModelInfer(request), outputs[1:])


def test_concurrent_calls_are_answered_alike(server, stub):
    inputs, outputs = reference(server, "loopback_two_inputs")
    request = infer_request("loopback_two_inputs", inputs)
    with ThreadPoolExecutor(max_workers=8) as pool:
        responses = list(pool.map(lambda _: stub.ModelInfer(request, timeout=120), range(16)))
    for response in responses:
        check_outputs(response, outputs)


def test_health_and_metadata(server, stub):
    assert stub.ServerLive(pb.ServerLiveRequest()).live
    assert stub.ServerReady(pb.ServerReadyRequest()).ready
    meta = stub.ServerMetadata(pb.ServerMetadataRequest())
    assert meta.name == "korvanrt-serve" and meta.version

    for model in MODELS:
        assert stub.ModelReady(pb.ModelReadyRequest(name=model)).ready, model
        inputs, outputs = reference(server, model)
        meta = stub.ModelMetadata(pb.ModelMetadataRequest(name=model))
        assert meta.name == model
        assert meta.versions
        for tensors, listed in ((inputs, meta.inputs), (outputs, meta.outputs)):
            assert [t.name for t in listed] == [name for name, _, _ in tensors], model
            for t, (name, datatype, array) in zip(listed, tensors):
                assert t.datatype == datatype, name
                # The batch extent may be any (-1); the others are the reference's.
                assert len(t.shape) == array.ndim and list(t.shape[1:]) == list(array.shape[1:]), name
                assert t.shape[0] == -1 or array.shape[0] % t.shape[0] == 0, name


@pytest.mark.parametrize("call", ["ModelReady", "ModelMetadata"])
def test_unknown_models_are_not_found(stub, call):
    request = getattr(pb, call + "Request")(name="no_such_model")
    with pytest.raises(grpc.RpcError) as error:
        getattr(stub, call)(request)
    assert error.value.code() == grpc.StatusCode.NOT_FOUND
    assert "no_such_model" in error.value.details()


def _bad_requests():
    """(case, change of a good request to loopback_two_inputs, code, the tensor named)."""

    def unknown_model(r):
        r.model_name = "no_such_model"

    def wrong_datatype(r):
        # The bytes of 32 FP32 values: only the datatype is wrong.
        r.inputs[0].datatype = "FP32"
        r.raw_input_contents[0] = bytes(4 * len(r.raw_input_contents[0]))

    def wrong_shape(r):
        # The byte count still fits the shape; the model's shape does not.
        del r.inputs[0].shape[:]
        r.inputs[0].shape.extend([1, 8, 4])

    def raw_size_mismatch(r):
        r.raw_input_contents[0] = r.raw_input_contents[0][:-1]

    def raw_and_contents(r):
        r.inputs[1].contents.fp32_contents.extend([0.0] * 8)

    def value_out_of_range(r):
        del r.raw_input_contents[:]
        r.inputs[0].contents.int_contents.extend([300] + [0] * 31)
        r.inputs[1].contents.fp32_contents.extend([0.0] * 8)

    def negative_extent(r):
        r.inputs[1].shape[0] = -1

    def huge_extents(r):
        del r.inputs[1].shape[:]
        r.inputs[1].shape.extend([2**40, 2**40, 2**40])

    def unknown_input(r):
        r.inputs[1].name = "no_such_input"

    return [
        ("unknown model", unknown_model, grpc.StatusCode.NOT_FOUND, "no_such_model"),
        ("wrong datatype", wrong_datatype, grpc.StatusCode.INVALID_ARGUMENT, "image"),
        ("wrong shape", wrong_shape, grpc.StatusCode.INVALID_ARGUMENT, "image"),
        ("raw size mismatch", raw_size_mismatch, grpc.StatusCode.INVALID_ARGUMENT, "image"),
        ("raw and contents", raw_and_contents, grpc.StatusCode.INVALID_ARGUMENT, "mask"),
        ("value out of range", value_out_of_range, grpc.StatusCode.INVALID_ARGUMENT, "image"),
        ("negative extent", negative_extent, grpc.StatusCode.INVALID_ARGUMENT, "mask"),
        ("huge extents", huge_extents, grpc.StatusCode.INVALID_ARGUMENT, "mask"),
        ("unknown input", unknown_input, grpc.StatusCode.INVALID_ARGUMENT, "no_such_input"),
    ]


@pytest.mark.parametrize("change,code,named", [c[1:] for c in _bad_requests()],
                         ids=[c[0] for c in _bad_requests()])
def test_bad_requests_are_refused_and_the_server_goes_on(server, stub, change, code, named):
    inputs, outputs = reference(server, "loopback_two_inputs")
    request = infer_request("loopback_two_inputs", inputs)
    change(request)
    with pytest.raises(grpc.RpcError) as error:
        stub.ModelInfer(request)
    assert error.value.code() == code, error.value.details()
    assert named in error.value.details()
    # The server still answers, and rightly.
    check_outputs(stub.ModelInfer(infer_request("loopback_two_inputs", inputs)), outputs)
