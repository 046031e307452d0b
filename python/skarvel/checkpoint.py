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
from skarvel.defaults import (
    DEFAULT_DTYPE,
    DEFAULT_NORMALIZATION,
    DTYPES,
    FORMAT_VERSION,
    NORMALIZATIONS,
)

# Bytes of the float64 working copy per block when normalising: small enough to stay in
# the processor's L2 cache between the norm and the division, which halves the time of a
# 4096 x 1024 batch against one block for all of it (same results: each row is its own).
_BLOCK_BYTES = 1 << 19


# Row sums of squares in this range are computed without overflow or loss to underflow;
# rows outside it (components beyond about 1e154 or below 1e-145) are scaled by their
# largest magnitude first.
_SAFE_SUMSQ = (1e-290, float(np.finfo(np.float64).max))


def _l2_rows(block: np.ndarray, out: np.ndarray) -> None:
    """Writes each float64 row of ``block`` divided by its Euclidean length into ``out``.

    The quotient is taken in float64 and rounded once into ``out``'s dtype; all-zero rows
    stay zero.
    """
    sumsq = np.einsum("ij,ij->i", block, block)
    norms = np.sqrt(sumsq)[:, None]
    norms[norms == 0.0] = 1.0
    np.divide(block, norms, out=out, casting="same_kind")
    extreme = ~((sumsq >= _SAFE_SUMSQ[0]) & (sumsq < _SAFE_SUMSQ[1]))
    if extreme.any():
        extreme &= block.any(axis=1) & np.isfinite(block).all(axis=1)
    if extreme.any():
        rows = block[extreme]
        scaled = rows / np.abs(rows).max(axis=1, keepdims=True)
        out[extreme] = scaled / np.sqrt(np.einsum("ij,ij->i", scaled, scaled))[:, None]


def normalize_rows(embeddings: Any, normalization: str, dtype: str = DEFAULT_DTYPE) -> np.ndarray:
    """Applies ``normalization`` ("l2" or "none") to each row and returns a C-contiguous array.

    "l2" divides every row by its Euclidean length (computed in float64, scaling rows of
    very large or very small values first so that the result is the unit vector of the
    same direction; all-zero rows stay zero); "none" only converts. A 1-D input is treated
    as one row and stays 1-D. The result has the given dtype ("float32" or "float64");
    each row's result depends on that row alone. Embeddings must be real numbers (float,
    integer or boolean, as the engine takes them): other dtypes (complex, datetime, text,
    objects) raise TypeError, as the engine's own calls do.
    """
    if normalization not in NORMALIZATIONS:
        raise ValueError(
            f"unknown normalization '{normalization}' (expected one of {', '.join(NORMALIZATIONS)})"
        )
    if dtype not in DTYPES:
        raise ValueError(f"unknown dtype '{dtype}' (expected float32 or float64)")
    x = np.asarray(embeddings)
    if x.dtype.kind not in "biuf":
        raise TypeError(f"embeddings must be real numbers (float or integer), got dtype {x.dtype}")
    if x.ndim not in (1, 2):
        raise ValueError(f"embeddings must be 1-D or 2-D, got {x.ndim} dimensions")
    if normalization == "none":
        return np.ascontiguousarray(x, dtype=dtype)
    rows = x.reshape(1, -1) if x.ndim == 1 else x
    out = np.empty(rows.shape, dtype=dtype)
    step = max(1, _BLOCK_BYTES // (8 * max(1, rows.shape[1])))
    for start in range(0, rows.shape[0], step):
        block = np.asarray(rows[start : start + step], dtype=np.float64)
        _l2_rows(block, out[start : start + step])
    return out.reshape(x.shape)


def normalize(embeddings: Any, checkpoint: sk.SkarvelCheckpoint) -> np.ndarray:
    """Prepares query embeddings for routing with ``checkpoint``.

    Applies the checkpoint's ``clustering.normalization`` and returns a C-contiguous array
    of the checkpoint's dtype, ready for ``route`` (1-D) or ``route_batch`` (2-D).
    """
    return normalize_rows(embeddings, checkpoint.clustering.normalization, checkpoint.dtype)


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


def engine_for(checkpoint: sk.SkarvelCheckpoint) -> sk.Skarvel32 | sk.Skarvel64:
    """The engine of the checkpoint's precision (``Skarvel32`` or ``Skarvel64``)."""
    if checkpoint.dtype == "float64":
        return sk.Skarvel64.from_checkpoint(checkpoint)
    return sk.Skarvel32.from_checkpoint(checkpoint)


def assignment_checkpoint(
    centers: Any, normalization: str = DEFAULT_NORMALIZATION, dtype: str = DEFAULT_DTYPE
) -> sk.SkarvelCheckpoint:
    """A checkpoint that only assigns rows to clusters: the centres, the normalisation its
    users apply to queries, and one placeholder model."""
    c = np.asarray(centers, dtype=dtype)
    if c.ndim != 2:
        raise ValueError(f"centres must be 2-D, got {c.ndim} dimensions")
    return build_checkpoint(
        c,
        [model_entry("assign/only", 0.0, 0.0, np.zeros(c.shape[0]))],
        embedding_model="assign",
        dtype=dtype,
        clustering={"normalization": normalization},
    )


def assign_clusters(
    centers: Any, embeddings: Any, dtype: str = DEFAULT_DTYPE
) -> tuple[np.ndarray, np.ndarray]:
    """Nearest centre of every row, found by the engine exactly as routing finds it.

    ``embeddings`` must already be normalised. Returns (cluster ids as int64, Euclidean
    distances as float64).
    """
    probe = assignment_checkpoint(centers, dtype=dtype)
    ids, dist, _ = engine_for(probe).route_arrays(np.ascontiguousarray(embeddings, dtype=dtype))
    return ids.astype(np.int64), dist.astype(np.float64)


def is_msgpack_path(path: str | os.PathLike[str]) -> bool:
    """Whether a checkpoint file of this name is MessagePack: names ending in ".msgpack" or
    ".bin", byte for byte (".MSGPACK" and "x.msgpack.json" are JSON).

    The one rule of the package's writers; it is the extension's rule for reading
    (``load_checkpoint``), and tests/python/test_checkpoint.py checks that both agree.
    """
    name = os.fspath(path)
    return name.endswith((".msgpack", ".bin"))


def checkpoint_bytes(checkpoint: sk.SkarvelCheckpoint, path: str | os.PathLike[str]) -> bytes:
    """The checkpoint as the file ``path`` holds it: MessagePack or JSON by the rule of
    loading."""
    if is_msgpack_path(path):
        return bytes(checkpoint.to_msgpack_bytes())
    return checkpoint.to_json_string().encode()


def write_checkpoint(checkpoint: sk.SkarvelCheckpoint, path: str | os.PathLike[str]) -> None:
    """Writes a checkpoint, as MessagePack or JSON by the same rule as loading: a regular
    file atomically (temporary file, sync, rename), a device or pipe in place, a FIFO
    refused (``skarvel._io``). Raises ``skarvel.errors.WriteError`` (an OSError) when the
    file cannot be written; the old file is then left as it was."""
    atomic_write(path, checkpoint_bytes(checkpoint, path))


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
