"""The service's metrics, kept by ``prometheus_client`` in a registry of the service's own.

Each metric is defined once, in ``Metrics.__init__``; ``/metrics`` shows them in that
order. Label values are the service's own names (endpoints, statuses, model ids,
checkpoint digests); nothing a client sends and no secret ever becomes a label. Each
label set's child is found once and kept (``Family.labels``), so a request's updates
are plain increments, never a label lookup in the library.

With ``skarvel serve --workers N`` the workers write their values to files in a folder
the main process makes for the run (``PROMETHEUS_MULTIPROC_DIR``, set before the
workers start), and every worker's ``/metrics`` shows the sum over all of them: the
counters and histograms of workers that died stay counted, the gauges of live workers
only (the main process drops a dead worker's gauge files). Without that variable the
values live in this process alone.

Writing a worker's file costs about three times an update in memory, so with several
workers the counters' increments are held in memory (``HeldCounter``) and added to the
file at ``Metrics.flush``: once a second (with the gauges), before each scrape the worker
answers (its own counts are exact there) and at a clean shutdown. A worker killed
outright loses at most its last second of counts. Histograms have no public way to add
many observations at once, so they still write each one.
"""

from __future__ import annotations

import collections
import os
import threading
from collections.abc import Iterable, Iterator
from typing import Literal

from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram, generate_latest
from prometheus_client.metrics_core import Metric
from prometheus_client.multiprocess import MultiProcessCollector
from prometheus_client.registry import Collector

# The folder of a multi-worker run's value files, as prometheus_client reads it.
FOLDER_ENV = "PROMETHEUS_MULTIPROC_DIR"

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

# How a gauge's values from several workers make one: their sum, or one sample per live
# worker (a ``pid`` label), or the largest (for "value 1" identity gauges).
Across = Literal["livesum", "liveall", "livemax"]


class Family[M: (Counter, Gauge, Histogram)]:
    """One metric and its children, each label set's child made once and kept."""

    __slots__ = ("_children", "labelnames", "metric")

    def __init__(self, metric: M, labelnames: tuple[str, ...]) -> None:
        self.metric: M = metric
        self.labelnames = labelnames
        self._children: dict[tuple[str, ...], M] = {}

    def child(self, **labels: str) -> M:
        """The library's child for ``labels``."""
        if not self.labelnames:
            return self.metric
        key = tuple([labels[name] for name in self.labelnames])
        child = self._children.get(key)
        if child is None:
            if len(labels) != len(self.labelnames):
                raise ValueError(f"labels {sorted(labels)}, want {list(self.labelnames)}")
            child = self._children[key] = self.metric.labels(*key)
        return child


class HeldCounter:
    """A counter child whose increments wait in memory until ``flush`` adds them to the
    worker's file in one update (through the library's ``inc``). Flushed under
    ``Metrics.lock``, which threads that count hold too."""

    __slots__ = ("child", "held")

    def __init__(self, child: Counter) -> None:
        self.child = child
        self.held: float = 0  # whole counts stay exact (below 2**53), as in the file

    def inc(self, amount: float = 1.0) -> None:
        if amount < 0:
            raise ValueError("Counters can only be incremented by non-negative amounts.")
        self.held += amount

    def flush(self) -> None:
        held = self.held
        if held:
            self.held = 0
            self.child.inc(held)


class CounterFamily(Family[Counter]):
    """Counters; with several workers each label set's child is a ``HeldCounter``, listed
    in ``held`` for the flush."""

    __slots__ = ("_bound", "held")

    def __init__(
        self, metric: Counter, labelnames: tuple[str, ...], held: list[HeldCounter] | None
    ) -> None:
        super().__init__(metric, labelnames)
        self.held = held
        self._bound: dict[tuple[str, ...], Counter | HeldCounter] = {}

    def labels(self, **labels: str) -> Counter | HeldCounter:
        key = tuple([labels[name] for name in self.labelnames])
        bound = self._bound.get(key)
        if bound is None:
            child = self.child(**labels)
            if self.held is None:
                bound = child
            else:
                bound = HeldCounter(child)
                self.held.append(bound)
            self._bound[key] = bound
        return bound

    def inc(self, amount: float = 1.0, **labels: str) -> None:
        self.labels(**labels).inc(amount)


