"""Spend, savings, deployments and budgets of the running gateway, against the fake
upstream on loopback: what /metrics counts must be what the upstream reported."""

from __future__ import annotations

import hashlib
import json
import math
import re
from pathlib import Path
from typing import Any

import pytest

from support.fake_upstream import FakeUpstream
from test_serve import (
    ADMIN,
    DIM,
    SECRET,
    chat,
    start,
    write_checkpoint_file,
    write_static_model,
)

httpx = pytest.importorskip("httpx")

OTHER_KEY = "sk-other-deployment-key"
PRICES = {"t/dead": (10.0, 30.0), "t/good": (2.0, 6.0), "t/cheap": (0.1, 0.1)}
UPSTREAM_MODEL = {"dead-upstream": "t/dead", "good-a": "t/good", "good-b": "t/good"}
UPSTREAM_MODEL["cheap-upstream"] = "t/cheap"


def write_spend_config(path: Path, url: str, model_dir: Path) -> None:
    path.write_text(
        f"""
[embedder]
kind = "static"
path = "{model_dir}"

[gateway]
fallbacks = 2
cooldown = 30

[spend]
baseline = "t/good"

[upstreams."t/dead"]
base_url = "{url}/dead/v1"
model = "dead-upstream"
api_key_env = "TEST_UPSTREAM_KEY"

[upstreams."t/good"]
api_key_env = "TEST_UPSTREAM_KEY"
deployments = [
  {{ base_url = "{url}/a/v1", model = "good-a" }},
  {{ base_url = "{url}/b/v1", model = "good-b", api_key_env = "TEST_OTHER_KEY" }},
]

[upstreams."t/cheap"]
base_url = "{url}/cheap/v1"
model = "cheap-upstream"
api_key_env = "TEST_UPSTREAM_KEY"
stream_usage = false
"""
    )


def tokens_for(body: dict[str, Any]) -> tuple[int, int]:
    """Tokens the fake reports: large and varied, fixed by the request."""
    h = hashlib.sha256(json.dumps(body.get("messages"), sort_keys=True).encode()).digest()
    return 20_000 + int.from_bytes(h[:4]) % 80_000, 500 + int.from_bytes(h[4:8]) % 20_000


@pytest.fixture(scope="module")
def world(tmp_path_factory: pytest.TempPathFactory) -> Any:
    tmp = tmp_path_factory.mktemp("spend")
    write_static_model(tmp / "tiny-static")
    write_checkpoint_file(tmp / "router.json")
    with pytest.MonkeyPatch.context() as mp, FakeUpstream(dim=DIM) as fake:
        mp.setenv("TEST_OTHER_KEY", OTHER_KEY)  # the services started here inherit it
        write_spend_config(tmp / "spend.toml", fake.url, tmp / "tiny-static")
        yield {"tmp": tmp, "fake": fake}


@pytest.fixture(scope="module")
def svc(world: Any) -> Any:
    tmp = world["tmp"]
    s = start(tmp, tmp / "router.json", "--config", str(tmp / "spend.toml"))
    yield s
    s.stop()


def metric_values(text: str, name: str) -> dict[str, float]:
    """Label text -> value for every sample of ``name``."""
    out = {}
    for m in re.finditer(rf"^{name}(\{{[^}}]*\}})? (\S+)$", text, re.MULTILINE):
        out[m.group(1) or ""] = float(m.group(2))
    return out


def cost(model_id: str, p: int, c: int) -> float:
    cin, cout = PRICES[model_id]
    return (p * cin + c * cout) / 1e6


def bias_for(s: Any, model_id: str, text: str) -> float:
    for i in range(21):
        b = i / 20
        got = s.post("/v1/route", {"input": text, "cost_bias": b}).json()["decision"]
        if got["selected_model"] == model_id:
            return b
    raise AssertionError(f"no cost bias routes {text!r} to {model_id}")


def sse_events(raw: bytes) -> list[Any]:
    return [
        json.loads(e[6:]) if e != b"data: [DONE]" else "[DONE]"
        for e in raw.split(b"\n\n")
        if e.strip()
    ]


