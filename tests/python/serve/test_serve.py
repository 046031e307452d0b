"""`skarvel serve`: the real service as a subprocess on loopback, against a fake upstream.

Three services start in this module (a shared one for decisions, the gateway and errors;
one with an embeddings endpoint whose checkpoint file is swapped; one held at its
concurrency limit and stopped with SIGTERM), plus two starts that must be refused. Every
wait is bounded.
"""

from __future__ import annotations

import base64
import io
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from datetime import UTC
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import skarvel
from support.checkpoints import checkpoint_doc, model
from support.fake_upstream import FakeUpstream

httpx = pytest.importorskip("httpx")
tokenizers = pytest.importorskip("tokenizers")

DIM = 16
SECRET = "sk-test-Zq8pV3-never-show-me"
ADMIN = "admin-token-for-tests"
WORDS = [f"w{i}" for i in range(40)]
TIMEOUT = 10.0


# --- fixtures: a static model, checkpoints, the fake upstream, the services -------------


def write_safetensors(path: Path, tensors: dict[str, np.ndarray]) -> None:
    header: dict[str, Any] = {}
    blobs, offset = [], 0
    for name, arr in tensors.items():
        data = np.ascontiguousarray(arr).tobytes()
        kind = {"float32": "F32", "int64": "I64"}[arr.dtype.name]
        header[name] = {
            "dtype": kind,
            "shape": list(arr.shape),
            "data_offsets": [offset, offset + len(data)],
        }
        blobs.append(data)
        offset += len(data)
    head = json.dumps(header).encode()
    path.write_bytes(struct.pack("<Q", len(head)) + head + b"".join(blobs))


def write_static_model(folder: Path, dim: int = DIM, seed: int = 3) -> None:
    """A made-up vocabulary, a random matrix, in the model2vec folder layout."""
    from tokenizers import Tokenizer, models, pre_tokenizers

    folder.mkdir(parents=True)
    vocab = {"[UNK]": 0, **{w: i + 1 for i, w in enumerate(WORDS)}}
    tok = Tokenizer(models.WordLevel(vocab, unk_token="[UNK]"))
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    tok.save(str(folder / "tokenizer.json"))
    matrix = np.random.default_rng(seed).normal(size=(len(vocab), dim)).astype(np.float32)
    write_safetensors(folder / "model.safetensors", {"embeddings": matrix})
    (folder / "config.json").write_text(json.dumps({"normalize": True}))


def embed_like_the_model(folder: Path, text: str) -> np.ndarray:
    """The static model's embedding of ``text``, computed here from the saved matrix."""
    head = (folder / "model.safetensors").read_bytes()
    (n,) = struct.unpack("<Q", head[:8])
    info = json.loads(head[8 : 8 + n])["embeddings"]
    m = np.frombuffer(head[8 + n :], dtype="<f4").reshape(info["shape"])
    ids = [WORDS.index(w) + 1 for w in text.split() if w in WORDS]
    v = m[ids].mean(axis=0)
    return (v / np.linalg.norm(v)).astype(np.float32)


def write_checkpoint_file(
    path: Path, seed: int = 0, embedder: str = "test/tiny-static", dim: int = DIM
) -> None:
    """Three models whose ranking at cost_bias 0 is dead > good > cheap and at 1 cheap first."""
    rng = np.random.default_rng(seed)
    models = [
        model("t/dead", rng.uniform(0.02, 0.05, 4).round(3).tolist(), 10, 30),
        model("t/good", rng.uniform(0.15, 0.2, 4).round(3).tolist(), 2, 6),
        model("t/cheap", rng.uniform(0.28, 0.3, 4).round(3).tolist(), 0.1, 0.1),
    ]
    doc = checkpoint_doc(n_clusters=4, dim=dim, seed=seed, models=models)
    doc["embedding"]["model"] = embedder
    tmp = path.with_suffix(".tmp")
    tmp.write_text(json.dumps(doc))
    os.replace(tmp, path)


def free_port() -> int:
    """A loopback port with nothing listening (for an upstream that refuses)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(path: Path, upstream_url: str, model_dir: Path) -> None:
    dead = f"http://127.0.0.1:{free_port()}/v1"
    path.write_text(
        f"""
[embedder]
kind = "static"
path = "{model_dir}"

[gateway]
fallbacks = 2

[upstreams."t/dead"]
base_url = "{dead}"
model = "dead-upstream"
api_key_env = "TEST_UPSTREAM_KEY"

[upstreams."t/good"]
base_url = "{upstream_url}/good/v1"
model = "good-upstream"
api_key_env = "TEST_UPSTREAM_KEY"

[upstreams."t/cheap"]
base_url = "{upstream_url}/cheap/v1"
model = "cheap-upstream"
api_key_env = "TEST_UPSTREAM_KEY"
"""
    )


def write_http_embedder_config(path: Path, upstream_url: str) -> None:
    """The embeddings endpoint of the fake upstream, under the checkpoint's embedder name."""
    path.write_text(
        f"""
[embedder]
kind = "openai"
base_url = "{upstream_url}/emb/v1"
model = "test/tiny-static"
api_key_env = "TEST_UPSTREAM_KEY"
batch_size = 2
"""
    )


class Service:
    def __init__(self, proc: subprocess.Popen[bytes], log: Path, port: int) -> None:
        self.proc, self.log, self.url = proc, log, f"http://127.0.0.1:{port}"
        self.http = httpx.Client(base_url=self.url, timeout=TIMEOUT)

    def logs(self) -> str:
        return self.log.read_text(errors="replace")

    def post(self, path: str, doc: Any = None, **kw: Any) -> Any:
        return (
            self.http.post(path, json=doc, **kw) if doc is not None else self.http.post(path, **kw)
        )

    def stop(self) -> None:
        self.http.close()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(TIMEOUT)


def serve_cmd(checkpoint: Path, *extra: str) -> list[str]:
    return [sys.executable, "-m", "skarvel.cli", "serve", str(checkpoint), "--port", "0", *extra]


def service_env() -> dict[str, str]:
    env = dict(os.environ, TEST_UPSTREAM_KEY=SECRET, SKARVEL_ADMIN_TOKEN=ADMIN)
    # The checkpoints here name made-up models: a service started without [embedder]
    # looks for the checkpoint's model in the local cache only, never on the hub.
    env["HF_HUB_OFFLINE"] = "1"
    return env


def start(tmp: Path, checkpoint: Path, *extra: str) -> Service:
    log = tmp / f"service-{time.monotonic_ns()}.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen(
            serve_cmd(checkpoint, *extra), stdout=out, stderr=subprocess.STDOUT, env=service_env()
        )
    deadline = time.monotonic() + 30
    port = None
    while time.monotonic() < deadline and proc.poll() is None:
        m = re.search(r'"msg":"listening".*?"port":(\d+)', log.read_text(errors="replace"))
        if m:
            port = int(m.group(1))
            try:
                if httpx.get(f"http://127.0.0.1:{port}/readyz", timeout=1).status_code == 200:
                    return Service(proc, log, port)
            except httpx.HTTPError:
                pass
        time.sleep(0.05)
    proc.kill()
    proc.wait(TIMEOUT)
    raise AssertionError(f"service did not start:\n{log.read_text(errors='replace')}")


@pytest.fixture(scope="module")
def world(tmp_path_factory: pytest.TempPathFactory) -> Any:
    tmp = tmp_path_factory.mktemp("serve")
    model_dir = tmp / "tiny-static"
    write_static_model(model_dir)
    write_checkpoint_file(tmp / "router.json")
    with FakeUpstream(dim=DIM) as fake:
        write_config(tmp / "serve.toml", fake.url, model_dir)
        yield {"tmp": tmp, "fake": fake, "model_dir": model_dir}


@pytest.fixture(scope="module")
def svc(world: Any) -> Any:
    s = start(
        world["tmp"],
        world["tmp"] / "router.json",
        "--config",
        str(world["tmp"] / "serve.toml"),
        "--max-body-bytes",
        "65536",
        "--max-batch",
        "8",
        "--watch-interval",
        "0",
        "--upstream-timeout",
        "1.5",
    )
    yield s
    s.stop()


