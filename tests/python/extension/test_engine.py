"""Skarvel32 / Skarvel64: construction, argument conversion, routing and batches."""

import array
import ctypes
import gc
import sys

import numpy as np
import pytest

import skarvel_core_ext as sk
from support.checkpoints import (
    PRICES,
    checkpoint_doc,
    make_checkpoint,
    model,
    msgpack_layout,
    packb,
)

ENGINES = [(sk.Skarvel32, np.float32, "float32"), (sk.Skarvel64, np.float64, "float64")]


def dtype_of(engine):
    return np.float32 if engine.dtype == "float32" else np.float64


def ranking(result):
    return [result.selected_model, *result.alternatives]


def outcome(result):
    return (ranking(result), result.cluster_id, result.cluster_distance)


def read_only(array):
    array.flags.writeable = False
    return array


class TestFromCheckpoint:
    @pytest.mark.parametrize(
        ("engine_cls", "dtype", "message"),
        [
            (
                sk.Skarvel32,
                "float64",
                "Skarvel<float> requires float32 checkpoint, but checkpoint dtype is float64",
            ),
            (
                sk.Skarvel64,
                "float32",
                "Skarvel<double> requires float64 checkpoint, but checkpoint dtype is float32",
            ),
        ],
    )
    def test_dtype_mismatch(self, engine_cls, dtype, message):
        with pytest.raises(ValueError) as info:
            engine_cls.from_checkpoint(make_checkpoint(dtype=dtype))
        assert str(info.value) == message

    def test_unvalidated_dtype_is_refused_by_value(self):
        doc = checkpoint_doc()
        doc["embedding"]["dtype"] = "float16"
        cp = sk.SkarvelCheckpoint.from_msgpack_bytes(packb(msgpack_layout(doc)))
        with pytest.raises(ValueError, match=r"checkpoint dtype is float16$"):
            sk.Skarvel32.from_checkpoint(cp)

    @pytest.mark.parametrize("engine_cls", [sk.Skarvel32, sk.Skarvel64])
    @pytest.mark.parametrize("argument", [None, "cp.json", object()])
    def test_refuses_non_checkpoints(self, engine_cls, argument):
        with pytest.raises(TypeError):
            engine_cls.from_checkpoint(argument)

    @pytest.mark.parametrize(("engine_cls", "np_dtype", "dtype"), ENGINES)
    def test_properties(self, engine_cls, np_dtype, dtype):
        engine = engine_cls.from_checkpoint(make_checkpoint(n_clusters=5, dim=7, dtype=dtype))
        assert (engine.n_clusters, engine.embedding_dim, engine.dtype) == (5, 7, dtype)
        assert engine.get_supported_models() == list(PRICES)

    def test_engine_holds_no_reference_and_outlives_checkpoint(self):
        cp = make_checkpoint()
        queries = cp.cluster_centers + 0.01
        base = sys.getrefcount(cp)
        engine = sk.Skarvel32.from_checkpoint(cp)
        assert sys.getrefcount(cp) == base
        before = [outcome(engine.route(q)) for q in queries]
        del cp
        gc.collect()
        junk = [make_checkpoint(seed=s) for s in range(20)]
        assert [outcome(engine.route(q)) for q in queries] == before
        del junk

    def test_checkpoint_unchanged_by_engine(self, cp32):
        before = cp32.to_json_string()
        sk.Skarvel32.from_checkpoint(cp32)
        assert cp32.to_json_string() == before


class _DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", _DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", _DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class _DLManagedTensor(ctypes.Structure):
    _fields_ = [
        ("dl_tensor", _DLTensor),
        ("manager_ctx", ctypes.c_void_p),
        ("deleter", ctypes.c_void_p),
    ]


