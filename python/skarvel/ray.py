"""Routing and judging datasets on Ray Data.

Three jobs, each a ``map_batches`` over a ``ray.data.Dataset`` whose rows carry an
embedding column (a fixed-size list or a one-dimensional tensor column):

- ``route_dataset``: the routing decision of every row, as new columns;
- ``evaluate_dataset``: the evaluation of ``skarvel.evaluate`` (quality, price and shares
  per cost bias, baselines, headline figures) from outcome columns;
- ``cluster_outcome_sums_dataset``, ``checkpoint_from_dataset`` and
  ``add_model_from_dataset``: per-cluster, per-model outcome sums and counts, and the
  checkpoints whose error rates come from them (assembled on the driver).

The checkpoint travels to the workers once, as MessagePack bytes in the object store; each
worker builds one engine from it and routes each batch with one ``route_batch`` call on
one contiguous array. Evaluation and cluster statistics reduce every batch to additive
sums and counts on the workers; only those sums stream to the driver, which adds them up.

Ray is optional: ``pip install 'skarvel-core-ext[ray]'``. This module imports without it;
its functions raise ``MissingExtraError`` (an ``ImportError``) naming the extra.
"""

from __future__ import annotations

import importlib
import json
import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

import skarvel_core_ext as sk
from skarvel._deps import MissingExtraError
from skarvel.checkpoint import (
    build_checkpoint,
    checkpoint_from_sums,
    engine_for,
    model_entry,
    normalize,
)
from skarvel.evaluate import (
    COST_BIAS_GRID,
    DEFAULT_THRESHOLD,
    GridStats,
    evaluation_from_sums,
    grid_stats,
    model_prices,
    oracle_choices,
    route_grid,
)
from skarvel.stats import (
    DEFAULT_PRIOR_STRENGTH,
    cluster_outcome_sums,
    model_outcome_sums,
    shrunk_error_rates,
)

if TYPE_CHECKING:
    import pyarrow as pa
    import ray.data

RAY_EXTRA_HINT = "install the Ray extra: pip install 'skarvel-core-ext[ray]'"

# Rows per batch handed to a worker. Large enough that Ray's fixed cost per batch (30 to
# 50 ms here) is small next to routing it (see bench/bench_ray.py: two workers route 1.2x
# the rate of one process at 4096 rows, 1.4x at 16384), small enough to keep a 1024-wide
# float32 batch at 64 MiB.
DEFAULT_BATCH_SIZE = 16384
# Workers (actors) per job, each holding one engine: by default a pool that Ray grows from
# one worker as CPUs are free. A fixed pool that takes every CPU would leave none for the
# stages before it (reading files, say) and the job would wait forever.
DEFAULT_CONCURRENCY: int | tuple[int, int] | None = None
# CPUs that Ray reserves for each worker: routing a batch is single-threaded.
DEFAULT_NUM_CPUS = 1.0

Checkpoint = sk.SkarvelCheckpoint | bytes | bytearray | memoryview | str | os.PathLike[str]


def _require_ray(purpose: str) -> Any:
    """Imports Ray Data and pyarrow, or raises MissingExtraError naming the extra."""
    try:
        ray = importlib.import_module("ray")
        importlib.import_module("ray.data")
        importlib.import_module("pyarrow")
    except ImportError as exc:
        raise MissingExtraError(f"{purpose} needs Ray Data ({RAY_EXTRA_HINT})") from exc
    return ray


def _checkpoint_bytes(checkpoint: Checkpoint) -> bytes:
    """The MessagePack bytes that workers build their engine from.

    Bytes are passed on unread (the workers read and validate them); a checkpoint object is
    serialised; a path is loaded on the driver, so a file need not exist on the workers.
    """
    if isinstance(checkpoint, sk.SkarvelCheckpoint):
        return checkpoint.to_msgpack_bytes()
    if isinstance(checkpoint, (bytes, bytearray, memoryview)):
        return bytes(checkpoint)
    if isinstance(checkpoint, (str, os.PathLike)):
        return sk.load_checkpoint(os.fspath(checkpoint)).to_msgpack_bytes()
    raise TypeError(
        "checkpoint must be a SkarvelCheckpoint, MessagePack bytes or a path, "
        f"not {type(checkpoint).__name__}"
    )


def _compute(ray: Any, concurrency: int | tuple[int, int] | None) -> Any:
    if concurrency is None:
        return ray.data.ActorPoolStrategy(min_size=1, max_size=None)
    if isinstance(concurrency, tuple):
        low, high = concurrency
        return ray.data.ActorPoolStrategy(min_size=int(low), max_size=int(high))
    if int(concurrency) < 1:
        raise ValueError(f"concurrency must be at least 1, got {concurrency}")
    return ray.data.ActorPoolStrategy(size=int(concurrency))


