"""skarvel.Router: loading, input conversion, decisions against the engine, pickling."""

from __future__ import annotations

import copy
import json
import pickle
from pathlib import Path

import numpy as np
import pytest

import skarvel
import skarvel_core_ext as sk
from support.checkpoints import checkpoint_doc, load

DIM = 6


def make_router(dtype: str = "float32", normalization: str = "l2", **kw) -> skarvel.Router:
    doc = checkpoint_doc(n_clusters=5, dim=DIM, dtype=dtype, seed=3)
    doc["clustering"]["normalization"] = normalization
    return skarvel.Router(load(doc), **kw)


def raw_rows(n: int = 40, seed: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).normal(size=(n, DIM)) * 3


def reference(router: skarvel.Router, x: np.ndarray, bias: float, models=()) -> list:
    """What a user writes against the engine: normalise, copy (the engine refuses read-only
    memory, which "none" may hand back), then route_batch."""
    engine = skarvel.engine_for(router.checkpoint)
    ready = np.array(skarvel.normalize(x, router.checkpoint))
    return engine.route_batch(ready, bias, list(models))


def _memmap(x: np.ndarray, tmp_path: Path) -> np.ndarray:
    np.save(tmp_path / "x.npy", x)
    return np.load(tmp_path / "x.npy", mmap_mode="r")


def _read_only(x: np.ndarray) -> np.ndarray:
    y = x.copy()
    y.setflags(write=False)
    return y


def _strided(x: np.ndarray) -> np.ndarray:
    wide = np.zeros((x.shape[0], 2 * x.shape[1]))
    wide[:, ::2] = x
    return wide[:, ::2]


# Each kind turns float64 rows into what a user may hold; the reference routes the same
# values, so every kind must give the engine's decisions for them.
KINDS = {
    "float64": lambda x, _: x,
    "float32": lambda x, _: x.astype(np.float32),
    "float16": lambda x, _: x.astype(np.float16),
    "big-endian": lambda x, _: x.astype(">f4"),
    "list": lambda x, _: x.tolist(),
    "read-only": lambda x, _: _read_only(x.astype(np.float32)),
    "memmap": _memmap,
    "strided": lambda x, _: _strided(x),
    "fortran": lambda x, _: np.asfortranarray(x),
    "int": lambda x, _: np.round(x).astype(np.int64),
}


@pytest.mark.parametrize("normalization", ["l2", "none"])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_decisions_equal_the_engines_for_every_array_kind(kind, dtype, normalization, tmp_path):
    router = make_router(dtype, normalization)
    given = KINDS[kind](raw_rows(), tmp_path)
    values = np.asarray(given)
    bias = 0.3
    want = reference(router, values, bias)

    batch = router.route(given, cost_bias=bias)
    assert isinstance(batch, skarvel.Decisions) and len(batch) == len(want)
    assert batch.cluster_id.dtype == np.int32 and batch.cluster_distance.dtype == router.dtype
    assert batch.cluster_id.tolist() == [r.cluster_id for r in want]
    want_dist = np.array([r.cluster_distance for r in want], dtype=router.dtype)
    assert batch.cluster_distance.tobytes() == want_dist.tobytes()
    assert batch.selected_models.tolist() == [r.selected_model for r in want]

    for i in (0, 17):
        one = router.route(values[i] if kind != "list" else given[i], cost_bias=bias)
        assert isinstance(one, skarvel.Decision)
        assert (one.selected_model, list(one.alternatives)) == (
            want[i].selected_model,
            want[i].alternatives,
        )
        assert (one.cluster_id, one.cluster_distance) == (want[i].cluster_id, float(want_dist[i]))