class DLPackVector:
    """A 1-D DLPack producer that claims to live on `device_type` (1 CPU, 2 CUDA).

    The elements really are in host memory, so accepting a CUDA claim would not crash
    here; the test only looks at whether the engine refuses it.
    """

    _capsule_new = ctypes.pythonapi.PyCapsule_New
    _capsule_new.restype = ctypes.py_object
    _capsule_new.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)

    def __init__(self, values, device_type):
        self.values = np.ascontiguousarray(values)
        self.shape = (ctypes.c_int64 * 1)(self.values.size)
        self.managed = _DLManagedTensor()
        t = self.managed.dl_tensor
        t.data = self.values.ctypes.data
        t.device = _DLDevice(device_type, 0)
        t.ndim = 1
        t.dtype = _DLDataType(2, self.values.itemsize * 8, 1)  # 2: IEEE float
        t.shape = self.shape

    def __dlpack__(self):
        return self._capsule_new(ctypes.addressof(self.managed), b"dltensor", None)


class TestRouteArguments:
    @pytest.mark.parametrize(
        "convert",
        [
            pytest.param(lambda q, dt: q.astype(dt), id="own dtype, in place"),
            pytest.param(
                lambda q, dt: q.astype(np.float64 if dt == np.float32 else np.float32),
                id="other float dtype",
            ),
            pytest.param(lambda q, dt: np.repeat(q.astype(dt), 2)[::2], id="strided view"),
            pytest.param(lambda q, dt: memoryview(q.astype(dt)), id="buffer protocol"),
            pytest.param(
                lambda q, dt: np.concatenate([[9.0], q]).astype(dt)[1:], id="view with an offset"
            ),
            pytest.param(
                lambda q, dt: array.array("f" if dt == np.float32 else "d", q.tolist()),
                id="array.array",
            ),
            pytest.param(lambda q, dt: DLPackVector(q.astype(dt), 1), id="DLPack on CPU"),
        ],
    )
    def test_accepted_arrays(self, engine, convert):
        # Values exact in both precisions, so every route sees the same numbers.
        dt = dtype_of(engine)
        query = np.array([0.5, -1.25, 2.0])
        assert outcome(engine.route(convert(query, dt))) == outcome(engine.route(query.astype(dt)))

    @pytest.mark.parametrize("values", [[0.5, -1.25, 2.0], [0.5]], ids=["routed", "wrong length"])
    def test_buffer_is_released_after_the_call(self, engine, values):
        vector = array.array("f" if dtype_of(engine) == np.float32 else "d", values)
        if len(values) == 3:
            engine.route(vector)
        else:
            with pytest.raises(ValueError, match="dimension mismatch"):
                engine.route(vector)
        vector.append(1.0)  # BufferError while any export of it is alive

    def test_integer_array_is_converted(self, engine):
        dt = dtype_of(engine)
        assert outcome(engine.route(np.array([1, -2, 3]))) == outcome(
            engine.route(np.array([1, -2, 3], dt))
        )

    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(lambda dt: None, id="None"),
            pytest.param(lambda dt: [0.0, 0.0, 0.0], id="list"),
            pytest.param(lambda dt: (0.0, 0.0, 0.0), id="tuple"),
            pytest.param(lambda dt: np.zeros((1, 3), dt), id="2-D"),
            pytest.param(lambda dt: np.float32(1.0), id="0-D scalar"),
            pytest.param(lambda dt: read_only(np.zeros(3, dt)), id="read-only"),
            pytest.param(lambda dt: np.zeros(3, np.complex64), id="complex"),
            pytest.param(lambda dt: "abc", id="str"),
            pytest.param(lambda dt: DLPackVector(np.zeros(3, dt), 2), id="DLPack on CUDA"),
        ],
    )
    def test_refused_embeddings(self, engine, make):
        embedding = make(dtype_of(engine))
        with pytest.raises(TypeError, match="incompatible function arguments"):
            engine.route(embedding)

    @pytest.mark.parametrize(
        "kwargs",
        [
            {"cost_bias": None},
            {"cost_bias": "0.5"},
            {"models": None},
            {"models": "acme/large"},
            {"models": ["acme/large", 1]},
            {"models": b"acme/large"},
        ],
    )
    def test_refused_options(self, engine, kwargs):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            engine.route(np.zeros(3, dtype_of(engine)), **kwargs)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            engine.route_batch(np.zeros((1, 3), dtype_of(engine)), **kwargs)

    def test_option_forms(self, engine):
        q = np.zeros(3, dtype_of(engine))
        assert outcome(engine.route(q, 1)) == outcome(engine.route(q, cost_bias=1.0))
        assert outcome(engine.route(q, models=[])) == outcome(engine.route(q))
        pair = ("other/mid", "acme/small")
        assert outcome(engine.route(q, 0.5, pair)) == outcome(engine.route(q, 0.5, list(pair)))
        assert outcome(engine.route(embedding=q, cost_bias=0.5, models=list(pair))) == outcome(
            engine.route(q, 0.5, list(pair))
        )
        assert sorted(ranking(engine.route(q, models=list(pair)))) == sorted(pair)

    def test_cost_bias_is_single_precision(self, engine):
        # 0.1 is not a float32 value; it is narrowed, not refused, and routes like
        # its float32 neighbour in both engines.
        q = np.zeros(3, dtype_of(engine))
        assert outcome(engine.route(q, 0.1)) == outcome(engine.route(q, float(np.float32(0.1))))


