"""Judging a checkpoint: routing at every cost bias, sums per grid value, and the figures
derived from those sums.

Definitions used throughout:

- price of a model: its ``cost_per_1m_tokens`` (mean of input and output price per 1M
  tokens); price of a routed set: the mean price of the chosen models.
- quality: the mean outcome (in [0, 1]) of the chosen models. A prompt whose chosen model
  has no outcome (NaN) is left out of both means and counted as left out.
- cost-bias grid: 21 evenly spaced values from 0 to 1 (``COST_BIAS_GRID``).
- area of a cost-quality curve: the trapezoid area of quality over log price, divided by
  the log-price span it covers.
- oracle: per prompt, the cheapest model whose outcome is at least a threshold; if none
  reaches it, the model with the best outcome.
- random mix at matched cost: the expected quality of picking the cheapest or the best
  single model at random, with the mixing weight that gives the router's price.
- exact curve: the router's price and quality at every step of the cost bias
  (``skarvel.curve``); the grid is a display of it.
- price saved at the best single model's quality: one minus the price of the cheapest
  random mix of two steps of the exact curve (or one step alone) whose quality reaches the
  best single model's, over that model's price. A mix is linear in price and in quality.
- figures compared across routers (``skarvel.figures``): the exact curve's steps plus the
  all-cheapest and all-dearest end points joined by straight lines; from it APGR and
  CPT(50%), CPT(80%) for two models, the area under the upper hull of quality over the
  price normalised to [cheapest, dearest], and the price at 90% and 95% of the best
  single model's quality (the headline leads with the latter).

The statistics are plain sums and counts (``GridStats``) so that they can be computed on
parts of a data set and added; ``evaluation_from_sums`` derives every reported figure from
them.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

import skarvel_core_ext as sk
from skarvel._progress import Progress, no_progress
from skarvel.curve import Curve, Step, exact_curve
from skarvel.defaults import (
    COST_BIAS_GRID,
    DEFAULT_BOOTSTRAP,
    DEFAULT_BOOTSTRAP_SEED,
    DEFAULT_THRESHOLD,
)
from skarvel.engines import engine_for
from skarvel.figures import (
    HEADLINE_QUALITY_SHARE,
    end_points,
    summary,
    tradeoff_curve,
    undefined_summary,
)
from skarvel.normalization import normalize
from skarvel.scoring import model_prices
from skarvel.stats import model_outcome_sums
from skarvel.tradeoff import (
    cheapest_and_best,
    curve_area,
    exact_area,
    price_saved_at_best_quality,
    random_mix_quality,
)

# The cost biases whose share of the quality gap the headline reports.
HEADLINE_BIASES = (0.0, 0.5, 1.0)


def route_grid(
    checkpoint: sk.SkarvelCheckpoint,
    embeddings: Any,
    grid: Sequence[float] = COST_BIAS_GRID,
    *,
    normalized: bool = False,
    progress: Progress | None = None,
) -> np.ndarray:
    """Routes every row at every grid value with the engine.

    ``embeddings`` are raw (the checkpoint's normalisation is applied here) unless
    ``normalized`` is true. Returns (G, N) int32: the index, in checkpoint model order, of
    the model chosen for each row at each cost bias. Each row's choices depend on that row
    alone, so routing parts of a data set gives the same choices.

    The engine ranks models by the row's cluster and the cost bias only, so every row is
    routed once to find its cluster and, at each grid value, one row per cluster is routed
    again; its choice is the engine's choice for every row of that cluster (-1 where the
    engine has no candidate).
    """
    engine = engine_for(checkpoint)
    x = np.ascontiguousarray(embeddings, dtype=checkpoint.dtype)
    if not normalized:
        x = normalize(x, checkpoint)
    if x.ndim != 2:
        raise ValueError(f"embeddings must be 2-D, got {x.ndim} dimensions")
    out = np.empty((len(grid), x.shape[0]), dtype=np.int32)
    if x.shape[0] == 0:
        return out
    clusters, _, _ = engine.route_arrays(x, cost_bias=float(grid[0]) if len(grid) else 0.0)
    present, rep = np.unique(clusters, return_index=True)
    slot = np.searchsorted(present, clusters)
    reps = np.ascontiguousarray(x[rep])
    for g, bias in (progress or no_progress)(list(enumerate(grid)), "routing"):
        rep_clusters, _, picks = engine.route_arrays(reps, cost_bias=float(bias))
        if not np.array_equal(rep_clusters, present):
            raise RuntimeError("the engine assigned a row to a different cluster on a second call")
        out[g] = picks[slot]
    return out


def check_outcome_range(outcomes: Any, model_ids: Sequence[str] = ()) -> None:
    """Outcomes lie in [0, 1], NaN where a model was not evaluated: the one rule of
    training, evaluation and the Ray jobs. Raises ValueError naming the first value
    outside (its model, or column when no ids are given, and its row)."""
    y = np.asarray(outcomes, dtype=np.float64)
    bad = ~np.isnan(y) & ~((y >= 0.0) & (y <= 1.0))
    if bad.any():
        at = tuple(int(v) for v in np.argwhere(bad)[0])
        value, i, j = y[at], at[0] if at else 0, at[1] if len(at) > 1 else 0
        name = f"model '{model_ids[j]}'" if j < len(model_ids) else f"column {j}"
        raise ValueError(
            f"outcome {value:g} of {name} at row {i} is outside [0, 1] (use NaN for not evaluated)"
        )


@dataclass
class GridStats:
    """Sums per grid value over a set of prompts; add two to combine disjoint sets.

    ``routed``: prompts whose chosen model has an outcome; ``left_out``: those whose chosen
    model has none (or that have no choice); ``outcome_sum`` and ``price_sum``: sums of the
    chosen models' outcomes and prices over the routed prompts; ``model_counts`` (G, M): how
    many prompts (routed or left out) each model was chosen for.
    """

    grid: tuple[float, ...]
    model_ids: tuple[str, ...]
    prices: np.ndarray
    routed: np.ndarray
    left_out: np.ndarray
    outcome_sum: np.ndarray
    price_sum: np.ndarray
    model_counts: np.ndarray

    def __add__(self, other: GridStats) -> GridStats:
        if self.grid != other.grid or self.model_ids != other.model_ids:
            raise ValueError("grid statistics over different grids or models cannot be added")
        return GridStats(
            self.grid,
            self.model_ids,
            self.prices,
            self.routed + other.routed,
            self.left_out + other.left_out,
            self.outcome_sum + other.outcome_sum,
            self.price_sum + other.price_sum,
            self.model_counts + other.model_counts,
        )

    @staticmethod
    def vector_sizes(n_grid: int, n_models: int) -> tuple[int, int]:
        """Lengths of the two vectors of ``to_vectors`` for a grid and a model count."""
        return n_grid * (2 + n_models), 2 * n_grid

    def to_vectors(self) -> tuple[np.ndarray, np.ndarray]:
        """The sums as one int64 and one float64 vector (``from_vectors`` reads them back);
        vectors of disjoint sets of prompts add up to the vectors of their union."""
        ints = np.concatenate([self.routed, self.left_out, self.model_counts.ravel()])
        floats = np.concatenate([self.outcome_sum, self.price_sum])
        return ints.astype(np.int64), floats.astype(np.float64)

    @classmethod
    def from_vectors(
        cls,
        ints: np.ndarray,
        floats: np.ndarray,
        grid: Sequence[float],
        model_ids: Sequence[str],
        prices: np.ndarray,
    ) -> GridStats:
        """The statistics whose ``to_vectors`` gave ``ints`` and ``floats``."""
        g, m = len(grid), len(model_ids)
        if (len(ints), len(floats)) != cls.vector_sizes(g, m):
            raise ValueError(
                f"vectors of {len(ints)} and {len(floats)} values do not hold the sums of "
                f"{g} grid values and {m} models"
            )
        routed, left_out, counts = np.split(np.asarray(ints, dtype=np.int64), [g, 2 * g])
        outcome_sum, price_sum = np.split(np.asarray(floats, dtype=np.float64), 2)
        return cls(
            tuple(float(b) for b in grid),
            tuple(model_ids),
            np.asarray(prices, dtype=np.float64),
            routed,
            left_out,
            outcome_sum,
            price_sum,
            counts.reshape(g, m),
        )


@dataclass
class EvaluationSums:
    """Every sum an evaluation is derived from (``evaluation_from_sums``): the router's
    ``GridStats``, the oracle's (on a one-value grid) and each model's outcome sums and
    counts. Sums of disjoint sets of prompts add up, as do their ``to_vectors``."""

    grid: GridStats
    oracle: GridStats
    model_sums: np.ndarray
    model_counts: np.ndarray

    @staticmethod
    def vector_sizes(n_grid: int, n_models: int) -> tuple[int, int]:
        """Lengths of the two vectors of ``to_vectors``."""
        gi, gf = GridStats.vector_sizes(n_grid, n_models)
        oi, of = GridStats.vector_sizes(1, n_models)
        return gi + oi + n_models, gf + of + n_models

    def to_vectors(self) -> tuple[np.ndarray, np.ndarray]:
        """The sums as one int64 and one float64 vector (``from_vectors`` reads them back)."""
        gi, gf = self.grid.to_vectors()
        oi, of = self.oracle.to_vectors()
        ints = np.concatenate([gi, oi, np.asarray(self.model_counts, dtype=np.int64)])
        floats = np.concatenate([gf, of, np.asarray(self.model_sums, dtype=np.float64)])
        return ints, floats

    @classmethod
    def from_vectors(
        cls,
        ints: np.ndarray,
        floats: np.ndarray,
        checkpoint: sk.SkarvelCheckpoint,
        grid: Sequence[float],
    ) -> EvaluationSums:
        """The sums of an evaluation of ``checkpoint`` on ``grid`` whose ``to_vectors`` gave
        ``ints`` and ``floats``."""
        model_ids = tuple(m.model_id for m in checkpoint.models)
        prices = model_prices(checkpoint)
        m = len(model_ids)
        gi, gf = GridStats.vector_sizes(len(grid), m)
        oi, of = GridStats.vector_sizes(1, m)
        g_ints, o_ints, counts = np.split(np.asarray(ints), [gi, gi + oi])
        g_floats, o_floats, sums = np.split(np.asarray(floats), [gf, gf + of])
        return cls(
            GridStats.from_vectors(g_ints, g_floats, grid, model_ids, prices),
            GridStats.from_vectors(o_ints, o_floats, (0.0,), model_ids, prices),
            sums.astype(np.float64),
            counts.astype(np.int64),
        )

    def report(
        self,
        *,
        cost_bias_range: tuple[float, float] = (0.0, 1.0),
        threshold: float = DEFAULT_THRESHOLD,
        curve: Curve | None = None,
    ) -> dict[str, Any]:
        """Every figure of the evaluation (``evaluation_from_sums``)."""
        return evaluation_from_sums(
            self.grid,
            self.model_sums,
            self.model_counts,
            self.oracle,
            cost_bias_range=cost_bias_range,
            threshold=threshold,
            curve=curve,
        )


def evaluation_sums(
    checkpoint: sk.SkarvelCheckpoint,
    embeddings: np.ndarray,
    outcomes: np.ndarray,
    grid: Sequence[float] = COST_BIAS_GRID,
    threshold: float = DEFAULT_THRESHOLD,
    *,
    progress: Progress | None = None,
) -> EvaluationSums:
    """The sums of an evaluation of ``checkpoint`` on normalised ``embeddings`` (N, D) and
    ``outcomes`` (N, M) in checkpoint model order (each in [0, 1], NaN where not
    evaluated)."""
    ids = tuple(m.model_id for m in checkpoint.models)
    prices = model_prices(checkpoint)
    choices = route_grid(checkpoint, embeddings, grid, normalized=True, progress=progress)
    oracle = oracle_choices(outcomes, prices, threshold)[None, :]
    sums, counts = model_outcome_sums(outcomes)
    return EvaluationSums(
        grid_stats(choices, outcomes, prices, grid, ids),
        grid_stats(oracle, outcomes, prices, (0.0,), ids),
        sums,
        counts,
    )


def grid_stats(
    choices: Any,
    outcomes: Any,
    prices: Any,
    grid: Sequence[float] = COST_BIAS_GRID,
    model_ids: Sequence[str] = (),
) -> GridStats:
    """Sums per grid value for the (G, N) model choices of ``route_grid``.

    ``outcomes`` (N, M) in checkpoint model order, NaN where not evaluated; ``prices`` (M,).
    A choice of -1 means no model (the prompt is left out). Raises ValueError for an
    outcome outside [0, 1].
    """
    c = np.asarray(choices, dtype=np.int64)
    y = np.asarray(outcomes, dtype=np.float64)
    check_outcome_range(y, model_ids)
    p = np.asarray(prices, dtype=np.float64)
    n_models = y.shape[1]
    if c.ndim != 2 or c.shape[1] != y.shape[0] or c.shape[0] != len(grid) or p.shape != (n_models,):
        raise ValueError(
            f"choices {c.shape}, outcomes {y.shape}, prices {p.shape} and a grid of "
            f"{len(grid)} values do not match"
        )
    rows = np.arange(y.shape[0])
    has_choice = c >= 0
    safe = np.where(has_choice, c, 0)
    chosen = y[rows[None, :], safe]
    routed = has_choice & ~np.isnan(chosen)
    counts = np.zeros((len(grid), n_models), dtype=np.int64)
    for g in range(len(grid)):
        counts[g] = np.bincount(c[g][has_choice[g]], minlength=n_models)
    return GridStats(
        grid=tuple(float(b) for b in grid),
        model_ids=tuple(model_ids) or tuple(str(i) for i in range(n_models)),
        prices=p,
        routed=routed.sum(axis=1).astype(np.int64),
        left_out=(~routed).sum(axis=1).astype(np.int64),
        outcome_sum=np.where(routed, chosen, 0.0).sum(axis=1),
        price_sum=np.where(routed, p[safe], 0.0).sum(axis=1),
        model_counts=counts,
    )


def summarize(stats: GridStats) -> dict[str, np.ndarray]:
    """Quality, price and model shares per grid value, derived from the sums.

    Returns arrays: ``quality`` and ``price`` (G,) (NaN where nothing was routed),
    ``shares`` (G, M) (fraction of all prompts for which each model was chosen),
    ``routed`` and ``left_out`` (G,).
    """
    with np.errstate(invalid="ignore", divide="ignore"):
        quality = np.where(stats.routed > 0, stats.outcome_sum / stats.routed, np.nan)
        price = np.where(stats.routed > 0, stats.price_sum / stats.routed, np.nan)
        total = (stats.routed + stats.left_out)[:, None]
        shares = np.where(total > 0, stats.model_counts / np.maximum(total, 1), 0.0)
    return {
        "quality": quality,
        "price": price,
        "shares": shares,
        "routed": stats.routed,
        "left_out": stats.left_out,
    }


def oracle_choices(outcomes: Any, prices: Any, threshold: float = DEFAULT_THRESHOLD) -> np.ndarray:
    """Per prompt, the cheapest model whose outcome reaches ``threshold``; if none does, the
    model with the best outcome (ties to the cheaper, then the earlier model); -1 when no
    model was evaluated on the prompt. Returns (N,) int64 model indices."""
    y = np.asarray(outcomes, dtype=np.float64)
    p = np.asarray(prices, dtype=np.float64)
    order = np.argsort(p, kind="stable")  # cheapest first, ties in model order
    ys = y[:, order]
    seen = ~np.isnan(ys)
    good = seen & (np.where(seen, ys, -np.inf) >= threshold)
    first_good = np.argmax(good, axis=1)
    best = np.argmax(np.where(seen, ys, -np.inf), axis=1)  # first maximum = cheapest of ties
    pick = np.where(good.any(axis=1), first_good, best)
    return np.where(seen.any(axis=1), order[pick], -1).astype(np.int64)


def _grid_curve(stats: GridStats, price: np.ndarray, quality: np.ndarray) -> Curve:
    """The grid points as one-value steps, for statistics that come without a curve."""
    steps = tuple(
        Step((b, b), float(price[g]), float(quality[g]), None, None, 0, ())
        for g, b in enumerate(stats.grid)
    )
    return Curve(steps, stats.model_ids, tuple(float(p) for p in stats.prices), (), True, 0)


def _best_quality_mix(curve: Curve, target: float, reference: float) -> dict[str, Any]:
    """The headline's price at the best single model's quality, by the mixing rule."""
    mix, saved = price_saved_at_best_quality(curve, (target, reference))
    if mix is None:
        return {"price_at_best_quality": None, "price_saved_at_best_quality": None, "mix": None}
    return {
        "price_at_best_quality": mix.price,
        "price_saved_at_best_quality": saved,
        "mix": None
        if mix.is_single
        else {
            "cost_biases": [mix.low.cost_bias, mix.high.cost_bias],
            "weight": mix.weight,
            "price": mix.price,
            "quality": mix.quality,
        },
    }


def _figures(
    basis: Curve, single_q: np.ndarray, prices: np.ndarray, best: tuple[float, float]
) -> dict[str, Any]:
    """The figures of ``skarvel.figures`` on the steps of ``basis``."""
    try:
        cheap, dear, n_models = end_points(single_q, prices)
    except ValueError:
        return undefined_summary()
    points = tradeoff_curve(
        [st.price for st in basis.steps], [st.quality for st in basis.steps], cheap, dear
    )
    return summary(points, (best[1], best[0]), n_models=n_models)


def _num(v: Any) -> float | None:
    """A float for JSON: None for NaN."""
    f = float(v)
    return None if math.isnan(f) else f


def evaluation_from_sums(
    stats: GridStats,
    model_sums: Any,
    model_counts: Any,
    oracle: GridStats,
    *,
    cost_bias_range: tuple[float, float] = (0.0, 1.0),
    threshold: float = DEFAULT_THRESHOLD,
    curve: Curve | None = None,
) -> dict[str, Any]:
    """Every figure of an evaluation, derived from sums only (JSON-ready dict).

    ``stats``: the router's ``GridStats``; ``model_sums``/``model_counts``: each model's
    outcome sums and counts over the same prompts (``model_outcome_sums``); ``oracle``: the
    ``GridStats`` of ``oracle_choices`` on a one-value grid; ``curve``: the exact curve
    measured on the same prompts, the basis of the price saved (without one the grid
    points are mixed instead, and ``price_saved_basis`` says so).
    """
    s = summarize(stats)
    sums = np.asarray(model_sums, dtype=np.float64)
    counts = np.asarray(model_counts, dtype=np.int64)
    with np.errstate(invalid="ignore", divide="ignore"):
        single_q = np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)
    prices = stats.prices
    cheap_i, best_i = cheapest_and_best(single_q, prices)
    cheap = (float(single_q[cheap_i]), float(prices[cheap_i]))
    best = (float(single_q[best_i]), float(prices[best_i]))
    mix = random_mix_quality(s["price"], cheap, best)
    lo, hi = cost_bias_range
    n_prompts = int(stats.routed[0] + stats.left_out[0]) if len(stats.grid) else 0
    rows = []
    for g, bias in enumerate(stats.grid):
        rows.append(
            {
                "cost_bias": bias,
                "cost_weight": lo + (hi - lo) * bias,
                "quality": _num(s["quality"][g]),
                "price": _num(s["price"][g]),
                "routed": int(s["routed"][g]),
                "left_out": int(s["left_out"][g]),
                "shares": {m: float(s["shares"][g][j]) for j, m in enumerate(stats.model_ids)},
                "random_mix_quality": _num(mix[g]),
            }
        )
    o = summarize(oracle)
    gap = best[0] - cheap[0]
    recovered = {}
    for b in HEADLINE_BIASES:
        g = min(range(len(stats.grid)), key=lambda i: abs(stats.grid[i] - b))
        q = s["quality"][g]
        recovered[f"{b:g}"] = None if gap <= 0 or np.isnan(q) else float((q - cheap[0]) / gap)
    basis = curve if curve is not None else _grid_curve(stats, s["price"], s["quality"])
    at_best = _best_quality_mix(basis, best[0], best[1])
    figures = _figures(basis, single_q, prices, best)
    figures["basis"] = "exact curve" if curve is not None else "grid"
    lead = figures["price_at_quality_share"][f"{HEADLINE_QUALITY_SHARE:g}"]
    out = {
        "n_prompts": n_prompts,
        "threshold": float(threshold),
        "cost_bias_range": [float(lo), float(hi)],
        "area": _num(curve_area(s["price"], s["quality"])),
        "random_mix_area": _num(curve_area(s["price"], mix)),
        "grid": rows,
        "single_models": [
            {
                "model_id": m,
                "quality": _num(single_q[j]),
                "price": float(prices[j]),
                "evaluated": int(counts[j]),
                "left_out": n_prompts - int(counts[j]),
            }
            for j, m in enumerate(stats.model_ids)
        ],
        "oracle": {
            "quality": _num(o["quality"][0]),
            "price": _num(o["price"][0]),
            "left_out": int(o["left_out"][0]),
        },
        "headline": {
            "cheapest_model": stats.model_ids[cheap_i],
            "best_model": stats.model_ids[best_i],
            "best_quality": best[0],
            "best_price": best[1],
            **at_best,
            "price_saved_basis": "exact curve" if curve is not None else "grid",
            "gap_recovered": recovered,
            "quality_share": HEADLINE_QUALITY_SHARE,
            "quality_at_share": lead["quality"],
            "price_at_quality_share": lead["price"],
            "price_saved_at_quality_share": lead["price_saved"],
        },
        "figures": figures,
    }
    if curve is not None:
        out["exact_curve"] = curve.to_dict()
        out["exact_area"], out["exact_area_se"] = exact_area(curve)
    return out


def align_outcomes(
    outcomes: Any, model_ids: Sequence[str], checkpoint: sk.SkarvelCheckpoint, source: str = "data"
) -> np.ndarray:
    """The outcome columns reordered to the checkpoint's model order (other models dropped).

    Raises ``InputError`` naming ``source`` when a checkpoint model has no column.
    """
    from skarvel.errors import InputError

    col = {m: j for j, m in enumerate(model_ids)}
    missing = [m.model_id for m in checkpoint.models if m.model_id not in col]
    if missing:
        raise InputError(source, f"no outcomes for the checkpoint's model(s) {', '.join(missing)}")
    y = np.asarray(outcomes, dtype=np.float64)
    return y[:, [col[m.model_id] for m in checkpoint.models]]


def evaluate(
    checkpoint: sk.SkarvelCheckpoint,
    embeddings: Any,
    outcomes: Any,
    *,
    threshold: float = DEFAULT_THRESHOLD,
    grid: Sequence[float] = COST_BIAS_GRID,
    normalized: bool = False,
    progress: Progress | None = None,
    random_state: int | np.random.Generator | None = DEFAULT_BOOTSTRAP_SEED,
    n_bootstrap: int = DEFAULT_BOOTSTRAP,
) -> dict[str, Any]:
    """Routes every prompt at every grid value, computes the exact curve on the same
    prompts (``n_bootstrap`` resamples for its intervals, drawn with ``random_state``; 0
    for none) and derives the full evaluation.

    ``outcomes`` (N, M) must be in checkpoint model order (see ``align_outcomes``), each
    in [0, 1] or NaN where not evaluated (ValueError otherwise, before any routing).
    """
    ids = tuple(m.model_id for m in checkpoint.models)
    y = np.asarray(outcomes, dtype=np.float64)
    check_outcome_range(y, ids)
    if normalized:
        x = np.ascontiguousarray(embeddings, dtype=checkpoint.dtype)
    else:
        x = normalize(embeddings, checkpoint)
    sums = evaluation_sums(checkpoint, x, y, grid, threshold, progress=progress)
    curve = exact_curve(
        checkpoint, x, y, normalized=True, n_bootstrap=n_bootstrap, random_state=random_state
    )
    rng = (checkpoint.routing.cost_bias_min, checkpoint.routing.cost_bias_max)
    return sums.report(cost_bias_range=rng, threshold=threshold, curve=curve)
