"""Record and result classes: read-only views into a checkpoint, and route results."""

import gc
import sys

import numpy as np
import pytest

import skarvel_core_ext as sk
from support.checkpoints import (
    RawStr,
    checkpoint_doc,
    make_checkpoint,
    model,
    msgpack_layout,
    packb,
)


class TestTrainingMetrics:
    def test_absent_metrics_are_none(self, cp32):
        m = cp32.metrics
        assert (m.n_samples, m.cluster_sizes, m.silhouette_score, m.inertia) == (None,) * 4

    def test_present_metrics(self):
        metrics = {
            "n_samples": 1000,
            "cluster_sizes": [400, 300, 200, 100],
            "silhouette_score": 0.25,
            "inertia": 12.5,
        }
        m = make_checkpoint(metrics=metrics).metrics
        assert (m.n_samples, m.cluster_sizes, m.silhouette_score, m.inertia) == (
            1000,
            [400, 300, 200, 100],
            0.25,
            12.5,
        )

    def test_cluster_sizes_is_a_new_list_per_read(self):
        m = make_checkpoint(metrics={"cluster_sizes": [1, 2, 3, 4]}).metrics
        m.cluster_sizes.append(5)
        assert m.cluster_sizes == [1, 2, 3, 4]


class TestModelFeatures:
    @pytest.mark.parametrize(
        ("model_id", "provider", "name"),
        [
            ("openai/gpt-4", "openai", "gpt-4"),
            ("a/b/c", "a", "b/c"),
            ("plain", "", "plain"),
            ("/x", "", "x"),
            ("x/", "x", ""),
        ],
    )
    def test_provider_and_model_name(self, model_id, provider, name):
        m = make_checkpoint(n_clusters=1, models=[model(model_id, [0.5])]).models[0]
        assert (m.provider(), m.model_name()) == (provider, name)

    def test_prices(self):
        m = make_checkpoint(n_clusters=1, models=[model("a", [0.1], 1.0, 3.0)]).models[0]
        assert (m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens) == (1.0, 3.0)
        assert m.cost_per_1m_tokens() == 2.0
        # Single precision widened: 0.1 comes back as the float32 nearest to it.
        assert m.error_rates == [float(np.float32(0.1))]

    def test_invalid_utf8_model_id_raises_on_read(self):
        doc = checkpoint_doc(n_clusters=1, models=[model("placeholder", [0.5])])
        layout = msgpack_layout(doc)
        layout["models"] = [dict(layout["models"][0], model_id=RawStr(b"bad\xff"))]
        cp = sk.SkarvelCheckpoint.from_msgpack_bytes(packb(layout))
        with pytest.raises(UnicodeDecodeError):
            _ = cp.models[0].model_id
        result = sk.Skarvel32.from_checkpoint(cp).route(cp.cluster_centers[0])
        with pytest.raises(UnicodeDecodeError):
            repr(result)

    @pytest.mark.parametrize("method", ["route", "route_batch"])
    def test_invalid_utf8_alternative_raises_on_read(self, method):
        # The bad id ranks second, so only the alternatives hold it.
        doc = checkpoint_doc(n_clusters=1, models=[model("good", [0.1]), model("x", [0.9])])
        layout = msgpack_layout(doc)
        layout["models"][1] = dict(layout["models"][1], model_id=RawStr(b"bad\xff"))
        cp = sk.SkarvelCheckpoint.from_msgpack_bytes(packb(layout))
        engine = sk.Skarvel32.from_checkpoint(cp)
        centers = cp.cluster_centers
        result = engine.route(centers[0]) if method == "route" else engine.route_batch(centers)[0]
        assert result.selected_model == "good"
        with pytest.raises(UnicodeDecodeError):
            _ = result.alternatives


class TestReadOnly:
    @pytest.mark.parametrize(
        ("path", "attribute"),
        [
            ("", "version"),
            ("", "cluster_centers"),
            ("", "n_clusters"),
            ("embedding", "dtype"),
            ("clustering", "n_clusters"),
            ("routing", "cost_bias_max"),
            ("metrics", "n_samples"),
        ],
    )
    def test_property_assignment_raises(self, cp32, path, attribute):
        obj = getattr(cp32, path) if path else cp32
        with pytest.raises(AttributeError, match=f"property '{attribute}'"):
            setattr(obj, attribute, 1)

    def test_model_and_result_properties_are_read_only(self, cp32, engine32):
        with pytest.raises(AttributeError):
            cp32.models[0].error_rates = []
        result = engine32.route(cp32.cluster_centers[0])
        with pytest.raises(AttributeError):
            result.selected_model = "x"
        with pytest.raises(AttributeError):
            engine32.embedding_dim = 7


