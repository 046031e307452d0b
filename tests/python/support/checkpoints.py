"""Small checkpoint builders shared by the Python tests (the fixtures built from them are in
extension/conftest.py).

Checkpoints are written as JSON documents with the json module and loaded through
``SkarvelCheckpoint.from_json_string``; MessagePack cases go through ``packb``, a tiny
encoder for the handful of MessagePack types a checkpoint uses, so the tests need no
MessagePack package.
"""

from __future__ import annotations

import json
import struct
from typing import Any

import numpy as np

import skarvel_core_ext as sk

# Three models whose ranking flips with the cost bias (default cost-bias range 0 to 1):
# "acme/large" is accurate and dear, "acme/small" cheap and weak, "other/mid" between.
PRICES = {
    "acme/large": (10.0, 30.0),
    "acme/small": (0.5, 0.5),
    "other/mid": (1.0, 3.0),
}


def model(model_id: str, rates: list[float], cost_in: float = 1.0, cost_out: float = 1.0) -> dict:
    return {
        "model_id": model_id,
        "cost_per_1m_input_tokens": cost_in,
        "cost_per_1m_output_tokens": cost_out,
        "error_rates": rates,
    }


def checkpoint_doc(
    *,
    n_clusters: int = 4,
    dim: int = 3,
    dtype: str = "float32",
    seed: int = 0,
    centers: Any = None,
    models: list[dict] | None = None,
    metrics: dict | None = None,
    routing: dict | None = None,
) -> dict:
    """A valid checkpoint document with random centres and error rates."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(size=(n_clusters, dim)) if centers is None else np.asarray(centers)
    n_clusters = len(centers)
    if models is None:
        models = [
            model(mid, rng.uniform(0.05, 0.6, n_clusters).round(3).tolist(), cin, cout)
            for mid, (cin, cout) in PRICES.items()
        ]
    doc: dict[str, Any] = {
        "version": "2.0",
        "embedding": {"model": "test/embedder", "dtype": dtype},
        "clustering": {"n_clusters": n_clusters},
        "routing": {} if routing is None else routing,
        "models": models,
        "cluster_centers": centers.tolist(),
    }
    if metrics is not None:
        doc["metrics"] = metrics
    return doc


def load(doc: dict) -> sk.SkarvelCheckpoint:
    return sk.SkarvelCheckpoint.from_json_string(json.dumps(doc))


def make_checkpoint(**kwargs: Any) -> sk.SkarvelCheckpoint:
    return load(checkpoint_doc(**kwargs))


# --- MessagePack -------------------------------------------------------------------


class RawStr(bytes):
    """Bytes to be written as a MessagePack str (for texts that are not valid UTF-8)."""


def _header(n: int, fix: int | None, fix_limit: int, codes: tuple[int, int, int]) -> bytes:
    if fix is not None and n < fix_limit:
        return bytes([fix | n])
    for code, fmt, limit in zip(codes, (">B", ">H", ">I"), (0xFF, 0xFFFF, 0xFFFFFFFF), strict=True):
        if code and n <= limit:
            return bytes([code]) + struct.pack(fmt, n)
    raise ValueError(n)


def packb(obj: Any) -> bytes:
    """Encodes dict/list/str/bytes/bool/int/float; floats as float 64."""
    if obj is None:
        return b"\xc0"
    if obj is True or obj is False:
        return b"\xc3" if obj else b"\xc2"
    if isinstance(obj, int):
        if 0 <= obj < 128:
            return bytes([obj])
        if -32 <= obj < 0:
            return struct.pack(">b", obj)
        return b"\xd3" + struct.pack(">q", obj)
    if isinstance(obj, float):
        return b"\xcb" + struct.pack(">d", obj)
    if isinstance(obj, RawStr):
        return _header(len(obj), 0xA0, 32, (0xD9, 0xDA, 0xDB)) + bytes(obj)
    if isinstance(obj, str):
        return packb(RawStr(obj.encode()))
    if isinstance(obj, bytes):
        return _header(len(obj), None, 0, (0xC4, 0xC5, 0xC6)) + obj
    if isinstance(obj, (list, tuple)):
        return _header(len(obj), 0x90, 16, (0, 0xDC, 0xDD)) + b"".join(map(packb, obj))
    if isinstance(obj, dict):
        head = _header(len(obj), 0x80, 16, (0, 0xDE, 0xDF))
        return head + b"".join(packb(k) + packb(v) for k, v in obj.items())
    raise TypeError(type(obj))


def msgpack_layout(doc: dict) -> dict:
    """The MessagePack form of a checkpoint document: centres as one little-endian block."""
    out = dict(doc)
    width = "<f8" if doc["embedding"].get("dtype") == "float64" else "<f4"
    centers = np.asarray(doc["cluster_centers"], dtype=width)
    out["cluster_centers"] = {
        "rows": centers.shape[0],
        "cols": centers.shape[1],
        "data": centers.tobytes(),
    }
    return out


def msgpack_bytes(**kwargs: Any) -> bytes:
    return packb(msgpack_layout(checkpoint_doc(**kwargs)))


def snapshot(value: Any) -> Any:
    """Every field of a checkpoint (or of any record of the module), for comparing round trips.

    Records are walked through all of their properties, so a field added to a record is
    compared without touching this function. Floats and arrays are compared by their bits:
    -0.0 differs from 0.0, and a NaN equals only the same NaN.
    """
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, list):
        return [snapshot(item) for item in value]
    if type(value).__module__ == sk.__name__:
        names = sorted(n for n, a in vars(type(value)).items() if isinstance(a, property))
        assert names, f"{type(value).__name__} shows no properties"
        return {name: snapshot(getattr(value, name)) for name in names}
    return value