@pytest.fixture
def fake(world: Any) -> FakeUpstream:
    world["fake"].reset()
    return world["fake"]


def error_of(resp: Any) -> dict[str, Any]:
    body = resp.json()
    assert set(body) == {"error"} and isinstance(body["error"]["message"], str), body
    assert body["error"]["type"]
    return body["error"]


# --- decisions ---------------------------------------------------------------------------


def as_row(d: Any) -> dict[str, Any]:
    return {
        "selected_model": d.selected_model,
        "alternatives": list(d.alternatives),
        "cluster_id": int(d.cluster_id),
        "cluster_distance": pytest.approx(float(d.cluster_distance), rel=1e-6),
        "expected_quality": pytest.approx(float(d.expected_quality)),
        "price": pytest.approx(float(d.price)),
    }


@pytest.mark.parametrize("cost_bias", [0.0, 0.5, 1.0])
def test_decisions_equal_the_router(svc: Service, world: Any, cost_bias: float) -> None:
    router = skarvel.Router.load(world["tmp"] / "router.json")
    x = np.random.default_rng(1).normal(size=(6, DIM)).astype(np.float32)
    texts = ["w1 w2 w3", "w7", "w30 w31 zzz", "w5 w5 w9"]
    want = [as_row(router.route(row, cost_bias=cost_bias)) for row in x]
    one = svc.post("/v1/route", {"embedding": x[0].tolist(), "cost_bias": cost_bias}).json()
    assert one["decision"] == want[0]
    assert one["operating_point"]["cost_bias"] == cost_bias
    batch = svc.post("/v1/route", {"embeddings": x.tolist(), "cost_bias": cost_bias}).json()
    assert batch["decisions"] == want
    emb = [embed_like_the_model(world["model_dir"], t) for t in texts]
    by_text = svc.post("/v1/route", {"input": texts, "cost_bias": cost_bias}).json()
    assert by_text["decisions"] == [as_row(router.route(e, cost_bias=cost_bias)) for e in emb]
    single = svc.post("/v1/route", {"input": texts[0], "cost_bias": cost_bias}).json()
    assert single["decision"] == by_text["decisions"][0]


def test_model_filter_and_operating_points(svc: Service) -> None:
    x = np.random.default_rng(2).normal(size=DIM).tolist()
    got = svc.post(
        "/v1/route", {"embedding": x, "models": ["t/good", "t/cheap"], "cost_bias": 0}
    ).json()
    assert got["decision"]["selected_model"] == "t/good"
    assert got["decision"]["alternatives"] == ["t/cheap"]
    chat = {"model": "skarvel:max_price=1.0", "messages": [{"role": "user", "content": "w1"}]}
    for resp in (
        svc.post("/v1/route", {"embedding": x, "max_price": 1.0}),
        svc.post("/v1/chat/completions", chat),
    ):
        assert resp.status_code == 200
    ids = [m["id"] for m in svc.http.get("/v1/models").json()["data"]]
    assert ids[0] == "skarvel" and "skarvel:cost_bias=0.5" in ids
    assert "skarvel:max_price=1.0" in ids and "skarvel:min_quality=0.8" in ids


# --- bad requests --------------------------------------------------------------------------

BAD = [
    ("/v1/route", b"{", 400),
    ("/v1/route", b"[1, 2]", 400),
    ("/v1/route", b'{"embedding": [1, 2, 3]}', 400),
    ("/v1/route", b'{"embedding": [NaN' + b", 0" * (DIM - 1) + b"]}", 400),
    ("/v1/route", b'{"embedding": [1e999' + b", 0" * (DIM - 1) + b"]}", 400),
    ("/v1/route", b'{"embedding": ["a"' + b", 0" * (DIM - 1) + b"]}", 400),
    ("/v1/route", b'{"embeddings": [[0, 1], [0]]}', 400),
    ("/v1/route", json.dumps({"embeddings": [[0.0] * DIM] * 9}).encode(), 413),
    ("/v1/route", json.dumps({"embedding": [0.0] * DIM, "models": ["t/nope"]}).encode(), 400),
    ("/v1/route", json.dumps({"embedding": [0.0] * DIM, "cost_bias": "x"}).encode(), 400),
    ("/v1/route", json.dumps({"embedding": [0.1] * 20000}).encode(), 413),
    ("/v1/chat/completions", json.dumps({"model": "gpt-4", "messages": []}).encode(), 404),
    (
        "/v1/chat/completions",
        json.dumps({"model": "skarvel:speed=1", "messages": []}).encode(),
        404,
    ),
    (
        "/v1/chat/completions",
        json.dumps({"model": "skarvel", "messages": "hi"}).encode(),
        400,
    ),
    ("/v1/nothing", b"{}", 404),
]


@pytest.mark.parametrize(("path", "body", "status"), BAD)
def test_bad_requests_get_openai_errors(svc: Service, path: str, body: bytes, status: int) -> None:
    resp = svc.http.post(path, content=body, headers={"content-type": "application/json"})
    assert resp.status_code == status
    error_of(resp)


# --- the gateway ---------------------------------------------------------------------------


def test_forwards_the_body_with_the_upstreams_model_name(svc: Service, fake: FakeUpstream) -> None:
    text = "w3 w4 w5"
    cluster = svc.post("/v1/route", {"input": text, "cost_bias": 1}).json()["decision"][
        "cluster_id"
    ]
    sent = {
        "model": "skarvel:cost_bias=1",
        "messages": [{"role": "system", "content": "be brief"}, {"role": "user", "content": text}],
        "temperature": 0.25,
        "max_tokens": 7,
        "user": "u-1",
    }
    resp = svc.post("/v1/chat/completions", sent)
    assert resp.status_code == 200
    assert resp.headers["x-skarvel-model"] == "t/cheap"
    assert resp.headers["x-skarvel-cluster"] == str(cluster)
    assert resp.json()["choices"][0]["message"]["content"] == "Hello from upstream"
    (got,) = [r for r in fake.requests if not r["path"].endswith("/embeddings")]
    assert got["path"] == "/cheap/v1/chat/completions"
    assert got["body"] == {**sent, "model": "cheap-upstream"}
    assert got["headers"]["authorization"] == f"Bearer {SECRET}"
    done = svc.post("/v1/completions", {"model": "skarvel:cost_bias=1", "prompt": text})
    assert done.status_code == 200 and done.json()["choices"][0]["text"] == "Hello from upstream"


def test_the_openai_client_and_the_route_helper(svc: Service, fake: FakeUpstream) -> None:
    pytest.importorskip("openai")
    from skarvel.serve import openai_client, route

    client = openai_client(svc.url, max_retries=0, timeout=TIMEOUT)
    raw = client.chat.completions.with_raw_response.create(
        model="skarvel:cost_bias=1", messages=[{"role": "user", "content": "w6 w7"}]
    )
    assert raw.headers["x-skarvel-model"] == "t/cheap"
    assert raw.parse().choices[0].message.content == "Hello from upstream"
    parts = client.chat.completions.create(
        model="skarvel:cost_bias=1", stream=True, messages=[{"role": "user", "content": "w6"}]
    )
    assert [c.choices[0].delta.content for c in parts] == fake.parts
    assert route(svc.url, input="w6 w7", cost_bias=1)["decision"]["selected_model"] == "t/cheap"
    with pytest.raises(RuntimeError, match="width 2, the checkpoint expects 16"):
        route(svc.url, embedding=[1.0, 2.0])


def test_streams_chunk_by_chunk(svc: Service, fake: FakeUpstream) -> None:
    fake.modes["cheap-upstream"] = "gate"
    body = {
        "model": "skarvel:cost_bias=1",
        "stream": True,
        "messages": [{"role": "user", "content": "w1"}],
    }
    with svc.http.stream("POST", "/v1/chat/completions", json=body) as resp:
        assert resp.status_code == 200
        assert resp.headers["content-type"].startswith("text/event-stream")
        chunks = resp.iter_raw()
        first = next(chunks)
        # The upstream is still holding back the rest until the gate opens.
        assert b'"Hello"' in first and b'" upstream"' not in first
        fake.gate.set()
        rest = b"".join(chunks)
    assert not fake.gate_timed_out
    events = [e for e in (first + rest).split(b"\n\n") if e]
    assert [json.loads(e[6:])["choices"][0]["delta"]["content"] for e in events[:-1]] == fake.parts
    assert events[-1] == b"data: [DONE]"


