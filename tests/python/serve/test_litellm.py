"""skarvel.integrations.litellm inside a real LiteLLM proxy on loopback, in front of the fake
upstream: the proxy calls the deployment our router chose, streamed and not, and a bad
checkpoint file leaves the old router routing.

LiteLLM's pins conflict with the serve extra's, so the proxy runs from .venv-litellm
(scripts/setup-litellm-venv.sh) with this build's skarvel put on its path.
"""

from __future__ import annotations

import hashlib
import json
import os
import signal
import subprocess
import time
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import skarvel
import skarvel_core_ext as sk
from support.checkpoints import checkpoint_doc, model
from support.fake_upstream import FakeUpstream
from test_serve import (
    DIM,
    WORDS,
    embed_like_the_model,
    free_port,
    write_checkpoint_file,
    write_static_model,
)

httpx = pytest.importorskip("httpx")

ROOT = Path(__file__).resolve().parents[3]
VENV = Path(os.environ.get("SKARVEL_LITELLM_VENV", ROOT / ".venv-litellm"))
MASTER = "sk-test-master-0123456789abcdef0123456789abcdef"
AUTH = {"authorization": f"Bearer {MASTER}"}
MAPPED = {"t/good": "good", "t/cheap": "cheap"}
TIMEOUT = 20.0

pytestmark = pytest.mark.skipif(
    not (VENV / "bin" / "litellm").exists(),
    reason=f"LiteLLM's environment {VENV} is missing (scripts/setup-litellm-venv.sh makes it)",
)


def decisions(checkpoint: Path, model_dir: Path, bias: float, texts: list[str]) -> list[str]:
    from skarvel.router import Router

    router = Router(sk.SkarvelCheckpoint.from_json_string(checkpoint.read_text()))
    return [
        router.route(
            embed_like_the_model(model_dir, t), cost_bias=bias, models=list(MAPPED)
        ).selected_model
        for t in texts
    ]


def write_proxy_config(path: Path, url: str) -> None:
    models = "".join(
        f"""
  - model_name: {name}
    litellm_params:
      model: openai/{name}-upstream
      api_base: {url}/{name}/v1
      api_key: sk-fake-upstream
"""
        for name in MAPPED.values()
    )
    path.write_text(
        f"""model_list:{models}
litellm_settings:
  callbacks: skarvel.integrations.litellm.handler
general_settings:
  master_key: {MASTER}
"""
    )


@pytest.fixture(scope="module")
def proxy(tmp_path_factory: pytest.TempPathFactory) -> Any:
    tmp = tmp_path_factory.mktemp("litellm")
    model_dir = tmp / "tiny-static"
    write_static_model(model_dir)
    # Four clusters centred on four prompts: t/good is much better in the first two, no
    # better in the last two, so at a middle cost bias each prompt has its known model.
    texts = [f"{WORDS[4 * i]} {WORDS[4 * i + 1]} {WORDS[4 * i + 2]}" for i in range(4)]
    centers = np.array([embed_like_the_model(model_dir, t) for t in texts])
    doc = checkpoint_doc(
        centers=centers,
        models=[
            model("t/good", [0.05, 0.05, 0.3, 0.3], 2, 6),
            model("t/cheap", [0.4, 0.4, 0.3, 0.3], 0.1, 0.1),
        ],
    )
    doc["embedding"]["model"] = "test/tiny-static"
    checkpoint = tmp / "router.json"
    checkpoint.write_text(json.dumps(doc))
    known = ["t/good", "t/good", "t/cheap", "t/cheap"]
    bias = next(
        b / 20 for b in range(21) if decisions(checkpoint, model_dir, b / 20, texts) == known
    )
    expected = known
    (tmp / "skarvel.toml").write_text(
        f"""checkpoint = "router.json"
model_name = "skarvel"
cost_bias = {bias}
watch_interval = 0.1
[embedder]
kind = "static"
path = "tiny-static"
[models]
{"".join(f'"{k}" = "{v}"{chr(10)}' for k, v in MAPPED.items())}"""
    )
    pkgs = tmp / "pkgs"  # this build's skarvel, alone, on the proxy's path
    pkgs.mkdir()
    (pkgs / "skarvel").symlink_to(Path(skarvel.__file__).parent)
    ext = Path(sk.__file__)
    (pkgs / ext.name).symlink_to(ext)
    with FakeUpstream(dim=DIM) as fake:
        write_proxy_config(tmp / "config.yaml", fake.url)
        port = free_port()
        env = dict(
            os.environ,
            PYTHONPATH=str(pkgs),
            SKARVEL_LITELLM_CONFIG=str(tmp / "skarvel.toml"),
            LITELLM_LOCAL_MODEL_COST_MAP="True",
            HF_HUB_OFFLINE="1",
        )
        log = tmp / "proxy.log"
        with open(log, "wb") as out:
            proc = subprocess.Popen(
                [
                    str(VENV / "bin" / "litellm"),
                    "--config",
                    str(tmp / "config.yaml"),
                    "--host",
                    "127.0.0.1",
                    "--port",
                    str(port),
                ],
                stdout=out,
                stderr=subprocess.STDOUT,
                env=env,
                cwd=tmp,
            )
        url = f"http://127.0.0.1:{port}"
        try:
            deadline = time.monotonic() + 90
            while True:
                assert proc.poll() is None, log.read_text(errors="replace")
                try:
                    if httpx.get(f"{url}/health/liveliness", timeout=1).status_code == 200:
                        break
                except httpx.HTTPError:
                    pass
                assert time.monotonic() < deadline, log.read_text(errors="replace")
                time.sleep(0.2)
            with httpx.Client(base_url=url, headers=AUTH, timeout=TIMEOUT) as http:
                yield {
                    "http": http,
                    "fake": fake,
                    "texts": texts,
                    "expected": expected,
                    "checkpoint": checkpoint,
                    "log": log,
                }
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(TIMEOUT)


