"""Routing throughput through Ray Data next to one process calling route_batch.

    make bench-ray        (or: .venv/bin/python bench/bench_ray.py [--rows N] [--batch-size B]
                          [--workers W] [--normalization l2|none])

A 256 x 1024 checkpoint with 16 models (float32) and 200,000 x 1024 float32 embeddings
(seeded). Prints:

- single process: ``route_batch`` on the normalised array, one call per batch; and the same
  per-batch work that a Ray worker does (read the Arrow batch, normalise, route, build the
  output columns), still in one process;
- Ray Data on a local instance with two workers: rows per second of
  ``route_dataset(...).materialize()`` with the input already in the object store, timed
  after a warm-up run; the time of the same job on an 8-row dataset (Ray Data's start of
  a job and its worker pool, paid once per job); the rate with warm workers (the
  materialisation minus that start); and Ray's overhead per batch at the chosen batch
  size: worker time not spent in the routing code, measured by a run whose workers time
  themselves;
- the ratios of the warm Ray rate to the single-process rates (the target is at least 1.3
  with two workers).

The Ray instance binds to the loopback address and sends no usage statistics.
"""

from __future__ import annotations

import argparse
import os
import platform
import time
import warnings

os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"

import numpy as np
import pyarrow as pa
import ray

import skarvel
import skarvel.ray as skray
import skarvel_core_ext as sk
from skarvel.ray._workers import RouteWorker

SEED = 20261216
CLUSTERS, DIM, MODELS = 256, 1024, 16


def make_checkpoint(rng: np.random.Generator, normalization: str) -> sk.SkarvelCheckpoint:
    centers = skarvel.normalize_rows(rng.standard_normal((CLUSTERS, DIM)), "l2")
    models = [
        skarvel.model_entry(
            f"bench/model-{j:02d}",
            float(0.1 * (j + 1)),
            float(0.3 * (j + 1)),
            rng.uniform(0.02, 0.6, CLUSTERS),
        )
        for j in range(MODELS)
    ]
    return skarvel.build_checkpoint(
        centers,
        models,
        embedding_model="bench/embedder",
        clustering={"normalization": normalization},
    )


class _TimedRouter(RouteWorker):
    """The routing worker, also reporting the seconds spent in its own code per batch (in
    the first row of the extra column ``udf_seconds``)."""

    def __call__(self, batch: pa.Table) -> pa.Table:
        t0 = time.perf_counter()
        out = super().__call__(batch)
        spent = np.zeros(out.num_rows)
        spent[:1] = time.perf_counter() - t0
        return out.append_column("udf_seconds", pa.array(spent))


def best_of(runs: int, fn: object) -> float:
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()  # type: ignore[operator]
        times.append(time.perf_counter() - t0)
    return min(times)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--batch-size", type=int, default=skray.DEFAULT_BATCH_SIZE)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--normalization", choices=("l2", "none"), default="l2")
    args = ap.parse_args()
    # Ray Data warns that the 8-row job cannot use both workers; that is the point of it.
    warnings.filterwarnings("ignore", category=UserWarning, module="ray")

    rng = np.random.default_rng(SEED)
    cp = make_checkpoint(rng, args.normalization)
    x = rng.standard_normal((args.rows, DIM), dtype=np.float32)
    bs = args.batch_size
    n_batches = -(-args.rows // bs)
    batches = [
        pa.table(
            {
                "id": pa.array(np.arange(i, min(i + bs, args.rows))),
                "embedding": pa.FixedSizeListArray.from_arrays(
                    pa.array(x[i : i + bs].ravel()), DIM
                ),
            }
        )
        for i in range(0, args.rows, bs)
    ]
    print(f"CPU: {platform.processor() or platform.machine()}, {os.cpu_count()} logical CPUs")
    print(
        f"checkpoint {CLUSTERS} x {DIM} x {MODELS} float32; {args.rows} x {DIM} float32 "
        f"embeddings; normalization {args.normalization}; batch size {bs} ({n_batches} "
        f"batches); seed {SEED}"
    )

    engine = skarvel.engine_for(cp)
    xn = skarvel.normalize(x, cp)

    def route_only() -> None:
        for i in range(0, args.rows, bs):
            engine.route_batch(xn[i : i + bs], 0.5)

    worker = RouteWorker(cp.to_msgpack_bytes(), "embedding", 0.5, [], False)

    def worker_work() -> None:
        for b in batches:
            worker(b)

    t_route = best_of(args.runs, route_only)
    t_worker = best_of(args.runs, worker_work)
    print(f"one process, route_batch alone:            {args.rows / t_route:12,.0f} rows/s")
    rate = args.rows / t_worker
    print(f"one process, a worker's work (read, normalise, route, write): {rate:,.0f} rows/s")

    ray.init(
        num_cpus=args.workers,
        include_dashboard=False,
        _node_ip_address="127.0.0.1",
        log_to_driver=False,
        configure_logging=False,
    )
    ctx = ray.data.DataContext.get_current()
    ctx.enable_progress_bars = False
    ctx.print_on_execution_start = False
    try:
        ds = ray.data.from_arrow(batches).materialize()
        tiny = ray.data.from_arrow(batches[0].slice(0, 8)).materialize()
        opts = {"batch_size": bs, "concurrency": args.workers}

        def ray_route() -> None:
            skray.route_dataset(ds, cp, **opts).materialize()

        def ray_tiny() -> None:
            skray.route_dataset(tiny, cp, **opts).materialize()

        ray_route()  # warm-up
        t_ray = best_of(args.runs, ray_route)
        t_tiny = best_of(args.runs, ray_tiny)
        t0 = time.perf_counter()
        timed = ds.map_batches(
            _TimedRouter,
            fn_constructor_args=(ray.put(cp.to_msgpack_bytes()), "embedding", 0.5, [], False),
            batch_format="pyarrow",
            batch_size=bs,
            compute=ray.data.ActorPoolStrategy(size=args.workers),
            num_cpus=1,
        ).materialize()
        t_timed = time.perf_counter() - t0
        udf = timed.sum("udf_seconds")
    finally:
        ray.shutdown()

    rate = args.rows / t_ray
    warm = args.rows / max(t_ray - t_tiny, 1e-9)
    # Worker time not spent in our code, per batch, once the job has started.
    overhead = (args.workers * max(t_timed - t_tiny, 0.0) - udf) / n_batches
    single = args.rows / t_worker
    print(f"Ray Data, {args.workers} workers, materialise:    {rate:12,.0f} rows/s ({t_ray:.2f} s)")
    print(f"  starting the job and its workers (8-row dataset): {t_tiny:.2f} s")
    print(f"  with warm workers (materialise minus the start):  {warm:12,.0f} rows/s")
    print(
        f"  Ray's overhead per batch of {bs} rows: {overhead * 1e3:.1f} ms "
        f"(our code: {udf / n_batches * 1e3:.1f} ms per batch)"
    )
    print("ratios, Ray with warm workers / single process:")
    print(f"  against route_batch alone:             {warm / (args.rows / t_route):.2f}x")
    print(f"  against the same work in one process:  {warm / single:.2f}x")
    print(f"  (whole materialise, start included:    {rate / single:.2f}x)")


if __name__ == "__main__":
    main()
