"""The evaluation core of the skarvel package on hand-made tables."""

from __future__ import annotations

import math
import re

import numpy as np
import pytest

import skarvel
from skarvel.evaluate import EvaluationSums, evaluation_from_sums, evaluation_sums

NAN = math.nan
IDS = ("t/cheap", "t/mid", "t/big")
PRICES = np.array([1.0, 4.0, 10.0])
# Rows are prompts, columns the models above; NaN = not evaluated.
OUTCOMES = np.array(
    [
        [1.0, 1.0, 1.0],
        [0.0, 1.0, 1.0],
        [0.0, 0.0, 1.0],
        [NAN, 0.0, 0.0],
    ]
)


@pytest.mark.parametrize(
    ("normalization", "dtype", "rows", "expected"),
    [
        ("l2", "float32", [[3.0, 4.0], [0.0, 0.0]], [[0.6, 0.8], [0.0, 0.0]]),
        ("l2", "float64", [3, 4], [0.6, 0.8]),
        ("none", "float64", [[3.0, 4.0]], [[3.0, 4.0]]),
    ],
    ids=["l2-f32-zero-row", "l2-f64-1d-ints", "none"],
)
def test_normalize_follows_the_checkpoint(normalization, dtype, rows, expected):
    cp = skarvel.build_checkpoint(
        np.eye(2),
        [skarvel.model_entry("a/b", 1, 1, [0.1, 0.2])],
        embedding_model="e",
        dtype=dtype,
        clustering={"normalization": normalization},
    )
    out = skarvel.normalize(np.asarray(rows)[..., ::-1][..., ::-1], cp)  # a strided view
    assert out.dtype == np.dtype(dtype) and out.flags["C_CONTIGUOUS"]
    np.testing.assert_allclose(out, expected, rtol=1e-7)


def test_oracle_takes_the_cheapest_good_model_else_the_best():
    assert skarvel.oracle_choices(OUTCOMES, PRICES).tolist() == [0, 1, 2, 1]
    graded = np.array([[0.4, 0.6, 0.9], [NAN, NAN, NAN]])
    assert skarvel.oracle_choices(graded, PRICES, threshold=0.5).tolist() == [1, -1]


def test_grid_stats_and_derived_figures_on_a_hand_made_table():
    choices = np.array([[2, 2, 2, 2], [0, 1, 1, 0], [0, 0, 0, 0]])
    grid = (0.0, 0.5, 1.0)
    stats = skarvel.grid_stats(choices, OUTCOMES, PRICES, grid, IDS)
    assert stats.routed.tolist() == [4, 3, 3] and stats.left_out.tolist() == [0, 1, 1]
    assert stats.model_counts.tolist() == [[0, 0, 4], [2, 2, 0], [4, 0, 0]]
    oracle = skarvel.grid_stats(
        skarvel.oracle_choices(OUTCOMES, PRICES)[None, :], OUTCOMES, PRICES, (0.0,), IDS
    )
    report = evaluation_from_sums(
        stats, *skarvel.model_outcome_sums(OUTCOMES), oracle, cost_bias_range=(0.0, 2.0)
    )
    rows = report["grid"]
    assert [r["quality"] for r in rows] == pytest.approx([0.75, 2 / 3, 1 / 3])
    assert [r["price"] for r in rows] == pytest.approx([10.0, 3.0, 1.0])
    assert [r["cost_weight"] for r in rows] == [0.0, 1.0, 2.0]
    assert rows[1]["shares"] == {"t/cheap": 0.5, "t/mid": 0.5, "t/big": 0.0}
    singles = [(m["model_id"], m["quality"], m["price"]) for m in report["single_models"]]
    assert singles == [("t/cheap", 1 / 3, 1.0), ("t/mid", 0.5, 4.0), ("t/big", 0.75, 10.0)]
    assert report["oracle"] == pytest.approx({"quality": 0.75, "price": 4.75, "left_out": 0})
    # Random mix at matched price 3: weight (3 - 1) / (10 - 1) on the best model.
    w = 2 / 9
    assert rows[1]["random_mix_quality"] == pytest.approx((1 - w) / 3 + w * 0.75)
    head = report["headline"]
    assert (head["cheapest_model"], head["best_model"]) == ("t/cheap", "t/big")
    assert head["gap_recovered"] == pytest.approx({"0": 1.0, "0.5": 0.8, "1": 0.0})
    assert head["price_saved_at_best_quality"] == 0.0


