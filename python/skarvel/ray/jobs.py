"""The Ray Data jobs: routing, judging and cluster statistics of a dataset, each a
``map_batches`` over a ``ray.data.Dataset`` (the workers live in ``_workers``, the
driver's helpers in ``_driver``). ``skarvel.ray`` is their public face.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

import skarvel_core_ext as sk
from skarvel.checkpoint import checkpoint_from_sums
from skarvel.curve import Curve, curve_from_cluster_sums
from skarvel.defaults import (
    COST_BIAS_GRID,
    DEFAULT_BATCH_SIZE,
    DEFAULT_CONCURRENCY,
    DEFAULT_COST_BIAS,
    DEFAULT_NUM_CPUS,
    DEFAULT_PRIOR_STRENGTH,
    DEFAULT_THRESHOLD,
)
from skarvel.evaluate import EvaluationSums
from skarvel.ray._driver import (
    Checkpoint,
    assignment,
    compute_strategy,
    msgpack_blob,
    outcome_column_names,
    raising_worker_errors,
    require_ray,
    sum_columns,
)
from skarvel.ray._workers import ClusterSumsWorker, GridSumsWorker, RouteWorker
from skarvel.stats import shrunk_error_rates

if TYPE_CHECKING:
    import ray.data


def route_dataset(
    dataset: ray.data.Dataset,
    checkpoint: Checkpoint,
    *,
    embedding_column: str = "embedding",
    cost_bias: float = DEFAULT_COST_BIAS,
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

    Bad input (an embedding column of the wrong type, width or dtype, missing rows, NaN or
    infinity) fails the job where the result is consumed, with an exception that is a
    ValueError naming the column (and the row, counted within its batch).
    """
    ray = require_ray("route_dataset")
    if isinstance(models, str):
        raise TypeError("models must be a sequence of model ids, not a single string")
    blob = ray.put(msgpack_blob(checkpoint))
    routed = dataset.map_batches(
        RouteWorker,
        fn_constructor_args=(blob, embedding_column, float(cost_bias), list(models), alternatives),
        batch_format="pyarrow",
        batch_size=batch_size,
        compute=compute_strategy(ray, concurrency),
        num_cpus=num_cpus,
    )
    return raising_worker_errors(routed)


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

    Bad input (see ``route_dataset``; an outcome outside [0, 1]) raises the worker's
    ValueError naming the column, chained to Ray's error that carries the worker's trace.
    """
    ray = require_ray("evaluate_dataset")
    cp = (
        checkpoint
        if isinstance(checkpoint, sk.SkarvelCheckpoint)
        else sk.SkarvelCheckpoint.from_msgpack_bytes(msgpack_blob(checkpoint))
    )
    ids = tuple(m.model_id for m in cp.models)
    columns = outcome_column_names(ids, outcome_columns)
    partials = dataset.map_batches(
        GridSumsWorker,
        fn_constructor_args=(
            ray.put(cp.to_msgpack_bytes()),
            embedding_column,
            columns,
            tuple(float(b) for b in grid),
            float(threshold),
        ),
        batch_format="pyarrow",
        batch_size=batch_size,
        compute=compute_strategy(ray, concurrency),
        num_cpus=num_cpus,
    )
    n_ints, n_floats = EvaluationSums.vector_sizes(len(grid), len(ids))
    total = sum_columns(partials, {"ints": (n_ints, np.int64), "floats": (n_floats, np.float64)})
    sums = EvaluationSums.from_vectors(total["ints"], total["floats"], cp, grid)
    rng = (cp.routing.cost_bias_min, cp.routing.cost_bias_max)
    # The exact curve from a second pass (per-cluster sums); without bootstrap intervals,
    # which need the prompts themselves.
    curve = exact_curve_dataset(
        dataset,
        cp,
        embedding_column=embedding_column,
        outcome_columns=outcome_columns,
        batch_size=batch_size,
        concurrency=concurrency,
        num_cpus=num_cpus,
    )
    return sums.report(cost_bias_range=rng, threshold=threshold, curve=curve)


def cluster_outcome_sums_dataset(
    dataset: ray.data.Dataset,
    centers: Checkpoint | Any,
    model_ids: Sequence[str],
    **options: Any,
) -> tuple[np.ndarray, np.ndarray]:
    """Per-cluster, per-model outcome sums and counts over ``dataset``, computed by Ray.

    ``centers`` is a checkpoint (its centres, normalisation and dtype are used; its models
    are not) or a (K, D) array of centres, with ``normalization`` and ``dtype`` saying how
    queries are prepared (by default l2 and float32). With a checkpoint, leave
    ``normalization`` and ``dtype`` out: a value other than the checkpoint's own raises
    ValueError. Every row is assigned to its cluster by the engine, as routing
    assigns it. ``model_ids`` name the outcome columns (or keys of ``outcome_columns``).
    Returns (sums (K, M) float64, counts (K, M) int64), as ``skarvel.cluster_outcome_sums``
    returns for the same rows.

    Options (keywords): ``embedding_column``, ``outcome_columns``, ``normalization``,
    ``dtype``, ``batch_size``, ``concurrency``, ``num_cpus`` as for ``route_dataset`` and
    ``evaluate_dataset``.
    """
    sums, counts, _sizes, _assigner = cluster_statistics_dataset(
        dataset, centers, model_ids, **options
    )
    return sums, counts


def cluster_statistics_dataset(
    dataset: ray.data.Dataset,
    centers: Checkpoint | Any,
    model_ids: Sequence[str],
    *,
    embedding_column: str = "embedding",
    outcome_columns: Mapping[str, str] | None = None,
    normalization: str | None = None,
    dtype: str | None = None,
    batch_size: int = DEFAULT_BATCH_SIZE,
    concurrency: int | tuple[int, int] | None = DEFAULT_CONCURRENCY,
    num_cpus: float = DEFAULT_NUM_CPUS,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, sk.SkarvelCheckpoint]:
    """Sums, counts and cluster sizes (rows per cluster) of ``cluster_outcome_sums_dataset``,
    and the checkpoint that assigned the clusters: its centres, normalisation and dtype.

    Takes the arguments and options of ``cluster_outcome_sums_dataset``."""
    ray = require_ray("cluster_outcome_sums_dataset")
    assigner, blob = assignment(centers, normalization, dtype)
    n_clusters = assigner.n_clusters
    columns = outcome_column_names(model_ids, outcome_columns)
    partials = dataset.map_batches(
        ClusterSumsWorker,
        fn_constructor_args=(ray.put(blob), embedding_column, columns),
        batch_format="pyarrow",
        batch_size=batch_size,
        compute=compute_strategy(ray, concurrency),
        num_cpus=num_cpus,
    )
    size = n_clusters * len(model_ids)
    total = sum_columns(
        partials,
        {
            "sums": (size, np.float64),
            "counts": (size, np.int64),
            "sizes": (n_clusters, np.int64),
        },
    )
    shape = (n_clusters, len(model_ids))
    return total["sums"].reshape(shape), total["counts"].reshape(shape), total["sizes"], assigner


def checkpoint_from_dataset(
    dataset: ray.data.Dataset,
    centers: Checkpoint | Any,
    model_ids: Sequence[str],
    prices: Mapping[str, tuple[float, float]],
    *,
    embedding_model: str,
    embedding_column: str = "embedding",
    outcome_columns: Mapping[str, str] | None = None,
    normalization: str | None = None,
    dtype: str | None = None,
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

    ``centers``, ``normalization`` and ``dtype`` follow the rule of
    ``cluster_outcome_sums_dataset``: a checkpoint given as ``centers`` brings its centres,
    normalisation and dtype to the new checkpoint (not its models), and an explicit value
    other than its own raises ValueError; an array is prepared with ``normalization`` and
    ``dtype`` (by default l2 and float32).
    """
    sums, counts, sizes, assigner = cluster_statistics_dataset(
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
        assigner.cluster_centers,
        sums,
        counts,
        model_ids,
        prices,
        embedding_model=embedding_model,
        prior_strength=prior_strength,
        dtype=assigner.dtype,
        clustering={**(clustering or {}), "normalization": assigner.clustering.normalization},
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
    from skarvel.edit import append_model

    rates = shrunk_error_rates(sums, counts, prior_strength)[:, 0]
    return append_model(checkpoint, model_id, price, rates)


def exact_curve_dataset(
    dataset: ray.data.Dataset,
    checkpoint: sk.SkarvelCheckpoint,
    *,
    verify: bool = True,
    **options: Any,
) -> Curve:
    """The measured exact curve of ``checkpoint`` on ``dataset``, computed by Ray.

    Workers reduce their batches to per-cluster outcome sums and counts (the job of
    ``cluster_statistics_dataset``); the driver turns the totals into the curve with
    ``skarvel.curve.curve_from_cluster_sums``. Those statistics are exactly the ones the
    local ``exact_curve`` adds up, so both give the same steps, prices and qualities. The
    bootstrap interval needs the prompts themselves and is not computed here.

    Rows carry the embedding column and one outcome column per checkpoint model (null
    where not evaluated). Options (keywords) are those of
    ``skarvel.ray.cluster_outcome_sums_dataset``: ``embedding_column``,
    ``outcome_columns``, ``batch_size``, ``concurrency``, ``num_cpus``.
    """
    ids = [m.model_id for m in checkpoint.models]
    sums, counts, sizes, _assigner = cluster_statistics_dataset(dataset, checkpoint, ids, **options)
    return curve_from_cluster_sums(checkpoint, sums, counts, sizes, verify=verify)
