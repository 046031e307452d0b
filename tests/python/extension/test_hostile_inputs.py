"""Inputs a careless or hostile caller can hand the module: NUL bytes in paths and after
JSON text, non-finite prices, and NumPy arrays that nanobind cannot import by itself.

Special files, link loops and unwritable folders are tested on the C++ side
(tests/cpp/formats/test_files.cpp), where a child process can guard a call that blocks
and can drop root privileges.
"""

import json

import numpy as np
import pytest

import skarvel_core_ext as sk
from support.checkpoints import PRICES, checkpoint_doc, load, model, msgpack_layout, packb

CP = sk.SkarvelCheckpoint


class TestNulInPaths:
    """Refused before the file system is touched, as Python's own open() does."""

    @pytest.mark.parametrize(
        "call",
        [
            pytest.param(lambda p: CP.from_json_file(p), id="from_json_file"),
            pytest.param(lambda p: CP.from_msgpack_file(p), id="from_msgpack_file"),
            pytest.param(lambda p: sk.load_checkpoint(p), id="load_checkpoint"),
            pytest.param(lambda p: load(checkpoint_doc()).to_json_file(p), id="to_json_file"),
            pytest.param(lambda p: load(checkpoint_doc()).to_msgpack_file(p), id="to_msgpack_file"),
        ],
    )
    @pytest.mark.parametrize(
        "name",
        ["victim\x00.json", "good.json\x00/../../x", "good.msgpack\x00", "x\x00.msgpack", "\x00"],
    )
    def test_embedded_nul_is_a_value_error(self, tmp_path, call, name):
        cp = load(checkpoint_doc())
        cp.to_json_file(str(tmp_path / "good.json"))
        cp.to_msgpack_file(str(tmp_path / "good.msgpack"))
        before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
        with pytest.raises(ValueError, match=r"^embedded null byte$"):
            call(str(tmp_path / name))
        assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


class TestNulAfterJson:
    """A NUL byte ends nothing: after the document it is trailing text like any other."""

    TRAILER = r"<U\+0000>'; expected end of input$"

    @pytest.mark.parametrize("tail", ["\x00", "\x00garbage", "\n\x00{}", " \x00\x00"])
    def test_from_json_string(self, tail):
        text = json.dumps(checkpoint_doc())
        with pytest.raises(
            RuntimeError, match=r"^\[json\.exception\.parse_error\.101\] .*" + self.TRAILER
        ):
            CP.from_json_string(text + tail)

    @pytest.mark.parametrize("call", [CP.from_json_file, sk.load_checkpoint])
    def test_files(self, tmp_path, call):
        path = tmp_path / "cp.json"
        path.write_bytes(json.dumps(checkpoint_doc()).encode() + b"\x00junk")
        with pytest.raises(RuntimeError, match=r"^\[json\.exception\.parse_error\.101\] "):
            call(str(path))


class TestNonFinitePrices:
    """A price that is not finite gives its model a NaN score: it ranks after every other
    model, in candidate order, and leaves the others' ranking as it would be without it."""

    N_CLUSTERS = 4

    def ranking(self, cp: sk.SkarvelCheckpoint, query, cost_bias: float) -> list[str]:
        result = sk.Skarvel32.from_checkpoint(cp).route(query, cost_bias=cost_bias)
        return [result.selected_model, *result.alternatives]

    @pytest.mark.parametrize("position", [0, 1, 3], ids=["first", "middle", "last"])
    @pytest.mark.parametrize("source", ["json_1e39", "msgpack_nan"])
    def test_bad_model_ranks_last(self, source, position):
        rng = np.random.default_rng(7)
        models = [
            model(m, rng.uniform(0.05, 0.6, self.N_CLUSTERS).round(3).tolist(), cin, cout)
            for m, (cin, cout) in PRICES.items()
        ]
        # The most accurate model everywhere: only its price can put it last.
        price = 1e39 if source == "json_1e39" else float("nan")
        bad = model("bad/price", [0.01] * self.N_CLUSTERS, price, 1.0)
        with_bad = [*models[:position], bad, *models[position:]]

        def build(model_list):
            doc = checkpoint_doc(n_clusters=self.N_CLUSTERS, models=model_list)
            if source == "json_1e39":
                return load(doc)
            return CP.from_msgpack_bytes(packb(msgpack_layout(doc)))

        clean, dirty = build(models), build(with_bad)
        for cluster in range(self.N_CLUSTERS):
            query = dirty.cluster_centers[cluster]
            for cost_bias in (0.0, 0.5, 1.0):
                assert self.ranking(dirty, query, cost_bias) == [
                    *self.ranking(clean, query, cost_bias),
                    "bad/price",
                ]


class TestArrayKinds:
    """Float and integer arrays in any byte order, and long double, convert like others."""

    @pytest.mark.parametrize("kind", [">f4", ">f8", np.longdouble, ">i4", ">u2", ">f2", "<f2"])
    def test_converted_like_other_arrays(self, engine, kind):
        native = np.float32 if engine.dtype == "float32" else np.float64
        query = np.array([0.5, -1.25, 2.0])
        if np.dtype(kind).kind in "iu":
            query = np.array([1, 0, 3])
        expected = engine.route(query.astype(kind).astype(native))
        for got in (
            engine.route(query.astype(kind)),
            engine.route_batch(np.stack([query, query]).astype(kind))[1],
        ):
            assert (got.selected_model, got.alternatives, got.cluster_id, got.cluster_distance) == (
                expected.selected_model,
                expected.alternatives,
                expected.cluster_id,
                expected.cluster_distance,
            )

    def test_strided_big_endian_view(self, engine):
        query = np.array([0.5, -1.25, 2.0, 7.0, 9.0, 1.0], dtype=">f8")[::2]
        assert engine.route(query).cluster_id == engine.route(query.astype(np.float64)).cluster_id

    @pytest.mark.parametrize(
        ("make", "method"),
        [
            pytest.param(lambda: np.zeros((1, 3), ">f4"), "route", id="2-D for route"),
            pytest.param(lambda: np.zeros(3, ">f4"), "route_batch", id="1-D for route_batch"),
            pytest.param(lambda: np.zeros(3, ">c8"), "route", id="big-endian complex"),
            pytest.param(lambda: np.zeros(3, np.clongdouble), "route", id="long double complex"),
            pytest.param(lambda: np.zeros(3, "S4"), "route", id="bytes"),
        ],
    )
    def test_still_refused(self, engine, make, method):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            getattr(engine, method)(make())

    @pytest.mark.parametrize("kind", [">f4", np.longdouble])
    def test_read_only_still_refused(self, engine, kind):
        array = np.zeros(3, kind)
        array.flags.writeable = False
        with pytest.raises(TypeError, match="incompatible function arguments"):
            engine.route(array)
