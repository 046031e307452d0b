"""Training, shrinkage and adding a model, on the planted set of planted.py."""

from __future__ import annotations

import json

import numpy as np
import pytest

import skarvel
import skarvel_core_ext as sk
from skarvel import add_model
from skarvel.checkpoint import build_checkpoint, model_entry
from skarvel.inputs import EvaluationSet
from skarvel.scoring import score_keys
from skarvel.train import TrainSettings, calibrate_cost_bias, train
from support.planted import EASY, HARD, PRICES, centres, planted_set, round_robin_checkpoint


def route_topics(cp, bias: float) -> list[str]:
    engine = skarvel.engine_for(cp)
    raw = centres() * 2.5  # the engine routes raw vectors: normalise first
    return [r.selected_model for r in engine.route_batch(skarvel.normalize(raw, cp), bias)]


@pytest.fixture(scope="module")
def trained():
    x, y, ids = planted_set()
    settings = TrainSettings(n_clusters=4, test_fraction=0.25, random_state=3)
    return train(EvaluationSet(x, y, ids, "planted.npz"), PRICES, "test/embedder", settings)


def test_planted_structure_is_recovered(trained):
    cp = trained.checkpoint
    assert cp.clustering.normalization == "l2" and cp.clustering.algorithm == "lloyd"
    # Judged on the held-out quarter, then refitted on all 240 rows for the file.
    assert cp.metrics.n_samples == 240 and sum(cp.metrics.cluster_sizes) == 240
    assert trained.used["fitted_on"] == "all rows" and trained.evaluation["n_prompts"] == 60
    at_quality = route_topics(cp, 0.0)
    assert [at_quality[t] for t in EASY] == ["t/general"] * 2
    assert [at_quality[t] for t in HARD] == ["t/special"] * 2
    at_cost = route_topics(cp, 1.0)
    assert [at_cost[t] for t in EASY] == ["t/cheap"] * 2
    # Calibrated: at cost_bias 1 the cheapest model takes most held-out prompts.
    assert cp.routing.cost_bias_min == 0.0 and cp.routing.cost_bias_max > 1.0
    assert trained.evaluation["grid"][-1]["shares"]["t/cheap"] >= 0.9


@pytest.mark.parametrize(
    ("cluster", "own_error", "pulled"),
    [(0, 1.0, True), (1, 0.1, False)],
    ids=["3-prompt-cluster", "3000-prompt-cluster"],
)
def test_shrinkage_pulls_small_clusters_toward_the_global_rate(cluster, own_error, pulled):
    # Cluster 0: 3 prompts, all failed; cluster 1: 3,000 prompts, 90% right.
    ids = np.r_[np.zeros(3, int), np.ones(3000, int)]
    y = np.r_[np.zeros(3), (np.arange(3000) % 10 != 0).astype(float)][:, None]
    sums, counts = skarvel.cluster_outcome_sums(ids, y, 2)
    rates = skarvel.shrunk_error_rates(sums, counts, prior_strength=10)
    mean = 2700 / 3003
    expected = 1 - (sums[cluster, 0] + 10 * mean) / (counts[cluster, 0] + 10)
    assert rates[cluster, 0] == pytest.approx(expected)
    global_error = 1 - mean
    if pulled:
        assert abs(rates[cluster, 0] - global_error) < abs(own_error - global_error) / 2
    else:
        assert rates[cluster, 0] == pytest.approx(own_error, abs=0.001)


def test_fit_on_the_training_split_writes_the_judged_fit():
    x, y, ids = planted_set()
    settings = TrainSettings(n_clusters=4, test_fraction=0.25, random_state=3, fit_on="train-split")
    result = train(EvaluationSet(x, y, ids, "planted.npz"), PRICES, "test/embedder", settings)
    assert result.checkpoint.metrics.n_samples == 180
    assert result.used["fitted_on"] == "training split"


