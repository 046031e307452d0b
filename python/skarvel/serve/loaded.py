"""The routers the service holds: one loaded checkpoint, its identity and its rankings.

The rest of the service reaches ``skarvel.Router`` only through ``LoadedCheckpoint``: ``route`` on
one row or a batch, the properties read here, and operating points read off the
checkpoint's curve (built once per loaded checkpoint).
"""

from __future__ import annotations

import hashlib
import os
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import skarvel_core_ext as sk
from skarvel import checkpoint_file
from skarvel.errors import InputError
from skarvel.router import Decision, Router


def read_checkpoint(path: str | os.PathLike[str]) -> tuple[sk.SkarvelCheckpoint, str]:
    """Reads and validates a checkpoint file; returns it with the SHA-256 of its bytes.

    The file is read once, so the identity always belongs to the bytes that were loaded,
    even when the file is replaced while it is read. Raises ValueError with the reader's
    problem (the caller names the file).
    """
    data = Path(path).read_bytes()
    try:
        checkpoint = checkpoint_file.read_checkpoint(data, name=os.fspath(path))
    except InputError as exc:
        raise ValueError(exc.problem) from None
    return checkpoint, hashlib.sha256(data).hexdigest()


# Clients choose cost biases and targets freely; the caches keyed by them stay this small.
_CACHED_KEYS = 256


@dataclass
class LoadedCheckpoint:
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
    _curve: Any = None
    # The default operating point when the service was started at a target.
    default_point: Any = None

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

    def curve(self) -> Any:
        """The checkpoint's own exact cost-quality curve, built on first use and kept: a
        checkpoint never changes while loaded, and building the curve takes milliseconds to
        seconds where reading an operating point off it takes microseconds."""
        with self._curve_lock:
            if self._curve is None:
                from skarvel.curve import exact_curve

                self._curve = exact_curve(self.router.checkpoint)
            return self._curve

    def operating_point(self, target: str, value: float) -> Any:
        """What ``router.cost_bias_for(**{target: value})`` gives, read off ``curve()``
        (the same curve and the same reading), cached per value."""
        from skarvel.tradeoff import operating_point

        key = (target, value)
        hit = self._operating_points.get(key)
        if hit is not None:
            return hit
        hit = operating_point(self.curve(), **{target: value})
        with self._lock:
            if len(self._operating_points) >= _CACHED_KEYS:
                self._operating_points.clear()
            self._operating_points[key] = hit
        return hit


def load(
    path: str | os.PathLike[str],
    cost_bias: float | None,
    target: tuple[str, float] | None = None,
) -> LoadedCheckpoint:
    """Loads the checkpoint at ``path`` into a router (default cost bias ``cost_bias``, or
    the operating point of ``target`` on the checkpoint's own curve: ValueError when the
    checkpoint cannot reach it)."""
    checkpoint, digest = read_checkpoint(path)
    curve = point = None
    if target is not None:
        from skarvel.curve import exact_curve
        from skarvel.tradeoff import operating_point

        curve = exact_curve(checkpoint)
        point = operating_point(curve, **{target[0]: target[1]})
        cost_bias = point.cost_bias
    router = Router(checkpoint) if cost_bias is None else Router(checkpoint, cost_bias=cost_bias)
    return LoadedCheckpoint(
        router=router,
        sha256=digest,
        path=os.fspath(path),
        model_ids=tuple(router.model_ids),
        dim=int(checkpoint.feature_dim),
        embedding_model=str(checkpoint.embedding.model),
        _curve=curve,
        default_point=point,
    )
