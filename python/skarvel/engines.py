"""The engine of a checkpoint, and the nearest cluster of rows found by that engine."""

from __future__ import annotations

from typing import Any

import numpy as np

import skarvel_core_ext as sk
from skarvel.checkpoint import build_checkpoint, model_entry
from skarvel.defaults import DEFAULT_DTYPE, DEFAULT_NORMALIZATION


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
