"""The exact cost-quality curve of a checkpoint.

For a fixed checkpoint, routing is a step function of the cost bias: within one cluster
the engine picks the model with the lowest single-precision score ``n * w + e`` (``n`` the
model's normalised price, ``w`` the cost weight, ``e`` its error rate in the cluster;
ties go to the earlier model), and the winner changes only where two models' scores
cross. This module finds every such change for every cluster, asking the engine for its
own cost weights and scores (``score_arrays``, the code ``route`` ranks by) so that the
curve routes as the engine does by construction, and then prices and judges each step:

- from the checkpoint alone (``exact_curve(checkpoint)``): expected price and quality over
  the training distribution, with the recorded cluster sizes as weights and one minus the
  stored error rates as quality;
- from labelled prompts (``exact_curve(checkpoint, embeddings, outcomes)``): the measured
  price and quality of each step, with a seeded bootstrap interval over the prompts.

The measured curve needs only additive statistics: per cluster, each model's outcome sums
and counts and the number of prompts (``curve_from_cluster_sums``), so sums gathered on
parts of a data set (or by Ray workers) give exactly the same curve.

Cost biases are float32 values (the engine takes them in single precision); a step's
``cost_bias_interval`` (lo, hi) holds every float32 value from lo to hi inclusive, and the
next step starts at the float32 value right after hi. The steps cover [0, 1].

Mixes of its steps, areas and the operating point of a target are in ``skarvel.tradeoff``.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field
from typing import Any

import numpy as np

import skarvel_core_ext as sk
from skarvel.defaults import DEFAULT_BOOTSTRAP, DEFAULT_BOOTSTRAP_SEED, DEFAULT_CONFIDENCE
from skarvel.engines import engine_for
from skarvel.normalization import normalize
from skarvel.scoring import cluster_scores, error_rate_table, model_prices, score_keys

# Bit patterns of the float32 cost biases 0.0 and 1.0: every value in between is a step
# of one in this integer range, in the order of the values.
_U0 = 0
_U1 = 0x3F800000
# More distinct score values than this inside one window of near-equal scores are not
# enumerated; the window is searched by bisection of the winner instead (exact unless
# the winner changes and changes back between two probes, which needs two models with
# practically the same price).
_MAX_WINDOW_VALUES = 1 << 20


@dataclass(frozen=True)
class Step:
    """One step of the curve: every float32 cost bias in ``cost_bias_interval`` routes the
    same way.

    ``price`` (USD per 1M tokens) and ``quality`` are expected values (checkpoint-only
    curve) or measured means over the routed prompts (NaN when none was routed);
    ``price_interval`` and ``quality_interval`` are the bootstrap intervals of a measured
    curve (None otherwise); ``left_out`` counts prompts whose chosen model had no outcome;
    ``choices`` the model index chosen in each cluster (checkpoint order).
    """

    cost_bias_interval: tuple[float, float]
    price: float
    quality: float
    price_interval: tuple[float, float] | None
    quality_interval: tuple[float, float] | None
    left_out: int
    choices: tuple[int, ...]

    @property
    def cost_bias(self) -> float:
        """The float32 cost bias in the middle of the step."""
        lo, hi = self.cost_bias_interval
        return _middle(lo, hi)


@dataclass(frozen=True)
class Curve:
    """The steps of a checkpoint's cost-quality curve, in order of cost bias.

    ``single_quality`` holds each model's quality alone (expected from the error rates, or
    measured on the labelled prompts; NaN for a model without outcomes) and ``prices``
    each model's price, both in checkpoint order. ``measured`` says whether the curve comes
    from labelled prompts, ``n_prompts`` how many (0 for a checkpoint-only curve).
    ``bootstrap`` holds the (B, S) prices and qualities of every step in every resample of
    a measured curve (None otherwise).
    """

    steps: tuple[Step, ...]
    model_ids: tuple[str, ...]
    prices: tuple[float, ...]
    single_quality: tuple[float, ...]
    measured: bool
    n_prompts: int
    confidence: float | None = None
    bootstrap: tuple[np.ndarray, np.ndarray] | None = field(default=None, compare=False, repr=False)

    @property
    def breakpoints(self) -> tuple[float, ...]:
        """The first cost bias of every step after the first."""
        return tuple(s.cost_bias_interval[0] for s in self.steps[1:])

    @property
    def best_model(self) -> int:
        """Index of the best single model (ties to the cheaper, then the earlier)."""
        q = self.single_quality
        idx = [i for i in range(len(q)) if not math.isnan(q[i])]
        if not idx:
            raise ValueError("no model has a quality on this curve")
        return min(idx, key=lambda i: (-q[i], self.prices[i], i))

    @property
    def best_quality(self) -> float:
        """Quality of the best single model."""
        return self.single_quality[self.best_model]

    def step_at(self, cost_bias: float) -> Step:
        """The step that routes ``cost_bias`` (taken in single precision, as the engine
        takes it)."""
        b = float(np.float32(cost_bias))
        for s in self.steps:
            if s.cost_bias_interval[0] <= b <= s.cost_bias_interval[1]:
                return s
        raise ValueError(f"cost_bias {cost_bias} is outside the curve's range [0, 1]")

    def to_dict(self) -> dict[str, Any]:
        """A JSON-ready description (NaN written as None)."""
        return {
            "measured": self.measured,
            "n_prompts": self.n_prompts,
            "confidence": self.confidence,
            "breakpoints": list(self.breakpoints),
            "steps": [
                {
                    "cost_bias_interval": list(s.cost_bias_interval),
                    "cost_bias": s.cost_bias,
                    "price": _num(s.price),
                    "quality": _num(s.quality),
                    "price_interval": _pair(s.price_interval),
                    "quality_interval": _pair(s.quality_interval),
                    "left_out": s.left_out,
                }
                for s in self.steps
            ],
        }


# --- the engine's arithmetic -----------------------------------------------------------


def _f32(v: Any) -> np.ndarray:
    return np.asarray(v, dtype=np.float32)


def _values(u: np.ndarray) -> np.ndarray:
    """float32 cost biases of bit patterns ``u``."""
    return np.asarray(u, dtype=np.uint32).view(np.float32)


def _middle(lo: float, hi: float) -> float:
    mid = np.float32((lo + hi) / 2.0)
    return float(min(max(mid, np.float32(lo)), np.float32(hi)))


class _Scorer:
    """The engine's own cost weights and scores for one checkpoint, vectorised over cost
    biases (``Skarvel32.score_arrays``: the code that ``route`` ranks by), and the float32
    inputs of the rounding bound that places the windows (``norm``, ``rates``)."""

    def __init__(self, checkpoint: sk.SkarvelCheckpoint) -> None:
        models = checkpoint.models
        if not models:
            raise ValueError("the checkpoint has no models")
        self.rates = error_rate_table(checkpoint)
        self.engine: Any = engine_for(checkpoint)
        cost = model_prices(checkpoint).astype(np.float32)
        finite = np.isfinite(cost)
        lo = cost[finite].min() if finite.any() else np.float32(0)
        hi = cost[finite].max() if finite.any() else np.float32(0)
        rng = np.float32(hi - lo)
        with np.errstate(invalid="ignore"):
            norm = (cost - lo) / rng if rng > 0 else np.zeros_like(cost)
        # Only the bound reads these: every decision below comes from the engine.
        self.norm = np.where(finite, norm, np.float32(np.nan)).astype(np.float32)
        bmin = np.float32(checkpoint.routing.cost_bias_min)
        bmax = np.float32(checkpoint.routing.cost_bias_max)
        self.span = np.float32(bmax - bmin)

    @classmethod
    def of(cls, checkpoint: sk.SkarvelCheckpoint) -> _Scorer:
        return cls(checkpoint)

    def weight(self, u: np.ndarray) -> np.ndarray:
        """The engine's cost weights (float32) at bit patterns ``u``."""
        u = np.asarray(u)
        weights, _ = self.engine.score_arrays(np.zeros(u.shape, np.int32), _values(u))
        return np.asarray(weights)

    def scores(self, cluster: int, u: np.ndarray) -> np.ndarray:
        """The engine's scores (len(u), M) in ``cluster`` at bit patterns ``u``."""
        u = np.asarray(u)
        return cluster_scores(self.engine, np.full(u.shape, cluster, np.int32), _values(u))

    def keys(self, cluster: int, u: np.ndarray, models: np.ndarray | None = None) -> np.ndarray:
        """Ranking keys (uint32, lower ranks first) of ``models`` (default: all) in
        ``cluster`` at bit patterns ``u``: (len(u), M), or (len(u),) when ``models`` gives
        one model per ``u``."""
        keys = score_keys(self.scores(cluster, u))
        if models is None:
            return keys
        return np.asarray(keys[np.arange(len(keys)), models])

    def winners(self, cluster: int, u: np.ndarray) -> np.ndarray:
        """The model the engine picks in ``cluster`` at each bit pattern of ``u``."""
        return np.argmin(self.keys(cluster, u), axis=1)


