"""Budgets that steer: the default operating point moves along the checkpoint's curve so
that spend keeps to a budget per rolling day or hour.

Every ``step`` (a 288th of the window) the controller asks how much may be spent over the
next ``horizon`` (a 24th of the window) so that the window's spend is on pace at its end:
the budget times the share of the window elapsed since steering began (all of it once a
whole window has passed), less what the window holds now, plus what will leave the window
in the meantime. Dividing that rate by the volume of traffic (each steered answer's cost
over the curve price of the point it was routed at, per second over the last horizon)
gives the curve price to route at; the point is the best mix of two steps of the exact
curve at that price (``skarvel.tradeoff.mix_for_price``): cheaper when spend runs ahead of
pace, better when behind, never outside the curve's cost-bias range. When even the
cheapest step spends faster than the budget allows, the cheapest is held and the status
says ``at_cheapest``.

Spend is kept in buckets (a 288th of the window) in a small JSON state file, written every
step and on shutdown, so a restart steers on the spend so far. With ``--workers N`` each
worker steers on 1/N of the budget; the state file holds the service's total (each worker
adds its own spend under a lock) and a worker that starts takes 1/N of it as its own.
"""

from __future__ import annotations

import contextlib
import json
import logging
import math
import os
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from skarvel.curve import Curve, Step
from skarvel.serve.logs import event
from skarvel.serve.operating import ServedPoint
from skarvel.tradeoff import mix_for_price

WINDOWS = {"day": 86400.0, "hour": 3600.0}
BUCKETS = 288  # per window: 5 minutes of a day, 12.5 s of an hour
HORIZON = 24  # a 24th of the window: an hour of a day, 2.5 minutes of an hour
STATE_VERSION = 1


@dataclass
class Window:
    """One budget: ``usd`` per rolling ``seconds``, and the spend in it by bucket."""

    name: str
    seconds: float
    usd: float
    buckets: dict[int, float] = field(default_factory=dict)

    @property
    def width(self) -> float:
        return self.seconds / BUCKETS

    def index(self, t: float) -> int:
        return math.floor(t / self.width)

    def add(self, t: float, usd: float) -> None:
        i = self.index(t)
        self.buckets[i] = self.buckets.get(i, 0.0) + usd

    def spent(self, t: float) -> float:
        """Spend in the window ending at ``t`` (whole buckets)."""
        first = self.index(t) - BUCKETS + 1
        return sum(v for i, v in self.buckets.items() if i >= first)

    def leaving(self, t: float, seconds: float) -> float:
        """Spend that leaves the window over the next ``seconds``."""
        first = self.index(t) - BUCKETS + 1
        last = self.index(t + seconds) - BUCKETS
        return sum(v for i, v in self.buckets.items() if first <= i <= last)

    def prune(self, t: float) -> None:
        first = self.index(t) - BUCKETS + 1
        for i in [i for i in self.buckets if i < first]:
            del self.buckets[i]


def _steps_by_price(curve: Curve) -> list[Step]:
    return sorted(
        (s for s in curve.steps if not (math.isnan(s.price) or math.isnan(s.quality))),
        key=lambda s: (s.price, -s.quality),
    )


