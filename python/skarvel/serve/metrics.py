"""Counters and histograms in the Prometheus text format (one registry per process).

Label values are the service's own names (endpoints, statuses, model ids, checkpoint
digests); nothing a client sends and no secret ever becomes a label.
"""

from __future__ import annotations

import bisect
import collections
import threading
from collections import defaultdict

LATENCY_BUCKETS = (
    0.0001,
    0.00025,
    0.0005,
    0.001,
    0.0025,
    0.005,
    0.01,
    0.025,
    0.05,
    0.1,
    0.25,
    0.5,
    1.0,
    2.5,
    5.0,
    10.0,
)

Labels = tuple[tuple[str, str], ...]


def _escape(value: str) -> str:
    return value.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


def _fmt(labels: Labels, extra: str = "") -> str:
    parts = [f'{k}="{_escape(v)}"' for k, v in labels]
    if extra:
        parts.append(extra)
    return "{" + ",".join(parts) + "}" if parts else ""


def _key(labels: dict[str, str]) -> Labels:
    return tuple(sorted(labels.items()))


class BoundCounter:
    """One label set of a counter, its key built once (the per-request path)."""

    __slots__ = ("_key", "_values")

    def __init__(self, values: dict[Labels, float], key: Labels) -> None:
        self._values, self._key = values, key

    def inc(self, amount: float = 1.0) -> None:
        self._values[self._key] += amount


class Counter:
    def __init__(self, name: str, help_text: str) -> None:
        self.name, self.help = name, help_text
        self.values: dict[Labels, float] = defaultdict(float)
        self._bound: dict[Labels, BoundCounter] = {}

    def inc(self, amount: float = 1.0, **labels: str) -> None:
        self.values[_key(labels)] += amount

    def labels(self, **labels: str) -> BoundCounter:
        key = _key(labels)
        bound = self._bound.get(key)
        if bound is None:
            bound = self._bound[key] = BoundCounter(self.values, key)
        return bound

    def render(self) -> list[str]:
        out = [f"# HELP {self.name} {self.help}", f"# TYPE {self.name} counter"]
        out += [f"{self.name}{_fmt(k)} {v:g}" for k, v in sorted(self.values.items())]
        return out


class Gauge(Counter):
    def set(self, value: float, **labels: str) -> None:
        self.values[_key(labels)] = value

    def clear(self) -> None:
        self.values.clear()

    def render(self) -> list[str]:
        out = super().render()
        out[1] = f"# TYPE {self.name} gauge"
        return out


class ExactCounter(Counter):
    """A counter written with every digit of its value (dollars summed to the last cent of
    a cent, tokens past a million)."""

    def render(self) -> list[str]:
        return _exact(self, "counter")


class ExactGauge(Gauge):
    def render(self) -> list[str]:
        return _exact(self, "gauge")


def _exact(m: Counter, kind: str) -> list[str]:
    out = [f"# HELP {m.name} {m.help}", f"# TYPE {m.name} {kind}"]
    out += [f"{m.name}{_fmt(k)} {float(v)!r}" for k, v in sorted(m.values.items())]
    return out


class BoundHistogram:
    """One label set of a histogram, its bucket counts found once."""

    __slots__ = ("_buckets", "_counts", "_key", "_sums")

    def __init__(self, hist: Histogram, key: Labels) -> None:
        counts = hist.counts.get(key)
        if counts is None:
            counts = hist.counts[key] = [0] * (len(hist.buckets) + 1)
        self._buckets, self._counts, self._sums, self._key = hist.buckets, counts, hist.sums, key

    def observe(self, value: float) -> None:
        self._counts[bisect.bisect_left(self._buckets, value)] += 1
        self._sums[self._key] += value


class Histogram:
    def __init__(self, name: str, help_text: str, buckets: tuple[float, ...] = LATENCY_BUCKETS):
        self.name, self.help, self.buckets = name, help_text, buckets
        self.counts: dict[Labels, list[int]] = {}
        self.sums: dict[Labels, float] = defaultdict(float)
        self._bound: dict[Labels, BoundHistogram] = {}

    def observe(self, value: float, **labels: str) -> None:
        self.labels(**labels).observe(value)

    def labels(self, **labels: str) -> BoundHistogram:
        key = _key(labels)
        bound = self._bound.get(key)
        if bound is None:
            bound = self._bound[key] = BoundHistogram(self, key)
        return bound

    def render(self) -> list[str]:
        out = [f"# HELP {self.name} {self.help}", f"# TYPE {self.name} histogram"]
        for key, counts in sorted(self.counts.items()):
            running = 0
            for bound, c in zip(self.buckets, counts, strict=False):
                running += c
                out.append(f"{self.name}_bucket{_fmt(key, f'le="{bound:g}"')} {running}")
            running += counts[-1]
            out.append(f"{self.name}_bucket{_fmt(key, 'le="+Inf"')} {running}")
            out.append(f"{self.name}_sum{_fmt(key)} {self.sums[key]:.9g}")
            out.append(f"{self.name}_count{_fmt(key)} {running}")
        return out


