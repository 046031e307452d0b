"""The engine's own scoring, read from Python: what the curves, the edits and training's
calibration share.

Every decision here comes from the extension (``score_arrays``: the cost weights and
scores ``route`` ranks by); this module only orders those float32 scores as the engine
does and names the few figures derived from a checkpoint's models (their prices).
"""

from __future__ import annotations

from typing import Any

import numpy as np

import skarvel_core_ext as sk
from skarvel.engines import engine_for


def model_prices(checkpoint: sk.SkarvelCheckpoint) -> np.ndarray:
    """(M,) float64: each model's price (``cost_per_1m_tokens``, the mean of its input and
    output price per 1M tokens as the engine computes it), in checkpoint order."""
    return np.array([m.cost_per_1m_tokens() for m in checkpoint.models], dtype=np.float64)


def error_rate_table(checkpoint: sk.SkarvelCheckpoint) -> np.ndarray:
    """(K, M) float32: each model's error rate in each cluster, as the engine holds them.
    Raises ValueError for a model with fewer rates than clusters."""
    k = checkpoint.n_clusters
    rates = np.empty((k, len(checkpoint.models)), dtype=np.float32)
    for j, m in enumerate(checkpoint.models):
        e = np.asarray(m.error_rates, dtype=np.float32)
        if e.shape[0] < k:
            raise ValueError(f"model '{m.model_id}' has {e.shape[0]} error rates for {k} clusters")
        rates[:, j] = e[:k]
    return rates


def score_keys(scores: np.ndarray) -> np.ndarray:
    """The engine's ranking order of float32 ``scores`` (as from ``score_arrays``) as
    unsigned keys, lower ranking first: IEEE order, -0 equal to +0, every NaN after
    +infinity (and equal to every other NaN). ``argmin`` over keys picks what the engine
    picks, ties going to the earlier model."""
    s = np.asarray(scores, dtype=np.float32)
    folded = (s + np.float32(0.0)).astype(np.float32)
    bits = folded.view(np.uint32)
    keys = np.where(bits & np.uint32(0x80000000), ~bits, bits | np.uint32(0x80000000))
    return np.where(np.isnan(s), np.uint32(0xFFFFFFFF), keys).astype(np.uint32)


def picks(scores: np.ndarray) -> np.ndarray:
    """(N,) int64: per row of (N, M) ``scores`` the model the engine selects."""
    return np.argmin(score_keys(np.asarray(scores)), axis=1).astype(np.int64)


def cluster_scores(engine: Any, clusters: np.ndarray, cost_biases: np.ndarray) -> np.ndarray:
    """(N, M) float32: the engine's scores of every model in ``clusters[i]`` at
    ``cost_biases[i]`` (both of length N)."""
    _, scores = engine.score_arrays(
        np.ascontiguousarray(clusters, dtype=np.int32),
        np.ascontiguousarray(cost_biases, dtype=np.float32),
    )
    return np.asarray(scores)


def cluster_choices(checkpoint: sk.SkarvelCheckpoint, cost_bias: float) -> np.ndarray:
    """(K,) int64: the model (checkpoint order) the engine selects in each cluster at
    ``cost_bias``, from the engine's own scores (lowest first, ties to the earlier model)."""
    k = int(checkpoint.n_clusters)
    clusters = np.arange(k, dtype=np.int32)
    return picks(cluster_scores(engine_for(checkpoint), clusters, np.full(k, cost_bias)))
