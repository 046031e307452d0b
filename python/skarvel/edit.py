"""A checkpoint's life after training: what it holds, and new checkpoints with one change.

``add_model``, ``set_price``, ``remove_model`` and ``rename_model`` each return a new
checkpoint in which everything but the change is kept bit for bit (the checkpoint's own
JSON text prints every number with the digits of its double value, so reading it back
reproduces each field).

A price change or a removal moves the cost-bias range that training calibrates
(``skarvel.train.calibrate_cost_bias``: the smallest weight at which the cheapest model
wins every cluster, so that cost_bias 1 is all-cheap). The range is recomputed by that
rule from the checkpoint alone (error rates and prices) when the edited checkpoint's
range is the one the rule gives; a range chosen by hand (``train --cost-bias-range``), one
that an added model has since moved, or one of a checkpoint without cluster sizes is
kept. ``recalibrate=True`` or ``False`` overrides that choice.

``add_model`` appends a model without re-clustering: its error rates come from labelled
prompts, assigned to clusters by the engine, with the shrinkage of training; the range is
kept.

``show_summary`` describes a checkpoint. Traffic shares, expected price and quality are
taken over the training distribution: each cluster weighs as many training prompts as
``metrics.cluster_sizes`` records, or all clusters weigh the same when it records none.
"""

from __future__ import annotations

import json
import math
from typing import Any

import numpy as np

import skarvel_core_ext as sk
from skarvel.checkpoint import model_entry
from skarvel.defaults import DEFAULT_PRIOR_STRENGTH
from skarvel.engines import engine_for
from skarvel.errors import InputError
from skarvel.evaluate import HEADLINE_BIASES, check_outcome_range
from skarvel.inputs import prepared_embeddings
from skarvel.scoring import cluster_choices, error_rate_table, model_prices
from skarvel.stats import cluster_outcome_sums, shrunk_error_rates
from skarvel.train import calibrate_cost_bias

# How far a stored range may sit from the rule's result and still count as calibrated:
# training rounds prices to single precision only once (the checkpoint twice), which can
# move the result by an ulp or two of single precision.
_CALIBRATED_RTOL = 1e-5

# Checkpoints store prices in single precision: larger prices would become infinite.
FLOAT32_MAX = float(np.finfo(np.float32).max)

# Where the cluster weights of ``show_summary`` come from (its "weights" value).
WEIGHTS_SIZES = "cluster_sizes"
WEIGHTS_EQUAL = "equal"


def _doc(checkpoint: sk.SkarvelCheckpoint) -> dict[str, Any]:
    doc: dict[str, Any] = json.loads(checkpoint.to_json_string())
    return doc


def _from_doc(doc: dict[str, Any]) -> sk.SkarvelCheckpoint:
    return sk.SkarvelCheckpoint.from_json_string(json.dumps(doc, allow_nan=False))


def _model_position(checkpoint: sk.SkarvelCheckpoint, model_id: str, source: str) -> int:
    ids = [m.model_id for m in checkpoint.models]
    if model_id not in ids:
        raise InputError(
            source, f"no model '{model_id}' (the checkpoint holds {', '.join(map(repr, ids))})"
        )
    return ids.index(model_id)


def cluster_weights(checkpoint: sk.SkarvelCheckpoint) -> tuple[np.ndarray, str]:
    """Each cluster's weight in the training distribution, summing to 1, and its source.

    The source is ``WEIGHTS_SIZES`` when ``metrics.cluster_sizes`` holds one positive-sum
    count per cluster, otherwise ``WEIGHTS_EQUAL`` (every cluster weighs the same).
    """
    k = int(checkpoint.n_clusters)
    sizes = checkpoint.metrics.cluster_sizes
    if sizes is not None and len(sizes) == k:
        w = np.asarray(sizes, dtype=np.float64)
        if (w >= 0).all() and w.sum() > 0:
            return w / w.sum(), WEIGHTS_SIZES
    return np.full(k, 1.0 / k), WEIGHTS_EQUAL


