"""Text to embeddings: the onnx embedder against sentence-transformers, and the service
embedding text in process, with and without gathering concurrent requests.

    make bench-embed            (or: python bench/bench_embed.py [--seconds 8])

1. Prompts per second for onnx:Xenova/all-MiniLM-L6-v2 (max_length 256) on 1 and 2
   onnxruntime threads over the 512 prompts of tests/python/skarvel/data/minilm (10 to 60
   words, batches of 32), best of 3, beside sentence-transformers' figure on the same
   prompts and threads (measured once by make_reference.py in its own torch
   environment, read from speed.json: torch is never installed here).
2. Where a batch's time goes: tokenising, the ONNX call, pooling; and the engine's call
   for the same 32 rows.
3. POST /v1/route {"input": "<20 words>"} on 2 workers (1 onnxruntime thread each) at
   concurrency 32, with the batching window (2 ms or 32 texts) and without it.

The model comes from the model hub through huggingface_hub's cache (HF_* settings apply).
The client shares the machine with the service, so service figures are a floor.
"""

from __future__ import annotations

import argparse
import asyncio
import csv
import importlib.util
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from bench_serve import load, pct, start, wait_ready  # type: ignore[import-not-found]
from machine import cpu_model  # type: ignore[import-not-found]

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "python" / "skarvel" / "data" / "minilm"
URI = "onnx:Xenova/all-MiniLM-L6-v2?max_length=256"


def _reference_module():  # type: ignore[no-untyped-def]
    uri = importlib.util.spec_from_file_location("make_reference", DATA / "make_reference.py")
    assert uri is not None and uri.loader is not None
    mod = importlib.util.module_from_spec(uri)
    uri.loader.exec_module(mod)
    return mod


def throughput(prompts: list[str]) -> dict[int, float]:
    from skarvel.embedders import create, parse_uri

    out = {}
    for threads in (1, 2):
        emb = create(parse_uri(f"{URI}&threads={threads}"))
        emb.embed_sync(prompts[:64])  # type: ignore[attr-defined]
        best = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            emb.embed_sync(prompts)  # type: ignore[attr-defined]
            best = min(best, time.perf_counter() - t0)
        out[threads] = len(prompts) / best
    return out


def breakdown(texts: list[str], checkpoint: Path) -> dict[str, float]:
    """Milliseconds per batch of ``texts`` (one thread) in each step."""
    from skarvel.embedders import create, parse_uri
    from skarvel.router import Router

    emb = create(parse_uri(f"{URI}&threads=1"))
    tok, session = emb._tokenizer, emb._session  # type: ignore[attr-defined]
    reps = 30
    t: dict[str, float] = {}
    t0 = time.perf_counter()
    for _ in range(reps):
        enc = tok.encode_batch(texts, add_special_tokens=True)
    t["tokenise"] = (time.perf_counter() - t0) / reps
    ids = np.array([e.ids for e in enc], dtype=np.int64)
    mask = np.array([e.attention_mask for e in enc], dtype=np.int64)
    feeds = {"input_ids": ids, "attention_mask": mask, "token_type_ids": np.zeros_like(ids)}
    session.run(None, feeds)
    t0 = time.perf_counter()
    for _ in range(reps):
        (hidden,) = session.run(["last_hidden_state"], feeds)
    t["onnx"] = (time.perf_counter() - t0) / reps
    t0 = time.perf_counter()
    for _ in range(reps):
        pooled = emb._pool(hidden, mask)  # type: ignore[attr-defined]
        pooled / np.linalg.norm(pooled, axis=1, keepdims=True)
    t["pool"] = (time.perf_counter() - t0) / reps
    router = Router.load(str(checkpoint))
    x = emb.embed_sync(texts)  # type: ignore[attr-defined]
    t0 = time.perf_counter()
    for _ in range(reps * 10):
        router.route(x)
    t["engine"] = (time.perf_counter() - t0) / (reps * 10)
    return {k: v * 1000 for k, v in t.items()}


