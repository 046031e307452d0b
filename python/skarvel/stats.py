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


def shrunk_error_rates(
    sums: Any, counts: Any, prior_strength: float = DEFAULT_PRIOR_STRENGTH
) -> np.ndarray:
    """Per-cluster error rates ``1 - (sum + s*m) / (count + s)`` (see the module docstring).

    ``sums`` and ``counts`` are (K, M) as from ``cluster_outcome_sums``; ``m`` is each
    model's global mean (its column sums over its column counts). Raises ValueError for a
    model with no evaluated prompt at all or a negative strength. Returns (K, M) float64
    clipped to [0, 1].
    """
    s = np.asarray(sums, dtype=np.float64)
    n = np.asarray(counts, dtype=np.float64)
    if prior_strength < 0 or not np.isfinite(prior_strength):
        raise ValueError(f"prior strength must be a finite number >= 0, got {prior_strength}")
    total = n.sum(axis=0)
    if np.any(total == 0):
        missing = np.flatnonzero(total == 0).tolist()
        raise ValueError(f"models at columns {missing} have no evaluated prompt")
    mean = s.sum(axis=0) / total
    denom = n + prior_strength
    with np.errstate(invalid="ignore", divide="ignore"):
        posterior = np.where(denom > 0, (s + prior_strength * mean) / denom, mean)
    rates: np.ndarray = np.clip(1.0 - posterior, 0.0, 1.0)
    return rates