class TestRouteErrors:
    @pytest.mark.parametrize("length", [0, 2, 4])
    def test_dimension_mismatch(self, engine, length):
        with pytest.raises(ValueError) as info:
            engine.route(np.zeros(length, dtype_of(engine)))
        assert str(info.value) == f"dimension mismatch: 3 vs {length}"

    def test_nan_embedding_has_no_cluster(self, engine):
        with pytest.raises(RuntimeError, match=r"^no valid cluster$"):
            engine.route(np.array([0.0, np.nan, 0.0], dtype_of(engine)))
        # A failed call leaves the engine as it was.
        assert engine.route(np.zeros(3, dtype_of(engine))).selected_model

    def test_short_error_rates_fail_only_as_candidate(self):
        centers = np.eye(3)
        doc = checkpoint_doc(
            centers=centers, models=[model("full", [0.1, 0.2, 0.3]), model("short", [0.1])]
        )
        cp = sk.SkarvelCheckpoint.from_msgpack_bytes(packb(msgpack_layout(doc)))
        engine = sk.Skarvel32.from_checkpoint(cp)
        with pytest.raises(ValueError) as info:
            engine.route(centers[2].astype(np.float32))
        assert str(info.value) == (
            "cluster_id 2 is out of bounds for model 'short' which has 1 error rates"
        )
        assert engine.route(centers[2].astype(np.float32), models=["full"]).cluster_id == 2

    @pytest.mark.parametrize(
        "bad_rows, error",
        [
            ((1, 3), (ValueError, "^cluster_id 2 is out of bounds for model 'short'")),
            ((3, 1), (RuntimeError, "^no valid cluster$")),
        ],
        ids=["ranking_first", "nan_first"],
    )
    @pytest.mark.parametrize("method", ["route_batch", "route_arrays"])
    def test_batch_raises_the_first_failing_row(self, bad_rows, error, method):
        # One row lands in the cluster the short model cannot rank, another is NaN:
        # whichever comes first in row order raises.
        doc = checkpoint_doc(
            centers=np.eye(3), models=[model("full", [0.1, 0.2, 0.3]), model("short", [0.1])]
        )
        engine = sk.Skarvel32.from_checkpoint(
            sk.SkarvelCheckpoint.from_msgpack_bytes(packb(msgpack_layout(doc)))
        )
        batch = np.zeros((5, 3), np.float32)
        batch[bad_rows[0]] = [0, 0, 1]
        batch[bad_rows[1], 0] = np.nan
        with pytest.raises(error[0], match=error[1]):
            getattr(engine, method)(batch)


