"""route / route_batch against a straightforward NumPy implementation of the same routing.

    make bench-py
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE make bench-py   # if those are set

Sizes are clusters x dimensions x models (K x D x M). For each size both implementations
first route the same queries and must pick the same cluster and model; then the
benchmark prints the best-of-several time per call of:

  route         one query per call, in a Python loop (the engine vs NumPy per query:
                squared distances, argmin, vectorised scores, stable argsort)
  batch of 1    route_batch on a (1, D) array vs the vectorised NumPy batch code
  batch of 4096 route_batch on a (4096, D) array vs the vectorised NumPy batch code
                (distances by one matrix product, ||x||^2 - 2 x.c + ||c||^2)

Every implementation returns the same thing per query: selected model, alternatives,
cluster id and distance, as Python objects.
"""

from __future__ import annotations

import json
import os
import platform
import time

import numpy as np

import skarvel_core_ext as sk

SEED = 1234
SIZES = [(16, 384, 8), (128, 1024, 16), (1024, 1536, 64)]
BATCH = 4096
COST_BIAS = 0.5


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def make_checkpoint(k: int, d: int, m: int, rng: np.random.Generator) -> sk.SkarvelCheckpoint:
    centers = rng.normal(size=(k, d)).astype(np.float32)
    prices = rng.uniform(0.05, 30.0, size=(m, 2))
    doc = {
        "embedding": {"model": "bench/embedder", "dtype": "float32"},
        "clustering": {"n_clusters": k},
        "routing": {"cost_bias_min": 0.0, "cost_bias_max": 0.3},
        "models": [
            {
                "model_id": f"provider{i % 4}/model-{i}",
                "cost_per_1m_input_tokens": float(prices[i, 0]),
                "cost_per_1m_output_tokens": float(prices[i, 1]),
                "error_rates": rng.uniform(0.0, 0.6, size=k).tolist(),
            }
            for i in range(m)
        ],
        "cluster_centers": centers.tolist(),
    }
    return sk.SkarvelCheckpoint.from_json_string(json.dumps(doc))


class NumpyRouter:
    """The same routing written directly in NumPy, in single precision like the engine."""

    def __init__(self, cp: sk.SkarvelCheckpoint) -> None:
        f32 = np.float32
        self.centers = np.asarray(cp.cluster_centers, dtype=f32)
        self.center_sq = (self.centers * self.centers).sum(axis=1)
        self.ids = [m.model_id for m in cp.models]
        self.errors = np.array([m.error_rates for m in cp.models], dtype=f32).T  # (K, M)
        cost = (
            np.array([m.cost_per_1m_input_tokens for m in cp.models], f32)
            + np.array([m.cost_per_1m_output_tokens for m in cp.models], f32)
        ) * f32(0.5)
        span = cost.max() - cost.min()
        self.norm_cost = (cost - cost.min()) / span if span > 0 else np.zeros_like(cost)
        self.lo, self.hi = f32(cp.routing.cost_bias_min), f32(cp.routing.cost_bias_max)

    def _weight(self, cost_bias: float) -> np.float32:
        return (self.hi - self.lo) * np.float32(cost_bias) + self.lo

    def route(self, x: np.ndarray, cost_bias: float = COST_BIAS):
        d2 = ((self.centers - x) ** 2).sum(axis=1)
        k = int(np.argmin(d2))
        scores = self.norm_cost * self._weight(cost_bias) + self.errors[k]
        ids = [self.ids[i] for i in np.argsort(scores, kind="stable")]
        return ids[0], ids[1:], k, float(np.sqrt(d2[k]))

    def route_batch(self, xs: np.ndarray, cost_bias: float = COST_BIAS):
        d2 = (xs * xs).sum(axis=1)[:, None] - 2 * (xs @ self.centers.T) + self.center_sq
        ks = d2.argmin(axis=1)
        dist = np.sqrt(np.maximum(d2[np.arange(len(xs)), ks], 0))
        scores = self.norm_cost * self._weight(cost_bias) + self.errors[ks]
        orders = np.argsort(scores, axis=1, kind="stable")
        out = []
        for order, k, dk in zip(orders.tolist(), ks.tolist(), dist.tolist(), strict=True):
            ids = [self.ids[i] for i in order]
            out.append((ids[0], ids[1:], k, dk))
        return out