def _arrow_dtype_name(value_type: Any) -> str:
    try:
        return np.dtype(value_type.to_pandas_dtype()).name
    except (NotImplementedError, TypeError):
        return str(value_type)


def embedding_matrix(table: pa.Table, column: str, dtype: str, dim: int) -> np.ndarray:
    """The embedding column of an Arrow batch as one (rows, dim) array, without copying
    when the batch is one chunk.

    The column must be a fixed-size list or one-dimensional tensor column of ``dtype``
    values, ``dim`` wide, without missing rows; otherwise ValueError naming the column.
    """
    import pyarrow as pa

    if column not in table.column_names:
        raise ValueError(
            f"embedding column '{column}' not found; the dataset has the columns "
            f"{', '.join(table.column_names) or '(none)'}"
        )
    col = table.column(column)
    typ = col.type
    shape = getattr(typ, "shape", None) if isinstance(typ, pa.ExtensionType) else None
    if pa.types.is_fixed_size_list(typ):
        width, value_type, tensor = typ.list_size, typ.value_type, False
    elif shape is not None and len(shape) == 1 and hasattr(typ.storage_type, "value_type"):
        width, value_type, tensor = shape[0], typ.storage_type.value_type, True
    else:
        raise ValueError(
            f"embedding column '{column}' must be a fixed-size list or a one-dimensional "
            f"tensor column, not {typ}"
        )
    found = _arrow_dtype_name(value_type)
    if found != dtype:
        raise ValueError(
            f"embedding column '{column}' holds {found} values, but the checkpoint routes "
            f"{dtype} embeddings; cast the column to {dtype}"
        )
    if width != dim:
        raise ValueError(
            f"embedding column '{column}' is {width} wide, but the checkpoint's embeddings "
            f"have {dim} dimensions"
        )
    if col.null_count:
        raise ValueError(f"embedding column '{column}' has {col.null_count} missing rows")
    parts = []
    for chunk in col.chunks:
        if tensor:
            parts.append(chunk.to_numpy(zero_copy_only=False))
        else:
            parts.append(chunk.flatten().to_numpy(zero_copy_only=False).reshape(-1, dim))
    if not parts:
        return np.empty((0, dim), dtype=dtype)
    x = parts[0] if len(parts) == 1 else np.concatenate(parts)
    return np.ascontiguousarray(x.reshape(-1, dim), dtype=dtype)


def outcome_matrix(table: pa.Table, columns: Sequence[str]) -> np.ndarray:
    """The outcome columns of an Arrow batch as (rows, len(columns)) float64, NaN for a
    missing value. Raises ValueError naming a column that is absent or not numeric."""
    import pyarrow as pa

    out = np.empty((table.num_rows, len(columns)), dtype=np.float64)
    for j, name in enumerate(columns):
        if name not in table.column_names:
            raise ValueError(f"outcome column '{name}' not found in the dataset")
        col = table.column(name)
        if not (pa.types.is_floating(col.type) or pa.types.is_integer(col.type)):
            raise ValueError(f"outcome column '{name}' must be numeric, not {col.type}")
        out[:, j] = col.to_numpy().astype(np.float64, copy=False)
    return out


class _EngineWorker:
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
        return normalize(raw, cp)


class _Router(_EngineWorker):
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


def route_dataset(
    dataset: ray.data.Dataset,
    checkpoint: Checkpoint,
    *,
    embedding_column: str = "embedding",
    cost_bias: float = 0.5,
    models: Sequence[str] = (),
    alternatives: bool = False,
    batch_size: int = DEFAULT_BATCH_SIZE,
    concurrency: int | tuple[int, int] | None = DEFAULT_CONCURRENCY,
    num_cpus: float = DEFAULT_NUM_CPUS,
) -> ray.data.Dataset:
    """Routes every row of ``dataset`` and returns a new (lazy) dataset.

    The result has every column of ``dataset`` except the embedding column, plus
    ``selected_model`` (string), ``cluster_id`` (int32), ``cluster_distance`` (float32 for a
    float32 checkpoint, float64 for float64) and, when ``alternatives`` is true,
    ``alternatives`` (list of strings, best first). Embeddings are normalised as the
    checkpoint says, so pass them raw, in the checkpoint's dtype.

    ``checkpoint``: a ``SkarvelCheckpoint``, its MessagePack bytes, or a checkpoint file
    (read on the driver). ``models`` restricts the candidates as in ``route``.
    ``batch_size`` rows go to one ``route_batch`` call; ``concurrency`` workers (an int for
    a fixed pool, a (min, max) range, or None for a pool that Ray grows from one worker as
    CPUs are free) each reserve ``num_cpus`` CPUs.
    """
    ray = _require_ray("route_dataset")
    if isinstance(models, str):
        raise TypeError("models must be a sequence of model ids, not a single string")
    blob = ray.put(_checkpoint_bytes(checkpoint))
    return dataset.map_batches(
        _Router,
        fn_constructor_args=(blob, embedding_column, float(cost_bias), list(models), alternatives),
        batch_format="pyarrow",
        batch_size=batch_size,
        compute=_compute(ray, concurrency),
        num_cpus=num_cpus,
    )