@pytest.mark.parametrize(
    ("peak", "sweep", "extend", "chosen", "extended"),
    [
        (16, (4, 8, 16, 32), True, 16, []),  # inside the sweep: no extension
        (32, (4, 8, 16), True, 32, [32, 64]),  # the largest wins: k doubles past it
        (32, (4, 8, 16), False, 16, []),  # a sweep given by hand is kept
        (10_000, (4, 8), True, 64, [16, 32, 64]),  # no further than the folds allow
    ],
)
def test_the_sweep_extends_past_its_largest_k_while_that_wins(
    monkeypatch, peak, sweep, extend, chosen, extended
):
    import skarvel.train as tr

    def areas(x, outcomes, prices, ks, bandwidths, settings, progress, slab_counts=(1,), fits=None):
        # A criterion that peaks at k = peak, better with pooling by a little.
        return {
            (k, h, q, 0): [1.0 - abs(np.log2(k / peak)) / 10 + h / 100 - q / 1000] * 3
            for k in ks
            for h in bandwidths
            for q in slab_counts
        }

    monkeypatch.setattr(tr, "cross_validated_sweep", areas)
    x = np.random.default_rng(0).normal(size=(400, 4))
    settings = TrainSettings(sweep=sweep, extend_sweep=extend, bandwidths=(0.0, 0.25))
    k, bandwidth, rows, notes = tr.choose_clusters(x, np.zeros((400, 2)), np.ones((2, 2)), settings)
    assert (k, notes["extended"]) == (chosen, extended)
    assert bandwidth == pytest.approx(0.25 * tr.data_spread(x))
    assert [r["n_clusters"] for r in rows if r["chosen"]] == [chosen]


def test_cross_validation_prefers_pooling_on_noisy_topics():
    """On the planted topics with few prompts per cluster, pooling neighbouring clusters
    beats each cluster's own mean on held-out folds, and the written checkpoint carries the
    chosen smoothing."""
    x, y, ids = planted_set()
    result = train(
        EvaluationSet(x, y, ids, "planted.npz"),
        PRICES,
        "test/embedder",
        TrainSettings(sweep=(4, 8, 16), random_state=3),
    )
    assert result.sweep and sum(r["chosen"] for r in result.sweep) == 1
    assert {r["smoothing"] for r in result.sweep} == {0.0, 0.15, 0.25, 0.35}
    assert result.used["cross_validation"]["folds"] == 3
    chosen = next(r for r in result.sweep if r["chosen"])
    assert chosen["area"] == max(r["area"] for r in result.sweep)
    assert result.used["n_clusters"] == chosen["n_clusters"]


@pytest.mark.parametrize(
    "rates, prices",
    [
        ([[0.1, 0.05], [0.8, 0.1]], [(0.1, 0.1), (10.0, 10.0)]),  # cheap model far worse
        ([[0.3, 0.3, 0.2], [0.5, 0.1, 0.1]], [(0.0, 0.0), (2.0, 2.0), (2.0, 2.0)]),  # free
        ([[0.2, 0.2 - 2**-20]], [(1.0, 3.0), (1.0, 3.0000005)]),  # a hair apart
        ([[0.4, 0.1, 0.39]], [(0.6, 0.6), (10.0, 30.0), (0.6, 0.6)]),  # two cheapest
    ],
)
def test_calibration_makes_cost_bias_one_all_cheap(rates, prices):
    """At cost_bias 1 the engine picks a cheapest model in every cluster, and one ulp less
    of weight leaves some cluster to a dearer model: the range ends exactly at all-cheap."""
    e = np.array(rates)
    weight = calibrate_cost_bias(e, prices)

    def picks(w):
        cp = build_checkpoint(
            np.eye(e.shape[0], 2),
            [model_entry(f"m/{j}", *prices[j], e[:, j]) for j in range(e.shape[1])],
            embedding_model="x",
            cost_bias_range=(0.0, w),
        )
        engine = sk.Skarvel32.from_checkpoint(cp)
        costs = np.array([m.cost_per_1m_tokens() for m in cp.models])
        _, scores = engine.score_arrays(np.arange(e.shape[0]), np.ones(e.shape[0]))
        return costs[np.argmin(score_keys(scores), axis=1)] == costs.min()

    assert picks(weight).all()
    assert not picks(float(np.nextafter(np.float32(weight), np.float32(0)))).all()


def test_calibration_keeps_one_when_nothing_trades():
    rates = np.array([[0.1, 0.05], [0.8, 0.1]])
    assert calibrate_cost_bias(rates, [(1.0, 1.0), (1.0, 1.0)]) == 1.0  # same prices
    assert calibrate_cost_bias(rates[:, ::-1], [(1.0, 1.0), (5.0, 5.0)]) == 1.0  # cheap is best


