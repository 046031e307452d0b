"""Per-cluster outcome sums and the shrinkage estimate of error rates.

Everything here works from sums and counts, so sums gathered elsewhere (per shard, per
worker) and added up give exactly the rates that one machine computes.

Shrinkage: a model's outcomes in one cluster are treated as draws whose mean has a Beta
prior centred on the model's global mean ``m`` (over all clusters) with strength ``s``
(worth ``s`` pseudo-prompts). The posterior mean is ``(sum + s * m) / (count + s)`` and the
error rate is one minus that. A cluster with few evaluated prompts is pulled toward ``m``;
a cluster with many keeps its own mean; a cluster with none gets ``1 - m``.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from skarvel.defaults import DEFAULT_PRIOR_STRENGTH


def cluster_outcome_sums(
    cluster_ids: Any, outcomes: Any, n_clusters: int
) -> tuple[np.ndarray, np.ndarray]:
    """Sums and counts of the evaluated outcomes of every model in every cluster.

    ``cluster_ids`` (N,) are cluster numbers in [0, n_clusters); ``outcomes`` (N, M) holds
    NaN where a model was not evaluated. Returns (sums (K, M) float64, counts (K, M) int64).
    """
    ids = np.asarray(cluster_ids, dtype=np.int64)
    y = np.asarray(outcomes, dtype=np.float64)
    if y.ndim != 2 or ids.shape != (y.shape[0],):
        raise ValueError(f"cluster ids {ids.shape} and outcomes {y.shape} do not match")
    if ids.size and (ids.min() < 0 or ids.max() >= n_clusters):
        raise ValueError(f"cluster ids must lie in [0, {n_clusters})")
    seen = ~np.isnan(y)
    sums = np.zeros((n_clusters, y.shape[1]), dtype=np.float64)
    counts = np.zeros((n_clusters, y.shape[1]), dtype=np.int64)
    np.add.at(sums, ids, np.where(seen, y, 0.0))
    np.add.at(counts, ids, seen.astype(np.int64))
    return sums, counts


def model_outcome_sums(outcomes: Any) -> tuple[np.ndarray, np.ndarray]:
    """Sums and counts of each model's evaluated outcomes: (sums (M,), counts (M,))."""
    y = np.asarray(outcomes, dtype=np.float64)
    seen = ~np.isnan(y)
    return np.where(seen, y, 0.0).sum(axis=0), seen.sum(axis=0).astype(np.int64)


def smoothed_outcome_sums(
    centers: Any, sums: Any, counts: Any, bandwidth: float
) -> tuple[np.ndarray, np.ndarray]:
    """Each cluster's sums and counts pooled with its neighbours', weighted by a Gaussian
    kernel of the distance between centres: ``W @ sums`` and ``W @ counts`` with
    ``W[c, d] = exp(-|center_c - center_d|^2 / (2 h^2))`` (``W[c, c]`` = 1).

    Neighbouring clusters of a fine clustering hold prompts of a similar kind, so their
    outcomes are evidence for each other: pooling them trades a little bias for much less
    noise than a cluster's own few prompts have. ``bandwidth`` h 0 returns the sums and
    counts unchanged (as float64).
    """
    s = np.asarray(sums, dtype=np.float64)
    n = np.asarray(counts, dtype=np.float64)
    if not (bandwidth >= 0 and np.isfinite(bandwidth)):
        raise ValueError(f"bandwidth must be a finite number >= 0, got {bandwidth}")
    if bandwidth == 0 or s.shape[0] < 2:
        return s.copy(), n.copy()
    c = np.asarray(centers, dtype=np.float64)
    sq = (c * c).sum(axis=1)
    d2 = np.maximum(sq[:, None] + sq[None, :] - 2.0 * (c @ c.T), 0.0)
    w = np.exp(-d2 / (2.0 * bandwidth * bandwidth))
    np.fill_diagonal(w, 1.0)
    return w @ s, w @ n


def shrunk_error_rates(
    sums: Any,
    counts: Any,
    prior_strength: float = DEFAULT_PRIOR_STRENGTH,
    prior_mean: Any = None,
) -> np.ndarray:
    """Per-cluster error rates ``1 - (sum + s*m) / (count + s)`` (see the module docstring).

    ``sums`` and ``counts`` are (K, M) as from ``cluster_outcome_sums`` (or pooled by
    ``smoothed_outcome_sums``); ``m`` is each model's global mean (its column sums over its
    column counts), or ``prior_mean`` (M,) when given. Raises ValueError for a model with
    no evaluated prompt at all or a negative strength. Returns (K, M) float64 clipped to
    [0, 1].
    """
    s = np.asarray(sums, dtype=np.float64)
    n = np.asarray(counts, dtype=np.float64)
    if prior_strength < 0 or not np.isfinite(prior_strength):
        raise ValueError(f"prior strength must be a finite number >= 0, got {prior_strength}")
    total = n.sum(axis=0)
    if np.any(total == 0):
        missing = np.flatnonzero(total == 0).tolist()
        raise ValueError(f"models at columns {missing} have no evaluated prompt")
    mean = s.sum(axis=0) / total if prior_mean is None else np.asarray(prior_mean, np.float64)
    denom = n + prior_strength
    with np.errstate(invalid="ignore", divide="ignore"):
        posterior = np.where(denom > 0, (s + prior_strength * mean) / denom, mean)
    rates: np.ndarray = np.clip(1.0 - posterior, 0.0, 1.0)
    return rates


def error_rates(
    centers: Any,
    sums: Any,
    counts: Any,
    prior_strength: float = DEFAULT_PRIOR_STRENGTH,
    bandwidth: float = 0.0,
) -> np.ndarray:
    """The error rates training writes: the sums and counts pooled over neighbouring
    centres (``smoothed_outcome_sums`` with ``bandwidth``), shrunk toward each model's
    global mean of the unpooled outcomes (``shrunk_error_rates``). (K, M) float64."""
    raw_s = np.asarray(sums, dtype=np.float64)
    raw_n = np.asarray(counts, dtype=np.float64)
    pooled_s, pooled_n = smoothed_outcome_sums(centers, raw_s, raw_n, bandwidth)
    total = raw_n.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(total > 0, raw_s.sum(axis=0) / np.maximum(total, 1), np.nan)
    if np.isnan(mean).any():  # let shrunk_error_rates name the model
        return shrunk_error_rates(raw_s, raw_n, prior_strength)
    return shrunk_error_rates(pooled_s, pooled_n, prior_strength, mean)