def calibrated_range(checkpoint: sk.SkarvelCheckpoint) -> tuple[float, float] | None:
    """The cost-bias range training calibrates, computed from the checkpoint alone.

    (0, ``calibrate_cost_bias``) over its error rates and prices; None when the checkpoint
    records no cluster sizes (one per cluster), which marks a checkpoint not made by
    training, whose range is its author's.
    """
    if cluster_weights(checkpoint)[1] != WEIGHTS_SIZES:
        return None
    prices = [
        (float(m.cost_per_1m_input_tokens), float(m.cost_per_1m_output_tokens))
        for m in checkpoint.models
    ]
    return (0.0, calibrate_cost_bias(error_rate_table(checkpoint), prices))


def range_is_calibrated(checkpoint: sk.SkarvelCheckpoint) -> bool:
    """True when the checkpoint's cost-bias range is the one ``calibrated_range`` gives."""
    rule = calibrated_range(checkpoint)
    if rule is None:
        return False
    r = checkpoint.routing
    return r.cost_bias_min == rule[0] and math.isclose(
        r.cost_bias_max, rule[1], rel_tol=_CALIBRATED_RTOL
    )


def _with_range(
    old: sk.SkarvelCheckpoint, doc: dict[str, Any], recalibrate: bool | None, source: str
) -> sk.SkarvelCheckpoint:
    """The edited checkpoint ``doc``, its range recomputed when ``recalibrate`` says so
    (None: when ``old``'s range is the calibrated one)."""
    new = _from_doc(doc)
    if recalibrate is None:
        recalibrate = range_is_calibrated(old)
    if not recalibrate:
        return new
    bias_range = calibrated_range(new)
    if bias_range is None:
        raise InputError(
            source,
            "cannot recalibrate the cost-bias range: the checkpoint records no cluster sizes",
        )
    doc["routing"]["cost_bias_min"], doc["routing"]["cost_bias_max"] = bias_range
    return _from_doc(doc)


def _checked_price(value: float, what: str) -> float:
    price = float(value)
    if not (math.isfinite(price) and 0 <= price <= FLOAT32_MAX):
        raise ValueError(f"{what} price must be a finite number >= 0, got {value}")
    return price


def append_model(
    checkpoint: sk.SkarvelCheckpoint,
    model_id: str,
    price: tuple[float, float],
    error_rates: Any,
) -> sk.SkarvelCheckpoint:
    """A new checkpoint with one model appended: ``price`` its (input, output) price per 1M
    tokens, ``error_rates`` one per cluster. Everything else, the cost-bias range
    included, is kept bit for bit."""
    doc = _doc(checkpoint)
    doc["models"].append(model_entry(model_id, price[0], price[1], error_rates))
    return _from_doc(doc)


def add_model(
    checkpoint: sk.SkarvelCheckpoint,
    embeddings: Any,
    outcomes: Any,
    model_id: str,
    price: tuple[float, float],
    prior_strength: float = DEFAULT_PRIOR_STRENGTH,
    source: str = "data",
) -> sk.SkarvelCheckpoint:
    """A new checkpoint with one model appended; everything else is kept bit for bit.

    ``embeddings`` (N, D) are raw prompts (normalised here as the checkpoint says),
    ``outcomes`` (N,) the new model's outcomes on them (NaN = not evaluated), ``price`` its
    (input, output) price per 1M tokens. Prompts are assigned to clusters by the engine and
    the error rates are estimated with the same shrinkage as in training.
    """
    if any(m.model_id == model_id for m in checkpoint.models):
        raise InputError(source, f"model id '{model_id}' is already in the checkpoint")
    x = np.asarray(embeddings)
    if x.ndim != 2 or x.shape[1] != checkpoint.feature_dim:
        raise InputError(
            source,
            f"shape mismatch: embeddings of shape {x.shape} for a checkpoint of dimension "
            f"{checkpoint.feature_dim}",
        )
    y = np.asarray(outcomes, dtype=np.float64).reshape(-1, 1)
    if y.shape[0] != x.shape[0]:
        raise InputError(source, f"shape mismatch: {x.shape[0]} embeddings, {y.shape[0]} outcomes")
    try:
        check_outcome_range(y, (model_id,))
    except ValueError as exc:
        raise InputError(source, str(exc)) from None
    if np.isnan(y).all():
        raise InputError(source, f"model '{model_id}' has no evaluated prompt")
    prepared = prepared_embeddings(x, checkpoint.clustering.normalization, checkpoint.dtype, source)
    ids, _, _ = engine_for(checkpoint).route_arrays(prepared)
    sums, counts = cluster_outcome_sums(ids, y, checkpoint.n_clusters)
    rates = shrunk_error_rates(sums, counts, prior_strength)[:, 0]
    return append_model(checkpoint, model_id, price, rates)