class TestLifetime:
    """Record objects point into their checkpoint and keep it alive; nothing is copied."""

    def test_each_record_object_holds_one_reference(self):
        cp = make_checkpoint()
        base = sys.getrefcount(cp)
        held = [cp.embedding, cp.clustering, cp.routing, cp.metrics]
        models = cp.models
        assert sys.getrefcount(cp) == base + len(held) + len(models)
        del held, models
        gc.collect()
        assert sys.getrefcount(cp) == base

    def test_records_outlive_the_checkpoint(self):
        cp = make_checkpoint(metrics={"cluster_sizes": [5, 6, 7, 8]})
        expected = (
            cp.embedding.model,
            cp.clustering.n_clusters,
            cp.routing.cost_bias_max,
            cp.metrics.cluster_sizes,
            [m.model_id for m in cp.models],
            cp.models[1].error_rates,
        )
        embedding, clustering, routing, metrics = (
            cp.embedding,
            cp.clustering,
            cp.routing,
            cp.metrics,
        )
        models = cp.models
        second = cp.models[1]
        del cp
        gc.collect()
        # Churn the allocator so that freed checkpoint memory would be reused.
        junk = [make_checkpoint(seed=s) for s in range(20)]
        assert (
            embedding.model,
            clustering.n_clusters,
            routing.cost_bias_max,
            metrics.cluster_sizes,
            [m.model_id for m in models],
            second.error_rates,
        ) == expected
        del junk

    def test_models_is_a_new_list_of_views(self, cp32):
        first, second = cp32.models, cp32.models
        assert first is not second
        first.clear()
        assert len(cp32.models) == 3


class TestRouteResult:
    @pytest.mark.parametrize(
        ("engine_cls", "dtype", "result_name"),
        [(sk.Skarvel32, "float32", "RouteResult32"), (sk.Skarvel64, "float64", "RouteResult64")],
    )
    def test_repr(self, engine_cls, dtype, result_name):
        centers = np.eye(8)
        cp = make_checkpoint(centers=centers, dtype=dtype, models=[model("gpt", [0.1] * 8)])
        result = engine_cls.from_checkpoint(cp).route(centers[7])
        assert type(result).__name__ == result_name
        assert repr(result) == f"<{result_name} model='gpt' cluster=7>"

    def test_repr_of_empty_selection(self, cp32, engine32):
        result = engine32.route(cp32.cluster_centers[2], models=["nobody"])
        assert (result.selected_model, result.alternatives) == ("", [])
        assert repr(result) == "<RouteResult32 model='' cluster=2>"

    def test_alternatives_is_a_new_list_per_read(self, cp32, engine32):
        result = engine32.route(cp32.cluster_centers[0])
        result.alternatives.append("x")
        assert len(result.alternatives) == 2

    @pytest.mark.parametrize("engine_cls", [sk.Skarvel32, sk.Skarvel64])
    def test_results_outlive_the_engine(self, engine_cls):
        # Ids longer than a small-string buffer, read after the engine and its checkpoint
        # are gone and the allocator has been churned.
        ids = [f"provider{i}/a-model-id-longer-than-sso-{i}" for i in range(4)]
        rates = [[0.1 * (i + 1), 0.4 - 0.1 * i] for i in range(4)]
        dtype = "float32" if engine_cls is sk.Skarvel32 else "float64"
        cp = make_checkpoint(
            centers=np.eye(2),
            dtype=dtype,
            models=[model(m, r) for m, r in zip(ids, rates, strict=True)],
        )
        engine = engine_cls.from_checkpoint(cp)
        rows = np.eye(2, dtype=dtype)[[0, 1, 1]]
        single, batch = engine.route(rows[0], cost_bias=0.0), engine.route_batch(rows, 0.0)
        del engine, cp
        gc.collect()
        junk = [make_checkpoint(seed=s) for s in range(20)]
        expected = [(ids[0], ids[1:], 0), (ids[3], ids[2::-1], 1), (ids[3], ids[2::-1], 1)]
        got = [(r.selected_model, r.alternatives, r.cluster_id) for r in [single, *batch]]
        assert got == expected[:1] + expected
        del junk

    def test_distance_precision(self):
        # One dimension, centre 0, query 0.1: the float64 engine reports the double root of
        # a squared distance held in single precision; the float32 engine the float root.
        cp = dict(centers=[[0.0]], models=[model("a", [0.5])])
        r64 = sk.Skarvel64.from_checkpoint(make_checkpoint(dtype="float64", **cp)).route(
            np.array([0.1])
        )
        r32 = sk.Skarvel32.from_checkpoint(make_checkpoint(**cp)).route(np.array([0.1], np.float32))
        assert r64.cluster_distance == 0.0999999988824129
        x = np.float32(0.1)
        assert r32.cluster_distance == float(np.sqrt(x * x))
