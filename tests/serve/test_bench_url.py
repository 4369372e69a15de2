"""korvanrt-run bench --url against korvanrt-serve over HTTP and gRPC: the
figures of served inferences, the refusals before a run, and answers that do
not fit the model (from stand-in servers) stopping the bench with a
message."""

import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import grpc
import pytest

from conftest import Server, make_repository

sys.path.insert(0, os.environ["KORVANRT_SERVE_PYSTUBS"])
import inference_pb2 as pb  # noqa: E402
import inference_pb2_grpc as pb_grpc  # noqa: E402

RUN = os.environ["KORVANRT_RUN"]


def conv_package(server):
    return str(server.examples / "conv_bf16" / "conv_bf16")


def base(server, protocol):
    """scheme://host:port of the server's `protocol` port."""
    return server.url if protocol == "http" else f"grpc://127.0.0.1:{server.grpc_port}"


def bench(package, url, *args):
    """(exit code, stdout, stderr) of korvanrt-run bench --url."""
    out = subprocess.run([RUN, "bench", package, "--url", url, *args], capture_output=True,
                         text=True, timeout=300)
    return out.returncode, out.stdout, out.stderr


def served_inferences(server, model, version):
    text = urllib.request.urlopen(server.url + "/metrics", timeout=30).read().decode()
    key = f'korvanrt_inference_count_total{{model="{model}",version="{version}"}} '
    return next(int(line.split()[-1]) for line in text.splitlines() if line.startswith(key))


@pytest.mark.parametrize("protocol,path,version", [
    ("http", "conv", "2"),
    ("http", "v2/models/conv/versions/1", "1"),
    ("grpc", "conv/versions/1", "1"),
])
def test_bench_measures_the_served_model(server, tmp_path, protocol, path, version):
    url = f"{base(server, protocol)}/{path}"
    before = served_inferences(server, "conv", version)
    code, out, err = bench(conv_package(server), url, "--iterations", "20", "--threads", "2",
                           "--warmup", "3", "--report", str(tmp_path / "r.json"))
    assert code == 0, err
    requests = {"http": "HTTP requests", "grpc": "gRPC requests"}[protocol]
    assert f"server      {url}" in out and f"2 thread(s), {requests}" in out
    report = json.loads((tmp_path / "r.json").read_text())
    assert report["server"] == {"url": url, "protocol": protocol}
    assert report["settings"]["threads"] == 2
    stats = report["statistics"]
    assert stats["count"] == 20 and 0 < stats["min_us"] <= stats["median_us"] <= stats["max_us"]
    assert stats["throughput_per_s"] > 0 and report["timings"]["first_inference_us"] > 0
    # Every inference reached the server: the first, the warm-up and the 20.
    assert served_inferences(server, "conv", version) - before == 1 + 3 + 20


@pytest.mark.parametrize("protocol,package,path,args,message", [
    ("http", "conv_bf16", "nothing", [],
     'has not the model ready: unknown model "nothing" (HTTP 404)'),
    ("grpc", "conv_bf16", "nothing", [],
     'has not the model ready: unknown model "nothing" (gRPC NOT_FOUND)'),
    ("http", "conv_bf16", "conv/versions/7", [], "(HTTP 404)"),
    ("grpc", "conv_bf16", "conv/versions/7", [], "(gRPC NOT_FOUND)"),
    ("http", "quant_int8", "conv", [], "refused the inference: input"),
    ("grpc", "quant_int8", "conv", [], "refused the inference: input"),
    ("http", "conv_bf16", "conv", ["--io", "pool"], "--io applies to an in-process session"),
    ("http", "conv_bf16", "conv", ["--async"], "--async (use --threads"),
    ("grpc", "conv_bf16", "conv", ["--option", "gops=2"], "--option applies"),
    ("grpc", "conv_bf16", "conv", ["--device", "pvk"], "--device applies"),
])
def test_bench_refuses_what_the_server_cannot_measure(server, protocol, package, path, args,
                                                      message):
    code, out, err = bench(str(server.examples / package / package),
                           f"{base(server, protocol)}/{path}", "--iterations", "2", *args)
    assert code == 2 and message in err, err
    assert "latency" not in out


@pytest.mark.parametrize("url,message", [
    ("ftp://127.0.0.1:1/conv", 'unknown scheme "ftp"'),
    ("grpc://127.0.0.1/conv", "needs its port"),
    ("http://127.0.0.1:1", "must name the model"),
    ("http://127.0.0.1:1/conv", "cannot reach server http://127.0.0.1:1/conv: cannot connect"),
    ("grpc://127.0.0.1:1/conv", "cannot reach server grpc://127.0.0.1:1/conv: "),
])
def test_bench_refuses_urls_that_name_no_server(server, url, message):
    code, _, err = bench(conv_package(server), url)
    assert code == 2 and message in err, err


class StandIn(http.server.BaseHTTPRequestHandler):
    """Answers every inference with the class's canned (headers, body)."""
    protocol_version = "HTTP/1.1"
    answer = ({}, b"")

    def log_message(self, *args):
        pass

    def reply(self, headers, body):
        self.send_response(200)
        for key, value in headers.items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.reply({}, b"")

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.reply(*self.answer)