class RequestMetrics:
    """What one answered request updates, bound once per (endpoint, status)."""

    __slots__ = ("errors", "latency", "requests")

    def __init__(self, m: Metrics, endpoint: str, status: int) -> None:
        self.requests = m.requests.labels(endpoint=endpoint, status=str(status))
        self.errors = (
            m.errors.labels(endpoint=endpoint, status=str(status)) if status >= 400 else None
        )
        self.latency = m.request_latency.labels(endpoint=endpoint)

    def done(self, elapsed: float) -> None:
        self.requests.inc()
        if self.errors is not None:
            self.errors.inc()
        self.latency.observe(elapsed)


class Metrics:
    """The service's metrics. Updated from the event loop (and reload threads, under a lock)."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.requests = Counter("skarvel_requests_total", "HTTP requests by endpoint and status.")
        self.errors = Counter(
            "skarvel_request_errors_total",
            "Requests answered with a 4xx or 5xx, by endpoint and status.",
        )
        self.decisions = Counter("skarvel_decisions_total", "Routing decisions by selected model.")
        self.upstream = Counter(
            "skarvel_upstream_requests_total",
            "Requests sent upstream by model and outcome (HTTP status or 'connect_error').",
        )
        self.fallbacks = Counter(
            "skarvel_fallbacks_total", "Upstream attempts that moved on to the next model."
        )
        self.reloads = Counter("skarvel_reloads_total", "Checkpoint reloads by result.")
        self.route_latency = Histogram(
            "skarvel_route_seconds", "Time spent routing (engine call and result), per call."
        )
        self.embed_latency = Histogram(
            "skarvel_embed_seconds", "Time spent embedding prompt text, per call."
        )
        self.request_latency = Histogram(
            "skarvel_request_seconds", "Time from request to response headers, by endpoint."
        )
        self.in_flight = Gauge("skarvel_in_flight_requests", "Requests being served now.")
        self.checkpoint = Gauge(
            "skarvel_checkpoint_info", "The checkpoint being served (value 1), by identity."
        )
        self.spend = ExactCounter(
            "skarvel_spend_usd_total",
            "USD spent upstream: each answer's usage at the checkpoint's prices, by model.",
        )
        self.tokens = ExactCounter(
            "skarvel_tokens_total", "Tokens upstreams reported, by model and kind (input, output)."
        )
        self.baseline_spend = ExactCounter(
            "skarvel_baseline_spend_usd_total",
            "USD the same tokens would have cost at a baseline model's prices (best: the best "
            "single model), by baseline.",
        )
        self.baseline_info = Gauge(
            "skarvel_baseline_info", "The model each baseline stands for (value 1)."
        )
        self.unpriced = Counter(
            "skarvel_unpriced_requests_total",
            "Forwarded answers that reported no usage (not priced), by model and reason.",
        )
        self.budget = ExactGauge(
            "skarvel_budget_usd", "This worker's budget per rolling window, by window."
        )
        self.budget_spent = ExactGauge(
            "skarvel_budget_spent_usd", "USD this worker spent in the rolling window, by window."
        )
        self.budget_pace = ExactGauge(
            "skarvel_budget_pace",
            "Spend in the window over the spend on pace (above 1: ahead of the budget).",
        )
        self.budget_point = ExactGauge(
            "skarvel_budget_operating_point",
            "The operating point the budget holds: cost_bias, mix_cost_bias, mix_share, "
            "price (USD per 1M tokens on the curve), at_cheapest (1: the budget is out of reach).",
        )

        self.route_observe = self.route_latency.labels().observe
        self._per_request: dict[tuple[str, int], RequestMetrics] = {}
        self._per_model: dict[str, BoundCounter] = {}

    def request_done(self, endpoint: str, status: int, elapsed: float) -> None:
        bound = self._per_request.get((endpoint, status))
        if bound is None:
            bound = self._per_request[(endpoint, status)] = RequestMetrics(self, endpoint, status)
        bound.done(elapsed)

    def _model(self, model: str | None) -> BoundCounter:
        name = model or ""  # None: no model was allowed
        bound = self._per_model.get(name)
        if bound is None:
            bound = self._per_model[name] = self.decisions.labels(model=name)
        return bound

    def decided(self, model: str | None) -> None:
        """Counts one decision for ``model``."""
        self._model(model).inc()

    def count_decisions(self, models: list[str | None]) -> None:
        """Counts a batch's decisions, one update per model chosen."""
        if len(models) == 1:
            self._model(models[0]).inc()
            return
        for model, n in collections.Counter(models).items():
            self._model(model).inc(n)

    def render(self) -> str:
        with self.lock:
            lines: list[str] = []
            for m in (
                self.requests,
                self.errors,
                self.decisions,
                self.upstream,
                self.fallbacks,
                self.reloads,
                self.route_latency,
                self.embed_latency,
                self.request_latency,
                self.in_flight,
                self.checkpoint,
                self.spend,
                self.tokens,
                self.baseline_spend,
                self.baseline_info,
                self.unpriced,
                self.budget,
                self.budget_spent,
                self.budget_pace,
                self.budget_point,
            ):
                lines += m.render()
            return "\n".join(lines) + "\n"
