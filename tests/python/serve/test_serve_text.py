"""The service embedding text in process with an onnx embedder (a tiny encoder built by
the test): built from the checkpoint's model when there is no [embedder] table, and
concurrent requests gathered into one batch."""

from __future__ import annotations

import json
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import httpx
import pytest

pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")
pytest.importorskip("uvicorn")

from skarvel.cli import main
from support import tiny_onnx
from support.prompts import PRICES, prompt_rows, write_wide_csv
from test_serve import ADMIN, TIMEOUT, start

TEXTS = [" ".join(tiny_onnx.WORDS[i : i + 3]) for i in range(8)] * 2


@pytest.fixture(scope="module")
def world(tmp_path_factory: Any) -> dict[str, Any]:
    tmp = tmp_path_factory.mktemp("serve-text")
    folder = tiny_onnx.write_model(tmp / "tiny")
    (tmp / "prices.json").write_text(json.dumps(PRICES))
    write_wide_csv(tmp / "p.csv", prompt_rows())
    # The recorded name is the folder itself, so the service can load what it names.
    uri = f"onnx:{folder}?name={folder}"
    assert (
        main(
            [
                "train",
                "--prompts",
                str(tmp / "p.csv"),
                "--embedder",
                uri,
                "--prices",
                str(tmp / "prices.json"),
                "-o",
                str(tmp / "router.json"),
                "--clusters",
                "3",
                "--no-progress",
            ]
        )
        == 0
    )
    return {"tmp": tmp, "folder": folder}


def _decision(svc: Any, doc: dict[str, Any]) -> dict[str, Any]:
    r = svc.post("/v1/route", doc)
    assert r.status_code == 200, r.text
    out: dict[str, Any] = r.json()["decision"]
    return out


def _status(svc: Any) -> dict[str, Any]:
    r = svc.http.get("/admin/status", headers={"authorization": f"Bearer {ADMIN}"})
    assert r.status_code == 200, r.text
    out: dict[str, Any] = r.json()
    return out


def test_without_embedder_table_the_checkpoint_model_embeds(world: dict[str, Any]) -> None:
    svc = start(world["tmp"], world["tmp"] / "router.json", "--watch-interval", "0")
    try:
        emb = _status(svc)["embedder"]
        assert emb["name"] == str(world["folder"]) and emb["dim"] == 8
        assert emb["batching"] == {"wait_ms": 2.0, "max_texts": 32, "batches": 0, "texts": 0}
        for text in TEXTS[:4]:
            vector = tiny_onnx.expected(text).tolist()
            for bias in (0.0, 1.0):
                by_text = _decision(svc, {"input": text, "cost_bias": bias})
                assert by_text == _decision(svc, {"embedding": vector, "cost_bias": bias})
    finally:
        svc.stop()


def test_concurrent_texts_share_one_batch(world: dict[str, Any]) -> None:
    tmp = world["tmp"]
    (tmp / "window.toml").write_text(
        f'[embedder]\nuri = "onnx:{world["folder"]}?name={world["folder"]}"\n'
        # A window far longer than the test: only the text count closes a batch.
        "batch_wait_ms = 60000\nbatch_max_texts = 8\n"
    )
    svc = start(
        tmp, tmp / "router.json", "--config", str(tmp / "window.toml"), "--watch-interval", "0"
    )
    try:
        docs = [{"input": t, "cost_bias": float(i % 2)} for i, t in enumerate(TEXTS)]

        def ask(doc: dict[str, Any]) -> Any:
            return httpx.post(f"{svc.url}/v1/route", json=doc, timeout=TIMEOUT * 3)

        with ThreadPoolExecutor(len(docs)) as pool:
            answers = list(pool.map(ask, docs))
        batching = _status(svc)["embedder"]["batching"]
        # 16 texts, 8 a batch: two embedding calls, each routed per cost bias.
        assert (batching["batches"], batching["texts"]) == (2, 16)
        for doc, answer in zip(docs, answers, strict=True):
            assert answer.status_code == 200, answer.text
            vector = tiny_onnx.expected(str(doc["input"])).tolist()
            alone = {"embedding": vector, "cost_bias": doc["cost_bias"]}
            assert answer.json()["decision"] == _decision(svc, alone)
        # A list of texts in one request is one batch of its own (it fills the window).
        r = svc.post("/v1/route", {"input": TEXTS[:8]})
        assert r.status_code == 200 and len(r.json()["decisions"]) == 8
        assert _status(svc)["embedder"]["batching"]["batches"] == 3
    finally:
        svc.stop()
