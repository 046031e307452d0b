"""The figures routers are compared by, from one curve construction for every router.

The curve: on held-out prompts, the (mean price, quality) of the router at every distinct
decision threshold (every step of an exact curve, ``skarvel.curve``; every distinct value
of a baseline's per-prompt score, ``score_points``), plus the two end points "every prompt
to the cheapest model" and "every prompt to the dearest model", joined by straight lines
(a random mix of two neighbouring points reaches every point between them). The points
are ordered by price (equal prices by quality).

For two models the dearer model's *call share* is the price normalised to [0, 1] between
the two models' prices (a mean price determines the share exactly). The figures:

- ``gap_recovered`` (PGR) of a point: (q - q_cheap) / (q_dear - q_cheap), with q_cheap and
  q_dear the two end points' qualities; defined only when the dearer model is better.
- ``apgr``: trapezoid area of PGR over the call share in [0, 1]. Routing at random
  (straight from end point to end point) scores 0.5, a perfect router close to 1.
- ``cpt(f)``: the first call share at which PGR reaches ``f`` along the straight
  segments (CPT(50%), CPT(80%)); lower is better.
- ``hull_area``: for any number of models, the area under the upper convex hull of the
  points (the best quality any mix of two points reaches at each price), with the price
  normalised linearly to [0, 1] between the cheapest and the dearest single model and the
  quality left as it is: the mean best quality over budgets spread evenly over that
  price span. The two end points alone (random routing) give their mean quality.
- ``price_at_quality(q)``: the lowest expected price at which a mix of two points (or one
  point) reaches quality q: the upper hull at q. ``summary`` reports it at 90% and 95% of
  the best single model's quality, with the share of that model's price it saves.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from skarvel.tradeoff import hull_price_at_quality, price_saving, upper_hull

# Gap-recovered fractions whose call share is reported (CPT(50%), CPT(80%)).
CPT_FRACTIONS = (0.5, 0.8)
# Shares of the best single model's quality whose price is reported.
QUALITY_SHARES = (0.9, 0.95)
# The share the headline leads with.
HEADLINE_QUALITY_SHARE = 0.95
# Qualities summed in different orders (per cluster, per model) can differ in the last
# bits; a target equal to a reached quality must not become out of reach by that.
_QUALITY_SLACK = 1e-12


@dataclass(frozen=True)
class TradeoffCurve:
    """Points (price, quality) of a router joined by straight lines, ordered by price,
    the end points included; ``cheap`` and ``dear`` are those end points as (price,
    quality): every prompt to the cheapest, and to the dearest, single model."""

    price: np.ndarray
    quality: np.ndarray
    cheap: tuple[float, float]
    dear: tuple[float, float]

    @property
    def share(self) -> np.ndarray | None:
        """The price normalised to [0, 1] from the cheap to the dear end: the dearer
        model's call share for two models. None when both ends cost the same."""
        lo, hi = self.cheap[0], self.dear[0]
        if not hi > lo:
            return None
        return np.clip((self.price - lo) / (hi - lo), 0.0, 1.0)


def end_points(
    single_quality: Any, prices: Any
) -> tuple[tuple[float, float], tuple[float, float], int]:
    """The cheap and dear end points, each (price, quality): the cheapest single model
    (ties: the better) and the dearest (ties: the better), among models with a quality
    and a finite price; and how many models have a quality (a model priced beyond
    single precision among them makes the ends those of the others, so the two-model
    figures do not apply). ValueError when no model has both."""
    q = np.asarray(single_quality, dtype=np.float64)
    p = np.asarray(prices, dtype=np.float64)
    rated = [i for i in range(len(q)) if math.isfinite(q[i])]
    idx = [i for i in rated if math.isfinite(p[i])]
    if not idx:
        raise ValueError("no model has a quality and a finite price")
    cheap = min(idx, key=lambda i: (p[i], -q[i], i))
    dear = min(idx, key=lambda i: (-p[i], -q[i], i))
    return (float(p[cheap]), float(q[cheap])), (float(p[dear]), float(q[dear])), len(rated)


