"""The routers the service holds: one loaded checkpoint, its identity and its rankings.

The rest of the service reaches ``skarvel.Router`` only through ``Loaded``: ``route`` on
one row or a batch, the properties read here, and ``cost_bias_for`` where the build has it.
"""

from __future__ import annotations

import hashlib
import os
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import skarvel_core_ext as sk
from skarvel.router import Decision, Router


def read_checkpoint(path: str | os.PathLike[str]) -> tuple[sk.SkarvelCheckpoint, str]:
    """Reads and validates a checkpoint file; returns it with the SHA-256 of its bytes.

    The file is read once, so the identity always belongs to the bytes that were loaded,
    even when the file is replaced while it is read.
    """
    p = Path(path)
    data = p.read_bytes()
    if p.suffix in (".msgpack", ".bin"):
        checkpoint = sk.SkarvelCheckpoint.from_msgpack_bytes(data)
    else:
        checkpoint = sk.SkarvelCheckpoint.from_json_string(data.decode("utf-8"))
    checkpoint.validate()
    return checkpoint, hashlib.sha256(data).hexdigest()


# Clients choose cost biases and targets freely; the caches keyed by them stay this small.
_CACHED_KEYS = 256


@dataclass
class Loaded:
    """A router with what the service derives from it once per checkpoint."""

    router: Router
    sha256: str
    path: str
    model_ids: tuple[str, ...]
    dim: int
    embedding_model: str
    # Per (cost_bias, models) the ranking of every cluster, filled on first use: the
    # ranking depends only on the cluster, so a batch's alternatives need no extra routing.
    _rankings: dict[tuple[float, tuple[str, ...] | None], list[tuple[str, ...] | None]] = field(
        default_factory=dict
    )
    _operating_points: dict[tuple[str, float], Any] = field(default_factory=dict)
    _lock: threading.Lock = field(default_factory=threading.Lock)
    _curve_lock: threading.Lock = field(default_factory=threading.Lock)

    @property
    def short_id(self) -> str:
        return self.sha256[:12]

    def ranking(
        self, cluster: int, row: Any, cost_bias: float, models: tuple[str, ...] | None
    ) -> tuple[str, ...]:
        """The models ranked for ``cluster`` (best first); ``row`` is an input in it.

        The ranking depends on the cluster alone, so one single decision per cluster (on
        any of its rows) serves every later batch row of that cluster.
        """
        key = (cost_bias, models)
        table = self._rankings.get(key)
        if table is None:
            with self._lock:
                if len(self._rankings) >= _CACHED_KEYS:
                    self._rankings.clear()
                table = self._rankings.setdefault(
                    key, [None] * int(self.router.checkpoint.n_clusters)
                )
        hit = table[cluster]
        if hit is None:
            d = self.router.route(row, cost_bias=cost_bias, models=models)
            assert isinstance(d, Decision)  # one row in, one decision out
            hit = (d.selected_model, *d.alternatives)
            table[cluster] = hit
        return hit

    def cached_operating_point(self, target: str, value: float) -> Any:
        """The operating point for ``target=value`` if it was computed before, else None."""
        return self._operating_points.get((target, value))

    def operating_point(self, target: str, value: float) -> Any:
        """``router.cost_bias_for(**{target: value})``, computed once per value (one at a
        time: each computation builds the router's curve)."""
        key = (target, value)
        with self._curve_lock:
            hit = self._operating_points.get(key)
            if hit is not None:
                return hit
            hit = getattr(self.router, "cost_bias_for")(**{target: value})  # noqa: B009
            if len(self._operating_points) >= _CACHED_KEYS:
                self._operating_points.clear()
            self._operating_points[key] = hit
            return hit


def load(path: str | os.PathLike[str], cost_bias: float | None) -> Loaded:
    """Loads the checkpoint at ``path`` into a router (default cost bias ``cost_bias``)."""
    checkpoint, digest = read_checkpoint(path)
    router = Router(checkpoint) if cost_bias is None else Router(checkpoint, cost_bias=cost_bias)
    return Loaded(
        router=router,
        sha256=digest,
        path=os.fspath(path),
        model_ids=tuple(router.model_ids),
        dim=int(checkpoint.feature_dim),
        embedding_model=str(checkpoint.embedding.model),
    )


def supports_operating_points(loaded: Loaded) -> bool:
    return hasattr(loaded.router, "cost_bias_for")