def set_price(
    checkpoint: sk.SkarvelCheckpoint,
    model_id: str,
    input_price: float | None = None,
    output_price: float | None = None,
    *,
    recalibrate: bool | None = None,
    source: str = "checkpoint",
) -> sk.SkarvelCheckpoint:
    """A new checkpoint with new prices (per 1M input / output tokens) for ``model_id``.

    A price left as None is kept. The cost-bias range is recomputed as the module
    describes. ``source`` names the checkpoint in error messages (``InputError``).
    """
    if input_price is None and output_price is None:
        raise ValueError("give an input price, an output price or both")
    j = _model_position(checkpoint, model_id, source)
    doc = _doc(checkpoint)
    entry = doc["models"][j]
    if input_price is not None:
        entry["cost_per_1m_input_tokens"] = _checked_price(input_price, "input")
    if output_price is not None:
        entry["cost_per_1m_output_tokens"] = _checked_price(output_price, "output")
    return _with_range(checkpoint, doc, recalibrate, source)


def remove_model(
    checkpoint: sk.SkarvelCheckpoint,
    model_id: str,
    *,
    recalibrate: bool | None = None,
    source: str = "checkpoint",
) -> sk.SkarvelCheckpoint:
    """A new checkpoint without ``model_id``; the cost-bias range is recomputed as the
    module describes. Removing the only model raises ``InputError``."""
    j = _model_position(checkpoint, model_id, source)
    if len(checkpoint.models) == 1:
        raise InputError(source, f"cannot remove '{model_id}': it is the only model")
    doc = _doc(checkpoint)
    del doc["models"][j]
    return _with_range(checkpoint, doc, recalibrate, source)


def rename_model(
    checkpoint: sk.SkarvelCheckpoint, old_id: str, new_id: str, *, source: str = "checkpoint"
) -> sk.SkarvelCheckpoint:
    """A new checkpoint in which model ``old_id`` is called ``new_id``; nothing else changes."""
    j = _model_position(checkpoint, old_id, source)
    if not new_id:
        raise ValueError("the new model id is empty")
    if any(m.model_id == new_id for m in checkpoint.models):
        raise InputError(source, f"model id '{new_id}' is already in the checkpoint")
    doc = _doc(checkpoint)
    doc["models"][j]["model_id"] = new_id
    return _from_doc(doc)