def test_quality_and_price_are_the_selected_models_in_that_cluster():
    router = make_router()
    x = raw_rows()
    batch = router.route(x, cost_bias=0.7, models=["acme/small", "other/mid"])
    rates = np.array([m.error_rates for m in router.checkpoint.models], dtype=np.float64)
    j = batch.model_index
    assert set(batch.selected_models.tolist()) <= {"acme/small", "other/mid"}
    np.testing.assert_array_equal(batch.expected_quality, 1.0 - rates[j, batch.cluster_id])
    np.testing.assert_array_equal(batch.price, router.prices[j])
    assert batch.model_ids == router.model_ids and batch.cost_bias == 0.7
    # The column holds the id table's own strings: nothing is created per row.
    assert all(s is router.model_ids[k] for s, k in zip(batch.selected_models, j, strict=True))
    for i in (0, 5, 39):
        one = router.route(x[i], cost_bias=0.7, models=["acme/small", "other/mid"])
        assert one.selected_model == batch.selected_models[i]
        assert one.expected_quality == batch.expected_quality[i]
        assert one.price == batch.price[i] == router.checkpoint.models[j[i]].cost_per_1m_tokens()


def test_router_default_cost_bias_and_call_override():
    x = raw_rows()
    cheap = make_router(cost_bias=1.0)
    assert cheap.route(x).cost_bias == 1.0
    assert cheap.route(x).model_index.tolist() == make_router().route(x, 1.0).model_index.tolist()


def test_empty_batch_gives_empty_columns():
    batch = make_router().route(np.empty((0, DIM)))
    assert len(batch) == 0 and batch.selected_models.shape == (0,)
    assert batch.expected_quality.dtype == np.float64


def test_a_ready_array_passes_through_uncopied():
    router = make_router(normalization="none")
    x = raw_rows().astype(np.float32)
    assert router._prepare(x) is x
    x.setflags(write=False)
    assert router._prepare(x) is not x


@pytest.mark.parametrize(
    ("models", "error", "words"),
    [
        (["acme/large", "acme/lage"], ValueError, "'acme/lage'"),
        (["nope", "nope", "x"], ValueError, "'nope', 'x'"),
        ([], ValueError, "models=None"),
        ("acme/large", TypeError, "models=['acme/large']"),
        ([1], TypeError, "int"),
    ],
)
def test_model_filter_is_strict(models, error, words):
    router = make_router()
    for x in (raw_rows()[0], raw_rows()):
        with pytest.raises(error, match=None) as info:
            router.route(x, models=models)
        assert words in str(info.value)


@pytest.mark.parametrize(
    ("x", "words"),
    [
        (np.zeros((3, DIM + 1)), "embeddings: width 7, but the checkpoint expects 6 values"),
        (np.zeros(DIM - 2), "embeddings: width 4, but the checkpoint expects 6 values"),
        (np.zeros((2, 2, DIM)), "1-D (one embedding) or 2-D"),
        (np.array([["a"] * DIM]), "real numbers"),
    ],
)
def test_bad_shapes_and_types_are_named(x, words):
    with pytest.raises((ValueError, TypeError)) as info:
        make_router().route(x)
    assert words in str(info.value)


# One embedding is normalised without silencing NumPy's inf / inf warning (that would cost
# the per-call path a microsecond); the error that follows is the point.
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize("normalization", ["l2", "none"])
def test_non_finite_rows_are_named(normalization):
    router = make_router("float32", normalization)
    x = raw_rows()
    x[3, 1] = np.nan
    x[11, 0] = np.inf
    with pytest.raises(ValueError, match=r"^embeddings: NaN or infinite values in rows 3, 11$"):
        router.route(x)
    with pytest.raises(ValueError, match=r"^embedding: NaN or infinite values$"):
        router.route(x[11])
    with pytest.raises(ValueError, match="finite"):
        router.route(x[0], cost_bias=float("nan"))


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_pickle_copy_and_deepcopy_route_identically(dtype):
    router = make_router(dtype, cost_bias=0.8)
    x = raw_rows()
    want = router.route(x)
    for other in (
        pickle.loads(pickle.dumps(router)),
        copy.copy(router),
        copy.deepcopy(router),
    ):
        assert other.cost_bias == 0.8 and other.dtype == router.dtype
        got = other.route(x)
        assert got.model_index.tolist() == want.model_index.tolist()
        assert got.cluster_distance.tobytes() == want.cluster_distance.tobytes()
        assert other.route(x[2]) == router.route(x[2])


