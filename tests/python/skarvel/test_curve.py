"""The exact cost-quality curve, mixes and operating points."""

from __future__ import annotations

import math

import numpy as np
import pytest

import skarvel
from skarvel.curve import Curve, Step, curve_from_cluster_sums, exact_curve
from skarvel.tradeoff import (
    mix_for_price,
    mix_for_quality,
    operating_point,
    price_saved_at_best_quality,
)
from support.planted import fitted_checkpoint, planted_set


def hand_checkpoint(rates, costs, cost_bias_range=(0.0, 1.0), sizes=None, dtype="float32"):
    """One cluster per row of ``rates`` (K, M); model j costs ``costs[j]`` in and out."""
    rates = np.asarray(rates, dtype=np.float64)
    k, m = rates.shape
    entries = [skarvel.model_entry(f"m/{j}", costs[j], costs[j], rates[:, j]) for j in range(m)]
    return skarvel.build_checkpoint(
        np.eye(k, max(k, 2)),
        entries,
        embedding_model="e",
        dtype=dtype,
        cost_bias_range=cost_bias_range,
        metrics={"cluster_sizes": sizes} if sizes is not None else None,
    )


def f32_neighbours(b: float) -> list[float]:
    v = np.float32(b)
    out = [v, np.nextafter(v, np.float32(-1)), np.nextafter(v, np.float32(2))]
    return [float(x) for x in out if 0.0 <= x <= 1.0]


# Three models whose score lines meet in one point at cost weight 0.5 (dyadic values, so
# the float32 scores tie exactly): the earlier model, m/0, wins only at 0.5 itself.
CONCURRENT = ([[0.375, 0.125, 0.625]], [2.0, 3.0, 1.0])
RNG = np.random.default_rng(11)
CHECKPOINTS = {
    "three-way-tie": hand_checkpoint(*CONCURRENT),
    "random-calibrated-range": hand_checkpoint(
        RNG.uniform(0.05, 0.6, (6, 4)).astype(np.float32), [10.0, 0.5, 2.0, 4.0], (0.0, 9.7)
    ),
    "equal-rates-and-reversed-range": hand_checkpoint(
        [[0.25, 0.25, 0.5], [0.3, 0.1, 0.1]], [1.0, 5.0, 0.25], (3.0, 0.5), dtype="float64"
    ),
}
# Near ties that rounding decides: a free model, pairs of models with one price and one
# rate (identical scores at every cost bias), and equal rates a tiny weight apart, where
# the float32 scores of two models flicker between tie and order for many cost biases.
NEAR_TIES = (
    [[0.3, 0.2, 0.3, 0.5, 0.25, 0.2, 0.2], [0.1, 0.1, 0.3, 0.1, 0.25, 0.1, 0.3]],
    [2.0, 3.3, 20.0, 0.0, 0.5, 2.0, 3.3],
)
for _name, _range in {
    "unit": (0.0, 1.0),
    "tiny": (0.0, 1e-6),
    "huge": (0.0, 1e6),
    "reversed": (1.0, 0.0),
    "negative": (-0.5, 2.0),
}.items():
    CHECKPOINTS[f"near-ties-{_name}-range"] = hand_checkpoint(*NEAR_TIES, _range)


@pytest.mark.parametrize("name", list(CHECKPOINTS))
def test_exact_curve_equals_the_engine_on_a_fine_grid(name):
    cp = CHECKPOINTS[name]
    curve = exact_curve(cp)
    assert curve.steps[0].cost_bias_interval[0] == 0.0
    assert curve.steps[-1].cost_bias_interval[1] == 1.0
    for a, b in zip(curve.steps, curve.steps[1:], strict=False):  # adjacent float32 values
        assert np.nextafter(np.float32(a.cost_bias_interval[1]), np.float32(2)) == np.float32(
            b.cost_bias_interval[0]
        )
    probes = {float(v) for v in np.linspace(0.0, 1.0, 2001, dtype=np.float32)}
    for s in curve.steps:
        for end in s.cost_bias_interval:
            probes.update(f32_neighbours(end))
    engine = skarvel.engine_for(cp)
    index = {m: i for i, m in enumerate(curve.model_ids)}
    rows = np.ascontiguousarray(cp.cluster_centers)
    for b in sorted(probes):
        picks = [index[r.selected_model] for r in engine.route_batch(rows, cost_bias=b)]
        assert picks == list(curve.step_at(b).choices), b


