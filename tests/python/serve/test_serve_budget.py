"""The budget's steering on a simulated clock: simulated requests, routed at the point the
controller holds, each priced by the model its cluster's step chooses, with token counts
from a fixed distribution."""

from __future__ import annotations

import math
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from skarvel.curve import exact_curve
from skarvel.serve.budget import WINDOWS, BudgetSteering, Window
from skarvel.serve.operating import ServedPoint
from support.checkpoints import checkpoint_doc, load, model

HOUR = WINDOWS["hour"]


class Clock:
    def __init__(self) -> None:
        self.t = 1_800_000_000.0

    def __call__(self) -> float:
        return self.t


@pytest.fixture(scope="module")
def curve() -> Any:
    rng = np.random.default_rng(5)
    k = 12
    models = [
        model("m/best", rng.uniform(0.02, 0.1, k).round(3).tolist(), 10, 30),
        model("m/mid", rng.uniform(0.05, 0.3, k).round(3).tolist(), 2, 6),
        model("m/low", rng.uniform(0.1, 0.4, k).round(3).tolist(), 0.5, 1.5),
        model("m/free", rng.uniform(0.3, 0.6, k).round(3).tolist(), 0.05, 0.05),
    ]
    return exact_curve(load(checkpoint_doc(n_clusters=k, dim=4, seed=5, models=models)))


PRICES = {"m/best": (10, 30), "m/mid": (2, 6), "m/low": (0.5, 1.5), "m/free": (0.05, 0.05)}


def simulate(
    curve: Any, usd_per_hour: float, hours: float, rate: Any, state: Path | None = None
) -> tuple[BudgetSteering, list[tuple[float, float]], Clock]:
    """Requests at ``rate(t)`` per second for ``hours``; returns the controller and the
    curve price of its point at every update."""
    clock = Clock()
    best = curve.steps[0]
    start = ServedPoint(best.cost_bias, "budget", best.cost_bias_interval, best.price)
    ctl = BudgetSteering(
        curve,
        [Window("hour", HOUR, usd_per_hour)],
        start,
        clock=clock,
        state_file=None if state is None else str(state),
    )
    rng = np.random.default_rng(11)
    ids = curve.model_ids
    k = len(curve.steps[0].choices)
    t0, end = clock.t, clock.t + hours * HOUR
    prices: list[tuple[float, float]] = []
    while clock.t < end:
        clock.t += rng.exponential(1.0 / rate(clock.t - t0))
        p = ctl.point
        mixed = p.is_mix and rng.random() < p.mix_share
        step = curve.step_at(p.mix_cost_bias if mixed else p.cost_bias)
        m = ids[step.choices[rng.integers(k)]]
        tin, tout = int(rng.integers(200, 1800)), int(rng.integers(50, 650))
        cin, cout = PRICES[m]
        before = ctl.target_rate
        ctl.record((tin * cin + tout * cout) / 1e6, p.price)
        if ctl.target_rate is not before:
            prices.append((clock.t - t0, float(ctl.point.price or math.nan)))
    return ctl, prices, clock


def test_spend_tracks_a_reachable_budget_through_a_doubling_of_traffic(curve: Any) -> None:
    # 1 request/s for 1.5 hours, then 2/s: 4 hours in all. The budget needs the middle
    # of the curve at either rate.
    budget = 20.0
    ctl, prices, clock = simulate(curve, budget, 4.0, lambda t: 1.0 if t < 1.5 * HOUR else 2.0)
    spent = ctl.windows[0].spent(clock.t)
    assert abs(spent - budget) <= 0.05 * budget, spent
    assert not ctl.at_cheapest
    before = np.median([p for t, p in prices if 1.0 * HOUR < t < 1.5 * HOUR])
    after = np.median([p for t, p in prices if 3.0 * HOUR < t])
    assert after < 0.75 * before, (before, after)
    # Every point lies on the curve, within its price range, mixes included.
    lo, hi = min(s.price for s in curve.steps), max(s.price for s in curve.steps)
    assert all(lo - 1e-12 <= p <= hi + 1e-12 for _, p in prices)
    # Between steps the controller holds mixes of two (prices no single step has).
    singles = {s.price for s in curve.steps}
    assert any(all(abs(p - q) > 1e-12 for q in singles) for _, p in prices)
    status = ctl.status()
    assert status["windows"][0]["window"] == "hour"
    assert abs(status["windows"][0]["pace"] - spent / budget) < 1e-12


def test_an_unreachable_budget_holds_the_cheapest_point(curve: Any) -> None:
    ctl, prices, _ = simulate(curve, 0.01, 1.5, lambda t: 2.0)
    cheapest = min(s.price for s in curve.steps)
    assert ctl.at_cheapest
    assert ctl.point.price == cheapest and not ctl.point.is_mix
    assert all(p == cheapest for t, p in prices if t > 0.25 * HOUR)


def test_spend_survives_a_restart_and_workers_share_it(curve: Any, tmp_path: Path) -> None:
    state = tmp_path / "budget.json"
    ctl, _, clock = simulate(curve, 6.0, 0.5, lambda t: 1.0, state)
    ctl.save()
    spent = ctl.windows[0].spent(clock.t)
    assert spent > 0
    best = curve.steps[0]
    start = ServedPoint(best.cost_bias, "budget", best.cost_bias_interval, best.price)
    for share in (1.0, 0.5):
        again = BudgetSteering(
            curve,
            [Window("hour", HOUR, 6.0 * share)],
            start,
            clock=clock,
            state_file=str(state),
            share=share,
        )
        assert again.windows[0].spent(clock.t) == pytest.approx(spent * share, rel=1e-12)
        assert again.since == ctl.since
    # A second worker's spend adds to the file's total.
    again.record(1.25, None)
    again.save()
    third = BudgetSteering(
        curve, [Window("hour", HOUR, 6.0)], start, clock=clock, state_file=str(state)
    )
    assert third.windows[0].spent(clock.t) == pytest.approx(spent + 1.25, rel=1e-12)