def test_add_model_keeps_everything_else_and_routes_its_strong_topics():
    x, y, ids = planted_set()
    keep = [ids.index("t/cheap"), ids.index("t/general")]
    prices = {m: PRICES[m] for m in ("t/cheap", "t/general")}
    base = train(
        EvaluationSet(x, y[:, keep], [ids[j] for j in keep], "planted.npz"),
        prices,
        "test/embedder",
        TrainSettings(n_clusters=4, test_fraction=0.0, random_state=3),
    ).checkpoint
    nx, ny, _ = planted_set(seed=2, per_topic=25)  # a few labelled prompts
    new = add_model(base, nx, ny[:, ids.index("t/special")], "t/special", PRICES["t/special"])
    old_doc, new_doc = json.loads(base.to_json_string()), json.loads(new.to_json_string())
    assert new_doc["models"].pop()["model_id"] == "t/special"
    assert new_doc == old_doc
    assert new.cluster_centers.tobytes() == base.cluster_centers.tobytes()
    at_quality = route_topics(new, 0.0)
    assert [at_quality[t] for t in HARD] == ["t/special"] * 2
    with pytest.raises(skarvel.InputError, match="already in the checkpoint"):
        add_model(new, nx, ny[:, 0], "t/special", (1.0, 1.0))


@pytest.mark.parametrize(
    ("dtype", "normalization", "name"),
    [("float32", "l2", "cp.msgpack"), ("float64", "none", "cp.json"), ("float64", "l2", "cp.bin")],
)
def test_written_checkpoint_reads_back_with_its_settings(tmp_path, dtype, normalization, name):
    x, y, ids = planted_set(per_topic=20)
    settings = TrainSettings(n_clusters=4, dtype=dtype, normalization=normalization)
    data = EvaluationSet(x, y, ids, "planted.npz")
    cp = train(data, PRICES, "test/embedder", settings).checkpoint
    skarvel.write_checkpoint(cp, tmp_path / name)
    back = sk.load_checkpoint(str(tmp_path / name))
    assert back.to_json_string() == cp.to_json_string()
    assert (back.dtype, back.clustering.normalization) == (dtype, normalization)
    assert list(tmp_path.iterdir()) == [tmp_path / name]  # no temporary file left


@pytest.mark.parametrize("scale", [1e200, 1e-200], ids=["x1e200", "x1e-200"])
def test_extreme_magnitudes_train_the_same_centres_under_l2(scale):
    x, y, ids = planted_set(per_topic=20)
    settings = TrainSettings(n_clusters=4, dtype="float64", test_fraction=0.0, random_state=3)

    def centres_of(emb):
        data = EvaluationSet(emb, y, ids, "planted.npz")
        return train(data, PRICES, "test/embedder", settings).checkpoint.cluster_centers

    plain = centres_of(x.astype(np.float64))
    np.testing.assert_allclose(centres_of(x.astype(np.float64) * scale), plain, atol=1e-12)
    assert np.linalg.norm(plain, axis=1).min() > 0.5


def test_add_model_refuses_outcomes_outside_0_1():
    x, y, ids = planted_set(per_topic=10)
    cp = round_robin_checkpoint(x, y, ids)
    outcomes = np.full(len(x), 3.0)
    with pytest.raises(skarvel.InputError, match=r"outcome 3 of model 't/new' .* outside \[0, 1\]"):
        add_model(cp, x, outcomes, "t/new", (1.0, 1.0))


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_checkpoints_assembled_through_either_reader_are_the_same(dtype, monkeypatch):
    """Checkpoints are read from packed bytes when they can be (fast for many centres) and
    from JSON otherwise: both give the same checkpoint, and faults keep JSON's messages."""
    import skarvel.checkpoint as assembly

    rng = np.random.default_rng(0)
    centers = rng.normal(size=(50, 7))
    models = [
        model_entry("a", 0.6, 0.6, rng.random(50)),
        model_entry("b/é", 20, 30, rng.random(50)),
    ]
    settings = dict(
        embedding_model="x/é",
        dtype=dtype,
        clustering={"n_init": 3, "random_state": 7, "normalization": "l2"},
        cost_bias_range=(0.0, 0.0123),
        metrics={
            "n_samples": 50,
            "cluster_sizes": [1] * 50,
            "inertia": 2.5,
            "silhouette_score": None,
        },
    )
    packed = build_checkpoint(centers, models, **settings)
    monkeypatch.setattr(assembly, "_from_packed", lambda doc, c: None)
    text = build_checkpoint(centers, models, **settings)
    assert packed.to_json_string() == text.to_json_string()
    assert bytes(packed.to_msgpack_bytes()) == bytes(text.to_msgpack_bytes())
    monkeypatch.undo()
    bad = centers.copy()
    bad[3, 2] = np.nan
    with pytest.raises(ValueError, match="non-finite number"):
        build_checkpoint(bad, models, **settings)
    with pytest.raises(ValueError, match="error_rates size"):
        build_checkpoint(centers[:49], models, **settings)