def test_a_three_way_tie_is_a_step_of_a_few_cost_biases():
    # Rounding makes the tie last a few float32 values around 0.5 (the fine-grid test
    # checks each of them against the engine).
    curve = exact_curve(CHECKPOINTS["three-way-tie"])
    assert [s.choices for s in curve.steps] == [(1,), (0,), (2,)]
    lo, hi = curve.steps[1].cost_bias_interval
    assert lo <= 0.5 <= hi and hi - lo < 1e-6
    assert curve.breakpoints == (lo, curve.steps[2].cost_bias_interval[0])


def planted_checkpoint(prior_strength=0.0):
    x, y, ids = planted_set()
    cp, stats = fitted_checkpoint(
        x, y, ids, prior_strength=prior_strength, cost_bias_range=(0.0, 5.0)
    )
    return cp, x, y, stats


def test_checkpoint_and_measured_curves_agree_on_the_training_prompts():
    cp, x, y, _ = planted_checkpoint(prior_strength=0.0)
    expected, measured = exact_curve(cp), exact_curve(cp, x, y, n_bootstrap=50)
    assert expected.breakpoints == measured.breakpoints and len(expected.steps) >= 2
    for e, m in zip(expected.steps, measured.steps, strict=True):
        assert m.price == pytest.approx(e.price, rel=1e-12)
        assert m.quality == pytest.approx(e.quality, abs=1e-6)
        lo, hi = m.quality_interval
        assert lo <= m.quality <= hi and m.left_out == 0
    np.testing.assert_allclose(expected.single_quality, measured.single_quality, atol=1e-6)


def test_measured_curve_from_sums_of_parts_and_a_seeded_interval():
    cp, x, y, _ = planted_checkpoint(prior_strength=10.0)
    y = y.copy()
    y[::7, 2] = math.nan  # some prompts not evaluated on the dear model
    whole = exact_curve(cp, x, y, random_state=4)
    xn = skarvel.normalize(x, cp)
    k_ids, _ = skarvel.assign_clusters(cp.cluster_centers, xn)
    parts = [
        skarvel.cluster_outcome_sums(k_ids[sl], y[sl], 4)
        for sl in (slice(0, 100), slice(100, None))
    ]
    summed = curve_from_cluster_sums(
        cp, parts[0][0] + parts[1][0], parts[0][1] + parts[1][1], np.bincount(k_ids, minlength=4)
    )
    assert [(s.cost_bias_interval, s.price, s.quality, s.left_out) for s in summed.steps] == [
        (s.cost_bias_interval, s.price, s.quality, s.left_out) for s in whole.steps
    ]
    first = whole.steps[0]  # t/general where it is chosen: its missing outcomes are left out
    general = np.isin(k_ids, [c for c, m in enumerate(first.choices) if m == 2])
    assert first.left_out == int(np.isnan(y[general, 2]).sum()) > 0
    again = exact_curve(cp, x, y, random_state=4)
    assert [s.quality_interval for s in again.steps] == [s.quality_interval for s in whole.steps]


def hand_curve(points, single=(0.6, 0.9), prices=(1.0, 10.0)):
    width = 1.0 / len(points)
    steps = tuple(
        Step((i * width, (i + 1) * width), p, q, None, None, 0, ())
        for i, (p, q) in enumerate(points)
    )
    return Curve(steps, ("a", "b"), prices, single, False, 0)


