"""Train, extend and judge routers for ``skarvel_core_ext``.

``import skarvel`` needs only NumPy and the extension. Training, plotting and the file
readers for Parquet import their libraries when they are first used; install them with
``pip install 'skarvel-core-ext[train]'``.
"""

from __future__ import annotations

from skarvel.checkpoint import build_checkpoint, checkpoint_from_sums, model_entry
from skarvel.checkpoint_file import write_checkpoint
from skarvel.curve import Curve, Step, curve_from_cluster_sums, exact_curve
from skarvel.defaults import COST_BIAS_GRID, DEFAULT_COST_BIAS, NORMALIZATIONS
from skarvel.edit import add_model
from skarvel.engines import assign_clusters, engine_for
from skarvel.errors import InputError, WriteError
from skarvel.evaluate import (
    GridStats,
    align_outcomes,
    evaluate,
    evaluation_from_sums,
    grid_stats,
    oracle_choices,
    route_grid,
    summarize,
)
from skarvel.normalization import normalize, normalize_rows
from skarvel.router import Decision, Decisions, Router
from skarvel.scoring import model_prices
from skarvel.stats import cluster_outcome_sums, model_outcome_sums, shrunk_error_rates
from skarvel.tradeoff import (
    Mix,
    OperatingPoint,
    curve_area,
    mix_for_price,
    mix_for_quality,
    operating_point,
    random_mix_quality,
)

__all__ = [
    "COST_BIAS_GRID",
    "DEFAULT_COST_BIAS",
    "NORMALIZATIONS",
    "Curve",
    "Decision",
    "Decisions",
    "GridStats",
    "InputError",
    "Mix",
    "OperatingPoint",
    "Router",
    "Step",
    "WriteError",
    "add_model",
    "align_outcomes",
    "assign_clusters",
    "build_checkpoint",
    "checkpoint_from_sums",
    "cluster_outcome_sums",
    "curve_area",
    "curve_from_cluster_sums",
    "engine_for",
    "evaluate",
    "evaluation_from_sums",
    "exact_curve",
    "grid_stats",
    "mix_for_price",
    "mix_for_quality",
    "model_entry",
    "model_outcome_sums",
    "model_prices",
    "normalize",
    "normalize_rows",
    "operating_point",
    "oracle_choices",
    "random_mix_quality",
    "route_grid",
    "shrunk_error_rates",
    "summarize",
    "write_checkpoint",
]
