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

from skarvel.defaults import (
    DEFAULT_BATCH_SIZE,
    DEFAULT_CONCURRENCY,
    DEFAULT_COST_BIAS,
    DEFAULT_DTYPE,
    DEFAULT_NORMALIZATION,
    DEFAULT_NUM_CPUS,
)
from skarvel.ray._arrow import embedding_matrix, outcome_matrix
from skarvel.ray._driver import RAY_EXTRA_HINT, Checkpoint
from skarvel.ray.jobs import (
    add_model_from_dataset,
    checkpoint_from_dataset,
    cluster_outcome_sums_dataset,
    cluster_statistics_dataset,
    evaluate_dataset,
    exact_curve_dataset,
    route_dataset,
)

__all__ = [
    "DEFAULT_BATCH_SIZE",
    "DEFAULT_CONCURRENCY",
    "DEFAULT_COST_BIAS",
    "DEFAULT_DTYPE",
    "DEFAULT_NORMALIZATION",
    "DEFAULT_NUM_CPUS",
    "RAY_EXTRA_HINT",
    "Checkpoint",
    "add_model_from_dataset",
    "checkpoint_from_dataset",
    "cluster_outcome_sums_dataset",
    "cluster_statistics_dataset",
    "embedding_matrix",
    "evaluate_dataset",
    "exact_curve_dataset",
    "outcome_matrix",
    "route_dataset",
]