# --- sums per batch, added up on the driver -----------------------------------------


def _sum_columns(partials: ray.data.Dataset, sizes: Mapping[str, tuple[int, Any]]) -> dict:
    """Adds up the per-batch sums of each column (zeros when the dataset had no rows).

    Only the per-batch sums stream to the driver, block by block: a few numbers per batch
    of rows. (Ray's own ``aggregate`` gives the same result but starts a shuffle stage with
    workers of its own, which costs more than these sums.)
    """
    total = {column: np.zeros(length, dtype=dtype) for column, (length, dtype) in sizes.items()}
    for batch in partials.iter_batches(batch_size=None, batch_format="numpy"):
        for column in sizes:
            values = np.asarray(batch[column])
            if values.size:
                total[column] += values.reshape(-1, total[column].size).sum(axis=0)
    return total


def _outcome_columns(
    model_ids: Sequence[str], outcome_columns: Mapping[str, str] | None
) -> list[str]:
    mapping = dict(outcome_columns or {})
    unknown = sorted(set(mapping) - set(model_ids))
    if unknown:
        raise ValueError(f"outcome columns given for unknown model(s) {', '.join(unknown)}")
    return [mapping.get(m, m) for m in model_ids]


class _GridSums(_EngineWorker):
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
        cp = self._checkpoint
        x = self._embeddings(batch)
        y = outcome_matrix(batch, self._columns)
        prices = model_prices(cp)
        choices = route_grid(cp, x, self._grid, normalized=True)
        stats = grid_stats(choices, y, prices, self._grid)
        oracle = grid_stats(oracle_choices(y, prices, self._threshold)[None, :], y, prices, (0.0,))
        sums, counts = model_outcome_sums(y)
        ints = np.concatenate(
            [
                stats.routed,
                stats.left_out,
                stats.model_counts.ravel(),
                oracle.routed,
                oracle.left_out,
                oracle.model_counts.ravel(),
                counts,
            ]
        ).astype(np.int64)
        floats = np.concatenate(
            [stats.outcome_sum, stats.price_sum, oracle.outcome_sum, oracle.price_sum, sums]
        ).astype(np.float64)
        return {"ints": ints[None, :], "floats": floats[None, :]}


def evaluate_dataset(
    dataset: ray.data.Dataset,
    checkpoint: Checkpoint,
    *,
    embedding_column: str = "embedding",
    outcome_columns: Mapping[str, str] | None = None,
    threshold: float = DEFAULT_THRESHOLD,
    grid: Sequence[float] = COST_BIAS_GRID,
    batch_size: int = DEFAULT_BATCH_SIZE,
    concurrency: int | tuple[int, int] | None = DEFAULT_CONCURRENCY,
    num_cpus: float = DEFAULT_NUM_CPUS,
) -> dict[str, Any]:
    """The evaluation of ``skarvel.evaluate.evaluate``, computed by Ray over ``dataset``.

    Every checkpoint model needs an outcome column (values in [0, 1], null or NaN where
    the model was not evaluated): by default the column named by the model id, or the one
    that ``outcome_columns`` maps it to. Workers route their batches at every grid value
    and reduce them to sums; the report is derived from the added sums on the driver, so
    its counts equal the single-machine evaluation's and its means agree to rounding.
    """
    ray = _require_ray("evaluate_dataset")
    cp = (
        checkpoint
        if isinstance(checkpoint, sk.SkarvelCheckpoint)
        else sk.SkarvelCheckpoint.from_msgpack_bytes(_checkpoint_bytes(checkpoint))
    )
    ids = tuple(m.model_id for m in cp.models)
    columns = _outcome_columns(ids, outcome_columns)
    g, m = len(grid), len(ids)
    partials = dataset.map_batches(
        _GridSums,
        fn_constructor_args=(
            ray.put(cp.to_msgpack_bytes()),
            embedding_column,
            columns,
            tuple(float(b) for b in grid),
            float(threshold),
        ),
        batch_format="pyarrow",
        batch_size=batch_size,
        compute=_compute(ray, concurrency),
        num_cpus=num_cpus,
    )
    n_ints = 2 * g + g * m + 2 + m + m
    n_floats = 2 * g + 2 + m
    total = _sum_columns(partials, {"ints": (n_ints, np.int64), "floats": (n_floats, np.float64)})
    ints, floats = total["ints"], total["floats"]

    def take(arr: np.ndarray, pos: list[int], n: int) -> np.ndarray:
        out = arr[pos[0] : pos[0] + n]
        pos[0] += n
        return out

    pi, pf = [0], [0]
    prices = model_prices(cp)
    grid_t = tuple(float(b) for b in grid)
    stats = GridStats(
        grid=grid_t,
        model_ids=ids,
        prices=prices,
        routed=take(ints, pi, g),
        left_out=take(ints, pi, g),
        outcome_sum=take(floats, pf, g),
        price_sum=take(floats, pf, g),
        model_counts=take(ints, pi, g * m).reshape(g, m),
    )
    oracle = GridStats(
        grid=(0.0,),
        model_ids=ids,
        prices=prices,
        routed=take(ints, pi, 1),
        left_out=take(ints, pi, 1),
        outcome_sum=take(floats, pf, 1),
        price_sum=take(floats, pf, 1),
        model_counts=take(ints, pi, m).reshape(1, m),
    )
    counts = take(ints, pi, m)
    sums = take(floats, pf, m)
    rng = (cp.routing.cost_bias_min, cp.routing.cost_bias_max)
    return evaluation_from_sums(
        stats, sums, counts, oracle, cost_bias_range=rng, threshold=threshold
    )