def tradeoff_curve(
    prices: Any, qualities: Any, cheap: tuple[float, float], dear: tuple[float, float]
) -> TradeoffCurve:
    """The curve through the router's points (points with a NaN or an infinite price, a
    model priced beyond single precision, dropped) and the two end points
    ``cheap`` and ``dear``, each (price, quality). Raises ValueError for an end point
    that is not finite or a dear end cheaper than the cheap one."""
    for name, (end_p, end_q) in (("cheap", cheap), ("dear", dear)):
        if not (math.isfinite(end_p) and math.isfinite(end_q)):
            raise ValueError(f"the {name} end point needs a finite price and quality")
    if dear[0] < cheap[0]:
        raise ValueError(f"the dear end (price {dear[0]:g}) is cheaper than the cheap end")
    p = np.asarray(prices, dtype=np.float64).ravel()
    q = np.asarray(qualities, dtype=np.float64).ravel()
    if p.shape != q.shape:
        raise ValueError(f"{p.size} prices and {q.size} qualities do not pair up")
    keep = np.isfinite(p) & np.isfinite(q)
    p = np.concatenate([[cheap[0]], p[keep], [dear[0]]])
    q = np.concatenate([[cheap[1]], q[keep], [dear[1]]])
    order = np.lexsort((q, p))
    return TradeoffCurve(
        p[order], q[order], (float(cheap[0]), float(cheap[1])), (float(dear[0]), float(dear[1]))
    )


def share_curve(
    shares: Any, qualities: Any, cheap_quality: float, dear_quality: float
) -> TradeoffCurve:
    """The curve of a two-model router given by the dearer model's call share per point
    (prices are then the shares themselves: cheap end 0, dear end 1)."""
    return tradeoff_curve(shares, qualities, (0.0, cheap_quality), (1.0, dear_quality))


def score_points(
    scores: Any, cheap_outcomes: Any, dear_outcomes: Any
) -> tuple[np.ndarray, np.ndarray]:
    """(call share, quality) of a two-model router that sends a prompt to the dearer model
    when its score is at least a threshold, at every distinct score (the all-cheap point
    included). ``scores``, ``cheap_outcomes`` and ``dear_outcomes`` are per prompt;
    ValueError for a NaN, a length mismatch or no prompt."""
    s = np.asarray(scores, dtype=np.float64).ravel()
    yc = np.asarray(cheap_outcomes, dtype=np.float64).ravel()
    yd = np.asarray(dear_outcomes, dtype=np.float64).ravel()
    if not (s.shape == yc.shape == yd.shape) or s.size == 0:
        raise ValueError(
            f"{s.size} scores, {yc.size} and {yd.size} outcomes: need the same number, >= 1"
        )
    if np.isnan(s).any() or np.isnan(yc).any() or np.isnan(yd).any():
        raise ValueError("scores and outcomes must not hold NaN")
    order = np.argsort(-s, kind="stable")
    s, gain = s[order], (yd - yc)[order]
    # The threshold at each distinct score sends every prompt up to its last copy.
    ends = np.flatnonzero(np.r_[s[1:] != s[:-1], True]) + 1
    n = s.size
    gained = np.r_[0.0, np.cumsum(gain)[ends - 1]]
    return np.r_[0, ends] / n, (yc.sum() + gained) / n


def gap_recovered(curve: TradeoffCurve) -> np.ndarray | None:
    """PGR of every point; None when the dear end is not better than the cheap end."""
    gap = curve.dear[1] - curve.cheap[1]
    if not gap > 0:
        return None
    return (curve.quality - curve.cheap[1]) / gap


def apgr(curve: TradeoffCurve) -> float | None:
    """Trapezoid area of PGR over the dearer model's call share in [0, 1]; None when
    either is undefined (equal end prices, a dear end no better than the cheap one)."""
    x, pgr = curve.share, gap_recovered(curve)
    if x is None or pgr is None:
        return None
    return float(np.sum((x[1:] - x[:-1]) * (pgr[1:] + pgr[:-1]) / 2.0))