FALLBACKS = [
    # (modes of the fake, stream, expected status, model answering, upstreams called)
    ({}, False, 200, "t/good", ["good-upstream"]),  # t/dead refuses connections
    ({"good-upstream": "500"}, False, 200, "t/cheap", ["good-upstream", "cheap-upstream"]),
    ({"good-upstream": "drop"}, False, 200, "t/cheap", ["good-upstream", "cheap-upstream"]),
    ({"good-upstream": "500"}, True, 200, "t/cheap", ["good-upstream", "cheap-upstream"]),
    ({"good-upstream": "400"}, False, 400, "t/good", ["good-upstream"]),
    (
        {"good-upstream": "500", "cheap-upstream": "500"},
        False,
        500,
        None,
        ["good-upstream", "cheap-upstream"],
    ),
    ({"good-upstream": "stream_drop"}, True, 200, "t/good", ["good-upstream"]),
    ({"good-upstream": "gate"}, False, 504, None, ["good-upstream"]),  # silent: no retry
]


@pytest.mark.parametrize(("modes", "stream", "status", "answering", "called"), FALLBACKS)
def test_fallback_order(
    svc: Service,
    fake: FakeUpstream,
    modes: dict[str, str],
    stream: bool,
    status: int,
    answering: str | None,
    called: list[str],
) -> None:
    fake.modes.update(modes)
    body = {
        "model": "skarvel:cost_bias=0",
        "stream": stream,
        "messages": [{"role": "user", "content": "w2"}],
    }
    resp = svc.post("/v1/chat/completions", body)
    fake.gate.set()
    assert resp.status_code == status
    assert resp.headers.get("x-skarvel-model") == answering
    assert fake.models_called() == called
    if status >= 400:
        error_of(resp)
    if "stream_drop" in modes.values():
        # The break after the first chunk reaches the client as an error event, no retry.
        first, *more = [e for e in resp.content.split(b"\n\n") if e]
        assert b"Hello" in first
        assert json.loads(more[-1][6:])["error"]["code"] == "stream_interrupted"


@pytest.mark.parametrize(
    "modes", [{"good-upstream": "500", "cheap-upstream": "drop"}, {"good-upstream": "echo_key"}]
)
def test_api_key_is_never_shown(svc: Service, fake: FakeUpstream, modes: dict[str, str]) -> None:
    fake.modes.update(modes)
    seen = []
    for model_name in ("skarvel:cost_bias=0", "skarvel", "nope"):
        r = svc.post(
            "/v1/chat/completions",
            {"model": model_name, "messages": [{"role": "user", "content": "w9"}]},
        )
        seen.append(r.text + json.dumps(dict(r.headers)))
    seen.append(svc.http.get("/metrics").text)
    seen.append(svc.http.get("/admin/status", headers={"authorization": f"Bearer {ADMIN}"}).text)
    if "echo_key" in modes.values():
        assert "***" in seen[0]  # the upstream's error, passed on with the key blotted out
    sent = [r["headers"].get("authorization") for r in fake.requests]
    assert f"Bearer {SECRET}" in sent  # the key was used
    time.sleep(0.2)  # let the log lines of these requests reach the file
    for text in [*seen, svc.logs()]:
        assert SECRET not in text


def test_admin_needs_the_token(svc: Service) -> None:
    assert svc.post("/admin/reload").status_code == 401
    wrong = svc.post("/admin/reload", headers={"authorization": "Bearer nope"})
    assert wrong.status_code == 401 and ADMIN not in wrong.text


def test_metrics_count_requests_and_decisions(svc: Service) -> None:
    svc.post("/v1/route", {"embedding": [0.5] * DIM})
    text = svc.http.get("/metrics").text
    assert re.search(r'skarvel_requests_total\{endpoint="/v1/route",status="200"\} [1-9]', text)
    assert re.search(r'skarvel_decisions_total\{model="t/\w+"\} [1-9]', text)
    assert "skarvel_route_seconds_bucket" in text and "skarvel_checkpoint_info{" in text


def test_metrics_count_each_request_and_row_once(svc: Service) -> None:
    """The bound label sets count what they should: requests by status, errors, one
    latency observation per request, one decision per routed row (batches too)."""

    def figures() -> dict[str, float]:
        out: dict[str, float] = {}
        for line in svc.http.get("/metrics").text.splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                out[name] = float(value)
        return out

    def decisions(f: dict[str, float]) -> float:
        return sum(v for k, v in f.items() if k.startswith("skarvel_decisions_total{"))

    route_ok = 'skarvel_requests_total{endpoint="/v1/route",status="200"}'
    route_bad = 'skarvel_request_errors_total{endpoint="/v1/route",status="400"}'
    timed = 'skarvel_request_seconds_count{endpoint="/v1/route"}'
    before = figures()
    assert svc.post("/v1/route", {"embedding": b64(X[0])}).status_code == 200
    raw = {"content-type": RAW, "x-embedding-shape": f"5,{DIM}"}
    assert svc.post("/v1/route?format=columns", content=X.tobytes(), headers=raw).status_code == 200
    assert svc.post("/v1/route", {"embeddings": X.tolist()}).status_code == 200
    assert svc.post("/v1/route", {"embedding": "AAA="}).status_code == 400
    after = figures()
    assert after[route_ok] - before.get(route_ok, 0) == 3
    assert after[route_bad] - before.get(route_bad, 0) == 1
    assert after[timed] - before.get(timed, 0) == 4
    assert decisions(after) - decisions(before) == 11


# --- refusing to start -------------------------------------------------------------------------

BAD_SETTINGS = [
    (
        '[upstreams."t/good"]\nbase_url = "http://127.0.0.1:9/v1"\napi_key_env = "NO_SUCH_VAR_1"',
        "NO_SUCH_VAR_1 is not set",
    ),
    ('[upstreams."t/good"]\nbase_url = "ftp://x"', "must be an http:// or https:// URL"),
    ('[upstreams."t/good"]\nbase_url = "http://x"\nkey = "sk-inline"', "unknown keys: key"),
    ('[embedder]\nkind = "torch"', "embedder.kind must be"),
    ("[embedders]", "unknown tables: embedders"),
    ("[gateway]\nfallbacks = -1", "gateway.fallbacks"),
    ("not = toml = at all", "not valid TOML"),
]


@pytest.mark.parametrize(("text", "message"), BAD_SETTINGS)
def test_bad_settings_files_name_the_problem(tmp_path: Path, text: str, message: str) -> None:
    from skarvel.errors import InputError
    from skarvel.serve.config import read_file_config

    (tmp_path / "s.toml").write_text(text)
    with pytest.raises(InputError, match=re.escape(message)) as err:
        read_file_config(tmp_path / "s.toml")
    assert "sk-inline" not in str(err.value)


@pytest.mark.parametrize(
    ("damage", "message"),
    [
        (lambda d: (d / "tokenizer.json").unlink(), "has no tokenizer.json"),
        (
            lambda d: (d / "model.safetensors").write_bytes(b"\x10\x00"),
            "not a readable safetensors file",
        ),
        (
            lambda d: (d / "model.safetensors").write_bytes(
                (d / "model.safetensors").read_bytes()[:-8]
            ),
            "not a readable safetensors file",
        ),
        (lambda d: (d / "config.json").write_text("{"), "not valid JSON"),
    ],
)
def test_bad_static_model_folders_name_the_problem(
    tmp_path: Path, damage: Any, message: str
) -> None:
    from skarvel.embedders import EmbedderError, create, parse_uri

    write_static_model(tmp_path / "m")
    uri = parse_uri(f"static:{tmp_path / 'm'}")
    assert create(uri).dim == DIM
    damage(tmp_path / "m")
    with pytest.raises(EmbedderError, match=re.escape(message)):
        create(uri)


