"""What the answers cost: the upstreams' ``usage`` priced at the checkpoint's prices.

Every forwarded answer that reports its usage adds its dollars to
``skarvel_spend_usd_total{model}`` and its tokens to ``skarvel_tokens_total{model,kind}``;
the same tokens priced as if a baseline model had answered them add to
``skarvel_baseline_spend_usd_total{baseline}`` (``best``: the checkpoint's best single
model; and the model the operator names in ``[spend] baseline``), so savings are one
expression::

    sum(skarvel_baseline_spend_usd_total{baseline="best"}) - sum(skarvel_spend_usd_total)

An answer without usage is counted in ``skarvel_unpriced_requests_total{model,reason}``,
never guessed. Prices are stored in the checkpoint in single precision; they are read back
as the shortest decimal that gives the same single (the price the operator wrote, for any
price of up to seven significant digits).
"""

from __future__ import annotations

import math
import re
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from skarvel.serve.metrics import Metrics


def exact_price(value: float) -> float:
    """The shortest decimal whose single-precision value is ``value``."""
    return float(np.format_float_positional(np.float32(value), unique=True, trim="-"))


@dataclass(frozen=True)
class Pricing:
    """One checkpoint's prices (USD per 1M tokens) and the baselines savings are counted
    against, as (label, model id) pairs."""

    input: Mapping[str, float]
    output: Mapping[str, float]
    baselines: tuple[tuple[str, str], ...]

    def cost(self, model_id: str, prompt_tokens: int, completion_tokens: int) -> float:
        return (
            prompt_tokens * self.input[model_id] + completion_tokens * self.output[model_id]
        ) / 1e6


def pricing_for(loaded: Any, named: str | None) -> Pricing:
    """The prices of ``loaded``'s checkpoint; builds its curve (to find the best single
    model), so call it off the event loop."""
    models = loaded.router.checkpoint.models
    ids = [str(m.model_id) for m in models]
    inp = {i: exact_price(m.cost_per_1m_input_tokens) for i, m in zip(ids, models, strict=True)}
    out = {i: exact_price(m.cost_per_1m_output_tokens) for i, m in zip(ids, models, strict=True)}
    curve = loaded.curve()
    baselines = [("best", curve.model_ids[curve.best_model])]
    if named is not None and named in inp:
        baselines.append((named, named))
    return Pricing(inp, out, tuple(baselines))


def read_usage(usage: Any) -> tuple[int, int] | None:
    """(prompt_tokens, completion_tokens) of an OpenAI ``usage`` object; None when it is
    missing or not counts."""
    if not isinstance(usage, dict):
        return None
    got = []
    for name in ("prompt_tokens", "completion_tokens"):
        v = usage.get(name, 0 if name == "completion_tokens" else None)
        if isinstance(v, bool) or not isinstance(v, int) or v < 0:
            return None
        got.append(v)
    return got[0], got[1]


class _ModelCounters:
    """The counters one model's answers add to, each label set's child found once."""

    __slots__ = ("baseline", "inp", "out", "spend")

    def __init__(self, metrics: Metrics, model_id: str, pricing: Pricing) -> None:
        self.spend = metrics.spend.labels(model=model_id)
        self.inp = metrics.tokens.labels(model=model_id, kind="input")
        self.out = metrics.tokens.labels(model=model_id, kind="output")
        self.baseline = [
            (metrics.baseline_spend.labels(baseline=label), m) for label, m in pricing.baselines
        ]


class SpendMeter:
    """Prices answers for one loaded checkpoint and counts them in the metrics."""

    def __init__(self, metrics: Metrics, pricing: Pricing) -> None:
        self.metrics, self.pricing = metrics, pricing
        self._models: dict[str, _ModelCounters] = {}
        with metrics.lock:
            metrics.baseline_info.clear()
            for label, m in pricing.baselines:
                metrics.baseline_info.set(1, baseline=label, model=m)

    def count(self, model_id: str, usage: Any) -> float | None:
        """Adds an answer's usage; returns its cost in USD, None when it was unpriced."""
        tokens = read_usage(usage)
        if tokens is None or model_id not in self.pricing.input:
            self.unpriced(model_id, "no_usage")
            return None
        c = self._models.get(model_id)
        if c is None:
            c = self._models[model_id] = _ModelCounters(self.metrics, model_id, self.pricing)
        pin, pout = tokens
        p = self.pricing
        cost = p.cost(model_id, pin, pout)
        c.spend.inc(cost)
        c.inp.inc(pin)
        c.out.inc(pout)
        for counter, base in c.baseline:
            counter.inc(p.cost(base, pin, pout))
        return cost

    def unpriced(self, model_id: str, reason: str) -> None:
        self.metrics.unpriced.inc(model=model_id, reason=reason)


def cost_header(cost: float) -> bytes:
    return repr(cost).encode() if math.isfinite(cost) else b"nan"


# --- usage in a stream of server-sent events ---------------------------------------------

_EVENT_END = re.compile(rb"\r?\n\r?\n")
# An event that never ends is not held back past this; it is passed on unread.
_MAX_HELD = 1 << 20


class StreamUsage:
    """Reads ``usage`` from the events of a streamed answer as they pass.

    With ``strip`` (the gateway asked for the usage, the client did not), the usage-only
    chunk (no choices) is left out of what the client gets; complete events then pass on
    as they end, and a partial event waits for its end (upstreams send whole events, so
    nothing is held in practice).
    """

    def __init__(self, strip: bool) -> None:
        self.strip = strip
        self.usage: Any = None
        self._held = b""

    def feed(self, data: bytes) -> bytes:
        buf = self._held + data
        cut = 0
        for m in _EVENT_END.finditer(buf):
            cut = m.end()
        done, self._held = buf[:cut], buf[cut:]
        if len(self._held) > _MAX_HELD:
            done, self._held = buf, b""
        if b'"usage"' in done:
            done = self._events(done)
        return done if self.strip else data

    def flush(self) -> bytes:
        held, self._held = self._held, b""
        if b'"usage"' in held:
            held = self._events(held)
        return held if self.strip else b""

    def _events(self, data: bytes) -> bytes:
        out: list[bytes] = []
        start = 0
        ends = [m.end() for m in _EVENT_END.finditer(data)]
        if not ends or ends[-1] != len(data):
            ends.append(len(data))
        for end in ends:
            event = data[start:end]
            start = end
            if b'"usage"' in event and self._read(event) and self.strip:
                continue
            out.append(event)
        return b"".join(out)

    def _read(self, event: bytes) -> bool:
        """Takes the event's usage; True when the event is a usage-only chunk."""
        import json

        lines = [ln[5:].strip() for ln in event.splitlines() if ln.startswith(b"data:")]
        try:
            doc = json.loads(b"\n".join(lines))
        except (ValueError, UnicodeDecodeError):
            return False
        if not isinstance(doc, dict) or not isinstance(doc.get("usage"), dict):
            return False
        self.usage = doc["usage"]
        return not doc.get("choices")
