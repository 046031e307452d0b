"""What the service's metrics cost a request, with one worker and with several.

    python bench/bench_metrics.py [--calls 200000] [--rounds 5]

Times, in microseconds per request, the metric updates one answered request makes (the
service's own Metrics object and SpendMeter, no server around them):

route       POST /v1/route, one row: the request's counters and latency, one decision,
            the routing time.
batch       POST /v1/route, 64 rows over 4 models: the same with the batch's decisions.
error       a request answered 400: the request's counters, its error and latency.
chat        POST /v1/chat/completions: the request, one decision, the upstream's outcome
            and the answer's usage priced (spend, tokens, two baselines).
scrape      GET /metrics after the runs above (its rendering, per scrape).

"one worker" keeps values in memory; "--workers N" writes them to the run's files
(prometheus_client's multiprocess mode, PROMETHEUS_MULTIPROC_DIR), in a process of its
own because the library picks where values live when it is first imported. Each
figure is the median of --rounds rounds of --calls requests.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

MODELS = ["m/best", "m/mid", "m/low", "m/free"]


def workloads() -> dict[str, Callable[[], None]]:
    from skarvel.serve.metrics import Metrics
    from skarvel.serve.spend import Pricing, SpendMeter

    m = Metrics()
    prices = {name: float(i + 1) for i, name in enumerate(MODELS)}
    meter = SpendMeter(m, Pricing(prices, prices, (("best", "m/best"), ("m/mid", "m/mid"))))
    usage = {"prompt_tokens": 1200, "completion_tokens": 300}
    batch: list[str | None] = [MODELS[i % 4] for i in range(64)]

    def route() -> None:
        m.route_observe(4.1e-5)
        m.decided("m/mid")
        m.request_done("/v1/route", 200, 5.2e-5)

    def route_batch() -> None:
        m.route_observe(2.3e-4)
        m.count_decisions(batch)
        m.request_done("/v1/route", 200, 3.1e-4)

    def error() -> None:
        m.request_done("/v1/route", 400, 1.2e-5)

    def chat() -> None:
        m.decisions.inc(model="m/low")
        m.upstream.inc(model="m/low", outcome="200")
        meter.count("m/low", usage)
        m.request_done("/v1/chat/completions", 200, 0.35)

    def scrape() -> None:
        m.in_flight.set(0)
        m.render()

    return {"route": route, "batch": route_batch, "error": error, "chat": chat, "scrape": scrape}


def measure(calls: int, rounds: int) -> dict[str, float]:
    """Median microseconds per call of each workload (the scrape: per 1/1000 of calls)."""
    out: dict[str, float] = {}
    for name, fn in workloads().items():
        n = max(calls // 1000, 20) if name == "scrape" else calls
        for _ in range(min(n, 1000)):  # warm: label sets bound, files grown
            fn()
        per: list[float] = []
        for _ in range(rounds):
            t0 = time.perf_counter()
            for _ in range(n):
                fn()
            per.append((time.perf_counter() - t0) / n * 1e6)
        out[name] = statistics.median(per)
    return out


def in_child(calls: int, rounds: int, folder: str | None) -> dict[str, float]:
    env = dict(os.environ)
    env.pop("PROMETHEUS_MULTIPROC_DIR", None)
    if folder is not None:
        env["PROMETHEUS_MULTIPROC_DIR"] = folder
    cmd = [sys.executable, __file__, "--child", "--calls", str(calls), "--rounds", str(rounds)]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    return dict(json.loads(done.stdout))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(measure(args.calls, args.rounds)))
        return
    results: dict[str, Any] = {"one worker": in_child(args.calls, args.rounds, None)}
    with tempfile.TemporaryDirectory(prefix="bench-metrics-") as folder:
        results["--workers N"] = in_child(args.calls, args.rounds, folder)
    names = list(results["one worker"])
    print(f"metrics per request, us (median of {args.rounds} rounds of {args.calls:,} calls)")
    print(f"{'':>14}" + "".join(f"{n:>10}" for n in names))
    for mode, figures in results.items():
        print(f"{mode:>14}" + "".join(f"{figures[n]:>10.2f}" for n in names))


if __name__ == "__main__":
    main()