def test_spend_and_savings_equal_usage_times_prices(svc: Any, world: Any) -> None:
    """A bounded load worth more than $1, streamed and not, at three cost biases."""
    fake: FakeUpstream = world["fake"]
    fake.reset()
    fake.usage_tokens = tokens_for
    asked, stripped = 0, 0
    for i in range(36):
        body = chat(
            f"skarvel:cost_bias={(0, 0.5, 1)[i % 3]}",
            [{"role": "user", "content": f"w{i % 40} w{(i * 7) % 40} request {i}"}],
        )
        kind = i % 4  # 0, 1: not streamed; 2: streamed; 3: streamed, usage asked
        if kind < 2:
            resp = svc.post("/v1/chat/completions", body)
            assert resp.status_code == 200
            usage = resp.json()["usage"]
            model_id = resp.headers["x-skarvel-model"]
            assert float(resp.headers["x-skarvel-cost-usd"]) == pytest.approx(
                cost(model_id, usage["prompt_tokens"], usage["completion_tokens"]), rel=1e-12
            )
            continue
        body["stream"] = True
        if kind == 3:
            body["stream_options"] = {"include_usage": True}
        with svc.http.stream("POST", "/v1/chat/completions", json=body) as resp:
            assert resp.status_code == 200
            assert "x-skarvel-cost-usd" not in resp.headers
            events = sse_events(resp.read())
        assert events[-1] == "[DONE]"
        usage_chunks = [e for e in events[:-1] if e.get("usage")]
        if kind == 3:
            asked += 1
            assert len(usage_chunks) == 1 and usage_chunks[0]["choices"] == []
        else:
            stripped += 1
            assert usage_chunks == []  # asked for by the gateway, kept from the client
        assert "".join(
            e["choices"][0]["delta"]["content"] for e in events[:-1] if e["choices"]
        ) == "".join(fake.parts)
    assert asked and stripped
    sent = [r for r in fake.requests if not r["path"].endswith("/embeddings")]
    for r in sent:
        b = r["body"]
        if b.get("stream") and b["model"] == "cheap-upstream" and "stream_options" not in b:
            continue  # stream_usage = false: never added
        if b.get("stream"):
            assert b["stream_options"] == {"include_usage": True}
    # What the upstream reported, priced here.
    spend: dict[str, float] = {}
    tokens: dict[tuple[str, str], int] = {}
    best = good = 0.0
    for upstream_model, p, c in fake.usages:
        m = UPSTREAM_MODEL[upstream_model]
        spend[m] = spend.get(m, 0.0) + cost(m, p, c)
        tokens[(m, "input")] = tokens.get((m, "input"), 0) + p
        tokens[(m, "output")] = tokens.get((m, "output"), 0) + c
        best += cost("t/dead", p, c)
        good += cost("t/good", p, c)
    total = sum(spend.values())
    assert total > 1.0 and len(spend) == 3
    text = svc.http.get("/metrics").text
    got = metric_values(text, "skarvel_spend_usd_total")
    assert set(got) == {f'{{model="{m}"}}' for m in spend}
    for m, usd in spend.items():
        assert math.isclose(got[f'{{model="{m}"}}'], usd, rel_tol=1e-9), m
    got_tokens = metric_values(text, "skarvel_tokens_total")
    for (m, kind), n in tokens.items():
        assert got_tokens[f'{{kind="{kind}",model="{m}"}}'] == n
    base = metric_values(text, "skarvel_baseline_spend_usd_total")
    assert math.isclose(base['{baseline="best"}'], best, rel_tol=1e-9)
    assert math.isclose(base['{baseline="t/good"}'], good, rel_tol=1e-9)
    assert base['{baseline="best"}'] - sum(got.values()) > 0  # the savings
    info = metric_values(text, "skarvel_baseline_info")
    assert info == {
        '{baseline="best",model="t/dead"}': 1.0,
        '{baseline="t/good",model="t/good"}': 1.0,
    }
    # Streams the gateway could not ask for usage (stream_usage = false) are not guessed.
    unpriced = metric_values(text, "skarvel_unpriced_requests_total")
    cheap_streams = sum(
        1
        for r in sent
        if r["body"].get("stream")
        and r["body"]["model"] == "cheap-upstream"
        and "stream_options" not in r["body"]
    )
    assert unpriced.get('{model="t/cheap",reason="no_usage"}', 0) == cheap_streams > 0


def test_answers_without_usage_are_counted_unpriced(svc: Any, world: Any) -> None:
    fake: FakeUpstream = world["fake"]
    fake.reset()
    fake.modes["dead-upstream"] = "no_usage"
    before = metric_values(svc.http.get("/metrics").text, "skarvel_unpriced_requests_total")
    key = '{model="t/dead",reason="no_usage"}'
    resp = svc.post(
        "/v1/chat/completions", chat("skarvel:cost_bias=0", [{"role": "user", "content": "w1"}])
    )
    assert resp.status_code == 200 and resp.headers["x-skarvel-model"] == "t/dead"
    assert "x-skarvel-cost-usd" not in resp.headers
    after = metric_values(svc.http.get("/metrics").text, "skarvel_unpriced_requests_total")
    assert after[key] == before.get(key, 0) + 1