class _ClusterSums(_EngineWorker):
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


def _assignment_checkpoint(centers: Any, normalization: str, dtype: str) -> sk.SkarvelCheckpoint:
    """A checkpoint that only assigns clusters: the centres and one placeholder model."""
    c = np.asarray(centers, dtype=dtype)
    if c.ndim != 2:
        raise ValueError(f"centres must be 2-D, got {c.ndim} dimensions")
    return build_checkpoint(
        c,
        [model_entry("assign/only", 0.0, 0.0, [0.0] * c.shape[0])],
        embedding_model="assign",
        dtype=dtype,
        clustering={"normalization": normalization},
    )


def cluster_outcome_sums_dataset(
    dataset: ray.data.Dataset,
    centers: Checkpoint | Any,
    model_ids: Sequence[str],
    **options: Any,
) -> tuple[np.ndarray, np.ndarray]:
    """Per-cluster, per-model outcome sums and counts over ``dataset``, computed by Ray.

    ``centers`` is a checkpoint (its centres, normalisation and dtype are used; its models
    are not) or a (K, D) array of centres, with ``normalization`` and ``dtype`` saying how
    queries are prepared. Every row is assigned to its cluster by the engine, as routing
    assigns it. ``model_ids`` name the outcome columns (or keys of ``outcome_columns``).
    Returns (sums (K, M) float64, counts (K, M) int64), as ``skarvel.cluster_outcome_sums``
    returns for the same rows.

    Options (keywords): ``embedding_column``, ``outcome_columns``, ``normalization``,
    ``dtype``, ``batch_size``, ``concurrency``, ``num_cpus`` as for ``route_dataset`` and
    ``evaluate_dataset``.
    """
    sums, counts, _sizes = _cluster_sums(dataset, centers, model_ids, **options)
    return sums, counts


