"""The figures routers are compared by, on small curves computed by hand."""

from __future__ import annotations

import math

import numpy as np
import pytest

from skarvel import figures as fg

NAN = math.nan

# name, router points (price, quality), cheap end, dear end, number of models, best single
# model (price, quality), then expected APGR, CPT(50%), CPT(80%), hull area and the price
# at 95% of the best quality (None = undefined or not reached).
CASES = [
    # Two models, shares as prices: 25% of prompts need the dear model and the router finds
    # exactly them (all of the gap recovered at share 0.25).
    ("oracle-like", [(0.25, 0.9)], (0.0, 0.5), (1.0, 0.9), 2, (1.0, 0.9),
     0.875, 0.125, 0.2, 0.25 * 1.4 / 2 + 0.75 * 0.9, 0.8875 * 0.25),
    # The end points alone: routing at random.
    ("random-like", [], (0.0, 0.5), (1.0, 0.9), 2, (1.0, 0.9),
     0.5, 0.5, 0.8, 0.7, 0.8875),
    # A point below the chord: APGR and CPT follow the straight segments through it, the
    # hull and the price at a quality mix around it.
    ("dip", [(0.5, 0.6)], (0.0, 0.5), (1.0, 0.9), 2, (1.0, 0.9),
     0.375, 0.5 + 0.5 / 3, 0.5 + 0.5 * 0.55 / 0.75, 0.7, 0.8875),
    # Real prices 1 and 11; equal single-model qualities: no gap to recover. The best
    # single model is then the cheaper one, and 95% of it costs the cheap end.
    ("equal-singles", [(4.0, 0.8)], (1.0, 0.7), (11.0, 0.7), 2, (1.0, 0.7),
     None, None, None, 0.75, 1.0),
    # One model: both ends are the same point.
    ("one-model", [], (2.0, 0.6), (2.0, 0.6), 1, (2.0, 0.6),
     None, None, None, 0.6, 2.0),
    # The dearer model is worse: no gap recovered, the hull peaks at the router's point.
    ("dear-is-worse", [(4.0, 0.85)], (1.0, 0.8), (10.0, 0.6), 2, (1.0, 0.8),
     None, None, None, (0.825 + 2 * 0.725) / 3, 1.0),
    # Three models (APGR and CPT are for two only), a router point on the way and a NaN
    # point (nothing routed) that is dropped.
    ("three-models", [(4.0, 0.8), (NAN, NAN)], (1.0, 0.5), (10.0, 0.85), 3, (10.0, 0.85),
     None, None, None, 0.65 / 3 + 2 * 0.825 / 3, 4.0 + 6.0 * 0.0075 / 0.05),
]  # fmt: skip


@pytest.mark.parametrize(
    ("points", "cheap", "dear", "n_models", "best", "apgr", "cpt50", "cpt80", "hull", "p95"),
    [c[1:] for c in CASES],
    ids=[c[0] for c in CASES],
)
def test_figures_of_hand_computed_curves(
    points, cheap, dear, n_models, best, apgr, cpt50, cpt80, hull, p95
):
    prices, qualities = (list(v) for v in zip(*points, strict=True)) if points else ([], [])
    curve = fg.tradeoff_curve(prices, qualities, cheap, dear)
    got = fg.summary(curve, best, n_models=n_models)

    def approx(v):
        return None if v is None else pytest.approx(v)

    assert got["apgr"] == approx(apgr)
    assert got["cpt"] == {"0.5": approx(cpt50), "0.8": approx(cpt80)}
    assert got["hull_area"] == pytest.approx(hull)
    at95 = got["price_at_quality_share"]["0.95"]
    assert at95["quality"] == pytest.approx(0.95 * best[1])
    assert at95["price"] == approx(p95)
    if p95 is not None and best[0] > 0:
        assert at95["price_saved"] == pytest.approx(1 - p95 / best[0], abs=1e-9)
    ends = fg.tradeoff_curve([], [], cheap, dear)
    assert got["random_hull_area"] == fg.hull_area(ends) <= hull + 1e-12


def test_the_curve_adds_the_ends_and_orders_by_price():
    curve = fg.tradeoff_curve([5.0, 2.0, NAN, 2.0], [0.8, 0.7, 0.1, 0.6], (1.0, 0.5), (9.0, 0.9))
    assert curve.price.tolist() == [1.0, 2.0, 2.0, 5.0, 9.0]
    assert curve.quality.tolist() == [0.5, 0.6, 0.7, 0.8, 0.9]
    assert curve.share.tolist() == pytest.approx([0.0, 0.125, 0.125, 0.5, 1.0])
    assert fg.tradeoff_curve([], [], (3.0, 0.5), (3.0, 0.9)).share is None