def binary_answer(outputs, data_bytes):
    head = json.dumps({"model_name": "conv", "model_version": "1", "outputs": outputs}).encode()
    return {"Inference-Header-Content-Length": str(len(head))}, head + b"\0" * data_bytes


def conv_output(size, name="ofm_ddr_0", datatype="FP32"):
    return {"name": name, "datatype": datatype, "shape": [1, 8, 4, 4],
            "parameters": {"binary_data_size": size}}


# conv_bf16's one output is FP32 [1, 8, 4, 4]: 512 bytes.
@pytest.mark.parametrize("answer,message", [
    (binary_answer([conv_output(256)], 256),
     "answered output ofm_ddr_0 with 256 bytes; the model's output [1, 8, 4, 4] FP32 takes 512"),
    (binary_answer([conv_output(512)], 100), "answered a body of"),  # short
    (binary_answer([conv_output(512)], 600), "answered a body of"),  # trailing bytes
    (binary_answer([], 0), "answered without output ofm_ddr_0"),
    (binary_answer([conv_output(512), conv_output(512)], 1024), "answered output ofm_ddr_0 twice"),
    (binary_answer([conv_output(1024, datatype="BF16")], 1024),
     "answered output ofm_ddr_0 as BF16; the model gives FP32"),
    (binary_answer([conv_output(512, name="other")], 512),
     'answered an output "other" the model does not have'),
    (({"Inference-Header-Content-Length": "99999"}, b"{}"),
     'answered Inference-Header-Content-Length "99999" for a body of 2 bytes'),
    (({"Inference-Header-Content-Length": "2"}, b"[]"),
     "answered a response whose JSON does not read"),
    (({}, json.dumps({"outputs": [{"name": "ofm_ddr_0", "data": [0]}]}).encode()),
     "answered without binary outputs"),
])
def test_answers_that_do_not_fit_the_model_stop_the_bench(server, tmp_path, answer, message):
    handler = type("Answer", (StandIn,), {"answer": answer})
    stand_in = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=stand_in.serve_forever, daemon=True).start()
    try:
        url = f"http://127.0.0.1:{stand_in.server_address[1]}/conv"
        code, out, err = bench(conv_package(server), url, "--report", str(tmp_path / "r.json"))
    finally:
        stand_in.shutdown()
        stand_in.server_close()
    assert code == 2 and f"error: server {url} {message}" in err, err
    assert not (tmp_path / "r.json").exists()


class GrpcStandIn(pb_grpc.GRPCInferenceServiceServicer):
    """Says every model is ready and answers every inference with `answer`."""

    def __init__(self, answer):
        self.answer = answer

    def ModelReady(self, request, context):
        return pb.ModelReadyResponse(ready=True)

    def ModelInfer(self, request, context):
        return self.answer


def grpc_answer(outputs, raw):
    return pb.ModelInferResponse(
        model_name="conv", outputs=[pb.ModelInferResponse.InferOutputTensor(
            name=name, datatype=datatype, shape=[1, 8, 4, 4]) for name, datatype in outputs],
        raw_output_contents=raw)


@pytest.mark.parametrize("answer,message", [
    (grpc_answer([("ofm_ddr_0", "FP32")], [b"\0" * 256]),
     "answered output ofm_ddr_0 with 256 bytes; the model's output [1, 8, 4, 4] FP32 takes 512"),
    (grpc_answer([("ofm_ddr_0", "FP32")], []), "answered 1 outputs with 0 raw_output_contents"),
    (grpc_answer([], []), "answered without output ofm_ddr_0"),
    (grpc_answer([("ofm_ddr_0", "INT8")], [b"\0" * 128]),
     "answered output ofm_ddr_0 as INT8; the model gives FP32"),
])
def test_grpc_answers_that_do_not_fit_the_model_stop_the_bench(server, answer, message):
    stand_in = grpc.server(ThreadPoolExecutor(max_workers=2))
    pb_grpc.add_GRPCInferenceServiceServicer_to_server(GrpcStandIn(answer), stand_in)
    port = stand_in.add_insecure_port("127.0.0.1:0")
    stand_in.start()
    try:
        url = f"grpc://127.0.0.1:{port}/conv"
        code, _, err = bench(conv_package(server), url)
    finally:
        stand_in.stop(None)
    assert code == 2 and f"error: server {url} {message}" in err, err


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")
def test_bench_over_tls_trusts_the_given_certificate(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    tls = Server(make_repository(tmp_path / "repository"), "--tls-cert", str(cert),
                 "--tls-key", str(key))
    try:
        package = str(tls.examples / "conv_bf16" / "conv_bf16")
        for url, untrusted in [
                (f"https://127.0.0.1:{tls.http_port}/conv", "certificate is not trusted"),
                (f"grpcs://127.0.0.1:{tls.grpc_port}/conv", "certificate verify failed")]:
            code, _, err = bench(package, url, "--iterations", "5", "--ca-cert", str(cert))
            assert code == 0, err
            code, _, err = bench(package, url, "--iterations", "5")
            assert code == 2 and untrusted in err, err
        code, _, err = bench(package, f"http://127.0.0.1:{tls.http_port}/conv")
        assert code == 2 and "a TLS server reached with http://?" in err, err
    finally:
        assert tls.stop() == 0
