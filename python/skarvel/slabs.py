"""Clusters crossed with slabs along a learned direction: a partition the engine routes
exactly that also carries a linear score of the embedding.

Which model answers a prompt best depends partly on its topic (what k-means finds) and
partly on a smooth trend across topics (how hard or how technical the prompt is), which
a linear function of the embedding captures and a few dozen clusters cut into steps.
Nearest-centre routing by squared Euclidean distance can hold both at once: with a unit
direction ``w`` and centres ``m_i + t_s w`` whose ``m_i`` are orthogonal to ``w``,

    |x - m_i - t_s w|^2 = |x_perp - m_i|^2 + (x.w - t_s)^2,

so the nearest centre is the pair (the nearest ``m_i`` to the part of ``x`` orthogonal
to ``w``, the nearest slab position ``t_s`` to ``x.w``), and the unchanged engine routes
by cluster and by slab. Each cell's rate is additive: every model's linear trend along
``w`` at the slab's position, plus its cluster's mean residual from that trend (pooled
over neighbouring clusters and shrunk toward no correction), so a cell without a
training prompt still has a sound rate.

The direction is the leading direction in which the models' ridge regressions on the
embedding differ (for two models, the ridge regression of which one is right more often).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from skarvel._deps import require
from skarvel.defaults import DEFAULT_DTYPE
from skarvel.engines import assign_clusters
from skarvel.stats import smoothed_outcome_sums

# Ridge penalties tried by leave-one-out (scikit-learn's RidgeCV); unit-length embeddings
# put the useful range well inside these.
RIDGE_ALPHAS = tuple(float(a) for a in np.logspace(-2, 3, 11))
# Rows the direction is fitted on at most (a seeded sample above that).
TREND_SAMPLE = 20_000


@dataclass(frozen=True)
class Slabs:
    """A partition of ``k`` clusters by ``q`` slabs along ``direction``.

    ``centers`` (k, d) are orthogonal to ``direction`` (d,); ``positions`` (q,) ascend.
    Cell ``i * q + s`` is cluster ``i`` at slab ``s``.
    """

    centers: np.ndarray
    direction: np.ndarray
    positions: np.ndarray
    trend: Trend

    @property
    def n_cells(self) -> int:
        return int(self.centers.shape[0] * self.positions.shape[0])

    def cell_centers(self) -> np.ndarray:
        """The (k * q, d) centres the checkpoint holds."""
        c = self.centers[:, None, :] + self.positions[None, :, None] * self.direction[None, None, :]
        return np.asarray(c.reshape(-1, self.centers.shape[1]))

    def assign(self, x: np.ndarray, dtype: str = DEFAULT_DTYPE) -> tuple[np.ndarray, np.ndarray]:
        """(cluster ids, slab ids) of the rows, by the decomposition above: the engine's
        nearest of the k centres to the rows' parts orthogonal to the direction (the
        engine's choice among the k * q cells up to float rounding at exact ties)."""
        clusters, _ = assign_clusters(self.centers, without(x, self.direction), dtype)
        return clusters, nearest_position(x @ self.direction, self.positions)

    def cell_ids(self, x: np.ndarray, dtype: str = DEFAULT_DTYPE) -> np.ndarray:
        clusters, slabs = self.assign(x, dtype)
        return np.asarray(clusters * self.positions.shape[0] + slabs)


def without(x: np.ndarray, direction: np.ndarray) -> np.ndarray:
    """The rows (or centres) ``x`` with their component along the unit ``direction``
    taken out."""
    return np.asarray(x - np.outer(x @ direction, direction))


def nearest_position(t: np.ndarray, positions: np.ndarray) -> np.ndarray:
    """Index of the nearest of ascending ``positions`` to each value of ``t``."""
    if positions.shape[0] == 1:
        return np.zeros(t.shape[0], dtype=np.int64)
    mids = (positions[1:] + positions[:-1]) / 2.0
    return np.searchsorted(mids, t, side="left").astype(np.int64)


@dataclass(frozen=True)
class Trend:
    """Each model's ridge regression of its outcomes on the embedding, seen along
    ``direction``: ``intercepts + slopes * (x . direction)`` (M,) per row."""

    direction: np.ndarray
    intercepts: np.ndarray
    slopes: np.ndarray