@pytest.mark.parametrize(
    ("embedder", "dim", "message"),
    [
        ("test/other-model", DIM, "trained with 'test/other-model'"),
        ("test/tiny-static", 8, "expects 8"),
    ],
)
def test_embedder_mismatch_refuses_to_start(
    world: Any, embedder: str, dim: int, message: str
) -> None:
    cp = world["tmp"] / f"mismatch-{dim}.json"
    write_checkpoint_file(cp, embedder=embedder, dim=dim)
    # Upstreams name the same models; the gateway file is shared with the main service.
    run = subprocess.run(
        serve_cmd(cp, "--config", str(world["tmp"] / "serve.toml")),
        capture_output=True,
        text=True,
        timeout=60,
        env=service_env(),
    )
    assert run.returncode == 2
    assert message in run.stderr and "--allow-embedder-mismatch" in run.stderr


# --- hot swap ---------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def swap(world: Any) -> Any:
    tmp = world["tmp"] / "swap"
    tmp.mkdir()
    write_checkpoint_file(tmp / "router.json", seed=0)
    write_http_embedder_config(tmp / "http.toml", world["fake"].url)
    s = start(
        tmp, tmp / "router.json", "--config", str(tmp / "http.toml"), "--watch-interval", "0.1"
    )
    yield s, tmp
    s.stop()


def test_text_through_an_embeddings_endpoint(swap: Any, fake: FakeUpstream) -> None:
    s, tmp = swap
    texts = ["one prompt", "another", "a third one"]
    fake.embed_failures = 1  # retried
    got = s.post("/v1/route", {"input": texts}).json()["decisions"]
    router = skarvel.Router.load(tmp / "router.json")
    assert got == [as_row(router.route(fake.vector(t))) for t in texts]
    sizes = [len(r["body"]["input"]) for r in fake.requests if r["path"] == "/emb/v1/embeddings"]
    assert len(sizes) == 3 and max(sizes) == 2  # batches of two, one of them tried twice
    fake.embed_failures = 10
    resp = s.post("/v1/route", {"input": "w1"})
    assert resp.status_code == 502 and "after 3 attempts" in error_of(resp)["message"]


def current(s: Service) -> str:
    status = s.http.get("/admin/status", headers={"authorization": f"Bearer {ADMIN}"}).json()
    return str(status["checkpoint"]["sha256"][:12])


@pytest.mark.parametrize("trigger", ["admin", "sighup", "file"])
def test_hot_swap_under_load(swap: Any, trigger: str) -> None:
    s, tmp = swap
    before = current(s)
    results: list[tuple[float, int, str]] = []
    stop = threading.Event()

    def loop() -> None:
        x = [0.3] * DIM
        with httpx.Client(base_url=s.url, timeout=TIMEOUT) as c:
            for _ in range(3000):
                if stop.is_set():
                    return
                t = time.monotonic()
                r = c.post("/v1/route", json={"embedding": x})
                results.append((t, r.status_code, r.json().get("checkpoint", "")))

    workers = [threading.Thread(target=loop) for _ in range(3)]
    for w in workers:
        w.start()
    time.sleep(0.2)
    write_checkpoint_file(tmp / "router.json", seed=int(time.monotonic_ns() % 1000) + 1)
    if trigger == "admin":
        r = s.post("/admin/reload", headers={"authorization": f"Bearer {ADMIN}"})
        assert r.status_code == 200 and r.json()["reload"]["ok"]
    elif trigger == "sighup":
        s.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + TIMEOUT
    while current(s) == before and time.monotonic() < deadline:
        time.sleep(0.02)
    swapped_at = time.monotonic()
    after = current(s)
    assert after != before
    time.sleep(0.2)
    stop.set()
    for w in workers:
        w.join(TIMEOUT)
    assert results and all(status == 200 for _, status, _ in results)
    assert {cp for t, _, cp in results if t > swapped_at} == {after}
    assert {cp for _, _, cp in results} <= {before, after}


@pytest.mark.parametrize(
    "content",
    [
        b"garbage that is no checkpoint",
        b'{"version": "2.0", "embedding": {"model": "test/tiny-static"',
        json.dumps(
            checkpoint_doc(n_clusters=2, dim=DIM) | {"embedding": {"model": "x/other"}}
        ).encode(),
    ],
    ids=["garbage", "truncated", "other-embedder"],
)
def test_bad_checkpoint_keeps_the_old_router(swap: Any, content: bytes) -> None:
    s, tmp = swap
    before = current(s)
    good = (tmp / "router.json").read_bytes()
    (tmp / "next.tmp").write_bytes(content)
    os.replace(tmp / "next.tmp", tmp / "router.json")
    try:
        r = s.post("/admin/reload", headers={"authorization": f"Bearer {ADMIN}"})
        assert r.status_code == 422 and not r.json()["reload"]["ok"]
        assert "router.json" in r.json()["reload"]["error"]
        assert current(s) == before
        assert s.post("/v1/route", {"embedding": [0.2] * DIM}).json()["checkpoint"] == before
        assert '"msg":"reload failed' in s.logs()
    finally:
        (tmp / "next.tmp").write_bytes(good)
        os.replace(tmp / "next.tmp", tmp / "router.json")


# --- graceful shutdown ------------------------------------------------------------------------


def test_concurrency_bound_and_sigterm_drain(world: Any, fake: FakeUpstream) -> None:
    """One request held at the upstream: a second is turned away; SIGTERM lets the first end."""
    cfg = str(world["tmp"] / "serve.toml")
    s = start(world["tmp"], world["tmp"] / "router.json", "--config", cfg, "--max-concurrency", "1")
    try:
        fake.modes["cheap-upstream"] = "gate"
        answer: list[Any] = []
        body = {"model": "skarvel:cost_bias=1", "messages": [{"role": "user", "content": "w4"}]}
        t = threading.Thread(target=lambda: answer.append(s.post("/v1/chat/completions", body)))
        t.start()
        deadline = time.monotonic() + TIMEOUT
        while "cheap-upstream" not in fake.models_called() and time.monotonic() < deadline:
            time.sleep(0.02)
        busy = s.post("/v1/route", {"embedding": [0.1] * DIM})
        assert busy.status_code == 503 and error_of(busy)["code"] == "overloaded"
        s.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        assert s.proc.poll() is None  # still finishing the request in flight
        fake.gate.set()
        t.join(TIMEOUT)
        assert answer and answer[0].status_code == 200
        assert answer[0].json()["choices"][0]["message"]["content"] == "Hello from upstream"
        assert s.proc.wait(TIMEOUT) == 0
    finally:
        s.stop()


# --- what real clients send, and what hostile ones do ------------------------------------------


def write_edge_config(path: Path, upstream_url: str, model_dir: Path, gateway: str = "") -> None:
    """Upstreams for t/good and t/cheap only: t/dead has none."""
    path.write_text(
        f"""
[embedder]
kind = "static"
path = "{model_dir}"

[gateway]
fallbacks = 2
{gateway}

[upstreams."t/good"]
base_url = "{upstream_url}/good/v1"
model = "good-upstream"
api_key_env = "TEST_UPSTREAM_KEY"

[upstreams."t/cheap"]
base_url = "{upstream_url}/cheap/v1"
model = "cheap-upstream"
api_key_env = "TEST_UPSTREAM_KEY"
"""
    )


@pytest.fixture(scope="module")
def edge(world: Any) -> Any:
    """A service with tight limits, a MessagePack checkpoint and a model without upstream."""
    tmp = world["tmp"] / "edge"
    tmp.mkdir()
    write_checkpoint_file(tmp / "router.json")
    skarvel.write_checkpoint(
        skarvel.Router.load(tmp / "router.json").checkpoint, tmp / "edge.msgpack"
    )
    write_edge_config(tmp / "edge.toml", world["fake"].url, world["model_dir"])
    s = start(
        tmp,
        tmp / "edge.msgpack",
        "--config",
        str(tmp / "edge.toml"),
        "--client-timeout",
        "1",
        "--max-header-bytes",
        "8192",
        "--max-headers",
        "20",
        "--max-upstream-bytes",
        "65536",
        "--watch-interval",
        "0",
    )
    yield s, tmp
    s.stop()


