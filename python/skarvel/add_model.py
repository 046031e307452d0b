"""Adding a model to a checkpoint without re-clustering."""

from __future__ import annotations

import json
from typing import Any

import numpy as np

import skarvel_core_ext as sk
from skarvel.checkpoint import engine_for, model_entry, normalize
from skarvel.errors import InputError
from skarvel.stats import DEFAULT_PRIOR_STRENGTH, cluster_outcome_sums, shrunk_error_rates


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
    if np.isnan(y).all():
        raise InputError(source, f"model '{model_id}' has no evaluated prompt")
    ids, _, _ = engine_for(checkpoint).route_arrays(normalize(x, checkpoint))
    sums, counts = cluster_outcome_sums(ids, y, checkpoint.n_clusters)
    rates = shrunk_error_rates(sums, counts, prior_strength)[:, 0]
    # The writer prints every number with the digits of its double value, so reading the
    # text back reproduces the existing centres, models and metrics exactly.
    doc = json.loads(checkpoint.to_json_string())
    doc["models"].append(model_entry(model_id, price[0], price[1], rates))
    return sk.SkarvelCheckpoint.from_json_string(json.dumps(doc, allow_nan=False))