def cpt(curve: TradeoffCurve, fraction: float) -> float | None:
    """The first dearer-model call share at which PGR reaches ``fraction``, interpolated
    on the straight segments; None when PGR or the share is undefined or never reaches
    it (only a fraction above 1 can fail: the dear end recovers the whole gap)."""
    x, pgr = curve.share, gap_recovered(curve)
    if x is None or pgr is None:
        return None
    reached = np.flatnonzero(pgr >= fraction - _QUALITY_SLACK)
    if len(reached) == 0:
        return None
    i = int(reached[0])
    if i == 0 or pgr[i] <= fraction:
        return float(x[i])
    t = (fraction - pgr[i - 1]) / (pgr[i] - pgr[i - 1])
    return float(x[i - 1] + t * (x[i] - x[i - 1]))


def linear_area(curve: TradeoffCurve) -> float:
    """Trapezoid area of quality along the straight segments (no hull) over the price
    normalised to [0, 1] between the cheap and dear ends: for two models, an affine
    function of APGR (q_cheap + APGR * gap), and comparable across routers of any number
    of clusters because every curve spans the same interval. The best quality when both
    ends cost the same."""
    lo, hi = curve.cheap[0], curve.dear[0]
    if not hi > lo:
        return float(curve.quality.max())
    x = np.clip((curve.price - lo) / (hi - lo), 0.0, 1.0)
    return float(np.sum((x[1:] - x[:-1]) * (curve.quality[1:] + curve.quality[:-1]) / 2.0))


def hull_area(curve: TradeoffCurve) -> float:
    """Area under the upper convex hull of quality over the price normalised to [0, 1]
    between the cheap and dear ends; the best quality when both ends cost the same."""
    lo, hi = curve.cheap[0], curve.dear[0]
    hp, hq = upper_hull(curve.price, curve.quality)
    if not hi > lo or len(hp) < 2:
        return float(hq.max())
    x = (hp - lo) / (hi - lo)
    return float(np.sum((x[1:] - x[:-1]) * (hq[1:] + hq[:-1]) / 2.0))


def price_at_quality(curve: TradeoffCurve, target: float) -> float | None:
    """The lowest expected price at which a mix of two points of the curve (or one point)
    reaches quality ``target``; None when none does."""
    slack = _QUALITY_SLACK * max(1.0, abs(target))
    return hull_price_at_quality(curve.price, curve.quality, target - slack)


def undefined_summary(
    fractions: Sequence[float] = CPT_FRACTIONS, quality_shares: Sequence[float] = QUALITY_SHARES
) -> dict[str, Any]:
    """``summary``'s keys with every figure None: no model has a quality and a price."""
    return {
        "points": 0,
        "cheap_end": None,
        "dear_end": None,
        "apgr": None,
        "cpt": {f"{f:g}": None for f in fractions},
        "hull_area": None,
        "random_hull_area": None,
        "price_at_quality_share": {
            f"{s:g}": {"quality": None, "price": None, "price_saved": None} for s in quality_shares
        },
    }


def summary(
    curve: TradeoffCurve,
    best: tuple[float, float],
    *,
    n_models: int,
    fractions: Sequence[float] = CPT_FRACTIONS,
    quality_shares: Sequence[float] = QUALITY_SHARES,
) -> dict[str, Any]:
    """Every figure of the curve as a JSON-ready dict. ``best`` is the best single model's
    (price, quality), the reference of the prices at a share of its quality; APGR and CPT
    are given for two models only (None otherwise)."""
    two = n_models == 2
    at_quality = {}
    for share in quality_shares:
        target = float(share * best[1])
        price = price_at_quality(curve, target)
        at_quality[f"{share:g}"] = {
            "quality": target,
            "price": price,
            "price_saved": price_saving(price, best[0]),
        }
    ends = tradeoff_curve([], [], curve.cheap, curve.dear)
    return {
        "points": len(curve.price),
        "cheap_end": list(curve.cheap),
        "dear_end": list(curve.dear),
        "apgr": apgr(curve) if two else None,
        "cpt": {f"{f:g}": (cpt(curve, f) if two else None) for f in fractions},
        "hull_area": hull_area(curve),
        "random_hull_area": hull_area(ends),
        "price_at_quality_share": at_quality,
    }