def test_deployments_take_turns_and_a_busy_one_sends_traffic_to_its_sibling(
    svc: Any, world: Any
) -> None:
    fake: FakeUpstream = world["fake"]
    fake.reset()
    text = "w5 w6"
    model = f"skarvel:cost_bias={bias_for(svc, 't/good', text)}"
    body = chat(model, [{"role": "user", "content": text}])

    def called() -> list[tuple[str, str]]:
        return [
            (r["body"]["model"], r["headers"]["authorization"])
            for r in fake.requests
            if not r["path"].endswith("/embeddings")
        ]

    for _ in range(4):
        resp = svc.post("/v1/chat/completions", body)
        assert resp.status_code == 200 and resp.headers["x-skarvel-model"] == "t/good"
    turns = [m for m, _ in called()]
    assert sorted(turns) == ["good-a", "good-a", "good-b", "good-b"]
    assert turns[0] != turns[1] and turns[:2] == turns[2:]
    assert {k for m, k in called() if m == "good-b"} == {f"Bearer {OTHER_KEY}"}
    assert {k for m, k in called() if m == "good-a"} == {f"Bearer {SECRET}"}
    # good-a answers 429: its sibling answers instead, and good-a rests (cooldown 30 s).
    fake.reset()
    fake.modes["good-a"] = "429"
    for _ in range(4):
        resp = svc.post("/v1/chat/completions", body)
        assert resp.status_code == 200 and resp.headers["x-skarvel-model"] == "t/good"
    models = [m for m, _ in called()]
    assert models.count("good-a") == 1 and models.count("good-b") == 4
    assert "dead-upstream" not in models and "cheap-upstream" not in models


BAD_CONFIGS = [
    (
        '[upstreams."t/good"]\nbase_url = "http://127.0.0.1:1/v1"\n'
        'deployments = [{ base_url = "http://127.0.0.1:2/v1" }]\n',
        "gives base_url and deployments",
    ),
    ('[upstreams."t/good"]\ndeployments = []\n', "non-empty array of tables"),
    (
        '[upstreams."t/good"]\ndeployments = [{ base_url = "http://127.0.0.1:2/v1", x = 1 }]\n',
        "deployments[0] has unknown keys: x",
    ),
    (
        '[upstreams."t/good"]\ndeployments = [{ base_url = "http://127.0.0.1:2/v1" },'
        ' { base_url = "http://127.0.0.1:2/v1" }]\n',
        "two deployments have the same base_url and model",
    ),
    (
        '[upstreams."t/good"]\nbase_url = "http://127.0.0.1:1/v1"\nstream_usage = "yes"\n',
        "stream_usage must be true or false",
    ),
    ("[spend]\nbaseline = 3\n", "spend.baseline must be a model id"),
    ("[spend]\nenabled = 1\n", "spend.enabled must be true or false"),
    ("[spend]\nbudget = 1\n", "[spend] has unknown keys: budget"),
]


@pytest.mark.parametrize(("text", "message"), BAD_CONFIGS)
def test_bad_spend_and_deployment_settings_name_the_problem(
    tmp_path: Path, text: str, message: str
) -> None:
    from skarvel.errors import InputError
    from skarvel.serve.config import read_file_config

    (tmp_path / "bad.toml").write_text(text)
    with pytest.raises(InputError) as info:
        read_file_config(tmp_path / "bad.toml")
    assert message in str(info.value)


def test_a_budget_steers_shows_its_state_and_survives_a_restart(world: Any) -> None:
    fake: FakeUpstream = world["fake"]
    fake.reset()
    fake.usage_tokens = tokens_for
    tmp = world["tmp"]
    state = tmp / "budget-state.json"
    args = (
        "--config",
        str(tmp / "spend.toml"),
        "--budget-usd-per-hour",
        "5",
        "--budget-state",
        str(state),
    )
    s = start(tmp, tmp / "router.json", *args)
    try:
        for i in range(6):
            resp = s.post(
                "/v1/chat/completions", chat("skarvel", [{"role": "user", "content": f"w{i} w9"}])
            )
            assert resp.status_code == 200
            assert resp.headers["x-skarvel-operating-point"] == "budget"
        status = s.http.get("/admin/status", headers={"authorization": f"Bearer {ADMIN}"}).json()
        (window,) = status["budget"]["windows"]
        assert window["window"] == "hour" and window["budget_usd"] == 5
        spent = window["spent_usd"]
        assert spent > 0 and window["pace"] > 0
        text = s.http.get("/metrics").text
        assert metric_values(text, "skarvel_budget_usd") == {'{window="hour"}': 5.0}
        assert math.isclose(
            metric_values(text, "skarvel_budget_spent_usd")['{window="hour"}'], spent, rel_tol=1e-9
        )
        assert '{field="cost_bias"}' in metric_values(text, "skarvel_budget_operating_point")
    finally:
        s.stop()
    assert state.exists()
    s = start(tmp, tmp / "router.json", *args)
    try:
        status = s.http.get("/admin/status", headers={"authorization": f"Bearer {ADMIN}"}).json()
        assert math.isclose(status["budget"]["windows"][0]["spent_usd"], spent, rel_tol=1e-9)
    finally:
        s.stop()