class TestRouteBatch:
    def test_rows_route_like_route(self, engine):
        rng = np.random.default_rng(3)
        batch = rng.normal(size=(64, 3)).astype(dtype_of(engine))
        for bias in (0.0, 0.5, 1.0):
            results = engine.route_batch(batch, bias, ["acme/large", "other/mid"])
            assert [outcome(r) for r in results] == [
                outcome(engine.route(row, bias, ["acme/large", "other/mid"])) for row in batch
            ]

    def test_converted_batch(self, engine):
        rng = np.random.default_rng(4)
        wide = rng.normal(size=(3, 20))  # float64, read through a transposed view below
        expected = [
            outcome(r)
            for r in engine.route_batch(np.ascontiguousarray(wide.T, dtype=dtype_of(engine)))
        ]
        assert [outcome(r) for r in engine.route_batch(wide.T)] == expected

    @pytest.mark.parametrize("cols", [0, 3, 5])
    def test_zero_rows(self, engine, cols):
        assert engine.route_batch(np.zeros((0, cols), dtype_of(engine))) == []

    def test_later_row_failure_raises(self, engine):
        batch = np.zeros((4, 3), dtype_of(engine))
        batch[2, 1] = np.nan
        with pytest.raises(RuntimeError, match=r"^no valid cluster$"):
            engine.route_batch(batch)

    @pytest.mark.parametrize("shape", [(2, 4), (10**9, 0)], ids=["2x4", "1e9x0"])
    def test_wrong_width_fails_before_anything_is_allocated(self, engine, shape):
        # (10**9, 0) holds no data; reserving a result per row would exhaust memory.
        with pytest.raises(ValueError, match=f"^dimension mismatch: 3 vs {shape[1]}$"):
            engine.route_batch(np.zeros(shape, dtype_of(engine)))

    @pytest.mark.parametrize("shape", [(3,), (1, 1, 3)])
    def test_refused_shapes(self, engine, shape):
        with pytest.raises(TypeError):
            engine.route_batch(np.zeros(shape, dtype_of(engine)))

    def test_read_only_batch_refused(self, engine):
        with pytest.raises(TypeError):
            engine.route_batch(read_only(np.zeros((2, 3), dtype_of(engine))))


def columns_of(engine, results):
    """route_batch's results as route_arrays' columns (the model by its index)."""
    ids = engine.get_supported_models()
    return (
        np.array([r.cluster_id for r in results], np.int32),
        np.array([r.cluster_distance for r in results], dtype_of(engine)),
        np.array([ids.index(r.selected_model) if r.selected_model else -1 for r in results]),
    )


def assert_same_columns(actual, expected):
    """Equal ids and indices, and distances with the same bits."""
    (ids, dist, chosen), (want_ids, want_dist, want_chosen) = actual, expected
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(chosen, want_chosen)
    assert dist.dtype == want_dist.dtype
    np.testing.assert_array_equal(
        dist.view(f"u{dist.itemsize}"), want_dist.view(f"u{dist.itemsize}")
    )


