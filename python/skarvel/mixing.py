"""Which prompts a mix of two operating points sends to its second point.

A mix promises a price and a quality by routing a share of the prompts at a second cost
bias. The share is drawn per prompt, deterministically: each prompt's place in [0, 1) is a
hash of its embedding as routed (the normalised row in single precision, so a float32
and a float64 copy of one embedding agree, on every machine) or of a key the caller
gives (a user or conversation id, say), and the prompt goes to the second point when its
place is below the share. One prompt therefore always gets one model, and over many
prompts the share is met.
"""

from __future__ import annotations

import hashlib
from collections.abc import Iterable
from functools import lru_cache
from typing import Any

import numpy as np

_GOLDEN = np.uint64(0x9E3779B97F4A7C15)
_M1 = np.uint64(0xBF58476D1CE4E5B9)
_M2 = np.uint64(0x94D049BB133111EB)
_TO_UNIT = 2.0**-53


def _finish(h: np.ndarray) -> np.ndarray:
    """splitmix64's finaliser: every input bit reaches every output bit."""
    h = h ^ (h >> np.uint64(30))
    h = h * _M1
    h = h ^ (h >> np.uint64(27))
    h = h * _M2
    return np.asarray(h ^ (h >> np.uint64(31)))


@lru_cache(maxsize=8)
def _multipliers(width: int) -> np.ndarray:
    """One odd 64-bit multiplier per column (splitmix64's sequence from a fixed start)."""
    counter = (np.arange(1, width + 1, dtype=np.uint64) * _GOLDEN).astype(np.uint64)
    out = _finish(counter) | np.uint64(1)
    out.setflags(write=False)
    return out


def row_units(rows: Any) -> np.ndarray:
    """(n,) float64 in [0, 1): each row's place, from its values in single precision
    (-0 taken as +0). ``rows`` is (n, D) or one row (D,)."""
    a = np.asarray(rows)
    two = a.reshape(1, -1) if a.ndim == 1 else a
    words = (np.ascontiguousarray(two, dtype=np.float32) + np.float32(0.0)).view(np.uint32)
    h = (words.astype(np.uint64) * _multipliers(two.shape[1])[None, :]).sum(axis=1, dtype=np.uint64)
    return (_finish(h) >> np.uint64(11)).astype(np.float64) * _TO_UNIT


def key_units(keys: Iterable[Any]) -> np.ndarray:
    """(n,) float64 in [0, 1): each key's place (UTF-8 for text)."""
    out = []
    for key in keys:
        if isinstance(key, str):
            data = key.encode("utf-8")
        elif isinstance(key, (bytes, bytearray, memoryview)):
            data = bytes(key)
        else:
            raise TypeError(f"a mixing key must be str or bytes, got {type(key).__name__}")
        digest = hashlib.blake2b(data, digest_size=8, person=b"skarvel-mix").digest()
        out.append((int.from_bytes(digest, "little") >> 11) * _TO_UNIT)
    return np.array(out, dtype=np.float64)


def second_point(units: np.ndarray, share: float) -> np.ndarray:
    """(n,) bool: the prompts a mix routes at its second point."""
    return np.asarray(units) < share