def test_grid_stats_of_parts_add_up_to_the_whole():
    rng = np.random.default_rng(3)
    y = rng.integers(0, 2, (50, 3)).astype(float)
    y[rng.random(y.shape) < 0.2] = NAN
    choices = rng.integers(0, 3, (4, 50))
    grid = (0.0, 0.25, 0.5, 1.0)
    whole = skarvel.grid_stats(choices, y, PRICES, grid, IDS)
    parts = skarvel.grid_stats(choices[:, :20], y[:20], PRICES, grid, IDS) + skarvel.grid_stats(
        choices[:, 20:], y[20:], PRICES, grid, IDS
    )
    for name in ("routed", "left_out", "outcome_sum", "price_sum", "model_counts"):
        np.testing.assert_allclose(getattr(parts, name), getattr(whole, name), rtol=1e-12)


def test_evaluation_sums_travel_as_two_vectors_that_add_up():
    rng = np.random.default_rng(4)
    centers = rng.normal(size=(5, 8))
    entries = [
        skarvel.model_entry(m, p, p, rng.uniform(0, 1, 5)) for m, p in zip(IDS, PRICES, strict=True)
    ]
    cp = skarvel.build_checkpoint(centers, entries, embedding_model="e", dtype="float64")
    x = skarvel.normalize(rng.normal(size=(60, 8)), cp)
    y = rng.integers(0, 2, (60, 3)).astype(float)
    y[rng.random(y.shape) < 0.2] = NAN
    grid = (0.0, 0.3, 1.0)
    whole = EvaluationSums.from_vectors(*evaluation_sums(cp, x, y, grid).to_vectors(), cp, grid)
    first, second = (
        evaluation_sums(cp, x[r], y[r], grid).to_vectors() for r in (slice(25), slice(25, None))
    )
    added = EvaluationSums.from_vectors(first[0] + second[0], first[1] + second[1], cp, grid)
    direct = skarvel.evaluate(cp, x, y, grid=grid, normalized=True, n_bootstrap=0)
    for sums in (whole, added):
        got = sums.report(threshold=1.0)
        assert got["grid"] == direct["grid"] and got["oracle"] == direct["oracle"]
        assert got["single_models"] == direct["single_models"]


@pytest.mark.parametrize(
    ("prices", "qualities", "area"),
    [
        ([1.0, math.e, math.e**2], [0.0, 1.0, 1.0], 0.75),
        ([math.e**2, 1.0, NAN], [1.0, 0.0, 0.5], 0.5),
        ([3.0, 3.0], [0.2, 0.4], 0.3),
    ],
    ids=["trapezoids", "unsorted-with-nan", "one-price"],
)
def test_curve_area(prices, qualities, area):
    assert skarvel.curve_area(prices, qualities) == pytest.approx(area)


def test_route_grid_matches_routing_every_row():
    rng = np.random.default_rng(5)
    centers = rng.normal(size=(6, 8))
    entries = [
        skarvel.model_entry(m, p, p, rng.uniform(0, 1, 6)) for m, p in zip(IDS, PRICES, strict=True)
    ]
    cp = skarvel.build_checkpoint(centers, entries, embedding_model="e", dtype="float64")
    x = rng.normal(size=(200, 8))
    choices = skarvel.route_grid(cp, x)
    engine = skarvel.engine_for(cp)
    for g, bias in enumerate(skarvel.COST_BIAS_GRID):
        picks = [
            IDS.index(r.selected_model)
            for r in engine.route_batch(skarvel.normalize(x, cp), cost_bias=bias)
        ]
        assert choices[g].tolist() == picks


