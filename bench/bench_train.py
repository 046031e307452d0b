"""Training time on a large evaluation set with the tool's default settings.

    make bench-train

Generates 200,000 x 384 float32 embeddings around 64 topics and 0/1 outcomes of 8 models
(5% not evaluated), writes them as an .npz, then runs `skarvel train` with its defaults
(k and the smoothing chosen by cross-validation) and `skarvel train --clusters 64
--smoothing 0` (one fit, no choice), and prints the settings each used and the time of
each step. Generation is not timed; loading, training, the held-out evaluation and writing the
checkpoint are.
"""

from __future__ import annotations

import contextlib
import io
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

from machine import cpu_model
from skarvel.cli import main

SEED = 99
N, DIM, MODELS, TOPICS, K = 200_000, 384, 8, 64, 64
OUT = Path("build/bench-train")


def generate() -> None:
    rng = np.random.default_rng(SEED)
    centres = rng.normal(size=(TOPICS, DIM)).astype(np.float32)
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    topic = rng.integers(0, TOPICS, N)
    x = centres[topic] + rng.normal(scale=0.03, size=(N, DIM)).astype(np.float32)
    p = rng.uniform(0.3, 0.98, size=(TOPICS, MODELS))[topic]
    y = (rng.random((N, MODELS)) < p).astype(np.float64)
    y[rng.random((N, MODELS)) < 0.05] = np.nan
    ids = np.array([f"bench/model-{j}" for j in range(MODELS)])
    np.savez(OUT / "set.npz", embeddings=x, outcomes=y, model_ids=ids)
    prices = {m: {"input": 0.1 * 2.0**j, "output": 0.4 * 2.0**j} for j, m in enumerate(ids)}
    (OUT / "prices.json").write_text(json.dumps(prices))


def main_bench() -> int:
    OUT.mkdir(parents=True, exist_ok=True)
    print(f"CPU {cpu_model()}, {os.cpu_count()} logical cores; seed {SEED}")
    print(f"data {N:,} x {DIM} float32, {MODELS} models, {TOPICS} topics")
    generate()
    for extra in ([], ["--clusters", str(K), "--smoothing", "0"]):
        code = run(extra)
        if code != 0:
            return code
    return 0


def run(extra: list[str]) -> int:
    print()
    args = [
        "train",
        "--data",
        str(OUT / "set.npz"),
        "--prices",
        str(OUT / "prices.json"),
        "--embedding-model",
        "bench/embedder",
        *extra,
        "-o",
        str(OUT / "checkpoint.msgpack"),
        "--report",
        str(OUT / "report.json"),
        "--no-progress",
    ]
    print("command: skarvel " + " ".join(args))
    captured = io.StringIO()
    load = os.getloadavg()[0]
    start, cpu_start = time.perf_counter(), time.process_time()
    with contextlib.redirect_stdout(captured):
        code = main(args)
    elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    if code != 0:
        print(captured.getvalue())
        return code
    report = json.loads((OUT / "report.json").read_text())
    used = report["settings"]
    print(
        f"settings: {used['estimator']} ({json.dumps(used['clustering'])}), "
        f"{used['threads']} thread(s), fitted on {used['n_rows']:,} rows, "
        f"{used['n_held_out']:,} held out, cost-bias range {used['cost_bias_range']}; "
        f"k = {used['n_clusters']}, smoothing {used.get('smoothing')}"
    )
    steps = ", ".join(f"{k} {v:.1f} s" for k, v in used["seconds"].items())
    print(f"steps: {steps}")
    print(
        f"total (load, train, evaluate, write): {elapsed:.1f} s wall, {cpu:.1f} s CPU "
        f"(load average {load:.1f} when it started; other work on the machine stretches "
        "the wall time)"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main_bench())