def test_load_from_paths_bytes_and_checkpoints(tmp_path):
    router = make_router("float64")
    cp = router.checkpoint
    cp.to_json_file(str(tmp_path / "r.json"))
    cp.to_msgpack_file(str(tmp_path / "r.msgpack"))
    x = raw_rows()
    want = router.route(x).model_index.tolist()
    loaded = [
        skarvel.Router.load(str(tmp_path / "r.json")),
        skarvel.Router.load(tmp_path / "r.msgpack"),
        skarvel.Router.from_bytes(memoryview(cp.to_msgpack_bytes())),
        skarvel.Router.from_bytes(cp.to_json_string().encode()),
        skarvel.Router(cp),
    ]
    for other in loaded:
        assert isinstance(other._engine, sk.Skarvel64)
        assert other.route(x).model_index.tolist() == want


def test_load_failures_are_named(tmp_path):
    with pytest.raises(FileNotFoundError, match="no such file"):
        skarvel.Router.load(tmp_path / "missing.json")
    with pytest.raises(IsADirectoryError, match="is a folder"):
        skarvel.Router.load(tmp_path)
    (tmp_path / "bad.json").write_text("{")
    with pytest.raises(ValueError, match=r"bad\.json: not a valid checkpoint"):
        skarvel.Router.load(tmp_path / "bad.json")
    doc = checkpoint_doc()
    doc["models"][0]["error_rates"][0] = 1.5
    with pytest.raises(ValueError, match="not a valid checkpoint"):
        skarvel.Router.from_bytes(json.dumps(doc).encode())
    doc = checkpoint_doc()
    doc["models"][1]["model_id"] = doc["models"][0]["model_id"]
    with pytest.raises(ValueError, match="names model 'acme/large' twice"):
        skarvel.Router(load(doc))
    doc = checkpoint_doc()
    doc["clustering"]["normalization"] = "zscore"
    with pytest.raises(ValueError, match="normalization 'zscore'"):
        skarvel.Router(load(doc))
    with pytest.raises(TypeError, match=r"Router\.load"):
        skarvel.Router("r.json")  # type: ignore[arg-type]


def test_repr_and_immutability():
    router = make_router()
    text = repr(router)
    for part in ("clusters=5", "dim=6", "dtype=float32", "'acme/small'", "normalization='l2'"):
        assert part in text
    with pytest.raises(AttributeError, match="immutable"):
        router.cost_bias = 0.1  # type: ignore[misc]
    with pytest.raises(ValueError):
        router.prices[0] = 0.0


