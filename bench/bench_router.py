"""skarvel.Router against what users write with the engine today.

    make bench-py          (runs this script after bench_route.py)
    python bench/bench_router.py [--rounds N]

Batch: ``router.route(x)`` (normalisation, routing, decisions as NumPy columns) against
``skarvel.normalize`` + ``engine.route_batch`` + ``np.fromiter`` over the result objects
for cluster ids, distances and selected models, on 4,096 and 100,000 rows at two sizes
(clusters x dimensions x models), for checkpoints normalising with "l2" and with "none".
Rows are unit-length vectors drawn around the centres, so routing does the work it does
on real embeddings. Times are the best of ``--rounds``
interleaved rounds; the two must agree on every row.

Per call: ``router.route(row)`` against ``skarvel.normalize(row, checkpoint)`` +
``engine.route(row)``, one row at a time; the difference is the router's overhead.
The whole script takes about a minute on a small machine.

Times are this process's CPU time (``time.process_time``), not wall time: everything timed
runs on the calling thread, and on a machine shared with other work CPU time moved by a few
per cent between runs where wall time moved by a factor of two.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))

import skarvel
from machine import cpu_model

SIZES = ((128, 1024, 16), (1024, 1536, 64))
ROWS = (4096, 100_000)
# "l2" (the default): both sides normalise every row, which is a large part of the time;
# "none": the Router hands the caller's array to the engine as it is.
NORMALIZATIONS = ("l2", "none")
# Per-call times: the best of many short interleaved rounds, which a busy machine
# disturbs least.
SINGLE_CALLS = 400
SINGLE_ROUNDS = 60


def make_checkpoint(k: int, d: int, m: int, seed: int, normalization: str = "l2") -> Any:
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(k, d))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    models = [
        skarvel.model_entry(
            f"p/model-{j}", price := float(rng.uniform(0.05, 20)), 3 * price, rng.uniform(0, 0.6, k)
        )
        for j in range(m)
    ]
    cp = skarvel.build_checkpoint(
        centres,
        models,
        embedding_model="bench/embedder",
        clustering={"normalization": normalization},
    )
    return cp, centres


def queries(centres: np.ndarray, n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    pick = rng.integers(0, centres.shape[0], n)
    x = centres[pick] + rng.normal(
        scale=0.6 / np.sqrt(centres.shape[1]), size=(n, centres.shape[1])
    )
    return (x * rng.uniform(0.5, 2.0, size=(n, 1))).astype(np.float32)


def today(engine: Any, cp: Any, x: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """What users write today: normalise, route_batch, rebuild the columns with fromiter."""
    results = engine.route_batch(skarvel.normalize(x, cp), 0.5)
    n = len(results)
    ids = np.fromiter((r.cluster_id for r in results), dtype=np.int32, count=n)
    dist = np.fromiter((r.cluster_distance for r in results), dtype=np.float32, count=n)
    chosen = np.fromiter((r.selected_model for r in results), dtype=object, count=n)
    return ids, dist, chosen


def batch_table(rounds: int) -> None:
    print(f"batch: Router.route against normalize + route_batch + np.fromiter ({rounds} rounds)")
    print(
        f"{'K x D x M':>16} {'norm':>5} {'rows':>8} {'today s':>9} {'Router s':>9} {'speed-up':>9}"
    )
    for (k, d, m), norm in ((size, norm) for size in SIZES for norm in NORMALIZATIONS):
        cp, centres = make_checkpoint(k, d, m, seed=k + d + m, normalization=norm)
        router = skarvel.Router(cp)
        engine = skarvel.engine_for(cp)
        for n in ROWS:
            x = queries(centres, n, seed=n)
            t_today = t_router = float("inf")
            for _ in range(rounds):  # interleaved, so both see the same machine load
                t = time.process_time()
                old = today(engine, cp, x)
                t_today = min(t_today, time.process_time() - t)
                t = time.process_time()
                new = router.route(x)
                t_router = min(t_router, time.process_time() - t)
            if not (
                np.array_equal(old[0], new.cluster_id)
                and old[1].tobytes() == new.cluster_distance.tobytes()
                and np.array_equal(old[2], new.selected_models)
            ):
                sys.exit(f"error: Router and route_batch disagree at {k}x{d}x{m}, {n} rows")
            print(
                f"{f'{k} x {d} x {m}':>16} {norm:>5} {n:>8} {t_today:>9.3f} {t_router:>9.3f} "
                f"{t_today / t_router:>8.2f}x"
            )
            del x, old, new


def single_table() -> None:
    k, d, m = SIZES[0]
    cp, centres = make_checkpoint(k, d, m, seed=1)
    router = skarvel.Router(cp)
    engine = skarvel.engine_for(cp)
    rows = list(queries(centres, SINGLE_CALLS, seed=2))

    def plain() -> None:
        for row in rows:
            engine.route(skarvel.normalize(row, cp), 0.5)

    def routed() -> None:
        for row in rows:
            router.route(row)

    t_plain = t_router = float("inf")
    for _ in range(SINGLE_ROUNDS):
        t = time.process_time()
        plain()
        t_plain = min(t_plain, time.process_time() - t)
        t = time.process_time()
        routed()
        t_router = min(t_router, time.process_time() - t)
    per_plain, per_router = (t / SINGLE_CALLS * 1e6 for t in (t_plain, t_router))
    print(
        f"\none row at {k} x {d} x {m}: normalize + engine.route {per_plain:.2f} us, "
        f"Router.route {per_router:.2f} us, overhead {per_router - per_plain:+.2f} us per call"
    )


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds (default 3)")
    args = ap.parse_args()
    print(f"{cpu_model()}, NumPy {np.__version__}")
    single_table()
    print()
    batch_table(args.rounds)


if __name__ == "__main__":
    main()