@pytest.mark.parametrize(
    ("fraction", "share"),
    [
        (0.0, 0.0),
        (0.25, 0.1),
        (0.5, 0.2),
        (0.6, 0.2 + 0.3 * 0.1 / 0.5),
        (1.0, 0.5),
        (1.2, 0.74),
        (1.3, None),
    ],
)
def test_cpt_interpolates_on_the_straight_segments(fraction, share):
    # PGR 0 -> 0.5 -> 1.0 -> 1.25 at shares 0, 0.2, 0.5 and 0.8, then 1 at the dear end:
    # a fraction above 1 is reached only by beating the dear model.
    curve = fg.share_curve([0.2, 0.5, 0.8], [0.6, 0.7, 0.75], 0.5, 0.7)
    assert fg.cpt(curve, fraction) == (None if share is None else pytest.approx(share))


def test_score_points_at_every_distinct_threshold():
    scores = [0.9, 0.1, 0.5, 0.5]
    cheap = [1.0, 0.0, 0.0, 1.0]
    dear = [1.0, 1.0, 1.0, 0.0]
    share, quality = fg.score_points(scores, cheap, dear)
    # Sent to the dear model at each threshold: none; the 0.9; both 0.5s as one; all.
    assert share.tolist() == [0.0, 0.25, 0.75, 1.0]
    assert quality.tolist() == [0.5, 0.5, 0.5, 0.75]


def test_random_scores_give_an_apgr_near_one_half_and_true_gains_a_high_one():
    rng = np.random.default_rng(3)
    n = 20_000
    cheap = (rng.random(n) < 0.6).astype(float)
    dear = np.maximum(cheap, rng.random(n) < 0.5)
    q_cheap, q_dear = cheap.mean(), dear.mean()
    random = fg.share_curve(*fg.score_points(rng.random(n), cheap, dear), q_cheap, q_dear)
    assert fg.apgr(random) == pytest.approx(0.5, abs=0.02)
    gain = dear - cheap
    perfect = fg.share_curve(*fg.score_points(gain, cheap, dear), q_cheap, q_dear)
    share = gain.mean()  # the prompts only the dear model answers
    assert fg.apgr(perfect) == pytest.approx(1 - share / 2)
    assert fg.cpt(perfect, 0.5) == pytest.approx(share / 2)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (([1.0], [0.5], (1.0, NAN), (2.0, 0.9)), "cheap end point"),
        (([1.0], [0.5], (3.0, 0.5), (2.0, 0.9)), "cheaper than the cheap end"),
        (([1.0, 2.0], [0.5], (1.0, 0.5), (2.0, 0.9)), "do not pair up"),
    ],
)
def test_bad_curves_are_refused(args, message):
    with pytest.raises(ValueError, match=message):
        fg.tradeoff_curve(*args)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (([NAN], [1.0], [0.0]), "NaN"),
        (([1.0], [1.0, 0.0], [0.0]), "same number"),
        (([], [], []), ">= 1"),
    ],
)
def test_bad_scores_are_refused(args, message):
    with pytest.raises(ValueError, match=message):
        fg.score_points(*args)


def test_end_points_are_the_cheapest_and_the_dearest_model_with_a_quality():
    q = np.array([0.5, 0.9, NAN, 0.7])
    p = np.array([1.0, 5.0, 20.0, 5.0])
    cheap, dear, n = fg.end_points(q, p)
    assert (cheap, dear, n) == ((1.0, 0.5), (5.0, 0.9), 3)
    infinite = fg.end_points([0.5, 0.9, 0.7], [1.0, math.inf, 5.0])
    assert infinite == ((1.0, 0.5), (5.0, 0.7), 3)
    with pytest.raises(ValueError, match="no model"):
        fg.end_points([NAN], [1.0])


def test_undefined_summary_has_the_keys_of_a_summary():
    defined = fg.summary(fg.tradeoff_curve([], [], (1.0, 0.5), (2.0, 0.9)), (2.0, 0.9), n_models=2)
    undefined = fg.undefined_summary()
    assert undefined.keys() == defined.keys()
    assert undefined["cpt"].keys() == defined["cpt"].keys()
    assert undefined["price_at_quality_share"].keys() == defined["price_at_quality_share"].keys()