def chat(model_name: str, messages: Any, **extra: Any) -> dict[str, Any]:
    return {"model": model_name, "messages": messages, **extra}


IMAGE = {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}
# (messages, the text they are routed by)
CONVERSATIONS = [
    ([{"role": "system", "content": "w1 w2"}], "w1 w2"),
    ([{"role": "system", "content": "w3"}, {"role": "user", "content": [IMAGE]}], "w3"),
    (
        [
            {"role": "user", "content": "w4"},
            {"role": "assistant", "content": "w5 w6"},
            {"role": "user", "content": [IMAGE, {"type": "text", "text": "  "}]},
        ],
        "w4",  # an earlier user turn with text comes before the assistant's
    ),
    (
        [
            {"role": "system", "content": "w9"},
            {"role": "assistant", "content": [{"type": "text", "text": "w5 w6"}]},
            {"role": "user", "content": [IMAGE]},
        ],
        "w5 w6",
    ),
    (
        [
            {"role": "user", "content": [{"type": "text", "text": "w7"}, IMAGE]},
            {"role": "assistant", "content": None, "tool_calls": []},
            {"role": "tool", "content": "w8"},
        ],
        "w7",
    ),
    ([{"role": "user", "content": [IMAGE]}, {"role": "assistant", "content": None}], ""),
    ([], ""),
]


@pytest.mark.parametrize(("messages", "text"), CONVERSATIONS)
def test_conversations_without_user_text_are_routed(
    svc: Service, fake: FakeUpstream, messages: Any, text: str
) -> None:
    from skarvel.serve.routing_text import text_to_route

    assert text_to_route(messages) == text
    want = svc.post("/v1/route", {"input": text, "cost_bias": 1}).json()["decision"]
    sent = chat("skarvel:cost_bias=1", messages)
    resp = svc.post("/v1/chat/completions", sent)
    assert resp.status_code == 200, resp.text
    assert resp.headers["x-skarvel-model"] == want["selected_model"]
    assert resp.headers["x-skarvel-cluster"] == str(want["cluster_id"])
    (got,) = [r for r in fake.requests if not r["path"].endswith("/embeddings")]
    assert got["body"] == {**sent, "model": "cheap-upstream"}


NOT_NUMBERS = [
    ("embedding", ["0.1"] + [0.0] * (DIM - 1)),
    ("embedding", [True] + [0.0] * (DIM - 1)),
    ("embedding", [False] * DIM),
    ("embedding", [None] + [0.0] * (DIM - 1)),
    ("embeddings", [[0.5] * DIM, ["0.1"] + [0.0] * (DIM - 1)]),
    ("embeddings", [[0.5] * DIM, [1] * (DIM - 1) + [True]]),
]


@pytest.mark.parametrize(("key", "value"), NOT_NUMBERS)
def test_embeddings_must_be_json_numbers(svc: Service, key: str, value: Any) -> None:
    resp = svc.post("/v1/route", {key: value})
    assert resp.status_code == 400
    assert error_of(resp)["param"] == key and "numbers" in error_of(resp)["message"]
    ints = svc.post("/v1/route", {"embedding": [1] * DIM})  # integers are numbers
    assert ints.status_code == 200


# --- binary embeddings and the columns answer ------------------------------------------


def b64(a: Any) -> str:
    return base64.b64encode(np.asarray(a, dtype="<f4").tobytes()).decode()


def npy(a: Any, fortran: bool = False) -> bytes:
    buf = io.BytesIO()
    np.save(buf, np.asfortranarray(a) if fortran else a)
    return buf.getvalue()


RAW = "application/octet-stream"
NPY = "application/x-npy"
X = np.random.default_rng(11).normal(size=(5, DIM)).astype(np.float32)


def test_binary_embeddings_route_as_json_numbers(svc: Service) -> None:
    one = svc.post("/v1/route", {"embedding": X[0].tolist(), "cost_bias": 0.3}).json()
    many = svc.post("/v1/route", {"embeddings": X.tolist(), "cost_bias": 0.3}).json()
    json_body = {"content-type": "application/json"}
    forms = [  # (body, headers, query): each gives the batch X at cost bias 0.3
        (json.dumps({"embeddings": b64(X), "cost_bias": 0.3}).encode(), json_body, ""),
        (json.dumps({"embeddings": [b64(r) for r in X], "cost_bias": 0.3}).encode(), json_body, ""),
        (
            X.astype("<f4").tobytes(),
            {"content-type": RAW, "x-embedding-shape": f"5,{DIM}"},
            "?cost_bias=0.3",
        ),
        (npy(X), {"content-type": NPY}, "?cost_bias=0.3"),
        (npy(X.astype(np.float64)), {"content-type": f"{NPY}; charset=binary"}, "?cost_bias=0.3"),
    ]
    for body, headers, query in forms:
        got = svc.post("/v1/route" + query, content=body, headers=headers)
        assert got.status_code == 200, got.text
        assert got.json() == many
    singles = [
        (json.dumps({"embedding": b64(X[0]), "cost_bias": 0.3}).encode(), json_body, ""),
        (X[0].tobytes(), {"content-type": RAW, "x-embedding-shape": str(DIM)}, "?cost_bias=0.3"),
        (npy(X[0]), {"content-type": NPY}, "?cost_bias=0.3"),
    ]
    for body, headers, query in singles:
        assert svc.post("/v1/route" + query, content=body, headers=headers).json() == one
    # The query string carries a raw body's options as the JSON body does.
    filtered = svc.post(
        "/v1/route?models=t/good,t/cheap&cost_bias=0",
        content=X[0].tobytes(),
        headers={"content-type": RAW, "x-embedding-shape": str(DIM)},
    ).json()
    assert filtered["decision"]["alternatives"] == ["t/cheap"]


def test_columns_answer_holds_the_rows(svc: Service) -> None:
    rows = svc.post("/v1/route", {"embeddings": X.tolist(), "cost_bias": 0.7}).json()
    want = {
        k: [d[k] for d in rows["decisions"]]
        for k in ("selected_model", "cluster_id", "cluster_distance", "expected_quality", "price")
    }
    for resp in (
        svc.post("/v1/route", {"embeddings": X.tolist(), "cost_bias": 0.7, "format": "columns"}),
        svc.post(
            "/v1/route?format=columns&cost_bias=0.7",
            content=npy(X),
            headers={"content-type": NPY},
        ),
    ):
        got = resp.json()
        assert got["format"] == "columns" and "decisions" not in got
        assert got["columns"] == want
        assert got["operating_point"] == rows["operating_point"]
    one = svc.post("/v1/route", {"embedding": b64(X[2]), "cost_bias": 0.7, "format": "columns"})
    assert one.json()["columns"] == {k: [v[2]] for k, v in want.items()}


def _nan_row() -> np.ndarray:
    a = X.copy()
    a[3, 4] = np.nan
    return a