def _first_at_least(
    scorer: _Scorer,
    cluster: int,
    models: np.ndarray,
    targets: np.ndarray,
    lo: np.ndarray,
    hi: np.ndarray,
    rising: bool,
) -> np.ndarray:
    """For each (model, target key, lo, hi), the first bit pattern in [lo, hi] whose key
    reaches the target (keys are monotone in the bit pattern: rising, or falling when
    ``rising`` is false); hi + 1 when none does."""
    a = lo.astype(np.int64)
    b = hi.astype(np.int64) + 1
    while True:
        open_ = a < b
        if not open_.any():
            return a
        mid = (a + b) // 2
        k = scorer.keys(cluster, np.minimum(mid, hi), models).astype(np.int64)
        reached = ((k >= targets) if rising else (k <= targets)) & (mid <= hi)
        b = np.where(open_ & reached, mid, b)
        a = np.where(open_ & ~reached, mid + 1, a)


# Bound factor of the pair windows: each float32 score is within 2^-23 * (|n w| + |e|) of
# its exact value (two roundings of at most half an ulp each), so two scores can compare
# differently from their exact values only where the exact difference is at most the sum
# of both bounds; the windows use twice that.
_ROUNDING = 2.0**-21
_TINY = 2.0**-126


def _pair_windows(scorer: _Scorer) -> tuple[np.ndarray, np.ndarray]:
    """(lo, hi), each (K, P) for the P pairs of models: per cluster and pair, the hull of
    the cost weights at which the pair may compare in float32 otherwise than in exact
    arithmetic (NaN where there are none). Outside every window of a cluster all pairs
    compare as their exact lines do, strictly."""
    n = scorer.norm.astype(np.float64)
    e = scorer.rates.astype(np.float64)  # (K, M)
    m = len(n)
    pairs = [(i, j) for i in range(m) for j in range(i + 1, m)]
    k = e.shape[0]
    lo = np.full((k, len(pairs)), np.nan)
    hi = np.full((k, len(pairs)), np.nan)
    for col, (i, j) in enumerate(pairs):
        if not (np.isfinite(n[i]) and np.isfinite(n[j])):
            continue  # a NaN score ranks last at every cost bias
        a = n[i] - n[j]
        c = e[:, i] - e[:, j]
        alpha = _ROUNDING * (abs(n[i]) + abs(n[j]))
        beta = _ROUNDING * (np.abs(e[:, i]) + np.abs(e[:, j])) + _TINY
        w_lo = np.full(k, np.inf)
        w_hi = np.full(k, -np.inf)
        for sign in (1.0, -1.0):  # w >= 0, then w <= 0 (|w| = sign * w)
            # a w + c <= alpha |w| + beta  and  -(a w + c) <= alpha |w| + beta
            seg_lo = np.full(k, 0.0 if sign > 0 else -np.inf)
            seg_hi = np.full(k, np.inf if sign > 0 else 0.0)
            empty = np.zeros(k, dtype=bool)
            for p, q in ((a - alpha * sign, beta - c), (-(a + alpha * sign), beta + c)):
                if p > 0:
                    seg_hi = np.minimum(seg_hi, q / p)
                elif p < 0:
                    seg_lo = np.maximum(seg_lo, q / p)
                else:
                    empty |= q < 0
            empty |= seg_lo > seg_hi
            w_lo = np.where(empty, w_lo, np.minimum(w_lo, seg_lo))
            w_hi = np.where(empty, w_hi, np.maximum(w_hi, seg_hi))
        # Identical inputs go through identical operations, so two models with the same
        # normalised price and the same rate score the same bits at every cost bias (a
        # tie, to the earlier model): no window, however close they are.
        ok = np.isfinite(c) & (w_lo <= w_hi) & ~((a == 0.0) & (c == 0.0))
        with np.errstate(invalid="ignore"):
            pad = 1e-9 * np.maximum(np.maximum(np.abs(w_lo), np.abs(w_hi)), 1.0)
        pad = np.where(np.isfinite(pad), pad, 0.0)
        lo[:, col] = np.where(ok, w_lo - pad, np.nan)
        hi[:, col] = np.where(ok, w_hi + pad, np.nan)
    return lo, hi


