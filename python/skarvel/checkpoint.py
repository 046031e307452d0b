"""Assembling checkpoints: model entries, and checkpoints from centres and statistics.

Checkpoints are assembled as JSON text and loaded with
``SkarvelCheckpoint.from_json_string``, so every checkpoint this package makes has passed
the extension's own validation.
"""

from __future__ import annotations

import json
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

import skarvel_core_ext as sk
from skarvel.defaults import (
    DEFAULT_DTYPE,
    DTYPES,
    FORMAT_VERSION,
)


def model_entry(
    model_id: str,
    input_price: float,
    output_price: float,
    error_rates: Sequence[float] | np.ndarray,
) -> dict[str, Any]:
    """One entry of a checkpoint's model list."""
    return {
        "model_id": model_id,
        "cost_per_1m_input_tokens": float(input_price),
        "cost_per_1m_output_tokens": float(output_price),
        "error_rates": [float(e) for e in np.clip(np.asarray(error_rates, np.float64), 0.0, 1.0)],
    }


def build_checkpoint(
    centers: Any,
    models: Sequence[Mapping[str, Any]],
    *,
    embedding_model: str,
    dtype: str = DEFAULT_DTYPE,
    clustering: Mapping[str, Any] | None = None,
    cost_bias_range: tuple[float, float] = (0.0, 1.0),
    metrics: Mapping[str, Any] | None = None,
) -> sk.SkarvelCheckpoint:
    """Assembles and validates a checkpoint from cluster centres and per-model statistics.

    ``models`` are entries as made by ``model_entry`` (checkpoint key names); ``clustering``
    holds the k-means settings (``n_clusters`` is taken from the centres); ``metrics`` any of
    ``n_samples``, ``cluster_sizes``, ``silhouette_score``, ``inertia`` (None values are
    left out). Raises ValueError when the extension rejects the result.
    """
    if dtype not in DTYPES:
        raise ValueError(f"unknown dtype '{dtype}' (expected float32 or float64)")
    c = np.asarray(centers, dtype=dtype)
    if c.ndim != 2:
        raise ValueError(f"centres must be 2-D, got {c.ndim} dimensions")
    doc: dict[str, Any] = {
        "version": FORMAT_VERSION,
        "embedding": {"model": embedding_model, "dtype": dtype, "trust_remote_code": False},
        "clustering": {**(clustering or {}), "n_clusters": int(c.shape[0])},
        "routing": {
            "cost_bias_min": float(cost_bias_range[0]),
            "cost_bias_max": float(cost_bias_range[1]),
        },
        "models": [dict(m) for m in models],
        "metrics": {k: v for k, v in (metrics or {}).items() if v is not None} or None,
        # Converting through float64 keeps every float32 value exact in the text.
        "cluster_centers": c.astype(np.float64).tolist(),
    }
    try:
        text = json.dumps(doc, allow_nan=False)
    except ValueError as exc:
        raise ValueError(f"checkpoint holds a non-finite number: {exc}") from None
    return sk.SkarvelCheckpoint.from_json_string(text)


def checkpoint_from_sums(
    centers: Any,
    sums: Any,
    counts: Any,
    model_ids: Sequence[str],
    prices: Mapping[str, tuple[float, float]],
    *,
    embedding_model: str,
    prior_strength: float,
    dtype: str = DEFAULT_DTYPE,
    clustering: Mapping[str, Any] | None = None,
    cost_bias_range: tuple[float, float] = (0.0, 1.0),
    metrics: Mapping[str, Any] | None = None,
    bandwidth: float = 0.0,
) -> sk.SkarvelCheckpoint:
    """A checkpoint from centres and per-cluster outcome sums and counts.

    ``sums`` and ``counts`` are (K, M) as from ``cluster_outcome_sums`` (columns in the order
    of ``model_ids``); ``prices`` maps each model id to its (input, output) price per 1M
    tokens. Error rates are the shrinkage estimates of ``shrunk_error_rates`` (toward each
    model's global mean) of the sums pooled over neighbouring centres within ``bandwidth``
    (``smoothed_outcome_sums``; 0: each cluster's own).
    """
    from skarvel.stats import error_rates

    rates = error_rates(centers, sums, counts, prior_strength, bandwidth)
    entries = [
        model_entry(m, prices[m][0], prices[m][1], rates[:, j]) for j, m in enumerate(model_ids)
    ]
    return build_checkpoint(
        centers,
        entries,
        embedding_model=embedding_model,
        dtype=dtype,
        clustering=clustering,
        cost_bias_range=cost_bias_range,
        metrics=metrics,
    )