def train_checkpoint(folder: Path, prompts: list[str]) -> Path:
    rng = random.Random(1)
    with (folder / "p.csv").open("w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["prompt", "bench/large", "bench/small"])
        for p in prompts:
            w.writerow([p, rng.random() < 0.9, rng.random() < 0.5])
    prices = {"bench/large": {"input": 10, "output": 30}, "bench/small": {"input": 1, "output": 1}}
    (folder / "prices.json").write_text(json.dumps(prices))
    cp = folder / "router.json"
    subprocess.run(
        [
            sys.executable,
            "-m",
            "skarvel.cli",
            "train",
            "--prompts",
            str(folder / "p.csv"),
            "--embedder",
            URI,
            "--prices",
            str(folder / "prices.json"),
            "-o",
            str(cp),
            "--clusters",
            "8",
            "--no-progress",
        ],
        check=True,
        capture_output=True,
        timeout=600,
    )
    return cp


def serve(
    folder: Path, cp: Path, wait_ms: float, bodies: list[bytes], seconds: float
) -> tuple[float, float, float, int]:
    cfg = folder / f"serve-{wait_ms:g}.toml"
    cfg.write_text(f'[embedder]\nuri = "{URI}&threads=1"\nbatch_wait_ms = {wait_ms}\n')
    cmd = [
        sys.executable,
        "-m",
        "skarvel.cli",
        "serve",
        str(cp),
        "--port",
        "0",
        "--workers",
        "2",
        "--config",
        str(cfg),
        "--watch-interval",
        "0",
        "--log-level",
        "warning",
    ]
    proc, port = start(cmd, r'"msg":"listening".*?"port":(\d+)', folder / f"serve-{wait_ms:g}.log")
    try:
        wait_ready(port, 2)
        asyncio.run(load(port, bodies[:8], "/v1/route", 32, 200, 5))  # warm both workers
        lat, wall, bad = asyncio.run(load(port, bodies, "/v1/route", 32, 20000, seconds))
    finally:
        proc.terminate()
        proc.wait(30)
    return len(lat) / wall, pct(lat, 50), pct(lat, 99), bad


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=8.0, help="limit per service scenario")
    args = ap.parse_args()
    ref = _reference_module()
    prompts = ref.speed_prompts()
    st = json.loads((DATA / "speed.json").read_text())
    ours = throughput(prompts)
    print(f"# {cpu_model()}, {os.cpu_count()} cores")
    print(f"\nprompts/s, all-MiniLM-L6-v2, {len(prompts)} prompts of 10-60 words, batch 32")
    print(f"{'threads':>8} {'onnx (skarvel)':>15} {'sentence-transformers':>22}")
    for threads in (1, 2):
        print(
            f"{threads:>8} {ours[threads]:>15.1f} {st['prompts_per_second'][str(threads)]:>22.1f}"
        )
    print(
        f"  (sentence-transformers {st['sentence_transformers']}, torch {st['torch']}, "
        f"Python {st['python']}: measured when the fixture was made)"
    )
    rng = random.Random(20)
    words = " ".join(prompts).split()
    texts = [" ".join(rng.choice(words) for _ in range(20)) for _ in range(256)]
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        cp = train_checkpoint(folder, prompts)
        parts = breakdown(texts[:32], cp)
        print("\nwhere a batch of 32 twenty-word texts goes (ms, 1 thread)")
        for k, v in parts.items():
            print(f"  {k:<9} {v:8.3f}")
        bodies = [json.dumps({"input": t}).encode() for t in texts]
        print(
            '\nPOST /v1/route {"input": <20 words>}, 2 workers x 1 onnxruntime thread, '
            "concurrency 32"
        )
        print(f"{'window':>16} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'failed':>7}")
        for label, wait_ms in (("2 ms / 32 texts", 2.0), ("off", 0.0)):
            rate, p50, p99, bad = serve(folder, cp, wait_ms, bodies, args.seconds)
            print(f"{label:>16} {rate:>9.1f} {p50:>8.2f} {p99:>8.2f} {bad:>7}")


if __name__ == "__main__":
    main()