class GaugeFamily(Family[Gauge]):
    __slots__ = ("shared",)

    def __init__(self, metric: Gauge, labelnames: tuple[str, ...], shared: bool) -> None:
        super().__init__(metric, labelnames)
        self.shared = shared

    def labels(self, **labels: str) -> Gauge:
        return self.child(**labels)

    def set(self, value: float, **labels: str) -> None:
        self.child(**labels).set(value)

    def clear(self) -> None:
        """Drops every label set (an identity that no longer holds)."""
        if self.shared:
            # A label set cannot leave the worker's file: 0 says "no longer", and these
            # gauges' samples at 0 are left out of the exposition. Kept, the children
            # are found again if the identity comes back.
            for child in self._children.values():
                child.set(0)
            return
        self._children.clear()
        self.metric.clear()


class HistogramFamily(Family[Histogram]):
    __slots__ = ()

    def labels(self, **labels: str) -> Histogram:
        return self.child(**labels)

    def observe(self, value: float, **labels: str) -> None:
        self.child(**labels).observe(value)


class _Definitions:
    """Makes each metric in the service's registry and remembers what the exposition
    needs to know about it."""

    def __init__(self, registry: CollectorRegistry, shared: bool) -> None:
        self.registry, self.shared = registry, shared
        self.present_only: set[str] = set()
        # The counters whose increments wait for a flush (with several workers only).
        self.held: list[HeldCounter] | None = [] if shared else None

    def counter(self, name: str, help_text: str, *labels: str) -> CounterFamily:
        metric = Counter(name, help_text, labels, registry=self.registry)
        return CounterFamily(metric, labels, self.held)

    def histogram(self, name: str, help_text: str, *labels: str) -> HistogramFamily:
        metric = Histogram(name, help_text, labels, registry=self.registry, buckets=LATENCY_BUCKETS)
        return HistogramFamily(metric, labels)

    def gauge(self, name: str, help_text: str, *labels: str, across: Across) -> GaugeFamily:
        if across == "livemax":
            self.present_only.add(name)
        metric = Gauge(name, help_text, labels, registry=self.registry, multiprocess_mode=across)
        return GaugeFamily(metric, labels, self.shared)


