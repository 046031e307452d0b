"""route_arrays against route_batch plus the np.fromiter conversion callers write for it.

    .venv/bin/python bench/bench_arrays.py [--rows 100000] [--size 128x1024x16] [--dtype float32]

Both sides route the same rows (unit-length queries scattered around unit-length centres,
seeded) and end with the same three NumPy columns: cluster ids, distances and each row's
selected model as its index into get_supported_models(). They are checked equal before
timing. Times are the best of several interleaved rounds; the figures are printed, not
judged.
"""

from __future__ import annotations

import argparse
import json
import time
from collections.abc import Callable

import numpy as np

import skarvel_core_ext as sk

SEED = 7


def checkpoint(clusters: int, dim: int, models: int, dtype: str) -> sk.SkarvelCheckpoint:
    rng = np.random.default_rng(SEED)
    centres = rng.normal(size=(clusters, dim))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    prices = rng.uniform(0.1, 30.0, size=(models, 2))
    doc = {
        "version": "2.0",
        "embedding": {"model": "bench/embedder", "dtype": dtype},
        "clustering": {"n_clusters": clusters},
        "routing": {"cost_bias_min": 0.0, "cost_bias_max": 1.0},
        "models": [
            {
                "model_id": f"provider{i % 4}/model-{i}",
                "cost_per_1m_input_tokens": float(prices[i, 0]),
                "cost_per_1m_output_tokens": float(prices[i, 1]),
                "error_rates": rng.uniform(0.05, 0.6, clusters).tolist(),
            }
            for i in range(models)
        ],
        "cluster_centers": centres.tolist(),
    }
    return sk.SkarvelCheckpoint.from_json_string(json.dumps(doc))


def queries(cp: sk.SkarvelCheckpoint, rows: int, dtype: type) -> np.ndarray:
    rng = np.random.default_rng(SEED + 1)
    centres = cp.cluster_centers
    x = centres[rng.integers(0, len(centres), rows)] + rng.normal(
        scale=0.6 / np.sqrt(centres.shape[1]), size=(rows, centres.shape[1])
    )
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return np.ascontiguousarray(x, dtype=dtype)


def seconds(fn: Callable[[], object]) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--size", default="128x1024x16", help="clusters x dimension x models")
    parser.add_argument("--dtype", choices=["float32", "float64"], default="float32")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    clusters, dim, models = (int(v) for v in args.size.split("x"))
    cp = checkpoint(clusters, dim, models, args.dtype)
    engine = (sk.Skarvel32 if args.dtype == "float32" else sk.Skarvel64).from_checkpoint(cp)
    np_dtype = np.float32 if args.dtype == "float32" else np.float64
    x = queries(cp, args.rows, np_dtype)
    index = {model_id: i for i, model_id in enumerate(engine.get_supported_models())}

    def arrays() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        return engine.route_arrays(x)

    def batch_and_fromiter() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        results = engine.route_batch(x)
        n = len(results)
        return (
            np.fromiter((r.cluster_id for r in results), np.int32, n),
            np.fromiter((r.cluster_distance for r in results), np_dtype, n),
            np.fromiter((index.get(r.selected_model, -1) for r in results), np.int32, n),
        )

    def batch_only() -> object:
        return engine.route_batch(x)

    for got, want in zip(arrays(), batch_and_fromiter(), strict=True):
        assert got.dtype == want.dtype and np.array_equal(got, want), "the two forms differ"

    forms = {
        "route_arrays": arrays,
        "route_batch + fromiter": batch_and_fromiter,
        "route_batch alone": batch_only,
    }
    times: dict[str, list[float]] = {name: [] for name in forms}
    for _ in range(args.rounds):  # interleaved, so a busy moment hits every form alike
        for name, fn in forms.items():
            times[name].append(seconds(fn))

    print(f"{args.rows:,} rows, {clusters} x {dim} x {models} (K x D x M), {args.dtype}")
    best = {name: min(values) for name, values in times.items()}
    for name, t in best.items():
        print(f"  {name:<24} {t * 1e3:8.2f} ms  ({t / args.rows * 1e9:6.1f} ns/row)")
    ratio = best["route_batch + fromiter"] / best["route_arrays"]
    print(f"  route_arrays is {ratio:.2f}x faster than route_batch + fromiter")


if __name__ == "__main__":
    main()
