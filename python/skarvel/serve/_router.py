"""The routers the service holds: one loaded checkpoint, its identity and its rankings.

The service talks to ``skarvel.Router``. A build of the package without it still serves,
through a small stand-in with the same calls (``route`` on one row or a batch, the
properties the service reads), so the rest of the service depends on that surface only.
"""

from __future__ import annotations

import hashlib
import os
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

import skarvel_core_ext as sk
from skarvel.checkpoint import engine_for, normalize


def _router_class() -> Any:
    try:
        from skarvel import Router  # type: ignore[attr-defined,unused-ignore]
    except ImportError:
        return _StandInRouter
    return Router


class _StandInDecision:
    def __init__(self, **kw: Any) -> None:
        self.__dict__.update(kw)


class _StandInRouter:
    """Routes through the engine directly when the package has no ``Router`` yet."""

    def __init__(self, checkpoint: sk.SkarvelCheckpoint, *, cost_bias: float = 0.5) -> None:
        self.checkpoint = checkpoint
        self.cost_bias = float(cost_bias)
        self._engine = engine_for(checkpoint)
        self.model_ids = tuple(m.model_id for m in checkpoint.models)
        self.prices = np.array([m.cost_per_1m_tokens() for m in checkpoint.models])
        self._errors = np.array([m.error_rates for m in checkpoint.models], dtype=np.float64)
        self.dim = int(checkpoint.feature_dim)
        self.embedding_model = str(checkpoint.embedding.model)

    def route(self, x: Any, cost_bias: float | None = None, models: Any = None) -> Any:
        bias = self.cost_bias if cost_bias is None else float(cost_bias)
        if models is not None:
            unknown = [m for m in models if m not in self.model_ids]
            if unknown:
                raise ValueError(f"unknown model ids: {', '.join(unknown)}")
        arr = np.asarray(x, dtype=np.float64)
        if arr.ndim not in (1, 2) or arr.shape[-1] != self.dim:
            raise ValueError(f"expected embeddings of width {self.dim}, got shape {arr.shape}")
        bad = np.flatnonzero(~np.isfinite(arr.reshape(-1, self.dim)).all(axis=1))
        if bad.size:
            raise ValueError(f"rows with NaN or infinite values: {bad[:10].tolist()}")
        rows = normalize(arr.reshape(-1, self.dim), self.checkpoint)
        results = self._engine.route_batch(rows, bias, [] if models is None else list(models))
        index = {m: i for i, m in enumerate(self.model_ids)}
        sel = np.array([index.get(r.selected_model, -1) for r in results], dtype=np.int32)
        cid = np.array([r.cluster_id for r in results], dtype=np.int32)
        q = np.where(sel >= 0, 1.0 - self._errors[np.maximum(sel, 0), cid], np.nan)
        p = np.where(sel >= 0, self.prices[np.maximum(sel, 0)], np.nan)
        if arr.ndim == 1:
            r = results[0]
            return _StandInDecision(
                selected_model=r.selected_model,
                alternatives=tuple(r.alternatives),
                cluster_id=int(r.cluster_id),
                cluster_distance=float(r.cluster_distance),
                expected_quality=float(q[0]),
                price=float(p[0]),
                cost_bias=bias,
            )
        return _StandInDecision(
            cluster_id=cid,
            cluster_distance=np.array([r.cluster_distance for r in results]),
            model_index=sel,
            model_ids=self.model_ids,
            expected_quality=q,
            price=p,
            cost_bias=bias,
        )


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


@dataclass
class Loaded:
    """A router with what the service derives from it once per checkpoint."""

    router: Any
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
    _engine_obj: Any = None

    @property
    def short_id(self) -> str:
        return self.sha256[:12]

    def ranking(
        self, cluster: int, cost_bias: float, models: tuple[str, ...] | None
    ) -> tuple[str, ...]:
        """The models ranked for ``cluster`` (best first), as the engine ranks them."""
        key = (cost_bias, models)
        table = self._rankings.get(key)
        if table is None:
            with self._lock:
                table = self._rankings.setdefault(
                    key, [None] * int(self.router.checkpoint.n_clusters)
                )
        hit = table[cluster]
        if hit is None:
            engine = self._engine()
            centre = np.ascontiguousarray(self.router.checkpoint.cluster_centers[cluster])
            r = engine.route(centre, cost_bias, [] if models is None else list(models))
            hit = (r.selected_model, *r.alternatives)
            table[cluster] = hit
        return hit

    def _engine(self) -> Any:
        if self._engine_obj is None:
            self._engine_obj = engine_for(self.router.checkpoint)
        return self._engine_obj

    def operating_point(self, target: str, value: float) -> Any:
        """``router.cost_bias_for(**{target: value})``, computed once per value."""
        key = (target, value)
        hit = self._operating_points.get(key)
        if hit is None:
            hit = self.router.cost_bias_for(**{target: value})
            self._operating_points[key] = hit
        return hit


def load(path: str | os.PathLike[str], cost_bias: float | None) -> Loaded:
    """Loads the checkpoint at ``path`` into a router (default cost bias ``cost_bias``)."""
    checkpoint, digest = read_checkpoint(path)
    cls = _router_class()
    router = cls(checkpoint) if cost_bias is None else cls(checkpoint, cost_bias=cost_bias)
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
