"""Clusters crossed with slabs along the models' gain direction: the engine routes the
product exactly as it was built, the trend finds a planted direction, and training with
slabs wins where which model is right varies smoothly along a direction."""

from __future__ import annotations

import numpy as np
import pytest

from skarvel.engines import assign_clusters
from skarvel.inputs import EvaluationSet
from skarvel.slabs import gain_trend, nearest_position, slabs_for
from skarvel.train import TrainSettings, train

PRICES = {"cheap": (0.5, 0.5), "dear": (10.0, 10.0)}


def trend_set(seed: int = 0, n: int = 1200, dim: int = 16):
    """Topics on the unit sphere; the dearer model's edge grows along one direction that
    cuts across them, so no cluster of prompts has one winner."""
    rng = np.random.default_rng(seed)
    topics = rng.normal(size=(6, dim))
    topics[:, 0] = 0.0  # the topics say nothing about the edge
    x = topics[rng.integers(0, 6, n)] + rng.normal(scale=0.3, size=(n, dim))
    x[:, 0] = rng.normal(scale=1.0, size=n)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    s = x @ (np.eye(dim)[0])
    p_dear = 0.9 * np.ones(n)
    p_cheap = np.clip(0.55 + 1.2 * s, 0.05, 0.95)  # right far more often at one end
    y = np.stack([rng.random(n) < p_cheap, rng.random(n) < p_dear], axis=1).astype(float)
    return x.astype(np.float32), y


def test_the_engine_routes_clusters_times_slabs_as_they_were_built():
    x, y = trend_set()
    trend = gain_trend(x.astype(np.float64), y)
    assert trend is not None
    rng = np.random.default_rng(1)
    centers = rng.normal(size=(7, x.shape[1]))
    crossed = slabs_for(centers, trend, x.astype(np.float64), 5)
    assert np.allclose(crossed.centers @ trend.direction, 0.0)
    assert crossed.n_cells == 35 and crossed.cell_centers().shape == (35, x.shape[1])
    by_parts = crossed.cell_ids(x.astype(np.float64))
    engine_ids, _ = assign_clusters(crossed.cell_centers(), x.astype(np.float64), "float64")
    assert np.array_equal(by_parts, engine_ids)


def test_the_trend_finds_the_direction_the_models_differ_along():
    x, y = trend_set()
    trend = gain_trend(x.astype(np.float64), y)
    assert trend is not None
    assert abs(trend.direction[0]) > 0.8  # the planted axis (either sign); chance is ~0.25
    # The cheap model's line rises along the direction as the planted rate does.
    assert np.sign(trend.slopes[0]) == np.sign(trend.direction[0])
    assert gain_trend(x.astype(np.float64), y[:, :1]) is None  # one model
    assert gain_trend(x.astype(np.float64), np.stack([y[:, 0], y[:, 0]], 1)) is None


@pytest.mark.parametrize(
    "t, positions, expected",
    [
        ([-5.0, 0.0, 0.49, 0.51, 9.0], [0.0, 1.0], [0, 0, 0, 1, 1]),
        ([3.0, -3.0], [0.5], [0, 0]),
    ],
)
def test_nearest_position(t, positions, expected):
    got = nearest_position(np.array(t), np.array(positions))
    assert got.tolist() == expected


def test_slabs_win_where_the_edge_varies_along_a_direction():
    x, y = trend_set()
    data = EvaluationSet(x, y, list(PRICES), "trend.npz")
    # Nothing remembered: in 16 dimensions most prompts have a close neighbour, and the
    # comparison is of the clusters' rates.
    common = dict(n_clusters=8, smoothing=0.25, test_fraction=0.3, random_state=3, remember=0)
    plain = train(data, PRICES, "test/embedder", TrainSettings(**common))
    crossed = train(data, PRICES, "test/embedder", TrainSettings(**common, slabs=8))
    assert crossed.checkpoint.n_clusters == 64 and plain.checkpoint.n_clusters == 8
    assert (crossed.used["kmeans_clusters"], crossed.used["slabs"]) == (8, 8)
    # Judged on the same held-out rows: the area under the tradeoff is larger with slabs.
    a_plain, a_crossed = (r.evaluation["figures"]["apgr"] for r in (plain, crossed))
    assert a_crossed > a_plain + 0.1
    # Every cell has a rate, also those no training prompt fell in.
    rates = np.array([m.error_rates for m in crossed.checkpoint.models])
    assert np.isfinite(rates).all() and (rates >= 0).all() and (rates <= 1).all()
    # Chosen by cross-validation, the slabs win here too.
    auto = train(data, PRICES, "test/embedder", TrainSettings(**common, slabs="auto"))
    assert auto.used["slabs"] == 16
    assert {r["slabs"] for r in auto.sweep} == {1, 16}


def test_slabs_setting_is_checked():
    x, y = trend_set(n=200)
    data = EvaluationSet(x, y, list(PRICES), "trend.npz")
    with pytest.raises(ValueError, match="slabs must be 'auto' or an integer >= 1, got 0"):
        train(data, PRICES, "test/embedder", TrainSettings(n_clusters=4, slabs=0))
    for bad, message in [
        ({"remember": -1}, "remember must be 'auto' or an integer >= 0, got -1"),
        ({"remember": True}, "remember must be 'auto' or an integer >= 0, got True"),
        ({"remember_similarity": 1.0}, "remember_similarity must lie strictly between 0 and 1"),
    ]:
        with pytest.raises(ValueError, match=message):
            train(data, PRICES, "test/embedder", TrainSettings(n_clusters=4, **bad))