BAD_BINARY = [  # (body, content type, shape header, query, status, part of the message)
    ({"embedding": "not base64!"}, None, None, "", 400, "base64"),
    ({"embedding": "AAA="}, None, None, "", 400, "whole number of float32"),
    ({"embedding": b64(X[0][:-1])}, None, None, "", 400, "width 15, the checkpoint expects 16"),
    ({"embedding": b64(_nan_row()[3])}, None, None, "", 400, "NaN"),
    ({"embedding": b64(np.full(DIM, np.inf))}, None, None, "", 400, "NaN or infinite"),
    ({"embeddings": b64(np.zeros(2 * DIM + 1))}, None, None, "", 400, "not whole rows"),
    ({"embeddings": [b64(X[0]), b64(X[1][:3])]}, None, None, "", 400, "a row (1) of width 3"),
    ({"embeddings": [b64(X[0]), X[1].tolist()]}, None, None, "", 400, "mixes"),
    ({"embeddings": b64(np.zeros((9, DIM)))}, None, None, "", 413, "limit is 8"),
    ({"embedding": b64(X[0]), "format": "table"}, None, None, "", 400, "'format'"),
    (X.tobytes(), RAW, None, "", 400, "X-Embedding-Shape"),
    (X.tobytes(), RAW, "5,16,1", "", 400, "X-Embedding-Shape must be"),
    (X.tobytes(), RAW, "five", "", 400, "X-Embedding-Shape must be"),
    (X.tobytes(), RAW, "0,16", "", 400, "X-Embedding-Shape must be"),
    (X.tobytes()[:-4], RAW, "5,16", "", 400, "needs 320"),
    (X.tobytes(), RAW, "10,8", "", 400, "width 8"),
    (np.zeros((9, DIM), "<f4").tobytes(), RAW, "9,16", "", 413, "limit is 8"),
    (_nan_row().tobytes(), RAW, "5,16", "", 400, "NaN or infinite values in row 3"),
    (X.tobytes(), RAW, "5,16", "?colour=red", 400, "unknown query parameter 'colour'"),
    (X.tobytes(), RAW, "5,16", "?cost_bias=x", 400, "'cost_bias' must be a finite number"),
    (X.tobytes(), RAW, "5,16", "?cost_bias=nan", 400, "'cost_bias' must be a finite number"),
    (b"\x93NUMPY\x01", NPY, None, "", 400, "not a .npy file"),
    (b"not an array at all", NPY, None, "", 400, "not a .npy file"),
    (npy(X.astype(np.int32)), NPY, None, "", 400, "little-endian float32 or float64"),
    (npy(X.astype(">f4")), NPY, None, "", 400, "little-endian"),
    (npy(X, fortran=True), NPY, None, "", 400, "Fortran order"),
    (npy(X.reshape(5, 4, 4)), NPY, None, "", 400, "1-D or 2-D"),
    (npy(X)[:-1], NPY, None, "", 400, "bytes of data"),
]


@pytest.mark.parametrize(("body", "ctype", "shape", "query", "status", "message"), BAD_BINARY)
def test_bad_binary_embeddings_get_openai_errors(
    svc: Service,
    body: Any,
    ctype: str | None,
    shape: str | None,
    query: str,
    status: int,
    message: str,
) -> None:
    headers = {"content-type": ctype or "application/json"}
    if shape is not None:
        headers["x-embedding-shape"] = shape
    content = body if isinstance(body, bytes) else json.dumps(body).encode()
    resp = svc.post("/v1/route" + query, content=content, headers=headers)
    assert resp.status_code == status, resp.text
    assert message in error_of(resp)["message"]
    assert svc.http.get("/healthz").status_code == 200


def test_the_route_helper_sends_base64(svc: Service, monkeypatch: Any) -> None:
    import urllib.request

    from skarvel.serve import route

    sent: list[dict[str, Any]] = []
    real = urllib.request.urlopen

    def spy(req: Any, *a: Any, **kw: Any) -> Any:
        sent.append(json.loads(req.data))
        return real(req, *a, **kw)

    monkeypatch.setattr(urllib.request, "urlopen", spy)
    want = svc.post("/v1/route", {"embeddings": X.tolist()}).json()
    assert route(svc.url, embeddings=X) == want
    assert route(svc.url, embeddings=X.astype(np.float64).tolist()) == want
    assert route(svc.url, embedding=X[1])["decision"] == want["decisions"][1]
    assert [type(d.get("embeddings", d.get("embedding"))) for d in sent] == [str, str, str]


@pytest.mark.parametrize("bias", [2.0, -0.5, 1.0000001, 1e38, 1e39, -1e-30])
def test_cost_bias_outside_zero_one_is_refused(svc: Service, world: Any, bias: float) -> None:
    x = [0.1] * DIM
    body = svc.post("/v1/route", {"embedding": x, "cost_bias": bias})
    assert body.status_code == 400 and error_of(body)["param"] == "cost_bias"
    named = svc.post(
        "/v1/chat/completions",
        chat(f"skarvel:cost_bias={bias!r}", [{"role": "user", "content": "w1"}]),
    )
    assert named.status_code == 400 and "[0, 1]" in error_of(named)["message"]
    router = skarvel.Router.load(world["tmp"] / "router.json")
    with pytest.raises(ValueError, match=r"cost_bias must be in \[0, 1\]"):
        router.route(np.asarray(x, dtype=np.float32), cost_bias=bias)
    with pytest.raises(ValueError, match=r"cost_bias must be in \[0, 1\]"):
        skarvel.Router(router.checkpoint, cost_bias=bias)
    # The engine itself keeps taking any single-precision bias.
    engine = skarvel.engine_for(router.checkpoint)
    engine.route_arrays(np.asarray([x], dtype=np.float32), cost_bias=bias)
    for edge in (0.0, 1.0):
        assert svc.post("/v1/route", {"embedding": x, "cost_bias": edge}).status_code == 200
    if bias == 2.0:  # the default bias of the service: refused before anything starts
        run = subprocess.run(
            serve_cmd(world["tmp"] / "router.json", "--cost-bias", "2"),
            capture_output=True,
            text=True,
            timeout=60,
            env=service_env(),
        )
        assert run.returncode == 2 and "error: --cost-bias: must be in [0, 1]" in run.stderr


def raw_exchange(url: str, chunks: list[bytes]) -> bytes:
    """Sends ``chunks`` on one raw connection, then reads until the service closes it."""
    host, port = url.removeprefix("http://").split(":")
    out = b""
    with socket.create_connection((host, int(port)), timeout=TIMEOUT) as sock:
        try:
            for c in chunks:
                sock.sendall(c)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused part-way: the answer is already waiting
        try:
            while data := sock.recv(65536):
                out += data
        except ConnectionResetError:
            pass
    return out