def gain_trend(x: np.ndarray, outcomes: np.ndarray) -> Trend | None:
    """The unit direction in which the models' outcomes differ most as a linear function
    of ``x`` (the leading right singular vector of the ridge coefficients of each model's
    outcome less the models' mean; for two models, the ridge regression of their
    difference), with each model's line along it; None for one model or when they do not
    differ. Outcomes not evaluated (NaN) count as the model's mean there."""
    y = np.asarray(outcomes, dtype=np.float64)
    if y.shape[1] < 2:
        return None
    mean = np.nanmean(y, axis=0)
    filled = np.where(np.isnan(y), mean[None, :], y)
    if x.shape[0] > TREND_SAMPLE:  # a direction, not a statistic: a seeded sample is plenty
        rows = np.sort(np.random.default_rng(0).choice(x.shape[0], TREND_SAMPLE, replace=False))
        xs, filled = x[rows], filled[rows]
    else:
        xs = x
    # What routing needs is how the models differ on a prompt, not how hard it is for
    # all of them: regress each model's outcome less the prompt's mean over the models,
    # so the penalty is chosen for the differences.
    differences = filled - filled.mean(axis=1, keepdims=True)
    linear = require("sklearn.linear_model", "training")
    ridge = linear.RidgeCV(alphas=RIDGE_ALPHAS).fit(xs.astype(np.float64), differences)
    coef = np.asarray(ridge.coef_, dtype=np.float64).reshape(y.shape[1], -1)
    if not np.isfinite(coef).all() or np.abs(coef).max() == 0:
        return None
    _, _, vt = np.linalg.svd(coef, full_matrices=False)
    w = vt[0] / np.linalg.norm(vt[0])
    slopes = coef @ w
    # Each model's line through its own mean, so residuals from it centre on zero.
    t_mean = float(np.mean(x @ w))
    return Trend(w, mean - slopes * t_mean, slopes)


def slabs_for(centers: np.ndarray, trend: Trend, x: np.ndarray, q: int) -> Slabs:
    """``centers`` with the trend's direction projected out, and ``q`` slab positions at
    the (s + 1/2) / q quantiles of the rows' positions along it."""
    w = trend.direction
    perp = without(centers, w)
    t = x @ w
    positions = np.quantile(t, (np.arange(q) + 0.5) / q)
    return Slabs(perp, w.copy(), np.asarray(positions, dtype=np.float64), trend)


def additive_correct_rates(
    slabs: Slabs,
    x: np.ndarray,
    outcomes: np.ndarray,
    clusters: np.ndarray,
    prior_strength: float,
    bandwidth: float,
) -> np.ndarray:
    """Each cell's share of right answers per model (k * q, M), clipped to [0, 1]: the
    model's trend at the slab, plus the cluster's residuals from the trend, pooled over
    clusters within ``bandwidth`` and shrunk by ``prior_strength`` prompts' worth toward
    no correction."""
    y = np.asarray(outcomes, dtype=np.float64)
    trend = slabs.trend
    t = x @ slabs.direction
    k, q = slabs.centers.shape[0], slabs.positions.shape[0]
    seen = ~np.isnan(y)
    fitted = trend.intercepts[None, :] + t[:, None] * trend.slopes[None, :]
    residual = np.where(seen, y - fitted, 0.0)
    sums = np.zeros((k, y.shape[1]))
    counts = np.zeros((k, y.shape[1]))
    np.add.at(sums, clusters, residual)
    np.add.at(counts, clusters, seen.astype(np.float64))
    pooled_s, pooled_n = smoothed_outcome_sums(slabs.centers, sums, counts, bandwidth)
    correction = pooled_s / (pooled_n + prior_strength)
    at_slabs = trend.intercepts[None, :] + slabs.positions[:, None] * trend.slopes[None, :]
    rates = correction[:, None, :] + at_slabs[None, :, :]
    return np.asarray(np.clip(rates.reshape(k * q, y.shape[1]), 0.0, 1.0))