def best_time(fn, repeat: int, number: int) -> float:
    """Best per-call seconds over `repeat` rounds of `number` calls."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def fmt(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:9.2f} us"
    return f"{seconds * 1e3:9.2f} ms"


def timed_cases(
    engine: sk.Skarvel32, ref: NumpyRouter, queries: np.ndarray, singles: np.ndarray, number: int
) -> list:
    """(name, ours, theirs, calls per timing) for one shape."""
    it = iter(range(1 << 62))

    def q_next() -> np.ndarray:
        return singles[next(it) % len(singles)]

    return [
        (
            "route",
            lambda: engine.route(q_next(), COST_BIAS),
            lambda: ref.route(q_next(), COST_BIAS),
            number,
        ),
        (
            "batch of 1",
            lambda: engine.route_batch(queries[:1], COST_BIAS),
            lambda: ref.route_batch(queries[:1], COST_BIAS),
            number,
        ),
        (
            f"batch of {BATCH}",
            lambda: engine.route_batch(queries, COST_BIAS),
            lambda: ref.route_batch(queries, COST_BIAS),
            1,
        ),
    ]


def main() -> None:
    print(f"cpu      {cpu_model()} ({os.cpu_count()} logical cpus)")
    print(
        f"python   {platform.python_version()}, numpy {np.__version__}, "
        f"skarvel_core_ext {sk.__version__}"
    )
    blas_env = {k: v for k, v in os.environ.items() if k.startswith("OPENBLAS")}
    if blas_env:
        print(f"note     {blas_env} is set and may slow NumPy's BLAS; see the module docstring")
    print(f"seed     {SEED}")
    print(
        f"sizes    K x D x M = {', '.join(f'{k}x{d}x{m}' for k, d, m in SIZES)}; "
        f"batches of 1 and {BATCH}; cost_bias {COST_BIAS}"
    )
    print()
    print(f"{'K x D x M':<15} {'case':<14} {'skarvel':>12} {'numpy':>12} {'speed-up':>9}")

    rng = np.random.default_rng(SEED)
    for k, d, m in SIZES:
        cp = make_checkpoint(k, d, m, rng)
        engine = sk.Skarvel32.from_checkpoint(cp)
        ref = NumpyRouter(cp)
        centers = ref.centers
        picks = rng.integers(0, k, size=BATCH)
        queries = (centers[picks] + rng.normal(scale=0.3, size=(BATCH, d))).astype(np.float32)

        # Same decisions first: a benchmark of different answers means nothing.
        singles = queries[:256]
        for q in singles:
            r, (sel, _, cluster, _) = engine.route(q, COST_BIAS), ref.route(q)
            assert (r.selected_model, r.cluster_id) == (sel, cluster), "route disagrees"
        batch = engine.route_batch(queries, COST_BIAS)
        expected = ref.route_batch(queries)
        same = sum(
            (r.selected_model, r.cluster_id) == (e[0], e[2])
            for r, e in zip(batch, expected, strict=True)
        )
        assert same == BATCH, f"route_batch disagrees on {BATCH - same} of {BATCH} rows"

        work = k * d
        number = max(20, min(2000, 4_000_000 // work))
        cases = timed_cases(engine, ref, queries, singles, number)
        label = f"{k}x{d}x{m}"
        for case, ours, theirs, n in cases:
            repeat = 5 if n > 1 else 3
            t_ours, t_theirs = best_time(ours, repeat, n), best_time(theirs, repeat, n)
            print(
                f"{label:<15} {case:<14} {fmt(t_ours):>12} {fmt(t_theirs):>12} "
                f"{t_theirs / t_ours:8.1f}x"
            )
            label = ""


if __name__ == "__main__":
    main()
