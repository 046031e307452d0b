"""Train, extend and judge routers for ``skarvel_core_ext``.

``import skarvel`` needs only NumPy and the extension. Training, plotting and the file
readers for Parquet import their libraries when they are first used; install them with
``pip install 'skarvel-core-ext[train]'``.
"""

from __future__ import annotations

from skarvel.checkpoint import (
    NORMALIZATIONS,
    assign_clusters,
    build_checkpoint,
    checkpoint_from_sums,
    engine_for,
    model_entry,
    normalize,
    normalize_rows,
    write_checkpoint,
)
from skarvel.errors import InputError
from skarvel.evaluate import (
    COST_BIAS_GRID,
    GridStats,
    align_outcomes,
    curve_area,
    evaluate,
    evaluation_from_sums,
    grid_stats,
    model_prices,
    oracle_choices,
    random_mix_quality,
    route_grid,
    summarize,
)
from skarvel.router import DEFAULT_COST_BIAS, Decision, Decisions, Router
from skarvel.stats import cluster_outcome_sums, model_outcome_sums, shrunk_error_rates

__all__ = [
    "COST_BIAS_GRID",
    "DEFAULT_COST_BIAS",
    "NORMALIZATIONS",
    "Decision",
    "Decisions",
    "GridStats",
    "InputError",
    "Router",
    "align_outcomes",
    "assign_clusters",
    "build_checkpoint",
    "checkpoint_from_sums",
    "cluster_outcome_sums",
    "curve_area",
    "engine_for",
    "evaluate",
    "evaluation_from_sums",
    "grid_stats",
    "model_entry",
    "model_outcome_sums",
    "model_prices",
    "normalize",
    "normalize_rows",
    "oracle_choices",
    "random_mix_quality",
    "route_grid",
    "shrunk_error_rates",
    "summarize",
    "write_checkpoint",
]
