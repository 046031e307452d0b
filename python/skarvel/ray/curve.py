"""The exact cost-quality curve of labelled prompts held in a Ray dataset.

Workers reduce their batches to per-cluster outcome sums and counts (the job of
``skarvel.ray.cluster_outcome_sums_dataset``); the driver turns the totals into the curve
with ``skarvel.curve.curve_from_cluster_sums``. Those statistics are exactly the ones the
local ``exact_curve`` adds up, so both give the same steps, prices and qualities. The
bootstrap interval needs the prompts themselves and is not computed here.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import skarvel_core_ext as sk
from skarvel.curve import Curve, curve_from_cluster_sums

if TYPE_CHECKING:
    import ray.data


def exact_curve_dataset(
    dataset: ray.data.Dataset,
    checkpoint: sk.SkarvelCheckpoint,
    *,
    verify: bool = True,
    **options: Any,
) -> Curve:
    """The measured exact curve of ``checkpoint`` on ``dataset``, computed by Ray.

    Rows carry the embedding column and one outcome column per checkpoint model (null
    where not evaluated). Options (keywords) are those of
    ``skarvel.ray.cluster_outcome_sums_dataset``: ``embedding_column``,
    ``outcome_columns``, ``batch_size``, ``concurrency``, ``num_cpus``.
    """
    from skarvel.ray.jobs import cluster_statistics_dataset

    ids = [m.model_id for m in checkpoint.models]
    sums, counts, sizes, _assigner = cluster_statistics_dataset(dataset, checkpoint, ids, **options)
    return curve_from_cluster_sums(checkpoint, sums, counts, sizes, verify=verify)
