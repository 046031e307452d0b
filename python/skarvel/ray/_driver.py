"""The driver's side of the Ray jobs: importing Ray, shipping the checkpoint, choosing the
worker pool and adding up the sums that the workers stream back."""

from __future__ import annotations

import importlib
import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

import skarvel_core_ext as sk
from skarvel._deps import MissingExtraError
from skarvel.defaults import DEFAULT_DTYPE, DEFAULT_NORMALIZATION
from skarvel.engines import assignment_checkpoint

if TYPE_CHECKING:
    import ray.data

RAY_EXTRA_HINT = "install the Ray extra: pip install 'skarvel-core-ext[ray]'"

Checkpoint = sk.SkarvelCheckpoint | bytes | bytearray | memoryview | str | os.PathLike[str]


def require_ray(purpose: str) -> Any:
    """Imports Ray Data and pyarrow, or raises MissingExtraError naming the extra."""
    try:
        ray = importlib.import_module("ray")
        importlib.import_module("ray.data")
        importlib.import_module("pyarrow")
    except ImportError as exc:
        raise MissingExtraError(f"{purpose} needs Ray Data ({RAY_EXTRA_HINT})") from exc
    return ray


def msgpack_blob(checkpoint: Checkpoint) -> bytes:
    """The MessagePack bytes that workers build their engine from.

    Bytes are passed on unread (the workers read and validate them); a checkpoint object is
    serialised; a path is loaded on the driver, so a file need not exist on the workers.
    """
    if isinstance(checkpoint, sk.SkarvelCheckpoint):
        return checkpoint.to_msgpack_bytes()
    if isinstance(checkpoint, (bytes, bytearray, memoryview)):
        return bytes(checkpoint)
    if isinstance(checkpoint, (str, os.PathLike)):
        from skarvel.checkpoint_file import read_checkpoint

        return read_checkpoint(checkpoint).to_msgpack_bytes()
    raise TypeError(
        "checkpoint must be a SkarvelCheckpoint, MessagePack bytes or a path, "
        f"not {type(checkpoint).__name__}"
    )


def raising_worker_errors(dataset: ray.data.Dataset) -> ray.data.Dataset:
    """``dataset`` on its own copy of its Ray Data context, one in which an exception raised
    by a worker reaches the driver as itself (a ``RayTaskError`` that is also an instance of
    the worker's exception class) instead of inside a ``UserCodeException`` that drops it:
    ``except ValueError`` then catches bad input. The caller's dataset keeps its context.

    Both the copy and the setting belong to the Ray release pinned for the tests; a Ray
    without them runs the job the same way, its errors wrapped as Ray wraps them.
    """
    from ray.data import Dataset

    try:
        out = Dataset.copy(dataset, _deep_copy=True)
    except TypeError:
        return dataset
    if not hasattr(out.context, "raise_original_map_exception"):
        return dataset
    out.context.raise_original_map_exception = True
    return out


def compute_strategy(ray: Any, concurrency: int | tuple[int, int] | None) -> Any:
    if concurrency is None:
        return ray.data.ActorPoolStrategy(min_size=1, max_size=None)
    if isinstance(concurrency, tuple):
        low, high = concurrency
        return ray.data.ActorPoolStrategy(min_size=int(low), max_size=int(high))
    if int(concurrency) < 1:
        raise ValueError(f"concurrency must be at least 1, got {concurrency}")
    return ray.data.ActorPoolStrategy(size=int(concurrency))


def sum_columns(
    partials: ray.data.Dataset, sizes: Mapping[str, tuple[int, Any]]
) -> dict[str, np.ndarray]:
    """Adds up the per-batch sums of each column (zeros when the dataset had no rows).

    Only the per-batch sums stream to the driver, block by block: a few numbers per batch
    of rows. (Ray's own ``aggregate`` gives the same result but starts a shuffle stage with
    workers of its own, which costs more than these sums.)
    """
    from ray.exceptions import RayTaskError

    total = {column: np.zeros(length, dtype=dtype) for column, (length, dtype) in sizes.items()}
    try:
        for batch in raising_worker_errors(partials).iter_batches(
            batch_size=None, batch_format="numpy"
        ):
            for column in sizes:
                values = np.asarray(batch[column])
                if values.size:
                    total[column] += values.reshape(-1, total[column].size).sum(axis=0)
    except RayTaskError as err:
        # Ray's error reads as the worker's whole traceback; bad input is raised as the
        # worker's own one-line ValueError, with Ray's error (and that traceback) as cause.
        if isinstance(err.cause, ValueError):
            raise err.cause from err
        raise
    return total


def outcome_column_names(
    model_ids: Sequence[str], outcome_columns: Mapping[str, str] | None
) -> list[str]:
    mapping = dict(outcome_columns or {})
    unknown = sorted(set(mapping) - set(model_ids))
    if unknown:
        raise ValueError(f"outcome columns given for unknown model(s) {', '.join(unknown)}")
    return [mapping.get(m, m) for m in model_ids]


def assignment(
    centers: Checkpoint | Any, normalization: str | None, dtype: str | None
) -> tuple[sk.SkarvelCheckpoint, bytes]:
    """The checkpoint that assigns rows to clusters, and its MessagePack bytes.

    A checkpoint (an object, its bytes or a file) brings its centres, normalisation and
    dtype; a ``normalization`` or ``dtype`` that differs from its own is an error rather
    than silently losing to it. An array of centres is prepared with ``normalization`` and
    ``dtype`` (by default l2 and float32).
    """
    if not isinstance(
        centers, (sk.SkarvelCheckpoint, bytes, bytearray, memoryview, str, os.PathLike)
    ):
        probe = assignment_checkpoint(
            centers, normalization or DEFAULT_NORMALIZATION, dtype or DEFAULT_DTYPE
        )
        return probe, probe.to_msgpack_bytes()
    blob = msgpack_blob(centers)
    cp = (
        centers
        if isinstance(centers, sk.SkarvelCheckpoint)
        else sk.SkarvelCheckpoint.from_msgpack_bytes(blob)
    )
    for keyword, given, own in (
        ("normalization", normalization, cp.clustering.normalization),
        ("dtype", dtype, cp.dtype),
    ):
        if given is not None and given != own:
            raise ValueError(
                f"{keyword}='{given}' conflicts with the checkpoint's '{own}'; leave {keyword} "
                "out to use the checkpoint's"
            )
    return cp, blob