def test_a_mix_of_two_steps_is_routed_per_prompt_and_keeps_its_promise():
    from skarvel.curve import exact_curve
    from skarvel.inputs import EvaluationSet
    from skarvel.train import TrainSettings, train
    from support.planted import PRICES, planted_set

    x, y, ids = planted_set(seed=2, per_topic=60)
    settings = TrainSettings(n_clusters=4, smoothing=0.0, test_fraction=0.0, random_state=3)
    cp = train(EvaluationSet(x, y, ids, "planted"), PRICES, "test/e", settings).checkpoint
    router = skarvel.Router(cp)
    xc, yc, _ = planted_set(seed=5, per_topic=500)  # calibration prompts
    steps = exact_curve(cp, xc, yc).steps
    budget = (steps[0].price + steps[1].price) / 2  # strictly between two steps
    op = router.cost_bias_for(max_price=budget, embeddings=xc, outcomes=yc)
    assert op.is_mix and 0 < op.mix_share < 1 and op.price <= budget + 1e-12

    xh, yh, _ = planted_set(seed=9, per_topic=500)  # held-out prompts
    d = router.route(xh, operating_point=op)
    second = d.cost_biases == op.mix_cost_bias
    assert set(np.unique(d.cost_biases)) == {op.cost_bias, op.mix_cost_bias}
    n = len(xh)
    assert abs(second.mean() - op.mix_share) < 4 * np.sqrt(op.mix_share * (1 - op.mix_share) / n)
    price = d.price.mean()
    quality = yh[np.arange(n), d.model_index].mean()
    assert op.price_interval[0] <= price <= op.price_interval[1]
    assert op.quality_interval[0] <= quality <= op.quality_interval[1]

    # One prompt, one way: alone or in a batch, float32 or float64, the same cost bias.
    for i in range(0, n, 97):
        one = router.route(xh[i].astype(np.float64), operating_point=op)
        assert (one.cost_bias, one.selected_model) == (d.cost_biases[i], d.selected_models[i])
    # A caller's key decides instead of the embedding, stably.
    keys = [f"user-{i % 50}" for i in range(n)]
    by_key = router.route(xh, operating_point=op, key=keys).cost_biases
    assert np.array_equal(
        by_key, router.route(xh[::-1], operating_point=op, key=keys[::-1]).cost_biases[::-1]
    )
    assert len({(k, b) for k, b in zip(keys, by_key, strict=True)}) == 50
    with pytest.raises(ValueError, match="one key per embedding: 2000 embedding"):
        router.route(xh, operating_point=op, key=["a"])
    # An explicit cost_bias routes every prompt there; a router loaded at the point mixes.
    assert np.all(router.route(xh, 0.0, operating_point=op).cost_biases == 0.0)
    loaded = skarvel.Router.from_bytes(cp.to_msgpack_bytes(), max_price=budget)
    assert loaded.operating_point.is_mix
    assert np.unique(loaded.route(xh).cost_biases).size == 2


def _with_nan_rows(*rows: int) -> np.ndarray:
    x = np.ones((4, DIM))
    x[list(rows), 0] = np.nan
    return x


@pytest.mark.parametrize(
    ("x", "kind", "message"),
    [
        (
            np.zeros((2, 2, DIM)),
            "dimensions",
            "embeddings: 3 dimensions, expected 1-D (one embedding) or 2-D (a batch, one row "
            "per embedding)",
        ),
        (np.array([["a"] * DIM]), "dtype", "embeddings: dtype <U1 holds no real numbers"),
        (
            np.zeros((2, DIM - 1)),
            "width",
            f"embeddings: width {DIM - 1}, but the checkpoint expects {DIM} values per embedding",
        ),
        (_with_nan_rows(2), "finite", "embeddings: NaN or infinite values in row 2"),
        (_with_nan_rows(0, 3), "finite", "embeddings: NaN or infinite values in rows 0, 3"),
    ],
    ids=["dimensions", "dtype", "width", "one-row", "rows"],
)
def test_one_check_words_each_failure_once_for_the_library_and_the_commands(x, kind, message):
    """check_embeddings, Router.route and the commands' reader say the same words."""
    from skarvel.inputs import _check_embeddings
    from skarvel.validation import EmbeddingError, check_embeddings

    with pytest.raises(EmbeddingError) as checked:
        check_embeddings(x, dim=DIM, ndim=(1, 2))
    assert (checked.value.kind, str(checked.value)) == (kind, message)
    with pytest.raises(EmbeddingError) as routed:
        make_router().route(x)
    assert (routed.value.kind, str(routed.value)) == (kind, message)
    assert isinstance(routed.value, TypeError) == (kind == "dtype")
    # Ray carries a worker's error to the driver pickled.
    again = pickle.loads(pickle.dumps(routed.value))
    assert (type(again), again.kind, str(again)) == (type(routed.value), kind, message)
    if kind in ("dtype", "finite"):  # the commands' reader takes any width and 2-D only
        with pytest.raises(skarvel.InputError) as read:
            _check_embeddings(x, "set.npz")
        assert str(read.value) == f"set.npz: {message}"