def test_grid_is_a_display_of_the_exact_curve_and_the_headline_mixes_its_steps():
    from support.planted import P_CORRECT, centres, planted_set
    from support.planted import PRICES as PLANTED_PRICES

    x, y, ids = planted_set()
    # Error rates from the planted truth, so the cost bias really trades price for quality.
    entries = [
        skarvel.model_entry(m, *PLANTED_PRICES[m], 1 - p)
        for m, p in zip(ids, P_CORRECT.T, strict=True)
    ]
    cp = skarvel.build_checkpoint(
        centres(),
        entries,
        embedding_model="e",
        clustering={"normalization": "l2"},
        cost_bias_range=(0.0, 3.0),
    )
    report = skarvel.evaluate(cp, x, y)
    curve = skarvel.exact_curve(cp, x, y)
    assert report["exact_curve"]["breakpoints"] == list(curve.breakpoints)
    for row in report["grid"]:
        step = curve.step_at(row["cost_bias"])
        assert (row["price"], row["quality"]) == pytest.approx((step.price, step.quality))
    head = report["headline"]
    mix = skarvel.mix_for_quality(curve, head["best_quality"])
    assert head["price_at_best_quality"] == pytest.approx(mix.price)
    assert head["price_saved_at_best_quality"] == pytest.approx(1 - mix.price / head["best_price"])
    assert head["price_saved_basis"] == "exact curve"


@pytest.mark.parametrize("scale", [1e200, 1e-200, 1e300, 1e-300], ids=lambda s: f"x{s:g}")
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_l2_of_extreme_magnitudes_is_the_unit_vector_of_the_same_direction(scale, dtype):
    rows = np.array([[3.0, -4.0, 0.0], [1.0, 2.0, 2.0], [0.0, 0.0, 0.0]])
    expected = [[0.6, -0.8, 0.0], [1 / 3, 2 / 3, 2 / 3], [0.0, 0.0, 0.0]]
    out = skarvel.normalize_rows(rows * scale, "l2", dtype)
    np.testing.assert_allclose(out, expected, rtol=1e-6 if dtype == "float32" else 1e-14)


@pytest.mark.parametrize(
    "rows",
    [
        np.ones((2, 3), np.complex128),
        np.zeros((2, 3), "datetime64[s]"),
        np.zeros((2, 3), "timedelta64[s]"),
        np.array([["a", "b"]]),
        np.array([[1.0, None]], dtype=object),
    ],
    ids=["complex", "datetime", "timedelta", "text", "objects"],
)
@pytest.mark.parametrize("normalization", ["l2", "none"])
def test_normalize_refuses_what_the_engine_refuses(rows, normalization):
    with pytest.raises(TypeError, match=re.escape(f"got dtype {rows.dtype}")):
        skarvel.normalize_rows(rows, normalization)


@pytest.mark.parametrize("bad", [3.0, -1.0, math.inf, -math.inf], ids=str)
def test_outcomes_outside_0_1_are_refused_by_evaluation(bad):
    outcomes = OUTCOMES.copy()
    outcomes[2, 1] = bad
    cp = skarvel.build_checkpoint(
        np.eye(3),
        [skarvel.model_entry(m, p, p, [0.1] * 3) for m, p in zip(IDS, PRICES, strict=True)],
        embedding_model="e",
    )
    rule = rf"outcome {bad:g} of model 't/mid' at row 2 is outside \[0, 1\]"
    with pytest.raises(ValueError, match=rule):
        skarvel.evaluate(cp, np.eye(3)[[0, 1, 2, 0]], outcomes)
    with pytest.raises(ValueError, match=rule):
        skarvel.grid_stats(np.zeros((1, 4), int), outcomes, PRICES, (0.0,), IDS)


def test_report_tables_keep_whole_model_names():
    from skarvel.report import format_report

    ids = ("acme/generalist-large-2025", "acme/cheap", "other/specialist")
    cp = skarvel.build_checkpoint(
        np.eye(3),
        [skarvel.model_entry(m, p, p, [0.1] * 3) for m, p in zip(ids, PRICES, strict=True)],
        embedding_model="e",
    )
    text = format_report(skarvel.evaluate(cp, np.eye(3)[[0, 1, 2, 0]], OUTCOMES))
    header = next(line for line in text.splitlines() if line.lstrip().startswith("bias"))
    assert header.split()[-3:] == list(ids)
    assert all(f"  {m} " in text for m in ids)  # the baselines