class TestRouteArrays:
    @pytest.mark.parametrize(
        "models",
        [
            None,
            [],
            ["acme/large", "other/mid"],
            ("other/mid", "nobody/else"),  # an unknown id is ignored, as route_batch does
            ["nobody/else"],  # no candidate: -1 on every row
            ["acme/small", "acme/small"],
        ],
    )
    @pytest.mark.parametrize("bias", [0.0, 0.5, 1.0])
    def test_equals_route_batch_row_for_row(self, engine, models, bias):
        rng = np.random.default_rng(5)
        batch = rng.normal(size=(300, 3)).astype(dtype_of(engine))
        arrays = engine.route_arrays(batch, bias, models)
        expected = columns_of(engine, engine.route_batch(batch, bias, models or []))
        assert_same_columns(arrays, expected)
        assert [a.dtype for a in arrays] == [np.int32, dtype_of(engine), np.int32]
        if models == ["nobody/else"]:
            assert (arrays[2] == -1).all()

    def test_duplicate_ids_give_the_index_of_the_ranked_record(self):
        # Two records share an id; the index tells which one was ranked first.
        cp = make_checkpoint(
            centers=np.eye(3), models=[model("same", [0.9] * 3), model("same", [0.1] * 3)]
        )
        engine = sk.Skarvel32.from_checkpoint(cp)
        _, _, chosen = engine.route_arrays(np.eye(3, dtype=np.float32))
        assert chosen.tolist() == [1, 1, 1]

    def test_arrays_are_fresh_and_outlive_the_engine(self, engine):
        batch = np.zeros((4, 3), dtype_of(engine))
        arrays = engine.route_arrays(batch)
        expected = [a.copy() for a in arrays]
        del engine
        gc.collect()
        for a, want in zip(arrays, expected, strict=True):
            assert a.flags.writeable and a.flags.c_contiguous and a.shape == (4,)
            np.testing.assert_array_equal(a, want)
            assert not np.shares_memory(a, batch)
        arrays[0][:] = 7  # writing one column leaves the others alone
        np.testing.assert_array_equal(arrays[2], expected[2])

    @pytest.mark.parametrize(
        "convert",
        [
            pytest.param(lambda b: b, id="own dtype"),
            pytest.param(lambda b: memoryview(b), id="buffer protocol"),
            pytest.param(lambda b: b.astype(np.float16), id="other float dtype"),
            pytest.param(lambda b: np.asfortranarray(b), id="Fortran order"),
        ],
    )
    def test_accepts_what_route_batch_accepts(self, engine, convert):
        batch = np.random.default_rng(6).normal(size=(20, 3)).astype(dtype_of(engine))
        expected = columns_of(engine, engine.route_batch(convert(batch)))
        assert_same_columns(engine.route_arrays(convert(batch)), expected)

    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(lambda dt: read_only(np.zeros((2, 3), dt)), id="read-only"),
            pytest.param(lambda dt: np.zeros(3, dt), id="1-D"),
            pytest.param(lambda dt: [[0.0, 0.0, 0.0]], id="list"),
            pytest.param(lambda dt: None, id="None"),
        ],
    )
    def test_refuses_what_route_batch_refuses(self, engine, make):
        for method in (engine.route_batch, engine.route_arrays):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                method(make(dtype_of(engine)))

    @pytest.mark.parametrize(
        "kwargs", [{"cost_bias": None}, {"models": "acme/large"}, {"models": ["a", 1]}]
    )
    def test_refused_options(self, engine, kwargs):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            engine.route_arrays(np.zeros((1, 3), dtype_of(engine)), **kwargs)

    @pytest.mark.parametrize("cols", [0, 3, 5])
    def test_zero_rows(self, engine, cols):
        arrays = engine.route_arrays(np.zeros((0, cols), dtype_of(engine)))
        assert [(a.shape, a.dtype) for a in arrays] == [
            ((0,), np.int32),
            ((0,), dtype_of(engine)),
            ((0,), np.int32),
        ]

    @pytest.mark.parametrize("shape", [(2, 4), (10**9, 0)], ids=["2x4", "1e9x0"])
    def test_wrong_width(self, engine, shape):
        with pytest.raises(ValueError, match=f"^dimension mismatch: 3 vs {shape[1]}$"):
            engine.route_arrays(np.zeros(shape, dtype_of(engine)))

    def test_nan_row(self, engine):
        batch = np.zeros((2000, 3), dtype_of(engine))  # the NaN row in the second block
        batch[1500, 2] = np.nan
        with pytest.raises(RuntimeError, match=r"^no valid cluster$"):
            engine.route_arrays(batch)


