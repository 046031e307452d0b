"""Remembered prompts: a remembered cell is reached by its prompt's near-duplicates and by
nothing else, its rates are the prompt's outcomes with the cell's worth ``strength``
prompts, and training remembers prompts where prompts repeat and not where they do not."""

from __future__ import annotations

import numpy as np
import pytest

from skarvel.engines import assign_clusters
from skarvel.inputs import EvaluationSet
from skarvel.remember import remembered_cells
from skarvel.train import TrainSettings, train

PRICES = {"cheap": (0.5, 0.5), "dear": (10.0, 10.0)}


def unit(a: np.ndarray) -> np.ndarray:
    return a / np.linalg.norm(a, axis=-1, keepdims=True)


def toward(u: np.ndarray, similarity: float, rng: np.random.Generator) -> np.ndarray:
    """A unit vector at exactly ``similarity`` to the unit ``u``."""
    v = rng.normal(size=u.shape)
    v = unit(v - (v @ u) * u)
    return similarity * u + np.sqrt(1.0 - similarity**2) * v


def topic_rows(rng: np.random.Generator, n: int, dim: int = 24) -> np.ndarray:
    topics = rng.normal(size=(4, dim))
    return unit(topics[rng.integers(0, 4, n)] + rng.normal(scale=0.8, size=(n, dim)))


def test_a_remembered_cell_takes_near_duplicates_and_leaves_the_rest():
    rng = np.random.default_rng(0)
    x = topic_rows(rng, 400)
    centers = np.stack([x[i::4].mean(axis=0) for i in range(4)])
    correct = np.full((4, 2), 0.5)
    y = np.full((400, 2), 0.5)
    y[7] = (0.0, 1.0)  # the one prompt the clusters cannot foretell
    ids = assign_clusters(centers, x, "float64")[0]
    kept = remembered_cells(
        x, y, centers, correct, ids, budget=10, similarity=0.95, strength=1.0, dtype="float64"
    )
    assert kept.n_cells == 1 and kept.prompts.tolist() == [1]
    assert np.allclose(kept.correct, [[0.25, 0.75]])  # (outcome + 1 x cell's) / 2
    cells = np.vstack([centers, kept.centers])
    before, _ = assign_clusters(centers, x, "float64")
    after, _ = assign_clusters(cells, x, "float64")
    assert after[7] == 4
    moved = np.flatnonzero(after != before)
    assert moved.tolist() == [7]  # no other training prompt is taken
    near = np.stack([toward(x[7], 0.985, rng) for _ in range(20)])
    far = np.stack([toward(x[7], 0.9, rng) for _ in range(20)])
    assert (assign_clusters(cells, near, "float64")[0] == 4).all()
    assert (assign_clusters(cells, far, "float64")[0] < 4).all()


def test_the_most_surprising_prompts_are_remembered_and_near_duplicates_share_a_cell():
    rng = np.random.default_rng(1)
    x = topic_rows(rng, 300)
    centers = unit(rng.normal(size=(3, x.shape[1]))) * 0.5
    correct = np.full((3, 2), 0.8)
    y = np.full((300, 2), 0.8)
    y[[10, 20, 30], 0] = 0.0  # surprise 0.8 each
    y[40, 0] = 0.5  # surprise 0.3
    x[11] = toward(x[10], 0.99, rng)  # a near-duplicate of 10, as surprising
    y[11] = y[10]
    y[11, 1] = np.nan  # not evaluated for the dear model
    ids = assign_clusters(centers, x, "float64")[0]
    kept = remembered_cells(
        x, y, centers, correct, ids, budget=4, similarity=0.95, strength=1.0, dtype="float64"
    )
    # 10 and 11 share a cell: the four most surprising make three cells; 40 is left out.
    assert sorted(kept.prompts.tolist()) == [1, 1, 2]
    shared = int(np.argmax(kept.prompts))
    assert np.allclose(kept.correct[shared], [(0 + 0 + 0.8) / 3, (0.8 + 0.8) / 2])
    assert remembered_cells(x, y, centers, correct, ids, 0, 0.95, 1.0, "float64").n_cells == 0
    plain = remembered_cells(
        x, np.full((300, 2), 0.8), centers, correct, ids, 9, 0.95, 1.0, "float64"
    )
    assert plain.n_cells == 0  # nothing the cells do not already say


def repeated_set(seed: int, n_distinct: int, copies: int, dim: int = 24):
    """Prompts from a few topics where which model is right is the prompt's own (no topic
    tells it), each asked ``copies`` times with small changes."""
    rng = np.random.default_rng(seed)
    base = topic_rows(rng, n_distinct, dim)
    dear_wins = rng.random(n_distinct) < 0.3
    x = np.concatenate([np.stack([toward(u, 0.99, rng) for u in base]) for _ in range(copies)])
    outcome = np.stack([~dear_wins, np.ones(n_distinct, bool)], axis=1).astype(float)
    y = np.tile(outcome, (copies, 1))
    flip = rng.random(y.shape) < 0.1  # the same question is not always answered alike
    y = np.where(flip, 1.0 - y, y)
    return x.astype(np.float32), y


def fit(x, y, **settings):
    data = EvaluationSet(x, y, ["cheap", "dear"], "set")
    return train(data, PRICES, "m", TrainSettings(n_clusters=8, random_state=0, **settings))


def test_training_remembers_prompts_where_they_repeat_and_only_there():
    x, y = repeated_set(0, 400, copies=3)
    auto = fit(x, y)
    off = fit(x, y, remember=0)
    assert auto.used["remembered"] > 100 and auto.used["cells"] == 8
    assert auto.checkpoint.n_clusters == 8 + auto.used["remembered"]
    assert off.used["remembered"] == 0 and off.checkpoint.n_clusters == 8
    # Judged on held-out copies of the training prompts, remembering wins by far.
    assert auto.evaluation is not None and off.evaluation is not None
    assert auto.evaluation["figures"]["apgr"] > off.evaluation["figures"]["apgr"] + 0.1
    # Without repeats the cells remembered would never be reached: none are kept.
    once_x, once_y = repeated_set(1, 1200, copies=1)
    once = fit(once_x, once_y)
    assert once.used["remembered"] == 0 and once.checkpoint.n_clusters == 8


@pytest.mark.parametrize("settings", [{"remember": 50}, {"remember": "auto"}])
def test_rows_that_are_not_unit_length_are_never_remembered(settings):
    x, y = repeated_set(2, 200, copies=3)
    result = fit(x * 3.0, y, normalization="none", **settings)
    assert result.used["remembered"] == 0 and result.checkpoint.n_clusters == 8