class BudgetSteering:
    """Moves the operating point so that spend tracks the budgets (see the module)."""

    def __init__(
        self,
        curve: Curve,
        windows: Sequence[Window],
        start: ServedPoint,
        *,
        clock: Callable[[], float] = time.time,
        state_file: str | None = None,
        share: float = 1.0,
    ) -> None:
        if not windows:
            raise ValueError("a budget needs a window")
        self.clock, self.state_file, self.share = clock, state_file, share
        self.windows = list(windows)
        self.curve = curve
        self._cheapest = _steps_by_price(curve)[0]
        self.point = start
        self.at_cheapest = False
        self.since = clock()
        self.step = min(w.width for w in self.windows)
        self.horizon = min(w.seconds for w in self.windows) / HORIZON
        # Steered volume: cost over curve price, per bucket of ``step`` seconds.
        self._volume: dict[int, float] = {}
        self._next = self.since + self.step
        self._unsaved: dict[str, dict[int, float]] = {w.name: {} for w in self.windows}
        self.target_rate: float | None = None
        if state_file is not None:
            self._load()

    # --- what the gateway calls -------------------------------------------------------------

    def record(self, cost: float, steered_price: float | None) -> None:
        """Counts an answer's cost; ``steered_price`` is the curve price of the budget's
        point it was routed at (None when the client chose its own point)."""
        now = self.clock()
        for w in self.windows:
            w.add(now, cost)
            u = self._unsaved[w.name]
            i = w.index(now)
            u[i] = u.get(i, 0.0) + cost
        if steered_price is not None and steered_price > 0:
            i = math.floor(now / self.step)
            self._volume[i] = self._volume.get(i, 0.0) + cost / steered_price
        if now >= self._next:
            self.update(now)

    def set_curve(self, curve: Curve) -> None:
        """A new checkpoint: the same price on its curve."""
        self.curve = curve
        self._cheapest = _steps_by_price(curve)[0]
        price = self.point.price
        if price is not None and math.isfinite(price):
            self._move(max(price, self._cheapest.price))

    # --- the controller ----------------------------------------------------------------

    def volume(self, now: float) -> float | None:
        """Steered volume per second over the last horizon (None before any)."""
        first = math.floor((now - self.horizon) / self.step)
        got = [v for i, v in self._volume.items() if i > first]
        if not got:
            return None
        elapsed = min(self.horizon, max(now - self.since, self.step))
        return sum(got) / elapsed

    def allowed_rate(self, w: Window, now: float) -> float:
        """USD per second that brings the window on pace at the end of the horizon."""
        elapsed = now - self.since
        due = w.usd * min(elapsed + self.horizon, w.seconds) / w.seconds
        return max(0.0, (due - w.spent(now) + w.leaving(now, self.horizon)) / self.horizon)

    def update(self, now: float | None = None) -> None:
        now = self.clock() if now is None else now
        self._next = now + self.step
        cut = math.floor((now - self.horizon) / self.step)
        for i in [i for i in self._volume if i <= cut]:
            del self._volume[i]
        for w in self.windows:
            w.prune(now)
        rate = min(self.allowed_rate(w, now) for w in self.windows)
        self.target_rate = rate
        volume = self.volume(now)
        if volume is not None and volume > 0:
            self._move(rate / volume)
            # Out of reach: the cheapest step spends faster than the budget's own pace.
            pace = min(w.usd / w.seconds for w in self.windows)
            held = volume * self._cheapest.price > pace
            if held and not self.at_cheapest:
                event(
                    logging.WARNING,
                    "budget out of reach: even the cheapest operating point spends faster; "
                    "holding it",
                    cost_bias=self.point.cost_bias,
                )
            self.at_cheapest = held
        self.save()

    def _move(self, price: float) -> None:
        if price <= self._cheapest.price:
            s = self._cheapest
            self.point = ServedPoint(
                s.cost_bias, "budget", s.cost_bias_interval, s.price, s.quality
            )
            return
        mix = mix_for_price(self.curve, price)
        low, high = mix.low, mix.high
        if mix.is_single:
            self.point = ServedPoint(
                low.cost_bias, "budget", low.cost_bias_interval, low.price, low.quality
            )
            return
        self.point = ServedPoint(
            low.cost_bias,
            "budget",
            low.cost_bias_interval,
            mix.price,
            mix.quality,
            high.cost_bias,
            mix.weight,
        )

    # --- what it shows -----------------------------------------------------------------

    def status(self) -> dict[str, Any]:
        now = self.clock()
        elapsed = now - self.since
        out: dict[str, Any] = {
            "point": self.point.as_json(),
            "at_cheapest": self.at_cheapest,
            "share": self.share,
            "since": self.since,
            "target_usd_per_second": self.target_rate,
            "windows": [],
        }
        for w in self.windows:
            spent = w.spent(now)
            due = w.usd * min(max(elapsed, 1e-9), w.seconds) / w.seconds
            out["windows"].append(
                {
                    "window": w.name,
                    "budget_usd": w.usd,
                    "spent_usd": spent,
                    "on_pace_usd": due,
                    "pace": spent / due if due > 0 else None,
                }
            )
        return out

    def export(self, metrics: Any) -> None:
        doc = self.status()
        with metrics.lock:
            for w in doc["windows"]:
                metrics.budget.set(w["budget_usd"], window=w["window"])
                metrics.budget_spent.set(w["spent_usd"], window=w["window"])
                metrics.budget_pace.set(w["pace"] or 0.0, window=w["window"])
            p = self.point
            metrics.budget_point.set(p.cost_bias, field="cost_bias")
            metrics.budget_point.set(
                p.mix_cost_bias if p.mix_cost_bias is not None else p.cost_bias,
                field="mix_cost_bias",
            )
            metrics.budget_point.set(p.mix_share, field="mix_share")
            metrics.budget_point.set(p.price if p.price is not None else math.nan, field="price")
            metrics.budget_point.set(1.0 if self.at_cheapest else 0.0, field="at_cheapest")

    # --- the state file ----------------------------------------------------------------

    def _load(self) -> None:
        assert self.state_file is not None
        try:
            with open(self.state_file, encoding="utf-8") as f:
                doc = json.load(f)
        except FileNotFoundError:
            return
        except (OSError, ValueError) as exc:
            event(logging.WARNING, "budget state unreadable; starting afresh", error=str(exc))
            return
        if not isinstance(doc, dict) or doc.get("version") != STATE_VERSION:
            return
        since = doc.get("since")
        if isinstance(since, int | float) and since < self.since:
            self.since = float(since)
        saved = doc.get("windows", {})
        for w in self.windows:
            got = saved.get(w.name) if isinstance(saved, dict) else None
            if not isinstance(got, dict) or got.get("seconds") != w.seconds:
                continue
            for k, v in got.get("buckets", {}).items():
                with contextlib.suppress(ValueError, TypeError):
                    w.buckets[int(k)] = w.buckets.get(int(k), 0.0) + float(v) * self.share
            w.prune(self.clock())

    def save(self) -> None:
        """Adds this worker's spend since the last save to the state file (under a lock,
        written whole and swapped in)."""
        if self.state_file is None or not any(self._unsaved.values()):
            return
        import fcntl

        path = self.state_file
        now = self.clock()
        try:
            with open(path + ".lock", "a") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                try:
                    with open(path, encoding="utf-8") as f:
                        doc = json.load(f)
                except (FileNotFoundError, ValueError):
                    doc = {}
                if not isinstance(doc, dict) or doc.get("version") != STATE_VERSION:
                    doc = {}
                since = doc.get("since")
                saved = doc.get("windows") if isinstance(doc.get("windows"), dict) else {}
                out: dict[str, Any] = {
                    "version": STATE_VERSION,
                    "since": min(self.since, since)
                    if isinstance(since, int | float)
                    else self.since,
                    "windows": {},
                }
                for w in self.windows:
                    old = saved.get(w.name) if isinstance(saved, dict) else None
                    buckets: dict[int, float] = {}
                    if isinstance(old, dict) and old.get("seconds") == w.seconds:
                        for k, v in old.get("buckets", {}).items():
                            with contextlib.suppress(ValueError, TypeError):
                                buckets[int(k)] = float(v)
                    for i, v in self._unsaved[w.name].items():
                        buckets[i] = buckets.get(i, 0.0) + v
                    first = w.index(now) - BUCKETS + 1
                    out["windows"][w.name] = {
                        "seconds": w.seconds,
                        "buckets": {str(i): v for i, v in sorted(buckets.items()) if i >= first},
                    }
                tmp = f"{path}.{os.getpid()}.tmp"
                with open(tmp, "w", encoding="utf-8") as f:
                    json.dump(out, f)
                os.replace(tmp, path)
        except OSError as exc:
            event(logging.WARNING, "budget state not saved", error=exc.strerror or str(exc))
            return
        for u in self._unsaved.values():
            u.clear()


def windows_from(per_day: float | None, per_hour: float | None, workers: int) -> list[Window]:
    """This worker's share of the budgets given on the command line."""
    out = []
    for name, usd in (("day", per_day), ("hour", per_hour)):
        if usd is not None:
            out.append(Window(name, WINDOWS[name], usd / workers))
    return out


def start_point(curve: Curve, loaded: Any) -> ServedPoint:
    """Where steering starts: the service's default point on the curve."""
    op = loaded.default_point
    if op is not None:
        return ServedPoint.from_curve_point(op, target="budget")
    s = curve.step_at(float(loaded.router.cost_bias))
    return ServedPoint(s.cost_bias, "budget", s.cost_bias_interval, s.price, s.quality)