@pytest.mark.parametrize("models", [(0, 2), (0, 1, 2)], ids=["two-models", "three-models"])
def test_figures_come_from_the_exact_curve_and_the_headline_leads_with_95_percent(models):
    from skarvel import figures
    from skarvel.report import format_report
    from support.planted import P_CORRECT, centres, planted_set
    from support.planted import PRICES as PLANTED_PRICES

    x, y, ids = planted_set()
    y, ids = y[:, list(models)], [ids[j] for j in models]
    entries = [
        skarvel.model_entry(m, *PLANTED_PRICES[m], 1 - P_CORRECT[:, j])
        for m, j in zip(ids, models, strict=True)
    ]
    cp = skarvel.build_checkpoint(
        centres(), entries, embedding_model="e", clustering={"normalization": "l2"}
    )
    report = skarvel.evaluate(cp, x, y, n_bootstrap=0)
    curve = skarvel.exact_curve(cp, x, y, n_bootstrap=0)
    price = [PLANTED_PRICES[m][0] for m in ids]
    single = y.mean(axis=0)
    points = figures.tradeoff_curve(
        [s.price for s in curve.steps],
        [s.quality for s in curve.steps],
        (price[0], single[0]),
        (price[-1], single[-1]),
    )
    best = (price[-1], single[-1])  # the dearest planted model is the best on average
    expected = figures.summary(points, best, n_models=len(ids))
    got = report["figures"]
    assert got.pop("basis") == "exact curve"
    assert _flat(got) == pytest.approx(_flat(expected))
    assert (got["apgr"] is not None) == (len(ids) == 2)
    assert 0.5 < got["hull_area"] <= 1 and got["hull_area"] > got["random_hull_area"]
    head = report["headline"]
    at95 = expected["price_at_quality_share"]["0.95"]
    assert head["quality_share"] == 0.95
    assert head["price_at_quality_share"] == pytest.approx(at95["price"])
    assert head["price_saved_at_quality_share"] == pytest.approx(at95["price_saved"])
    # The price at 95% is a mix of the curve's points, never dearer than 100%.
    assert head["price_at_quality_share"] <= head["price_at_best_quality"]
    lines = format_report(report).splitlines()
    lead = lines[lines.index("Headline") + 1]
    assert lead.startswith("  price at 95% of the best single model's quality")
    assert f"saving {100 * at95['price_saved']:.1f}% against {ids[-1]}" in lead
    assert any(line.startswith("  APGR ") for line in lines) == (len(ids) == 2)


def _flat(doc, at=""):
    """A nested dict of numbers as one flat dict, for pytest.approx."""
    if isinstance(doc, dict):
        return {k: v for key, sub in doc.items() for k, v in _flat(sub, f"{at}/{key}").items()}
    if isinstance(doc, list):
        return _flat(dict(enumerate(doc)), at)
    return {at: doc}


@pytest.mark.parametrize(
    ("prices", "ends"),
    [((1.0, 4.0, 1e39), ([1.0, 1 / 3], [4.0, 0.5])), ((1.0, 1e39, 1e39), ([1.0, 1 / 3],) * 2)],
    ids=["one-infinite", "two-infinite"],
)
def test_figures_leave_out_models_priced_beyond_single_precision(prices, ends):
    from skarvel.report import format_report

    cp = skarvel.build_checkpoint(
        np.eye(3),
        [skarvel.model_entry(m, p, p, [0.1, 0.2, 0.3]) for m, p in zip(IDS, prices, strict=True)],
        embedding_model="e",
    )
    report = skarvel.evaluate(cp, np.eye(3)[[0, 1, 2, 0]], OUTCOMES)
    got = report["figures"]
    assert (got["cheap_end"], got["dear_end"]) == ends
    assert got["apgr"] is None  # two models with a finite price at most
    assert got["hull_area"] >= ends[0][1]
    assert "hull area" in format_report(report)


def test_one_embedding_normalises_to_the_bits_of_a_one_row_batch():
    # One embedding takes a shorter path than a batch; its bits must be a batch row's.
    rng = np.random.default_rng(5)
    rows = [rng.normal(size=64) * 10.0**e for e in (-150, -140, -20, 0, 3, 150, 160)]
    rows += [np.zeros(64), np.full(64, np.inf), rng.normal(size=64).astype(np.float32)]
    rows += [rng.integers(-5, 5, size=64), rng.normal(size=3) * 1e-300]
    for row in rows + [rng.normal(size=1024) for _ in range(50)]:
        for dtype in ("float32", "float64"):
            with np.errstate(invalid="ignore"):
                one = skarvel.normalize_rows(row, "l2", dtype)
                batch = skarvel.normalize_rows(np.asarray(row)[None, :], "l2", dtype)[0]
            assert one.dtype == batch.dtype and one.shape == batch.shape
            assert one.tobytes() == batch.tobytes()