# (price, quality) of four steps; (4, 0.7) lies under the segment (2, 0.8)-(1, 0.6).
TABLE = hand_curve([(10.0, 0.9), (4.0, 0.7), (2.0, 0.8), (1.0, 0.6)])


@pytest.mark.parametrize(
    ("how", "target", "price", "quality", "weight"),
    [
        (mix_for_quality, 0.85, 6.0, 0.85, 0.5),  # half (2, 0.8), half (10, 0.9)
        (mix_for_quality, 0.8, 2.0, 0.8, 0.0),  # one step alone
        (mix_for_quality, 0.6, 1.0, 0.6, 0.0),
        (mix_for_price, 1.5, 1.5, 0.7, 0.5),  # half (1, 0.6), half (2, 0.8)
        (mix_for_price, 6.0, 6.0, 0.85, 0.5),
        (mix_for_price, 100.0, 10.0, 0.9, 0.0),
    ],
)
def test_mixing_two_steps_is_linear_in_price_and_quality(how, target, price, quality, weight):
    mix = how(TABLE, target)
    assert (mix.price, mix.quality, mix.weight) == pytest.approx((price, quality, weight))


def test_price_saved_at_the_best_quality_uses_the_mix():
    mix, saved = price_saved_at_best_quality(hand_curve([(10.0, 0.9), (2.0, 0.8)], (0.6, 0.85)))
    assert mix.price == pytest.approx(6.0) and saved == pytest.approx(0.4)
    assert price_saved_at_best_quality(hand_curve([(2.0, 0.8)], (0.6, 0.85))) == (None, None)


@pytest.mark.parametrize(
    ("target", "price", "quality", "interval", "share"),
    [
        # Best quality within the budget: 1/8 of the prompts at (10, 0.9), the rest (2, 0.8).
        ({"max_price": 3.0}, 3.0, 0.8125, (0.5, 0.75), 0.125),
        ({"max_price": 10.0}, 10.0, 0.9, (0.0, 0.25), 0.0),
        # Cheapest that reaches it: 1/4 at (2, 0.8), the rest at (1, 0.6).
        ({"min_quality": 0.65}, 1.25, 0.65, (0.75, 1.0), 0.25),
        ({"quality_share": 1.0}, 10.0, 0.9, (0.0, 0.25), 0.0),  # of the best model (0.9)
        ({"quality_share": 0.5}, 1.0, 0.6, (0.75, 1.0), 0.0),
    ],
)
def test_operating_point_meets_its_target(target, price, quality, interval, share):
    op = operating_point(TABLE, **target)
    assert (op.price, op.quality, *op.cost_bias_interval) == pytest.approx(
        (price, quality, *interval)
    )
    assert op.cost_bias == (interval[0] + interval[1]) / 2
    assert op.mix_share == pytest.approx(share) and op.is_mix == (share > 0)
    ((name, value),) = target.items()
    assert op.target == f"{name}={value:g}"


@pytest.mark.parametrize(
    ("target", "message"),
    [
        (
            {"max_price": 0.5},
            "max_price=0.5 is out of reach: the curve's price runs from $1 to $10",
        ),
        (
            {"min_quality": 0.95},
            "min_quality=0.95 is out of reach: the curve's quality runs from 0.6 to 0.9",
        ),
        ({"quality_share": 1.1}, "quality_share=1.1 (quality 0.99) is out of reach"),
        ({}, "give exactly one of"),
        ({"max_price": 1.0, "min_quality": 0.5}, "give exactly one of"),
        ({"min_quality": math.nan}, "must be a finite number"),
    ],
)
def test_unreachable_or_unclear_targets_are_refused(target, message):
    with pytest.raises(ValueError, match=re_escape(message)):
        operating_point(TABLE, **target)


def re_escape(text: str) -> str:
    import re

    return re.escape(text)
