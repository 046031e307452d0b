"""The Ray workers: each holds one engine, built once from the checkpoint's MessagePack
bytes, and turns every Arrow batch into routed rows or into additive sums."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

import skarvel_core_ext as sk
from skarvel.engines import engine_for
from skarvel.evaluate import evaluation_sums
from skarvel.normalization import normalize
from skarvel.ray._arrow import embedding_matrix, outcome_matrix
from skarvel.stats import cluster_outcome_sums

if TYPE_CHECKING:
    import pyarrow as pa


class EngineWorker:
    """One engine per worker, built from the checkpoint's MessagePack bytes.

    A checkpoint that cannot be read fails here, so the job ends with the reader's own
    message (Ray reports the worker's creation error to the driver).
    """

    def __init__(self, blob: Any, embedding_column: str) -> None:
        import ray

        if isinstance(blob, ray.ObjectRef):
            blob = ray.get(blob)
        checkpoint = sk.SkarvelCheckpoint.from_msgpack_bytes(blob)
        checkpoint.validate()
        self._checkpoint = checkpoint
        self._engine = engine_for(checkpoint)
        self._column = embedding_column

    def _embeddings(self, batch: pa.Table) -> np.ndarray:
        cp = self._checkpoint
        raw = embedding_matrix(batch, self._column, cp.dtype, cp.feature_dim)
        x = normalize(raw, cp)
        # A batch of one Arrow chunk is a read-only view of Arrow's buffer, which "none"
        # hands back as it is; the engine takes writable arrays only.
        return x if x.flags.writeable else x.copy()


class RouteWorker(EngineWorker):
    def __init__(
        self,
        blob: Any,
        embedding_column: str,
        cost_bias: float,
        models: Sequence[str],
        alternatives: bool,
    ) -> None:
        super().__init__(blob, embedding_column)
        self._cost_bias = float(cost_bias)
        self._models = list(models)
        self._alternatives = alternatives

    def __call__(self, batch: pa.Table) -> pa.Table:
        import pyarrow as pa

        x = self._embeddings(batch)
        if self._alternatives:
            # The ranked lists are Python objects per row anyway: every column comes from
            # the results.
            results = self._engine.route_batch(x, self._cost_bias, self._models)
            n = len(results)
            dist_type = np.float64 if self._checkpoint.dtype == "float64" else np.float32
            selected = pa.array([r.selected_model for r in results], pa.string())
            clusters = np.fromiter((r.cluster_id for r in results), np.int32, n)
            distances = np.fromiter((r.cluster_distance for r in results), dist_type, n)
            alternatives = pa.array([r.alternatives for r in results], pa.list_(pa.string()))
        else:
            clusters, distances, chosen = self._engine.route_arrays(
                x, self._cost_bias, self._models
            )
            # Only the ids this batch selects are read ("" where none is), each once.
            picked, slot = np.unique(chosen, return_inverse=True)
            records = self._checkpoint.models
            names = [records[i].model_id if i >= 0 else "" for i in picked.tolist()]
            selected = pa.array(names, pa.string()).take(pa.array(slot))
            alternatives = None
        out = batch.drop_columns([self._column])
        out = out.append_column("selected_model", selected)
        out = out.append_column("cluster_id", pa.array(clusters))
        out = out.append_column("cluster_distance", pa.array(distances))
        if alternatives is not None:
            out = out.append_column("alternatives", alternatives)
        return out


class GridSumsWorker(EngineWorker):
    """Per batch: the grid statistics, the oracle's and each model's outcome sums."""

    def __init__(
        self,
        blob: Any,
        embedding_column: str,
        columns: Sequence[str],
        grid: Sequence[float],
        threshold: float,
    ) -> None:
        super().__init__(blob, embedding_column)
        self._columns = list(columns)
        self._grid = tuple(grid)
        self._threshold = threshold

    def __call__(self, batch: pa.Table) -> dict[str, np.ndarray]:
        x = self._embeddings(batch)
        y = outcome_matrix(batch, self._columns)
        sums = evaluation_sums(self._checkpoint, x, y, self._grid, self._threshold)
        ints, floats = sums.to_vectors()
        return {"ints": ints[None, :], "floats": floats[None, :]}


class ClusterSumsWorker(EngineWorker):
    """Per batch: each row's cluster by the engine, then per-cluster outcome sums."""

    def __init__(self, blob: Any, embedding_column: str, columns: Sequence[str]) -> None:
        super().__init__(blob, embedding_column)
        self._columns = list(columns)

    def __call__(self, batch: pa.Table) -> dict[str, np.ndarray]:
        x = self._embeddings(batch)
        y = outcome_matrix(batch, self._columns)
        ids, _, _ = self._engine.route_arrays(x)
        k = self._engine.n_clusters
        sums, counts = cluster_outcome_sums(ids, y, k)
        sizes = np.bincount(ids, minlength=k).astype(np.int64)
        return {
            "sums": sums.ravel()[None, :],
            "counts": counts.ravel()[None, :],
            "sizes": sizes[None, :],
        }