def oracle(cp, query, cost_bias, models=()):
    """Nearest centre and ranking by brute force, with the scorer's float32 arithmetic."""
    centers = cp.cluster_centers.astype(np.float64)
    d2 = ((centers - np.asarray(query, np.float64)) ** 2).sum(axis=1)
    cluster = int(np.argmin(d2))
    f32 = np.float32
    ms = cp.models
    cost = (
        np.array([m.cost_per_1m_input_tokens for m in ms], f32)
        + np.array([m.cost_per_1m_output_tokens for m in ms], f32)
    ) * f32(0.5)
    span = cost.max() - cost.min()
    norm = (cost - cost.min()) / span if span > 0 else np.zeros_like(cost)
    lo, hi = f32(cp.routing.cost_bias_min), f32(cp.routing.cost_bias_max)
    weight = (hi - lo) * f32(cost_bias) + lo
    scores = norm * weight + np.array([m.error_rates[cluster] for m in ms], f32)
    candidates = [i for i, m in enumerate(ms) if not models or m.model_id in models]
    order = sorted(candidates, key=lambda i: scores[i])  # stable, like the scorer
    return [ms[i].model_id for i in order], cluster, float(np.sqrt(d2[cluster])), np.sort(d2)


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_against_brute_force_oracle(dtype):
    rng = np.random.default_rng(11)
    k, d = 16, 37  # 37: not a multiple of any vector width
    prices = rng.uniform(0.1, 40.0, size=(6, 2)).round(2)
    models = [
        model(f"p{i % 3}/m{i}", rng.uniform(0, 1, k).round(4).tolist(), *prices[i])
        for i in range(6)
    ]
    cp = make_checkpoint(
        centers=rng.normal(size=(k, d)),
        dtype=dtype,
        models=models,
        routing={"cost_bias_min": 0.05, "cost_bias_max": 2.0},
    )
    engine = (sk.Skarvel32 if dtype == "float32" else sk.Skarvel64).from_checkpoint(cp)
    np_dtype = np.float32 if dtype == "float32" else np.float64
    checked = 0
    for i in range(200):
        query = (cp.cluster_centers[i % k] + rng.normal(scale=0.8, size=d)).astype(np_dtype)
        bias = [0.0, 0.5, 1.0, 1.7, -0.5][i % 5]
        subset = [] if i % 3 else [models[j]["model_id"] for j in rng.choice(6, 3, False)]
        expected, cluster, distance, d2 = oracle(cp, query, bias, subset)
        if d2[1] - d2[0] < 1e-4 * d2[0]:
            continue  # a near tie that single-precision sums may resolve either way
        result = engine.route(query, bias, subset)
        assert (ranking(result), result.cluster_id) == (expected, cluster)
        assert result.cluster_distance == pytest.approx(distance, rel=1e-5)
        checked += 1
    assert checked > 150


class TestScoreArrays:
    def test_scores_rank_as_route_does(self, engine):
        # Every (cluster, bias) pair: the ranking by the returned scores (ties to the earlier
        # model) is route's ranking of that cluster's centre, and the weights interpolate
        # the range in single precision.
        cp = make_checkpoint(dtype=engine.dtype)
        k = engine.n_clusters
        biases = np.array([0.0, 0.25, 0.5, 1.0, 1.5, -1.0, 1e-30], np.float32)
        clusters = np.repeat(np.arange(k, dtype=np.int32), len(biases))
        weights, scores = engine.score_arrays(clusters, np.tile(biases, k))
        assert weights.dtype == scores.dtype == np.float32
        assert scores.shape == (k * len(biases), len(engine.get_supported_models()))
        lo, hi = np.float32(cp.routing.cost_bias_min), np.float32(cp.routing.cost_bias_max)
        np.testing.assert_array_equal(weights, (hi - lo) * np.tile(biases, k) + lo)
        ids = engine.get_supported_models()
        centers = np.ascontiguousarray(cp.cluster_centers)
        for row, (c, b) in enumerate(zip(clusters, np.tile(biases, k), strict=True)):
            order = [ids[i] for i in np.argsort(scores[row], kind="stable")]
            assert order == ranking(engine.route(centers[c], float(b))), (c, b)

    @pytest.mark.parametrize(
        ("clusters", "biases", "error", "message"),
        [
            ([99], [0.5], ValueError, r"^cluster_id 99 is out of range for \d+ clusters$"),
            ([-1], [0.5], ValueError, r"^cluster_id must be non-negative, got -1$"),
            (
                [0, 1],
                [0.5],
                ValueError,
                r"^cluster_ids and cost_biases must have the same length, got 2 and 1$",
            ),
            ([[0]], [[0.5]], TypeError, "incompatible function arguments"),
        ],
    )
    def test_refused(self, engine, clusters, biases, error, message):
        with pytest.raises(error, match=message):
            engine.score_arrays(np.array(clusters), np.array(biases))

    def test_empty(self, engine):
        weights, scores = engine.score_arrays(np.zeros(0, np.int32), np.zeros(0, np.float32))
        assert weights.shape == (0,) and scores.shape == (0, len(engine.get_supported_models()))