class _Exposition(Collector):
    """What ``/metrics`` shows, the same with one worker and with many: every metric in
    its defined order (the workers' files hold only metrics with samples: the others are
    shown empty, as one worker shows them), without the ``_created`` samples
    prometheus_client adds in memory (when a label set was first used; the files have
    none), and without the identity gauges' samples at 0."""

    def __init__(
        self, source: Collector, defined: CollectorRegistry, present_only: set[str]
    ) -> None:
        self.source, self.present_only = source, present_only
        self.empty = [Metric(m.name, m.documentation, m.type) for m in defined.collect()]

    def collect(self) -> Iterable[Metric]:
        got = {m.name: m for m in self.source.collect()}
        metrics = [got.pop(m.name, m) for m in self.empty] + list(got.values())
        return self._cleaned(metrics)

    def _cleaned(self, metrics: list[Metric]) -> Iterator[Metric]:
        for m in metrics:
            created = m.name + "_created"
            zero_out = m.name in self.present_only
            m.samples = [
                s for s in m.samples if s.name != created and not (zero_out and s.value == 0)
            ]
            yield m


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
    """The service's metrics. Updated from the event loop (and reload threads, under
    ``lock``, which also keeps a scrape from seeing half of a swap).

    With ``PROMETHEUS_MULTIPROC_DIR`` set (it must be before prometheus_client is first
    imported, as the library picks where values live then), the exposition is the sum
    over the value files of every worker of the run.
    """

    def __init__(self) -> None:
        folder = os.environ.get(FOLDER_ENV) or None
        self.folder = folder
        self.lock = threading.Lock()
        registry = CollectorRegistry(auto_describe=False)
        d = _Definitions(registry, shared=folder is not None)
        self.requests = d.counter(
            "skarvel_requests_total", "HTTP requests by endpoint and status.", "endpoint", "status"
        )
        self.errors = d.counter(
            "skarvel_request_errors_total",
            "Requests answered with a 4xx or 5xx, by endpoint and status.",
            "endpoint",
            "status",
        )
        self.decisions = d.counter(
            "skarvel_decisions_total", "Routing decisions by selected model.", "model"
        )
        self.upstream = d.counter(
            "skarvel_upstream_requests_total",
            "Requests sent upstream by model and outcome (HTTP status or 'connect_error').",
            "model",
            "outcome",
        )
        self.fallbacks = d.counter(
            "skarvel_fallbacks_total", "Upstream attempts that moved on to the next model.", "model"
        )
        self.reloads = d.counter("skarvel_reloads_total", "Checkpoint reloads by result.", "result")
        self.route_latency = d.histogram(
            "skarvel_route_seconds", "Time spent routing (engine call and result), per call."
        )
        self.embed_latency = d.histogram(
            "skarvel_embed_seconds", "Time spent embedding prompt text, per call."
        )
        self.request_latency = d.histogram(
            "skarvel_request_seconds",
            "Time from request to response headers, by endpoint.",
            "endpoint",
        )
        self.in_flight = d.gauge(
            "skarvel_in_flight_requests", "Requests being served now.", across="livesum"
        )
        self.checkpoint = d.gauge(
            "skarvel_checkpoint_info",
            "The checkpoint being served (value 1), by identity.",
            "dim",
            "embedding_model",
            "models",
            "sha256",
            across="livemax",
        )
        self.spend = d.counter(
            "skarvel_spend_usd_total",
            "USD spent upstream: each answer's usage at the checkpoint's prices, by model.",
            "model",
        )
        self.tokens = d.counter(
            "skarvel_tokens_total",
            "Tokens upstreams reported, by model and kind (input, output).",
            "kind",
            "model",
        )
        self.baseline_spend = d.counter(
            "skarvel_baseline_spend_usd_total",
            "USD the same tokens would have cost at a baseline model's prices (best: the best "
            "single model), by baseline.",
            "baseline",
        )
        self.baseline_info = d.gauge(
            "skarvel_baseline_info",
            "The model each baseline stands for (value 1).",
            "baseline",
            "model",
            across="livemax",
        )
        self.unpriced = d.counter(
            "skarvel_unpriced_requests_total",
            "Forwarded answers that reported no usage (not priced), by model and reason.",
            "model",
            "reason",
        )
        self.budget = d.gauge(
            "skarvel_budget_usd",
            "This worker's budget per rolling window, by window.",
            "window",
            across="liveall",
        )
        self.budget_spent = d.gauge(
            "skarvel_budget_spent_usd",
            "USD this worker spent in the rolling window, by window.",
            "window",
            across="liveall",
        )
        self.budget_pace = d.gauge(
            "skarvel_budget_pace",
            "Spend in the window over the spend on pace (above 1: ahead of the budget).",
            "window",
            across="liveall",
        )
        self.budget_point = d.gauge(
            "skarvel_budget_operating_point",
            "The operating point the budget holds: cost_bias, mix_cost_bias, mix_share, "
            "price (USD per 1M tokens on the curve), at_cheapest (1: the budget is out of reach).",
            "field",
            across="liveall",
        )

        source: Collector = registry
        if folder is not None:
            source = CollectorRegistry(auto_describe=False)
            MultiProcessCollector(source, path=folder)  # type: ignore[no-untyped-call]
        exposed = CollectorRegistry(auto_describe=False)
        exposed.register(_Exposition(source, registry, d.present_only))
        self._exposed = exposed
        self.route_observe = self.route_latency.labels().observe
        self._per_request: dict[tuple[str, int], RequestMetrics] = {}
        self._per_model: dict[str | None, Counter | HeldCounter] = {}
        self._held = d.held

    @property
    def shared(self) -> bool:
        """True when several workers' values make the exposition."""
        return self.folder is not None

    def request_done(self, endpoint: str, status: int, elapsed: float) -> None:
        bound = self._per_request.get((endpoint, status))
        if bound is None:
            bound = self._per_request[(endpoint, status)] = RequestMetrics(self, endpoint, status)
        bound.done(elapsed)

    def _model(self, model: str | None) -> Counter | HeldCounter:
        bound = self._per_model.get(model)
        if bound is None:  # None: no model was allowed
            bound = self._per_model[model] = self.decisions.labels(model=model or "")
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

    def flush(self) -> None:
        """Adds the counts held in memory to this worker's file (with several workers)."""
        if self._held:
            with self.lock:
                self._flush()

    def _flush(self) -> None:
        for held in self._held or ():
            held.flush()

    def render(self) -> str:
        with self.lock:
            self._flush()  # this worker's own counts, exact in its own answer
            return generate_latest(self._exposed).decode()
