"""Arithmetic on cost-quality curves: areas, random mixes of operating points, the price
at a quality and the operating point of a target.

Mixing: routing a random share ``t`` of the traffic at one operating point and the rest at
another reaches every point of the straight segment between them (linear in price and in
quality). ``mix_for_quality`` and ``mix_for_price`` find the best such mix of two steps of
an exact curve (``skarvel.curve``).

Area of a cost-quality curve: the trapezoid area of quality over log price, divided by the
log-price span it covers.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from skarvel.curve import Curve, Step

# Prices at or below this (free models) are placed here on the log-price axis.
MIN_LOG_PRICE = 1e-6


@dataclass(frozen=True)
class Mix:
    """Routing a random share ``weight`` of the traffic at ``high``'s cost bias and the rest
    at ``low``'s: expected ``price`` and ``quality`` lie on the segment between them.
    ``weight`` is 0 (and ``high`` is ``low``) when one step alone is best."""

    low: Step
    high: Step
    weight: float
    price: float
    quality: float

    @property
    def is_single(self) -> bool:
        """True when the mix is one step alone."""
        return self.weight == 0.0 or self.low is self.high


@dataclass(frozen=True)
class OperatingPoint:
    """A cost bias chosen for a target, with the price and quality it promises.

    When one step alone is not the best way to meet the target, the point is a mix of two
    steps: a share ``mix_share`` of the prompts is routed at ``mix_cost_bias`` and the
    rest at ``cost_bias`` (each prompt always the same way: see ``skarvel.mixing``), so
    ``price`` and ``quality`` are the mix's. ``cost_bias_interval`` is the interval of the
    step at ``cost_bias``; ``price_interval`` and ``quality_interval`` are bootstrap
    intervals when the curve was measured on labelled prompts (None otherwise).
    """

    cost_bias: float
    cost_bias_interval: tuple[float, float]
    price: float
    quality: float
    target: str
    mix_cost_bias: float | None = None
    mix_share: float = 0.0
    price_interval: tuple[float, float] | None = None
    quality_interval: tuple[float, float] | None = None

    @property
    def is_mix(self) -> bool:
        """True when a share of the prompts is routed at ``mix_cost_bias``."""
        return self.mix_cost_bias is not None and self.mix_share > 0.0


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


def exact_area(curve: Curve) -> tuple[float | None, float | None]:
    """Area (``curve_area``) over the steps of an exact curve, and its bootstrap standard
    error over the prompts (None without resamples)."""
    price = np.array([s.price for s in curve.steps])
    quality = np.array([s.quality for s in curve.steps])
    full = curve_area(price, quality)
    area = None if math.isnan(full) else full
    if curve.bootstrap is None or len(curve.bootstrap[0]) < 2:
        return area, None
    bp, bq = curve.bootstrap
    areas = np.array([curve_area(bp[b], bq[b]) for b in range(len(bp))])
    areas = areas[~np.isnan(areas)]
    return area, (float(np.std(areas, ddof=1)) if len(areas) > 1 else None)


def cheapest_and_best(quality: np.ndarray, price: np.ndarray) -> tuple[int, int]:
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


def price_saving(price: float | None, reference: float) -> float | None:
    """1 - price / reference; None when the price is unknown or the reference is free."""
    if price is None or reference <= 0:
        return None
    saved = 1.0 - price / reference
    return 0.0 if abs(saved) < 1e-12 else saved


def _usable(curve: Curve) -> list[Step]:
    return [s for s in curve.steps if not (math.isnan(s.price) or math.isnan(s.quality))]


def _best_mix(steps: Sequence[Step], value: np.ndarray, other: np.ndarray, target: float) -> Mix:
    """The mix of two steps whose ``value`` (quality, or minus price) meets ``target``
    exactly and whose ``other`` (price, or minus quality) is lowest; one step alone when
    it meets the target at least as well. Some step must meet it."""
    single = np.flatnonzero(value >= target)
    i = int(single[np.argmin(other[single])])
    best = Mix(steps[i], steps[i], 0.0, steps[i].price, steps[i].quality)
    lo, hi = np.flatnonzero(value < target), np.flatnonzero(value > target)
    if len(lo) == 0 or len(hi) == 0:
        return best
    t = (target - value[lo][:, None]) / (value[hi][None, :] - value[lo][:, None])
    cost = other[lo][:, None] + t * (other[hi][None, :] - other[lo][:, None])
    a, b = np.unravel_index(int(np.argmin(cost)), cost.shape)
    if cost[a, b] >= other[i]:
        return best
    low, high, w = steps[int(lo[a])], steps[int(hi[b])], float(t[a, b])
    return Mix(
        low,
        high,
        w,
        low.price + w * (high.price - low.price),
        low.quality + w * (high.quality - low.quality),
    )


def mix_for_quality(curve: Curve, target: float) -> Mix:
    """The cheapest random mix of two steps (or one step) whose expected quality reaches
    ``target``; ValueError when no step does."""
    steps = _usable(curve)
    q = np.array([s.quality for s in steps])
    if not steps or not target <= q.max():
        raise ValueError(f"quality {target:.4g} is out of reach: {_quality_range(steps)}")
    return _best_mix(steps, q, np.array([s.price for s in steps]), target)


def mix_for_price(curve: Curve, budget: float) -> Mix:
    """The random mix of two steps (or one step) with the best expected quality at an
    expected price of at most ``budget``; ValueError when every step costs more."""
    steps = _usable(curve)
    p = np.array([s.price for s in steps])
    if not steps or not p.min() <= budget:
        raise ValueError(f"price {budget:.4g} is out of reach: {_price_range(steps)}")
    return _best_mix(steps, -p, -np.array([s.quality for s in steps]), -budget)


def _quality_range(steps: Sequence[Step]) -> str:
    if not steps:
        return "no step routed any prompt"
    q = [s.quality for s in steps]
    return f"the curve's quality runs from {min(q):.4g} to {max(q):.4g}"


def _price_range(steps: Sequence[Step]) -> str:
    if not steps:
        return "no step routed any prompt"
    p = [s.price for s in steps]
    return f"the curve's price runs from ${min(p):.4g} to ${max(p):.4g} per 1M tokens"


def price_saved_at_best_quality(
    curve: Curve, best: tuple[float, float] | None = None
) -> tuple[Mix | None, float | None]:
    """The cheapest mix reaching the best single model's quality and the share of that
    model's price it saves (None, None when the curve never reaches it).

    ``best`` is that model's (quality, price) when it was measured apart from the curve
    (an evaluation's baselines); by default the curve's own best single model.
    """
    if best is None:
        best = (curve.best_quality, curve.prices[curve.best_model])
    target, reference = best
    # Baselines sum outcomes per model, the curve per cluster: the same quality can differ
    # in its last bits, which must not put an equal quality out of reach.
    for need in (target, target - 1e-12 * max(1.0, abs(target))):
        try:
            mix = mix_for_quality(curve, need)
        except ValueError:
            continue
        return mix, price_saving(mix.price, reference)
    return None, None


def operating_point(
    curve: Curve,
    *,
    max_price: float | None = None,
    min_quality: float | None = None,
    quality_share: float | None = None,
) -> OperatingPoint:
    """The operating point for one target, from the curve's steps and their mixes.

    ``max_price``: the best quality at an expected price of at most the budget;
    ``min_quality``: the cheapest expected price reaching it; ``quality_share``:
    ``min_quality`` set to that share of the best single model's quality. The answer is
    one step (its middle cost bias) or a mix of two steps (``mix_for_price``,
    ``mix_for_quality``), whichever is better. Exactly one target must be given; an
    unreachable one raises ValueError stating the reachable range.
    """
    given = [
        (name, v)
        for name, v in (
            ("max_price", max_price),
            ("min_quality", min_quality),
            ("quality_share", quality_share),
        )
        if v is not None
    ]
    if len(given) != 1:
        raise ValueError("give exactly one of max_price, min_quality, quality_share")
    name, value = given[0]
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{name} must be a finite number, got {value}")
    target = f"{name}={value:g}"
    steps = _usable(curve)
    if name == "max_price":
        p = np.array([s.price for s in steps])
        if not steps or not p.min() <= value:
            raise ValueError(f"{target} is out of reach: {_price_range(steps)}")
        mix = mix_for_price(curve, value)
    else:
        need = value
        if name == "quality_share":
            if value <= 0:
                raise ValueError(f"quality_share must be > 0, got {value:g}")
            need = value * curve.best_quality
        q = np.array([s.quality for s in steps])
        if not steps or not need <= q.max():
            extra = f" (quality {need:.4g})" if name == "quality_share" else ""
            raise ValueError(f"{target}{extra} is out of reach: {_quality_range(steps)}")
        mix = mix_for_quality(curve, need)
    return point_of_mix(curve, mix, target)


def point_of_mix(curve: Curve, mix: Mix, target: str) -> OperatingPoint:
    """The operating point that routes ``mix``: ``low``'s cost bias for most prompts and
    ``high``'s for the share ``weight``, with bootstrap intervals of the mix when the
    curve has resamples."""
    low, high, w = mix.low, mix.high, mix.weight
    if w > 0.5:  # the point's own cost bias is the one most prompts get
        low, high, w = high, low, 1.0 - w
    single = mix.is_single
    pi, qi = (low.price_interval, low.quality_interval) if single else (None, None)
    if not single and curve.bootstrap is not None and curve.confidence is not None:
        index = {s.cost_bias_interval: i for i, s in enumerate(curve.steps)}
        a, b = index[low.cost_bias_interval], index[high.cost_bias_interval]
        bp, bq = curve.bootstrap
        tail = 100 * (1 - curve.confidence) / 2
        prices = (1 - w) * bp[:, a] + w * bp[:, b]
        quals = (1 - w) * bq[:, a] + w * bq[:, b]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN: nothing routed
            p_lo, p_hi = np.nanpercentile(prices, [tail, 100 - tail])
            q_lo, q_hi = np.nanpercentile(quals, [tail, 100 - tail])
        pi, qi = (float(p_lo), float(p_hi)), (float(q_lo), float(q_hi))
    return OperatingPoint(
        cost_bias=low.cost_bias,
        cost_bias_interval=low.cost_bias_interval,
        price=mix.price,
        quality=mix.quality,
        target=target,
        mix_cost_bias=None if single else high.cost_bias,
        mix_share=0.0 if single else w,
        price_interval=pi,
        quality_interval=qi,
    )


def upper_hull(prices: Any, qualities: Any) -> tuple[np.ndarray, np.ndarray]:
    """The vertices of the upper concave envelope of (price, quality) points, by price:
    at every price between the cheapest and the dearest point, the best quality a random
    mix of two points reaches. Points with a NaN are ignored; at one price only the best
    quality counts. Returns (prices, qualities) of the vertices (empty without a point)."""
    p = np.asarray(prices, dtype=np.float64).ravel()
    q = np.asarray(qualities, dtype=np.float64).ravel()
    keep = ~(np.isnan(p) | np.isnan(q))
    p, q = p[keep], q[keep]
    order = np.lexsort((-q, p))
    hull: list[tuple[float, float]] = []
    last = math.nan
    for x, y in zip(p[order].tolist(), q[order].tolist(), strict=True):
        if x == last:
            continue  # the best quality at this price came first
        last = x
        while len(hull) >= 2:
            (x1, y1), (x2, y2) = hull[-2], hull[-1]
            # Drop the middle vertex when it lies on or below the chord to the new point.
            if (x2 - x1) * (y - y1) - (y2 - y1) * (x - x1) >= 0:
                hull.pop()
            else:
                break
        hull.append((x, y))
    if not hull:
        return np.zeros(0), np.zeros(0)
    hp, hq = (np.array(v, dtype=np.float64) for v in zip(*hull, strict=True))
    return hp, hq


def hull_price_at_quality(prices: Any, qualities: Any, target: float) -> float | None:
    """The lowest expected price at which a random mix of two of the points (or one point)
    reaches ``target`` quality; None when no point does. A target below the quality of
    the cheapest point costs that point's price."""
    hp, hq = upper_hull(prices, qualities)
    if len(hp) == 0 or not target <= hq.max():
        return None
    top = int(np.argmax(hq))
    hp, hq = hp[: top + 1], hq[: top + 1]  # rising part: quality grows with price
    i = int(np.argmax(hq >= target))
    if i == 0:
        return float(hp[0])
    t = (target - hq[i - 1]) / (hq[i] - hq[i - 1])
    return float(hp[i - 1] + t * (hp[i] - hp[i - 1]))
