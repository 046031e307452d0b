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

The statistics are plain sums and counts (``GridStats``) so that they can be computed on
parts of a data set and added; ``evaluation_from_sums`` derives every reported figure from
them.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

import skarvel_core_ext as sk
from skarvel.checkpoint import engine_for, normalize
from skarvel.stats import model_outcome_sums

COST_BIAS_GRID: tuple[float, ...] = tuple(i / 20 for i in range(21))
DEFAULT_THRESHOLD = 1.0
# Prices at or below this (free models) are placed here on the log-price axis.
MIN_LOG_PRICE = 1e-6
# The cost biases whose share of the quality gap the headline reports.
HEADLINE_BIASES = (0.0, 0.5, 1.0)

Progress = Callable[[Iterable[Any], str], Iterable[Any]]


def _no_progress(items: Iterable[Any], _desc: str) -> Iterable[Any]:
    return items


def model_prices(checkpoint: sk.SkarvelCheckpoint) -> np.ndarray:
    """Each model's price (``cost_per_1m_tokens``), in checkpoint order, as float64."""
    return np.array([m.cost_per_1m_tokens() for m in checkpoint.models], dtype=np.float64)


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
    for g, bias in (progress or _no_progress)(list(enumerate(grid)), "routing"):
        rep_clusters, _, picks = engine.route_arrays(reps, cost_bias=float(bias))
        if not np.array_equal(rep_clusters, present):
            raise RuntimeError("the engine assigned a row to a different cluster on a second call")
        out[g] = picks[slot]
    return out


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


def grid_stats(
    choices: Any,
    outcomes: Any,
    prices: Any,
    grid: Sequence[float] = COST_BIAS_GRID,
    model_ids: Sequence[str] = (),
) -> GridStats:
    """Sums per grid value for the (G, N) model choices of ``route_grid``.

    ``outcomes`` (N, M) in checkpoint model order, NaN where not evaluated; ``prices`` (M,).
    A choice of -1 means no model (the prompt is left out).
    """
    c = np.asarray(choices, dtype=np.int64)
    y = np.asarray(outcomes, dtype=np.float64)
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


def curve_area(prices: Any, qualities: Any) -> float:
    """Trapezoid area of quality over log price, divided by the log-price span covered.

    Points with a NaN are ignored; prices at or below ``MIN_LOG_PRICE`` count as that
    price. With a single distinct price the result is the mean quality at that price.
    """
    p = np.asarray(prices, dtype=np.float64)
    q = np.asarray(qualities, dtype=np.float64)
    keep = ~(np.isnan(p) | np.isnan(q))
    if not keep.any():
        return math.nan
    x = np.log(np.maximum(p[keep], MIN_LOG_PRICE))
    y = q[keep]
    order = np.lexsort((y, x))
    x, y = x[order], y[order]
    span = x[-1] - x[0]
    if span <= 0:
        return float(y.mean())
    return float(np.sum((x[1:] - x[:-1]) * (y[1:] + y[:-1]) / 2.0) / span)


def _cheapest_and_best(quality: np.ndarray, price: np.ndarray) -> tuple[int, int]:
    """Indices of the cheapest model (ties: better quality) and of the best (ties: cheaper)
    among models with a quality."""
    idx = [i for i in range(len(quality)) if not np.isnan(quality[i])]
    cheapest = min(idx, key=lambda i: (price[i], -quality[i], i))
    best = min(idx, key=lambda i: (-quality[i], price[i], i))
    return cheapest, best


def random_mix_quality(
    router_price: Any, cheap: tuple[float, float], best: tuple[float, float]
) -> np.ndarray:
    """Expected quality of choosing the best single model with probability ``w`` and the
    cheapest otherwise, ``w`` set so the expected price equals ``router_price`` (clipped to
    [0, 1]). ``cheap`` and ``best`` are (quality, price) pairs."""
    r = np.asarray(router_price, dtype=np.float64)
    (q_c, p_c), (q_b, p_b) = cheap, best
    if p_b == p_c:
        w = np.where(np.isnan(r), np.nan, 1.0)
    else:
        w = np.clip((r - p_c) / (p_b - p_c), 0.0, 1.0)
    return (1.0 - w) * q_c + w * q_b


def _price_at_quality(price: np.ndarray, quality: np.ndarray, target: float) -> float | None:
    """Lowest price on the curve (points joined in order of price, linear in log price) at
    which the quality reaches ``target``; None if it never does."""
    keep = ~(np.isnan(price) | np.isnan(quality))
    x = np.log(np.maximum(price[keep], MIN_LOG_PRICE))
    y = quality[keep]
    order = np.lexsort((y, x))
    x, y = x[order], y[order]
    best: float | None = None
    for i in range(len(x)):
        if y[i] >= target:
            best = x[i] if best is None else min(best, x[i])
        if i and (y[i - 1] < target) != (y[i] < target) and y[i] != y[i - 1]:
            t = (target - y[i - 1]) / (y[i] - y[i - 1])
            xc = x[i - 1] + t * (x[i] - x[i - 1])
            best = xc if best is None else min(best, xc)
    return None if best is None else float(math.exp(best))


def _saving(price: float | None, reference: float) -> float | None:
    """1 - price / reference; None when the price is unknown or the reference is free."""
    if price is None or reference <= 0:
        return None
    saved = 1.0 - price / reference
    return 0.0 if abs(saved) < 1e-12 else saved  # log/exp round trip of an equal price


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
) -> dict[str, Any]:
    """Every figure of an evaluation, derived from sums only (JSON-ready dict).

    ``stats``: the router's ``GridStats``; ``model_sums``/``model_counts``: each model's
    outcome sums and counts over the same prompts (``model_outcome_sums``); ``oracle``: the
    ``GridStats`` of ``oracle_choices`` on a one-value grid.
    """
    s = summarize(stats)
    sums = np.asarray(model_sums, dtype=np.float64)
    counts = np.asarray(model_counts, dtype=np.int64)
    with np.errstate(invalid="ignore", divide="ignore"):
        single_q = np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)
    prices = stats.prices
    cheap_i, best_i = _cheapest_and_best(single_q, prices)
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
    p_at = _price_at_quality(s["price"], s["quality"], best[0])
    return {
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
            "price_at_best_quality": p_at,
            "price_saved_at_best_quality": _saving(p_at, best[1]),
            "gap_recovered": recovered,
        },
    }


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
) -> dict[str, Any]:
    """Routes every prompt at every grid value and derives the full evaluation.

    ``outcomes`` (N, M) must be in checkpoint model order (see ``align_outcomes``).
    """
    ids = tuple(m.model_id for m in checkpoint.models)
    prices = model_prices(checkpoint)
    y = np.asarray(outcomes, dtype=np.float64)
    choices = route_grid(checkpoint, embeddings, grid, normalized=normalized, progress=progress)
    stats = grid_stats(choices, y, prices, grid, ids)
    oracle = grid_stats(oracle_choices(y, prices, threshold)[None, :], y, prices, (0.0,), ids)
    sums, counts = model_outcome_sums(y)
    rng = (checkpoint.routing.cost_bias_min, checkpoint.routing.cost_bias_max)
    return evaluation_from_sums(
        stats, sums, counts, oracle, cost_bias_range=rng, threshold=threshold
    )
