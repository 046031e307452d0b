"""Preparing embeddings for routing: each row normalised as a checkpoint says ("l2" or
"none") into a C-contiguous array of its dtype."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

import skarvel_core_ext as sk
from skarvel.defaults import DEFAULT_DTYPE, DTYPES, NORMALIZATIONS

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


def _l2_one(x: np.ndarray, dtype: str) -> np.ndarray | None:
    """One embedding's "l2" with the fewest array operations (a service routes one per
    request), or None when its sum of squares needs the scaling of ``_l2_rows``.

    The same bits as ``_l2_rows`` on it as a one-row block: the same float64 copy and
    sum of squares (the same einsum over a 1 x n block), and a division by the square root,
    which IEEE arithmetic rounds alike for a scalar and for a broadcast one-element array.
    """
    block = np.asarray(x, dtype=np.float64).reshape(1, -1)
    sumsq = float(np.einsum("ij,ij->i", block, block)[0])
    if not _SAFE_SUMSQ[0] <= sumsq < _SAFE_SUMSQ[1]:  # zero, tiny, huge, NaN or infinite
        return None
    out = np.empty(x.shape, dtype=dtype)
    np.divide(block[0], math.sqrt(sumsq), out=out, casting="same_kind")
    return out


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
    if x.ndim == 1:
        one = _l2_one(x, dtype)
        if one is not None:
            return one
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