def ask(http: Any, text: str, **extra: Any) -> Any:
    body = {"model": "skarvel", "messages": [{"role": "user", "content": text}], **extra}
    return http.post("/v1/chat/completions", json=body)


def test_the_proxy_calls_the_deployment_our_router_chose(proxy: Any) -> None:
    http, fake = proxy["http"], proxy["fake"]
    for text, model_id in zip(proxy["texts"], proxy["expected"], strict=True):
        fake.reset()
        resp = ask(http, text)
        assert resp.status_code == 200, resp.text
        assert resp.headers["x-skarvel-model"] == model_id, text
        assert resp.headers["x-skarvel-operating-point"] == "default"
        assert resp.json()["choices"][0]["message"]["content"] == "Hello from upstream"
        assert fake.models_called() == [f"{MAPPED[model_id]}-upstream"], text
    # Other model names pass through untouched.
    fake.reset()
    resp = http.post(
        "/v1/chat/completions",
        json={"model": "cheap", "messages": [{"role": "user", "content": "w1"}]},
    )
    assert resp.status_code == 200 and "x-skarvel-model" not in resp.headers
    assert fake.models_called() == ["cheap-upstream"]


def test_streams_pass_through_the_proxy(proxy: Any) -> None:
    http, fake = proxy["http"], proxy["fake"]
    text, model_id = proxy["texts"][0], proxy["expected"][0]
    fake.reset()
    body = {"model": "skarvel", "stream": True, "messages": [{"role": "user", "content": text}]}
    with http.stream("POST", "/v1/chat/completions", json=body) as resp:
        assert resp.status_code == 200
        raw = resp.read()
    events = [e[6:] for e in raw.split(b"\n\n") if e.startswith(b"data: ")]
    assert events[-1] == b"[DONE]"
    parts = [
        c["choices"][0]["delta"].get("content")
        for c in map(json.loads, events[:-1])
        if c.get("choices")
    ]
    assert "".join(p for p in parts if p) == "".join(fake.parts)
    assert fake.models_called() == [f"{MAPPED[model_id]}-upstream"]


def test_a_bad_checkpoint_keeps_the_old_router_and_a_good_one_swaps_in(proxy: Any) -> None:
    http, checkpoint = proxy["http"], proxy["checkpoint"]
    text = proxy["texts"][0]
    old = hashlib.sha256(checkpoint.read_bytes()).hexdigest()[:12]
    assert ask(http, text).headers["x-skarvel-checkpoint"] == old
    checkpoint.write_text('{"version": "2.0", "models": [')
    deadline = time.monotonic() + TIMEOUT
    while "reload failed" not in proxy["log"].read_text(errors="replace"):
        resp = ask(http, text)  # each request looks at the file (every 0.1 s)
        assert resp.status_code == 200 and resp.headers["x-skarvel-checkpoint"] == old
        assert time.monotonic() < deadline, "the bad file was never noticed"
        time.sleep(0.05)
    assert ask(http, text).headers["x-skarvel-checkpoint"] == old
    write_checkpoint_file(checkpoint, seed=1)
    new = hashlib.sha256(checkpoint.read_bytes()).hexdigest()[:12]
    while (got := ask(http, text)).headers["x-skarvel-checkpoint"] != new:
        assert got.status_code == 200 and got.headers["x-skarvel-checkpoint"] == old
        assert time.monotonic() < deadline, "the new checkpoint was never swapped in"
        time.sleep(0.05)