def _weights_to_bits(
    scorer: _Scorer, w_lo: np.ndarray, w_hi: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """For windows of cost weight [w_lo, w_hi], the bit patterns in [0, 1] whose cost
    weight lies inside, widened by one pattern each side (lo > hi: none)."""

    def first(target: np.ndarray, above: bool) -> np.ndarray:
        """First bit pattern whose weight is >= target (above) or <= target (not above);
        _U1 + 1 when none is. Weights are monotone in the bit pattern."""
        a = np.full(target.shape, _U0, dtype=np.int64)
        b = np.full(target.shape, _U1 + 1, dtype=np.int64)
        while True:
            open_ = a < b
            if not open_.any():
                return a
            mid = (a + b) // 2
            w = scorer.weight(np.minimum(mid, _U1)).astype(np.float64)
            ok = (w >= target) if above else (w <= target)
            b = np.where(open_ & ok, mid, b)
            a = np.where(open_ & ~ok, mid + 1, a)

    if scorer.span >= 0:
        lo = first(w_lo, True)
        hi = first(np.nextafter(w_hi, np.inf), True) - 1
    else:
        lo = first(w_hi, False)
        hi = first(np.nextafter(w_lo, -np.inf), False) - 1
    return np.maximum(_U0, lo - 1), np.minimum(_U1, hi + 1)


def _cluster_steps(
    scorer: _Scorer, cluster: int, windows: list[tuple[int, int, int, int]]
) -> tuple[np.ndarray, np.ndarray]:
    """Exact (starts, winners) of one cluster: the winner is ``winners[i]`` from bit pattern
    ``starts[i]`` up to the next start (the last up to 1.0).

    ``windows`` holds (lo, hi, i, j): the bit patterns where models i and j may compare
    otherwise than their exact lines. The winner can change only where some pair's
    comparison does: at an exact crossing (inside that pair's window) or, inside it, where
    the score of i or of j changes. So every bit pattern inside a pair's window where one
    of its two scores changes is found (scores are monotone in the cost bias), and the
    winner is evaluated by the engine on each piece."""
    starts = [_U0]
    rising = bool(scorer.span >= 0)
    models_all: list[np.ndarray] = []
    targets_all: list[np.ndarray] = []
    lo_all: list[np.ndarray] = []
    hi_all: list[np.ndarray] = []
    crowded: list[tuple[int, int]] = []
    if windows:
        table = np.array(windows, dtype=np.int64)  # (W, 4)
        ends = table[:, :2]
        keys = scorer.keys(cluster, ends.ravel()).astype(np.int64).reshape(len(windows), 2, -1)
        for w, (lo, hi, i, j) in enumerate(windows):
            starts += [lo, hi + 1]
            pair = np.array([i, j])
            span = np.abs(keys[w, 1, pair] - keys[w, 0, pair])
            if span.sum() > _MAX_WINDOW_VALUES:
                crowded.append((lo, hi))
                continue
            models = np.repeat(pair, span)
            # Offsets 1..span of each of the two models' key values inside the window.
            offsets = np.arange(len(models), dtype=np.int64) - np.repeat(
                np.cumsum(span) - span, span
            )
            models_all.append(models)
            targets_all.append(keys[w, 0][models] + (1 if rising else -1) * (offsets + 1))
            lo_all.append(np.full(len(models), lo, dtype=np.int64))
            hi_all.append(np.full(len(models), hi, dtype=np.int64))
    for lo, hi in _merge(crowded):
        starts += _bisect_winner(scorer, cluster, lo, hi)
    if models_all:
        hi_cat = np.concatenate(hi_all)
        found = _first_at_least(
            scorer,
            cluster,
            np.concatenate(models_all),
            np.concatenate(targets_all),
            np.concatenate(lo_all),
            hi_cat,
            rising,
        )
        starts += np.unique(found[found <= hi_cat]).tolist()
    u = np.unique(np.array([s for s in starts if _U0 <= s <= _U1], dtype=np.int64))
    win = scorer.winners(cluster, u)
    keep = np.concatenate([[True], win[1:] != win[:-1]])
    return u[keep], win[keep]


def _bisect_winner(scorer: _Scorer, cluster: int, lo: int, hi: int) -> list[int]:
    """Bit patterns in [lo, hi] where the winner changes, found by bisection."""
    found: list[int] = []
    stack = [(lo, hi)]
    while stack:
        a, b = stack.pop()
        wa, wb = scorer.winners(cluster, np.array([a, b]))
        if wa == wb or b - a < 1:
            continue
        if b - a == 1:
            found.append(b)
            continue
        mid = (a + b) // 2
        stack += [(a, mid), (mid, b)]
    return found


def _merge(intervals: list[tuple[int, int]]) -> list[tuple[int, int]]:
    out: list[tuple[int, int]] = []
    for lo, hi in sorted(intervals):
        if out and lo <= out[-1][1] + 1:
            out[-1] = (out[-1][0], max(out[-1][1], hi))
        else:
            out.append((lo, hi))
    return out


def routing_steps(checkpoint: sk.SkarvelCheckpoint) -> tuple[np.ndarray, np.ndarray]:
    """Every cost bias in [0, 1] at which the engine's choice changes in some cluster.

    Returns (starts, choices): ``starts`` (S,) float32 cost biases, the first of each step
    (starts[0] is 0), and ``choices`` (S, K) int64, the model index (checkpoint order) the
    engine picks in each cluster from that cost bias up to the next start.
    """
    scorer = _Scorer.of(checkpoint)
    w_lo, w_hi = _pair_windows(scorer)
    some = ~np.isnan(w_lo)
    b_lo = np.zeros(w_lo.shape, dtype=np.int64)
    b_hi = np.full(w_lo.shape, -1, dtype=np.int64)
    if some.any():
        b_lo[some], b_hi[some] = _weights_to_bits(scorer, w_lo[some], w_hi[some])
    m = len(scorer.norm)
    pairs = [(i, j) for i in range(m) for j in range(i + 1, m)]
    per_cluster = []
    for cluster in range(w_lo.shape[0]):
        keep = np.flatnonzero(b_lo[cluster] <= b_hi[cluster])
        windows = [(int(b_lo[cluster, p]), int(b_hi[cluster, p]), *pairs[p]) for p in keep.tolist()]
        per_cluster.append(_cluster_steps(scorer, cluster, windows))
    u = np.unique(np.concatenate([s for s, _ in per_cluster]))
    choices = np.empty((len(u), len(per_cluster)), dtype=np.int64)
    for k, (starts, win) in enumerate(per_cluster):
        choices[:, k] = win[np.searchsorted(starts, u, side="right") - 1]
    return _values(u).copy(), choices


# --- curves ---------------------------------------------------------------------------


def _num(v: float) -> float | None:
    return None if math.isnan(v) else float(v)


def _pair(p: tuple[float, float] | None) -> list[float | None] | None:
    return None if p is None else [_num(p[0]), _num(p[1])]


def _intervals(starts: np.ndarray) -> list[tuple[float, float]]:
    """(lo, hi) float32 values of each step from the float32 starts."""
    u = starts.astype(np.float32).view(np.uint32).astype(np.int64)
    ends = np.append(u[1:] - 1, _U1)
    return [
        (float(_values(np.array([a]))[0]), float(_values(np.array([b]))[0]))
        for a, b in zip(u, ends, strict=True)
    ]


def _collapse(
    starts: np.ndarray, choices: np.ndarray, weighted: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """Drops steps whose choices differ from the previous step only in clusters without
    weight (they price and judge the same)."""
    if len(starts) == 0:
        return starts, choices
    sub = choices[:, weighted]
    keep = np.concatenate([[True], np.any(sub[1:] != sub[:-1], axis=1)])
    return starts[keep], choices[keep]


def checkpoint_curve(checkpoint: sk.SkarvelCheckpoint, *, verify: bool = True) -> Curve:
    """The exact curve expected over the training distribution (see ``exact_curve``)."""
    k = checkpoint.n_clusters
    sizes = checkpoint.metrics.cluster_sizes
    w = np.asarray(sizes, dtype=np.float64) if sizes is not None and len(sizes) == k else None
    if w is None or w.sum() <= 0:
        w = np.ones(k)
    starts, choices = routing_steps(checkpoint)
    starts, choices = _collapse(starts, choices, w > 0)
    if verify:
        _verify(checkpoint, starts, choices, None)
    prices = model_prices(checkpoint)
    quality = 1.0 - error_rate_table(checkpoint).astype(np.float64)  # (K, M)
    total = w.sum()
    cols = np.arange(k)
    steps = []
    for (lo, hi), c in zip(_intervals(starts), choices, strict=True):
        steps.append(
            Step(
                cost_bias_interval=(lo, hi),
                price=float((w * prices[c]).sum() / total),
                quality=float((w * quality[cols, c]).sum() / total),
                price_interval=None,
                quality_interval=None,
                left_out=0,
                choices=tuple(int(v) for v in c),
            )
        )
    single = (w[:, None] * quality).sum(axis=0) / total
    return Curve(
        steps=tuple(steps),
        model_ids=tuple(m.model_id for m in checkpoint.models),
        prices=tuple(float(p) for p in prices),
        single_quality=tuple(float(q) for q in single),
        measured=False,
        n_prompts=0,
    )


def _step_figures(
    choices: np.ndarray,
    sums: np.ndarray,
    counts: np.ndarray,
    prompts: np.ndarray,
    prices: np.ndarray,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(price, quality, left_out) per step from per-cluster sums; sums and counts may carry
    a leading bootstrap axis."""
    cols = np.arange(choices.shape[1])
    s = sums[..., cols, choices]  # (..., S, K)
    n = counts[..., cols, choices]
    routed = n.sum(axis=-1)
    with np.errstate(invalid="ignore", divide="ignore"):
        quality = np.where(routed > 0, s.sum(axis=-1) / routed, np.nan)
        price = np.where(routed > 0, (n * prices[choices]).sum(axis=-1) / routed, np.nan)
    left = prompts.sum(axis=-1)[..., None] - routed
    return price, quality, left


def curve_from_cluster_sums(
    checkpoint: sk.SkarvelCheckpoint,
    sums: Any,
    counts: Any,
    prompts: Any,
    *,
    verify: bool = True,
) -> Curve:
    """The measured exact curve from additive statistics of labelled prompts.

    ``sums`` and ``counts`` (K, M): per cluster, each model's outcome sum and number of
    evaluated prompts (checkpoint model order; as from ``cluster_outcome_sums`` on the
    engine's cluster assignment); ``prompts`` (K,): prompts per cluster. Statistics of
    disjoint parts of a data set add up to those of the whole, so the curve of the sum is
    the curve of the whole. No interval (it needs the prompts themselves).
    """
    s = np.asarray(sums, dtype=np.float64)
    n = np.asarray(counts, dtype=np.float64)
    p = np.asarray(prompts, dtype=np.float64)
    k, m = checkpoint.n_clusters, len(checkpoint.models)
    if s.shape != (k, m) or n.shape != (k, m) or p.shape != (k,):
        raise ValueError(
            f"sums {s.shape}, counts {n.shape} and prompts {p.shape} do not match "
            f"{k} clusters and {m} models"
        )
    starts, choices = routing_steps(checkpoint)
    starts, choices = _collapse(starts, choices, p > 0)
    if verify:
        _verify(checkpoint, starts, choices, None)
    return _measured(checkpoint, starts, choices, s, n, p, None, None)


def _measured(
    checkpoint: sk.SkarvelCheckpoint,
    starts: np.ndarray,
    choices: np.ndarray,
    sums: np.ndarray,
    counts: np.ndarray,
    prompts: np.ndarray,
    boot: tuple[np.ndarray, np.ndarray] | None,
    confidence: float | None,
) -> Curve:
    prices = model_prices(checkpoint)
    price, quality, left = _step_figures(choices, sums, counts, prompts, prices)
    pi: list[tuple[float, float] | None] = [None] * len(starts)
    qi: list[tuple[float, float] | None] = [None] * len(starts)
    if boot is not None and confidence is not None:
        bp, bq = boot
        tail = 100 * (1 - confidence) / 2
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN: nothing routed
            p_lo, p_hi = np.nanpercentile(bp, [tail, 100 - tail], axis=0)
            q_lo, q_hi = np.nanpercentile(bq, [tail, 100 - tail], axis=0)
        pi = [(float(a), float(b)) for a, b in zip(p_lo, p_hi, strict=True)]
        qi = [(float(a), float(b)) for a, b in zip(q_lo, q_hi, strict=True)]
    steps = tuple(
        Step(
            cost_bias_interval=iv,
            price=float(price[i]),
            quality=float(quality[i]),
            price_interval=pi[i],
            quality_interval=qi[i],
            left_out=round(float(left[i])),
            choices=tuple(int(v) for v in choices[i]),
        )
        for i, iv in enumerate(_intervals(starts))
    )
    ms, mc = sums.sum(axis=0), counts.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        single = np.where(mc > 0, ms / np.maximum(mc, 1), np.nan)
    return Curve(
        steps=steps,
        model_ids=tuple(m.model_id for m in checkpoint.models),
        prices=tuple(float(v) for v in prices),
        single_quality=tuple(float(q) for q in single),
        measured=True,
        n_prompts=round(float(prompts.sum())),
        confidence=confidence,
        bootstrap=boot,
    )


def _route_clusters(
    checkpoint: sk.SkarvelCheckpoint, x: np.ndarray, bias: float
) -> tuple[np.ndarray, np.ndarray]:
    """(cluster ids, chosen model indices) of prepared rows ``x`` at ``bias``."""
    engine: Any = engine_for(checkpoint)
    if hasattr(engine, "route_arrays"):  # one call, no Python object per row
        ids, _, picks = engine.route_arrays(x, bias)
        return np.asarray(ids, dtype=np.int64), np.asarray(picks, dtype=np.int64)
    index = {m.model_id: i for i, m in enumerate(checkpoint.models)}
    results = engine.route_batch(x, cost_bias=bias)
    ids = np.fromiter((r.cluster_id for r in results), dtype=np.int64, count=len(results))
    picks = np.fromiter(
        (index.get(r.selected_model, -1) for r in results), dtype=np.int64, count=len(results)
    )
    return ids, picks


def _verify(
    checkpoint: sk.SkarvelCheckpoint,
    starts: np.ndarray,
    choices: np.ndarray,
    reps: tuple[np.ndarray, np.ndarray] | None,
) -> None:
    """Routes one row per cluster with the engine at every step's middle and checks its
    choice. Without labelled rows the cluster centres themselves are routed (a centre
    that the engine assigns to another cluster, a duplicate, is skipped)."""
    if reps is None:
        x = np.ascontiguousarray(checkpoint.cluster_centers)
        if x.shape[0] == 0:
            return
        ids, _ = _route_clusters(checkpoint, x, 0.0)
        own = ids == np.arange(x.shape[0])
        rows, clusters = x[own], ids[own]
    else:
        rows, clusters = reps
    if rows.shape[0] == 0:
        return
    for (lo, hi), c in zip(_intervals(starts), choices, strict=True):
        mid = _middle(lo, hi)
        got_ids, picks = _route_clusters(checkpoint, rows, mid)
        want = c[clusters]
        if not np.array_equal(got_ids, clusters) or not np.array_equal(picks, want):
            bad = int(np.flatnonzero((picks != want) | (got_ids != clusters))[0])
            raise RuntimeError(
                f"the engine picked model {int(picks[bad])} in cluster {int(clusters[bad])} at "
                f"cost_bias {mid!r}, the exact curve model {int(want[bad])}"
            )


def _rng(random_state: int | np.random.Generator | None) -> np.random.Generator:
    if isinstance(random_state, np.random.Generator):
        return random_state
    return np.random.default_rng(random_state)


def exact_curve(
    checkpoint: sk.SkarvelCheckpoint,
    embeddings: Any = None,
    outcomes: Any = None,
    *,
    normalized: bool = False,
    n_bootstrap: int = DEFAULT_BOOTSTRAP,
    confidence: float = DEFAULT_CONFIDENCE,
    random_state: int | np.random.Generator | None = DEFAULT_BOOTSTRAP_SEED,
    verify: bool = True,
) -> Curve:
    """The exact cost-quality curve of ``checkpoint`` over cost biases in [0, 1].

    Without data: the expected price and quality over the training distribution (cluster
    sizes recorded in the checkpoint as weights, uniform without them; quality = 1 - the
    stored error rate). With ``embeddings`` (N, D) (raw unless ``normalized``) and
    ``outcomes`` (N, M) in checkpoint model order (NaN = not evaluated): the measured
    price and quality of each step, a prompt whose chosen model has no outcome left out,
    with a ``confidence`` percentile interval from ``n_bootstrap`` resamples of the
    prompts drawn with ``random_state``. ``verify`` routes one row per cluster with the
    engine at the middle of every step and raises RuntimeError on any disagreement.
    """
    if embeddings is None and outcomes is None:
        return checkpoint_curve(checkpoint, verify=verify)
    if embeddings is None or outcomes is None:
        raise ValueError("labelled prompts need both embeddings and outcomes")
    if not 0.0 < confidence < 1.0:
        raise ValueError(f"confidence must be in (0, 1), got {confidence}")
    if n_bootstrap < 0:
        raise ValueError(f"n_bootstrap must be >= 0, got {n_bootstrap}")
    x = np.ascontiguousarray(embeddings, dtype=checkpoint.dtype)
    if not normalized:
        x = normalize(x, checkpoint)
    y = np.asarray(outcomes, dtype=np.float64)
    k, m = checkpoint.n_clusters, len(checkpoint.models)
    if x.ndim != 2 or y.shape != (x.shape[0], m):
        raise ValueError(
            f"embeddings {x.shape} and outcomes {y.shape} do not match {m} models "
            "(outcomes must be (N, M) in checkpoint model order)"
        )
    ids = _route_clusters(checkpoint, x, 0.0)[0] if x.shape[0] else np.zeros(0, np.int64)
    seen = ~np.isnan(y)
    filled = np.where(seen, y, 0.0)
    sums = np.zeros((k, m))
    counts = np.zeros((k, m))
    np.add.at(sums, ids, filled)
    np.add.at(counts, ids, seen.astype(np.float64))
    prompts = np.bincount(ids, minlength=k).astype(np.float64)
    starts, choices = routing_steps(checkpoint)
    starts, choices = _collapse(starts, choices, prompts > 0)
    if verify:
        present, first = np.unique(ids, return_index=True)
        _verify(checkpoint, starts, choices, (np.ascontiguousarray(x[first]), present))
    boot = None
    if n_bootstrap > 0 and x.shape[0] > 0:
        boot = _bootstrap(
            ids, filled, seen, k, choices, model_prices(checkpoint), n_bootstrap, _rng(random_state)
        )
    return _measured(
        checkpoint,
        starts,
        choices,
        sums,
        counts,
        prompts,
        boot,
        confidence if boot is not None else None,
    )


def _bootstrap(
    ids: np.ndarray,
    filled: np.ndarray,
    seen: np.ndarray,
    k: int,
    choices: np.ndarray,
    prices: np.ndarray,
    n_bootstrap: int,
    rng: np.random.Generator,
) -> tuple[np.ndarray, np.ndarray]:
    """(price, quality) of every step in every resample of the prompts: (B, S) each."""
    n, m = filled.shape
    bp = np.empty((n_bootstrap, len(choices)))
    bq = np.empty((n_bootstrap, len(choices)))
    flat = ids[:, None] * m + np.arange(m)[None, :]  # (N, M) cell of (cluster, model)
    for b in range(n_bootstrap):
        w = np.bincount(rng.integers(0, n, n), minlength=n).astype(np.float64)
        s = np.bincount(flat.ravel(), (w[:, None] * filled).ravel(), k * m).reshape(k, m)
        c = np.bincount(flat.ravel(), (w[:, None] * seen).ravel(), k * m).reshape(k, m)
        p = np.bincount(ids, w, k)
        bp[b], bq[b], _ = _step_figures(choices, s, c, p, prices)
    return bp, bq
