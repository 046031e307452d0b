"""Normalisation, checkpoint assembly, engines and cluster assignment.

Checkpoints are assembled as JSON text and loaded with
``SkarvelCheckpoint.from_json_string``, so every checkpoint this package makes has passed
the extension's own validation.
"""

from __future__ import annotations

import json
import os
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

import skarvel_core_ext as sk
from skarvel._io import atomic_write

NORMALIZATIONS = ("l2", "none")
DTYPES = ("float32", "float64")

# Bytes of the float64 working copy per block when normalising: small enough to stay in
# the processor's L2 cache between the norm and the division, which halves the time of a
# 4096 x 1024 batch against one block for all of it (same results: each row is its own).
_BLOCK_BYTES = 1 << 19


def normalize_rows(embeddings: Any, normalization: str, dtype: str = "float32") -> np.ndarray:
    """Applies ``normalization`` ("l2" or "none") to each row and returns a C-contiguous array.

    "l2" divides every row by its Euclidean length (computed in float64; all-zero rows stay
    zero); "none" only converts. A 1-D input is treated as one row and stays 1-D. The result
    has the given dtype ("float32" or "float64"); each row's result depends on that row alone.
    """
    if normalization not in NORMALIZATIONS:
        raise ValueError(
            f"unknown normalization '{normalization}' (expected one of {', '.join(NORMALIZATIONS)})"
        )
    if dtype not in DTYPES:
        raise ValueError(f"unknown dtype '{dtype}' (expected float32 or float64)")
    x = np.asarray(embeddings)
    if x.ndim not in (1, 2):
        raise ValueError(f"embeddings must be 1-D or 2-D, got {x.ndim} dimensions")
    if normalization == "none":
        return np.ascontiguousarray(x, dtype=dtype)
    rows = x.reshape(1, -1) if x.ndim == 1 else x
    out = np.empty(rows.shape, dtype=dtype)
    step = max(1, _BLOCK_BYTES // (8 * max(1, rows.shape[1])))
    for start in range(0, rows.shape[0], step):
        block = np.asarray(rows[start : start + step], dtype=np.float64)
        norms = np.sqrt(np.einsum("ij,ij->i", block, block))[:, None]
        norms[norms == 0.0] = 1.0
        out[start : start + step] = block / norms
    return out.reshape(x.shape)


def normalize(embeddings: Any, checkpoint: sk.SkarvelCheckpoint) -> np.ndarray:
    """Prepares query embeddings for routing with ``checkpoint``.

    Applies the checkpoint's ``clustering.normalization`` and returns a C-contiguous array
    of the checkpoint's dtype, ready for ``route`` (1-D) or ``route_batch`` (2-D).
    """
    return normalize_rows(embeddings, checkpoint.clustering.normalization, checkpoint.dtype)


def model_entry(
    model_id: str, input_price: float, output_price: float, error_rates: Sequence[float]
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
    dtype: str = "float32",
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
        "version": "2.0",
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


def engine_for(checkpoint: sk.SkarvelCheckpoint) -> sk.Skarvel32 | sk.Skarvel64:
    """The engine of the checkpoint's precision (``Skarvel32`` or ``Skarvel64``)."""
    if checkpoint.dtype == "float64":
        return sk.Skarvel64.from_checkpoint(checkpoint)
    return sk.Skarvel32.from_checkpoint(checkpoint)


def assign_clusters(
    centers: Any, embeddings: Any, dtype: str = "float32"
) -> tuple[np.ndarray, np.ndarray]:
    """Nearest centre of every row, found by the engine exactly as routing finds it.

    ``embeddings`` must already be normalised. Returns (cluster ids as int64, Euclidean
    distances as float64).
    """
    c = np.asarray(centers, dtype=dtype)
    probe = build_checkpoint(
        c,
        [model_entry("assign/only", 0.0, 0.0, np.zeros(c.shape[0]))],
        embedding_model="assign",
        dtype=dtype,
    )
    ids, dist, _ = engine_for(probe).route_arrays(np.ascontiguousarray(embeddings, dtype=dtype))
    return ids.astype(np.int64), dist.astype(np.float64)


def is_msgpack_path(path: str | os.PathLike[str]) -> bool:
    """The rule of ``load_checkpoint``: names ending in ".msgpack" or ".bin" are MessagePack."""
    name = os.fspath(path)
    return name.endswith((".msgpack", ".bin"))


def write_checkpoint(checkpoint: sk.SkarvelCheckpoint, path: str | os.PathLike[str]) -> None:
    """Writes a checkpoint atomically, as MessagePack or JSON by the same rule as loading."""
    if is_msgpack_path(path):
        atomic_write(path, checkpoint.to_msgpack_bytes())
    else:
        atomic_write(path, checkpoint.to_json_string())


def checkpoint_from_sums(
    centers: Any,
    sums: Any,
    counts: Any,
    model_ids: Sequence[str],
    prices: Mapping[str, tuple[float, float]],
    *,
    embedding_model: str,
    prior_strength: float,
    dtype: str = "float32",
    clustering: Mapping[str, Any] | None = None,
    cost_bias_range: tuple[float, float] = (0.0, 1.0),
    metrics: Mapping[str, Any] | None = None,
) -> sk.SkarvelCheckpoint:
    """A checkpoint from centres and per-cluster outcome sums and counts.

    ``sums`` and ``counts`` are (K, M) as from ``cluster_outcome_sums`` (columns in the order
    of ``model_ids``); ``prices`` maps each model id to its (input, output) price per 1M
    tokens. Error rates are the shrinkage estimates of ``shrunk_error_rates``.
    """
    from skarvel.stats import shrunk_error_rates

    rates = shrunk_error_rates(sums, counts, prior_strength)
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
