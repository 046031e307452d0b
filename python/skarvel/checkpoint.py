"""Assembling checkpoints: model entries, and checkpoints from centres and statistics.

Checkpoints are assembled as MessagePack (the centres one block of bytes) and read with
``SkarvelCheckpoint.from_msgpack_bytes`` then ``validate``; what that read refuses goes
through JSON text and ``from_json_string`` instead, which reports it in the extension's
words. Either way every checkpoint this package makes has passed the extension's own
validation.
"""

from __future__ import annotations

import json
import math
import struct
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
        "cluster_centers": None,
    }
    fast = _from_packed(doc, c)
    if fast is not None:
        return fast
    # The JSON read reports whatever the packed one could not take, in its own words.
    # Converting through float64 keeps every float32 value exact in the text.
    doc["cluster_centers"] = c.astype(np.float64).tolist()
    try:
        text = json.dumps(doc, allow_nan=False)
    except ValueError as exc:
        raise ValueError(f"checkpoint holds a non-finite number: {exc}") from None
    return sk.SkarvelCheckpoint.from_json_string(text)


def _from_packed(doc: dict[str, Any], centers: np.ndarray) -> sk.SkarvelCheckpoint | None:
    """The checkpoint of ``doc`` read from MessagePack (the centres one block of bytes, where
    JSON prints every number: seconds for a few thousand centres), validated as the JSON
    read validates; None when anything in it is not finite or the read or the validation
    fails, for the JSON read to report."""
    if not np.isfinite(centers).all():
        return None
    packed = {k: v for k, v in doc.items() if v is not None}
    packed["cluster_centers"] = {
        "rows": int(centers.shape[0]),
        "cols": int(centers.shape[1]),
        "data": np.ascontiguousarray(centers).tobytes(),
    }
    try:
        out = bytearray()
        _pack(packed, out)
        cp = sk.SkarvelCheckpoint.from_msgpack_bytes(bytes(out))
        cp.validate()
    except (ValueError, TypeError, RuntimeError, OverflowError):
        return None
    return cp


def _pack(value: Any, out: bytearray) -> None:
    """MessagePack of the values a checkpoint document holds (maps with text keys, lists,
    text, bytes, integers, finite floats, booleans); ValueError for anything else."""
    if isinstance(value, bool):
        out.append(0xC3 if value else 0xC2)
    elif isinstance(value, (int, np.integer)):
        v = int(value)
        if 0 <= v < 2**63:
            out += b"\xcf" + struct.pack(">Q", v)
        elif -(2**63) <= v < 0:
            out += b"\xd3" + struct.pack(">q", v)
        else:
            raise ValueError(f"integer {v} does not fit 64 bits")
    elif isinstance(value, (float, np.floating)):
        if not math.isfinite(value):
            raise ValueError("not finite")
        out += b"\xcb" + struct.pack(">d", float(value))
    elif isinstance(value, str):
        raw = value.encode()
        out += b"\xdb" + struct.pack(">I", len(raw)) + raw
    elif isinstance(value, bytes):
        out += b"\xc6" + struct.pack(">I", len(value)) + value
    elif isinstance(value, (list, tuple)):
        out += b"\xdd" + struct.pack(">I", len(value))
        for v in value:
            _pack(v, out)
    elif isinstance(value, Mapping):
        out += b"\xdf" + struct.pack(">I", len(value))
        for k, v in value.items():
            if not isinstance(k, str):
                raise ValueError("map keys must be text")
            _pack(k, out)
            _pack(v, out)
    else:
        raise ValueError(f"cannot pack {type(value).__name__}")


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