def show_summary(
    checkpoint: sk.SkarvelCheckpoint, cost_biases: tuple[float, ...] = HEADLINE_BIASES
) -> dict[str, Any]:
    """What a checkpoint holds, as plain JSON-ready values.

    Keys: ``n_clusters``, ``dim``, ``dtype``, ``normalization``, ``embedding_model``,
    ``version``, ``cost_bias_range`` [min, max], ``calibrated_range`` (the range training's
    rule gives for this checkpoint, or None without cluster sizes), ``n_samples``,
    ``weights`` ("cluster_sizes" or "equal"), ``cost_biases``; ``models``: per model
    ``model_id``, ``input_price``, ``output_price``, ``price`` (their mean as the engine
    computes it), ``mean_error`` (weighted over clusters) and ``traffic_share`` (one share
    per cost bias); ``points``: per cost bias its ``expected_price`` and
    ``expected_quality`` over the weighted clusters.
    """
    weights, source = cluster_weights(checkpoint)
    rates = error_rate_table(checkpoint).astype(np.float64)
    prices = model_prices(checkpoint)
    clusters = np.arange(rates.shape[0])
    shares = []
    points = []
    for bias in cost_biases:
        choice = cluster_choices(checkpoint, bias)
        shares.append(np.bincount(choice, weights=weights, minlength=len(prices)))
        points.append(
            {
                "cost_bias": float(bias),
                "expected_price": float(weights @ prices[choice]),
                "expected_quality": float(weights @ (1.0 - rates[clusters, choice])),
            }
        )
    mean_error = weights @ rates
    r = checkpoint.routing
    rule = calibrated_range(checkpoint)
    n_samples = checkpoint.metrics.n_samples
    return {
        "n_clusters": int(checkpoint.n_clusters),
        "dim": int(checkpoint.feature_dim),
        "dtype": checkpoint.dtype,
        "normalization": checkpoint.clustering.normalization,
        "embedding_model": checkpoint.embedding_model,
        "version": checkpoint.version,
        "cost_bias_range": [float(r.cost_bias_min), float(r.cost_bias_max)],
        "calibrated_range": None if rule is None else list(rule),
        "n_samples": None if n_samples is None else int(n_samples),
        "weights": source,
        "cost_biases": [float(b) for b in cost_biases],
        "models": [
            {
                "model_id": m.model_id,
                "input_price": float(m.cost_per_1m_input_tokens),
                "output_price": float(m.cost_per_1m_output_tokens),
                "price": float(prices[j]),
                "mean_error": float(mean_error[j]),
                "traffic_share": [float(s[j]) for s in shares],
            }
            for j, m in enumerate(checkpoint.models)
        ],
        "points": points,
    }


def format_summary(summary: dict[str, Any]) -> str:
    """``show_summary``'s dict as the text ``skarvel show`` prints."""
    lo, hi = summary["cost_bias_range"]
    rule = summary["calibrated_range"]
    if rule is None:
        how = "no cluster sizes recorded, so no calibration to compare with"
    elif math.isclose(hi, rule[1], rel_tol=_CALIBRATED_RTOL) and lo == rule[0]:
        how = "calibrated by the training rule"
    else:
        how = f"not the calibrated {rule[0]:g} .. {rule[1]:g}"
    if summary["weights"] != WEIGHTS_SIZES:
        weights = "every cluster weighs the same (the checkpoint records no cluster sizes)"
    elif summary["n_samples"] is None:
        weights = "clusters weigh their share of the training prompts"
    else:
        weights = f"clusters weigh their share of the {summary['n_samples']} training prompts"
    biases = summary["cost_biases"]
    head = "".join(f"  share@{b:g}" for b in biases)
    width = max(len("model"), *(len(m["model_id"]) for m in summary["models"]))
    lines = [
        f"{summary['n_clusters']} clusters x {summary['dim']} dims, {summary['dtype']}, "
        f"normalization {summary['normalization']}, embedding model "
        f"{summary['embedding_model']}",
        f"cost-bias range {lo:g} .. {hi:g} ({how})",
        f"traffic: {weights}",
        "",
        f"{'model':<{width}}  {'input':>9}  {'output':>9}  {'price':>9}  {'error':>6}{head}",
    ]
    for m in summary["models"]:
        cells = "".join(
            f"  {s:>{len(f'share@{b:g}')}.1%}"
            for s, b in zip(m["traffic_share"], biases, strict=True)
        )
        lines.append(
            f"{m['model_id']:<{width}}  {m['input_price']:>9.4g}  {m['output_price']:>9.4g}  "
            f"{m['price']:>9.4g}  {m['mean_error']:>6.3f}{cells}"
        )
    lines.append("")
    for p in summary["points"]:
        lines.append(
            f"cost_bias {p['cost_bias']:g}: expected price {p['expected_price']:.4g} per 1M "
            f"tokens, expected quality {p['expected_quality']:.3f}"
        )
    return "\n".join(lines)