def _cluster_sums(
    dataset: ray.data.Dataset,
    centers: Checkpoint | Any,
    model_ids: Sequence[str],
    *,
    embedding_column: str = "embedding",
    outcome_columns: Mapping[str, str] | None = None,
    normalization: str = "l2",
    dtype: str = "float32",
    batch_size: int = DEFAULT_BATCH_SIZE,
    concurrency: int | tuple[int, int] | None = DEFAULT_CONCURRENCY,
    num_cpus: float = DEFAULT_NUM_CPUS,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Sums, counts and cluster sizes (rows per cluster) of ``cluster_outcome_sums_dataset``."""
    ray = _require_ray("cluster_outcome_sums_dataset")
    if isinstance(centers, (sk.SkarvelCheckpoint, bytes, bytearray, memoryview, str, os.PathLike)):
        blob = _checkpoint_bytes(centers)
        n_clusters = sk.SkarvelCheckpoint.from_msgpack_bytes(blob).n_clusters
    else:
        probe = _assignment_checkpoint(centers, normalization, dtype)
        blob, n_clusters = probe.to_msgpack_bytes(), probe.n_clusters
    columns = _outcome_columns(model_ids, outcome_columns)
    partials = dataset.map_batches(
        _ClusterSums,
        fn_constructor_args=(ray.put(blob), embedding_column, columns),
        batch_format="pyarrow",
        batch_size=batch_size,
        compute=_compute(ray, concurrency),
        num_cpus=num_cpus,
    )
    size = n_clusters * len(model_ids)
    total = _sum_columns(
        partials,
        {
            "sums": (size, np.float64),
            "counts": (size, np.int64),
            "sizes": (n_clusters, np.int64),
        },
    )
    shape = (n_clusters, len(model_ids))
    return total["sums"].reshape(shape), total["counts"].reshape(shape), total["sizes"]


def checkpoint_from_dataset(
    dataset: ray.data.Dataset,
    centers: Any,
    model_ids: Sequence[str],
    prices: Mapping[str, tuple[float, float]],
    *,
    embedding_model: str,
    embedding_column: str = "embedding",
    outcome_columns: Mapping[str, str] | None = None,
    normalization: str = "l2",
    dtype: str = "float32",
    prior_strength: float = DEFAULT_PRIOR_STRENGTH,
    clustering: Mapping[str, Any] | None = None,
    cost_bias_range: tuple[float, float] = (0.0, 1.0),
    metrics: Mapping[str, Any] | None = None,
    batch_size: int = DEFAULT_BATCH_SIZE,
    concurrency: int | tuple[int, int] | None = DEFAULT_CONCURRENCY,
    num_cpus: float = DEFAULT_NUM_CPUS,
) -> sk.SkarvelCheckpoint:
    """A checkpoint for ``centers`` (for example fitted by scikit-learn on a sample on the
    driver) whose error rates come from every row of ``dataset``.

    The per-cluster outcome sums are computed by Ray (``cluster_outcome_sums_dataset``);
    the shrinkage estimate and the checkpoint are made on the driver
    (``skarvel.checkpoint_from_sums``). ``prices`` maps each model id to its (input,
    output) price per 1M tokens.
    """
    if isinstance(centers, sk.SkarvelCheckpoint):
        centers = centers.cluster_centers
    sums, counts, sizes = _cluster_sums(
        dataset,
        centers,
        model_ids,
        embedding_column=embedding_column,
        outcome_columns=outcome_columns,
        normalization=normalization,
        dtype=dtype,
        batch_size=batch_size,
        concurrency=concurrency,
        num_cpus=num_cpus,
    )
    if metrics is None:
        metrics = {"n_samples": int(sizes.sum()), "cluster_sizes": sizes.tolist()}
    return checkpoint_from_sums(
        centers,
        sums,
        counts,
        model_ids,
        prices,
        embedding_model=embedding_model,
        prior_strength=prior_strength,
        dtype=dtype,
        clustering={**(clustering or {}), "normalization": normalization},
        cost_bias_range=cost_bias_range,
        metrics=metrics,
    )


def add_model_from_dataset(
    dataset: ray.data.Dataset,
    checkpoint: sk.SkarvelCheckpoint,
    model_id: str,
    price: tuple[float, float],
    *,
    outcome_column: str | None = None,
    prior_strength: float = DEFAULT_PRIOR_STRENGTH,
    **options: Any,
) -> sk.SkarvelCheckpoint:
    """``skarvel.add_model`` over a dataset: a new checkpoint with ``model_id`` appended.

    The new model's outcomes are in ``outcome_column`` (default: the column named by the
    model id; null or NaN = not evaluated). Its per-cluster sums are computed by Ray with
    the checkpoint's own centres; the shrinkage estimate and the new checkpoint are made on
    the driver, with every existing centre, model and metric kept bit for bit. ``options``
    as for ``cluster_outcome_sums_dataset``.
    """
    if any(m.model_id == model_id for m in checkpoint.models):
        raise ValueError(f"model id '{model_id}' is already in the checkpoint")
    columns = {model_id: outcome_column} if outcome_column else None
    sums, counts = cluster_outcome_sums_dataset(
        dataset, checkpoint, [model_id], outcome_columns=columns, **options
    )
    if counts.sum() == 0:
        raise ValueError(f"model '{model_id}' has no evaluated prompt")
    rates = shrunk_error_rates(sums, counts, prior_strength)[:, 0]
    # The JSON writer prints each number with the digits of its double value, so the text
    # reads back to the same centres, models and metrics.
    doc = json.loads(checkpoint.to_json_string())
    doc["models"].append(model_entry(model_id, price[0], price[1], rates.tolist()))
    return sk.SkarvelCheckpoint.from_json_string(json.dumps(doc, allow_nan=False))