def head(*headers: str, path: str = "/healthz") -> bytes:
    lines = [f"GET {path} HTTP/1.1", "host: x", *headers, "connection: close"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


HEADS = [
    # (what is sent, the status answered)
    ([head("x-big: " + "a" * 4000, *[f"x-{i}: {i}" for i in range(10)])], b"200"),
    ([head("x-big: " + "a" * 16000)], b"431"),
    ([head(*[f"x-{i}: {i}" for i in range(30)])], b"431"),
    ([b"GET /healthz HTTP/1.1\r\nx-big: ", *[b"a" * 65536] * 16, b"\r\n\r\n"], b"431"),
    ([b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nhost: x\r\n\r\n"], b"431"),
]


@pytest.mark.parametrize(("chunks", "status"), HEADS)
def test_request_heads_are_bounded(edge: Any, chunks: list[bytes], status: bytes) -> None:
    s, _ = edge
    answer = raw_exchange(s.url, chunks)
    assert answer.startswith(b"HTTP/1.1 " + status), answer[:200]
    if status == b"431":
        body = json.loads(answer.split(b"\r\n\r\n", 1)[1])
        assert body["error"]["code"] == "headers_too_large"
    assert s.http.get("/healthz").status_code == 200


def test_idle_and_slow_clients_are_dropped(edge: Any) -> None:
    """--client-timeout 1: connections that send nothing, or a header line now and then,
    are closed (the slow ones with a 408) however long the client keeps trying."""
    s, _ = edge
    host, port = s.url.removeprefix("http://").split(":")
    idle = [socket.create_connection((host, int(port)), timeout=TIMEOUT) for _ in range(20)]
    slow = [socket.create_connection((host, int(port)), timeout=TIMEOUT) for _ in range(5)]
    got: dict[socket.socket, bytes] = {c: b"" for c in idle + slow}
    open_ = set(got)
    try:
        for c in slow:
            c.sendall(b"GET /healthz HTTP/1.1\r\n")
        deadline = time.monotonic() + 15  # the slow clients would go on for 15 s
        line = 0
        while open_ and time.monotonic() < deadline:
            for c in [c for c in slow if c in open_]:
                try:
                    c.sendall(f"x-{line}: {line}\r\n".encode())
                except OSError:
                    pass
            line += 1
            ready, _, _ = select.select(list(open_), [], [], 0.25)
            for c in ready:
                try:
                    data = c.recv(65536)
                except OSError:
                    data = b""
                got[c] += data
                if not data:
                    open_.discard(c)
        assert not open_, f"{len(open_)} connections still open"
        assert all(got[c] == b"" for c in idle)
        assert all(got[c].startswith(b"HTTP/1.1 408") for c in slow)
        assert s.http.get("/healthz").status_code == 200
    finally:
        for c in got:
            c.close()


def test_a_client_leaving_a_silent_stream_closes_the_upstream(
    edge: Any, fake: FakeUpstream
) -> None:
    """The upstream sends one chunk, then nothing (the service's --upstream-timeout is the
    default 300 s): the client's going away must close the upstream connection."""
    s, _ = edge
    fake.modes["cheap-upstream"] = "silent"
    body = chat("skarvel:cost_bias=1", [{"role": "user", "content": "w1"}], stream=True)
    with httpx.Client(base_url=s.url, timeout=TIMEOUT) as c:
        with c.stream("POST", "/v1/chat/completions", json=body) as resp:
            assert resp.status_code == 200
            assert b'"Hello"' in next(resp.iter_raw())
    assert fake.closed_early.wait(fake.gate_timeout / 2), "the upstream was left open"
    assert s.http.get("/healthz").status_code == 200


@pytest.mark.parametrize("stream", [False, True])
def test_upstream_key_is_blotted_in_answers(svc: Service, fake: FakeUpstream, stream: bool) -> None:
    """An upstream that repeats its key in a 200 answer or an event stream (there split
    across two chunks) never hands it to the client."""
    fake.modes["cheap-upstream"] = "echo_key_200"
    body = chat("skarvel:cost_bias=1", [{"role": "user", "content": "w1"}], stream=stream)
    resp = svc.post("/v1/chat/completions", body)
    assert resp.status_code == 200
    assert SECRET.encode() not in resp.content and SECRET[:10].encode() not in resp.content
    assert b"your key is Bearer ***." in resp.content
    if stream:
        assert resp.content.endswith(b"data: [DONE]\n\n")


@pytest.mark.parametrize("mode", ["big", "big_chunked"])
def test_upstream_answers_are_capped(edge: Any, fake: FakeUpstream, mode: str) -> None:
    """--max-upstream-bytes 65536: a larger answer is a 502, not buffered whole, and not
    asked of another model (the upstream did the work)."""
    s, _ = edge
    fake.big_bytes = 200_000
    fake.modes["good-upstream"] = mode
    resp = s.post(
        "/v1/chat/completions", chat("skarvel:cost_bias=0", [{"role": "user", "content": "w2"}])
    )
    assert resp.status_code == 502 and error_of(resp)["code"] == "upstream_too_large"
    assert fake.models_called() == ["good-upstream"]
    fake.big_bytes = 1000
    ok = s.post(
        "/v1/chat/completions", chat("skarvel:cost_bias=0", [{"role": "user", "content": "w2"}])
    )
    assert ok.status_code == 200 and len(ok.content) > 1000


def test_wrong_methods_unserved_models_and_bad_swaps_are_named(edge: Any) -> None:
    s, tmp = edge
    for method, path, allow in [
        ("GET", "/v1/route", "POST"),
        ("POST", "/v1/models", "GET"),
        ("DELETE", "/v1/chat/completions", "POST"),
        ("PUT", "/admin/status", "GET"),
    ]:
        resp = s.http.request(method, path)
        assert resp.status_code == 405 and resp.headers["allow"] == allow
        assert error_of(resp)["code"] == "method_not_allowed"
    admin = {"authorization": f"Bearer {ADMIN}"}
    status = s.http.get("/admin/status", headers=admin).json()
    assert status["gateway"] == {
        "models": ["t/good", "t/cheap"],
        "models_without_upstream": ["t/dead"],
    }
    start_lines = [
        json.loads(line) for line in s.logs().splitlines() if "without an upstream" in line
    ]
    assert start_lines and start_lines[0]["models"] == ["t/dead"]
    good = (tmp / "edge.msgpack").read_bytes()
    for damage, words in [
        (b"garbage", "a value has the wrong type"),
        (good[: len(good) // 2], "the file is truncated"),
        (b"", "the file is empty"),
    ]:
        (tmp / "next.tmp").write_bytes(damage)
        os.replace(tmp / "next.tmp", tmp / "edge.msgpack")
        r = s.post("/admin/reload", headers=admin)
        assert r.status_code == 422
        error = r.json()["reload"]["error"]
        assert error.startswith(str(tmp / "edge.msgpack") + ": ") and words in error
        assert "bad cast" not in error and "insufficient bytes" not in error
    (tmp / "next.tmp").write_bytes(good)
    os.replace(tmp / "next.tmp", tmp / "edge.msgpack")
    assert s.post("/admin/reload", headers=admin).status_code == 200
    assert "a value has the wrong type" in s.logs()


def test_the_curve_is_built_once_per_loaded_checkpoint(world: Any, monkeypatch: Any) -> None:
    """Operating points for many values read one curve; a new checkpoint builds its own."""
    import skarvel.curve
    from skarvel.serve.loaded import load

    built = []
    exact = skarvel.curve.exact_curve
    monkeypatch.setattr(
        skarvel.curve, "exact_curve", lambda *a, **k: built.append(1) or exact(*a, **k)
    )
    loaded = load(world["tmp"] / "router.json", None)
    router = skarvel.Router.load(world["tmp"] / "router.json")
    for price in (0.5, 1.0, 3.0, 7.5, 50.0):
        got = loaded.operating_point("max_price", price)
        assert got == router.cost_bias_for(max_price=price)
    calls_by_router = 5
    assert len(built) == 1 + calls_by_router
    load(world["tmp"] / "router.json", None).operating_point("max_price", 1.0)
    assert len(built) == 2 + calls_by_router


# Steps in order on one service (the cooldowns carry over): cost bias 0 ranks t/good
# before t/cheap. (modes, Retry-After per upstream, status, answering model, upstreams
# called, the Retry-After answered)
BUSY_STEPS = [
    # (b) a short Retry-After: the same upstream once more, which answers.
    ({"good-upstream": "429_once"}, {"good-upstream": "0"}, 200, "t/good", ["good", "good"], None),
    # (b) then (c): still busy after the retry, the next model of the ranking.
    (
        {"good-upstream": "503"},
        {"good-upstream": "0"},
        200,
        "t/cheap",
        ["good", "good", "cheap"],
        None,
    ),
    # (c) a Retry-After past retry_after_max: no wait, the next model; t/good rests 20 s.
    ({"good-upstream": "429"}, {"good-upstream": "20"}, 200, "t/cheap", ["good", "cheap"], None),
    # The resting upstream is not asked.
    ({}, {}, 200, "t/cheap", ["cheap"], None),
    # (d) nothing left: the upstream's own status, answer and Retry-After.
    ({"cheap-upstream": "429"}, {"cheap-upstream": "7"}, 429, "t/cheap", ["cheap"], "7"),
    # Everything resting: 429 at once, with the time left.
    ({}, {}, 429, None, [], "left"),
]


def test_busy_upstreams_retry_fall_back_and_rest(world: Any, fake: FakeUpstream) -> None:
    tmp = world["tmp"] / "busy"
    tmp.mkdir()
    write_edge_config(
        tmp / "busy.toml", fake.url, world["model_dir"], "retry_after_max = 1\ncooldown = 30"
    )
    s = start(tmp, world["tmp"] / "router.json", "--config", str(tmp / "busy.toml"))
    try:
        for modes, waits, status, answering, called, retry in BUSY_STEPS:
            fake.reset()
            fake.modes.update(modes)
            fake.retry_after.update(waits)
            body = chat("skarvel:cost_bias=0", [{"role": "user", "content": "w2"}])
            resp = s.post("/v1/chat/completions", body)
            step = (modes, waits)
            assert resp.status_code == status, step
            assert resp.headers.get("x-skarvel-model") == answering, step
            assert fake.models_called() == [f"{m}-upstream" for m in called], step
            if retry == "left":
                assert 1 <= int(resp.headers["retry-after"]) <= 20
                assert error_of(resp)["code"] == "rate_limit_exceeded"
            else:
                assert resp.headers.get("retry-after") == retry, step
            if status == 429 and retry != "left":
                assert error_of(resp)["message"] == "slow down (429)"  # the upstream's own
        assert '"msg":"upstream busy"' in s.logs()
    finally:
        s.stop()


@pytest.mark.parametrize(
    ("headers", "wait"),
    [
        ({"retry-after": "3"}, 3.0),
        ({"retry-after": "0.5"}, 0.5),
        ({"retry-after-ms": "250", "retry-after": "9"}, 0.25),  # OpenAI's, finer
        ({"retry-after-ms": "soon", "retry-after": "9"}, 9.0),
        ({"retry-after": "Wed, 21 Oct 2015 07:28:00 GMT"}, 0.0),  # a date gone by
        ({"retry-after": "-1"}, None),
        ({"retry-after": "nan"}, None),
        ({"retry-after": "tomorrow"}, None),
        ({}, None),
    ],
)
def test_retry_after_is_read_as_providers_send_it(headers: dict[str, str], wait: Any) -> None:
    from datetime import datetime, timedelta
    from email.utils import format_datetime

    from skarvel.serve.failover import retry_after

    assert retry_after(headers) == wait
    later = format_datetime(datetime.now(UTC) + timedelta(seconds=120), usegmt=True)
    assert 100 < (retry_after({"retry-after": later}) or 0) <= 120


def test_sighup_reloads_every_worker_without_failing_a_request(world: Any) -> None:
    """--workers 2: SIGHUP swaps the checkpoint inside each worker (no worker restarts)
    while a bounded load runs; no request fails."""
    tmp = world["tmp"] / "workers"
    tmp.mkdir()
    write_checkpoint_file(tmp / "router.json", seed=0)
    s = start(tmp, tmp / "router.json", "--workers", "2", "--watch-interval", "0")

    def lines(msg: str) -> list[dict[str, Any]]:
        return [json.loads(x) for x in s.logs().splitlines() if f'"msg":"{msg}"' in x]

    try:
        deadline = time.monotonic() + 30
        while len(lines("serving")) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(lines("serving")) == 2
        workers = {line.get("pid") for line in lines("serving")}
        failures: list[str] = []
        done = [0]
        stop = threading.Event()

        def load() -> None:
            with httpx.Client(base_url=s.url, timeout=TIMEOUT) as c:
                for _ in range(5000):
                    if stop.is_set():
                        return
                    try:
                        r = c.post("/v1/route", json={"embedding": [0.3] * DIM})
                        if r.status_code != 200:
                            failures.append(f"status {r.status_code}")
                    except httpx.HTTPError as exc:
                        failures.append(repr(exc))
                    done[0] += 1

        threads = [threading.Thread(target=load) for _ in range(4)]
        for t in threads:
            t.start()
        for n in range(1, 4):
            write_checkpoint_file(tmp / "router.json", seed=n)
            s.proc.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + TIMEOUT
            while len(lines("checkpoint swapped in")) < 2 * n and time.monotonic() < deadline:
                time.sleep(0.05)
            assert len(lines("checkpoint swapped in")) == 2 * n
            time.sleep(0.2)
        stop.set()
        for t in threads:
            t.join(TIMEOUT)
        assert done[0] > 0 and not failures, failures[:5]
        swaps = lines("checkpoint swapped in")
        assert {line["pid"] for line in swaps} == workers
        assert {line["reason"] for line in swaps} == {"SIGHUP"}
        assert len(lines("serving")) == 2  # no worker was replaced
    finally:
        s.stop()


def test_a_service_started_at_a_price_target_routes_the_mix(world: Any, fake: FakeUpstream) -> None:
    """--max-price between two steps of the curve: the service routes the router's mix,
    each embedding by its own values and each chat by its user, and says which cost bias
    each prompt got."""
    checkpoint = world["tmp"] / "router.json"
    router = skarvel.Router.load(checkpoint)
    steps = skarvel.exact_curve(router.checkpoint).steps
    budget = (steps[0].price + steps[-1].price) / 2
    loaded = skarvel.Router.load(checkpoint, max_price=budget)
    op = loaded.operating_point
    assert op is not None and op.is_mix
    s = start(
        world["tmp"],
        checkpoint,
        "--config",
        str(world["tmp"] / "serve.toml"),
        "--max-price",
        str(budget),
        "--watch-interval",
        "0",
    )
    try:
        x = np.random.default_rng(4).normal(size=(8, DIM)).astype(np.float32)
        got = s.post("/v1/route", {"embeddings": x.tolist()}).json()
        assert got["operating_point"]["mix"] == {
            "cost_bias": op.mix_cost_bias,
            "share": op.mix_share,
        }
        want = loaded.route(x)
        assert [r["cost_bias"] for r in got["decisions"]] == want.cost_biases.tolist()
        assert [r["selected_model"] for r in got["decisions"]] == want.selected_models.tolist()
        one = s.post("/v1/route", {"embedding": x[3].tolist()}).json()["decision"]
        assert (one["cost_bias"], one["selected_model"]) == (
            want.cost_biases[3],
            want.selected_models[3],
        )
        seen = {}
        for user in [f"user-{i}" for i in range(12)] * 2:
            body = chat("skarvel", [{"role": "user", "content": "w1 w2"}], user=user)
            r = s.post("/v1/chat/completions", body)
            assert r.status_code == 200 and r.headers["x-skarvel-operating-point"] == op.target
            seen.setdefault(user, set()).add(float(r.headers["x-skarvel-cost-bias"]))
        assert all(len(b) == 1 for b in seen.values())  # one user, one way
        both = {np.float32(op.cost_bias), np.float32(op.mix_cost_bias)}
        assert {np.float32(b) for b in set().union(*seen.values())} <= both
    finally:
        s.stop()
    bad = subprocess.run(
        serve_cmd(checkpoint, "--max-price", "0.001"),
        capture_output=True,
        text=True,
        env=service_env(),
        timeout=60,
    )
    assert bad.returncode == 2 and "out of reach" in bad.stderr


def test_workers_share_connections_opened_at_once(world: Any) -> None:
    """--workers 2: connections a client opens at once are spread over both workers (with
    one shared listening socket the first worker to wake accepted them all), and a
    worker killed is replaced on a socket of its own without refusing new connections."""
    tmp = world["tmp"] / "spread"
    tmp.mkdir()
    write_checkpoint_file(tmp / "router.json", seed=0)
    s = start(tmp, tmp / "router.json", "--workers", "2", "--watch-interval", "0")
    port = int(s.url.rsplit(":", 1)[1])

    def workers_seen(n: int) -> set[bytes]:
        conns = [socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) for _ in range(n)]
        seen = set()
        try:
            for c in conns:
                c.sendall(b"GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n")
            for c in conns:
                got = b""
                while b"\r\n\r\n" not in got:
                    got += c.recv(4096)
                m = re.search(rb"x-request-id: ([0-9a-f]{16})", got)
                assert m is not None, got
                seen.add(m.group(1))  # the id's prefix names the worker
        finally:
            for c in conns:
                c.close()
        return seen

    try:
        deadline = time.monotonic() + 30
        while s.logs().count('"msg":"serving"') < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(workers_seen(24)) == 2
        children = [
            int(p)
            for t in Path(f"/proc/{s.proc.pid}/task").iterdir()
            for p in (t / "children").read_text().split()
        ]
        workers = [p for p in children if b"spawn_main" in Path(f"/proc/{p}/cmdline").read_bytes()]
        os.kill(workers[0], signal.SIGKILL)
        while s.logs().count('"msg":"serving"') < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(workers_seen(24)) == 2
    finally:
        s.stop()
