"""SkarvelCheckpoint: loaders, writers, conversions, errors, and load_checkpoint."""

import json
import os
import pathlib

import numpy as np
import pytest

import skarvel_core_ext as sk
from skarvel.checkpoint_file import is_msgpack_path, write_checkpoint
from support.checkpoints import (
    RawStr,
    checkpoint_doc,
    load,
    make_checkpoint,
    model,
    msgpack_bytes,
    msgpack_layout,
    packb,
    snapshot,
)

CP = sk.SkarvelCheckpoint


class TestArgumentConversion:
    """str only for paths and JSON text, bytes only for MessagePack data, never None."""

    @pytest.mark.parametrize(
        ("call", "argument"),
        [
            (CP.from_json_string, None),
            (CP.from_json_string, b"{}"),
            (CP.from_json_file, None),
            (CP.from_json_file, pathlib.Path("cp.json")),
            (CP.from_msgpack_file, pathlib.Path("cp.msgpack")),
            (CP.from_msgpack_bytes, None),
            (CP.from_msgpack_bytes, bytearray(b"\x80")),
            (CP.from_msgpack_bytes, memoryview(b"\x80")),
            (CP.from_msgpack_bytes, "\x80"),
            (sk.load_checkpoint, None),
            (sk.load_checkpoint, pathlib.Path("cp.json")),
            (sk.load_checkpoint, b"cp.json"),
        ],
    )
    def test_refused_arguments(self, call, argument):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call(argument)

    @pytest.mark.parametrize("method", ["to_json_file", "to_msgpack_file"])
    @pytest.mark.parametrize("argument", [None, pathlib.Path("out")])
    def test_writers_refuse_non_str_paths(self, cp32, method, argument):
        with pytest.raises(TypeError):
            getattr(cp32, method)(argument)

    def test_bytes_subclass_is_accepted(self):
        class Blob(bytes):
            pass

        assert CP.from_msgpack_bytes(Blob(msgpack_bytes())).n_clusters == 4

    def test_keyword_names(self, tmp_path):
        path = str(tmp_path / "cp.json")
        cp = CP.from_json_string(json_str=json.dumps(checkpoint_doc()))
        cp.to_json_file(path=path)
        assert snapshot(CP.from_json_file(path=path)) == snapshot(cp)
        assert snapshot(sk.load_checkpoint(path=path)) == snapshot(cp)
        assert snapshot(CP.from_msgpack_bytes(data=cp.to_msgpack_bytes())) == snapshot(cp)


class TestProperties:
    def test_derived_values(self):
        doc = checkpoint_doc(n_clusters=8, dim=384, metrics={"silhouette_score": 0.25})
        doc["embedding"].update(model="org/embedder", trust_remote_code=True)
        doc["clustering"]["random_state"] = 7
        cp = load(doc)
        assert (
            cp.n_clusters,
            cp.feature_dim,
            cp.dtype,
            cp.embedding_model,
            cp.random_state,
            cp.allow_trust_remote_code,
            cp.silhouette_score,
        ) == (8, 384, "float32", "org/embedder", 7, True, 0.25)

    def test_defaults_of_a_minimal_document(self):
        doc = {
            "embedding": {"model": "m"},
            "clustering": {"n_clusters": 1},
            "routing": {},
            "models": [model("a", [0.5])],
            "cluster_centers": [[1.0, 2.0]],
        }
        cp = load(doc)
        assert cp.version == "2.0"
        assert (cp.embedding.dtype, cp.embedding.trust_remote_code) == ("float32", False)
        c = cp.clustering
        assert (c.random_state, c.max_iter, c.n_init, c.algorithm, c.normalization) == (
            42,
            300,
            10,
            "lloyd",
            "l2",
        )
        assert (cp.routing.cost_bias_min, cp.routing.cost_bias_max) == (0.0, 1.0)
        assert cp.silhouette_score == -1.0 and cp.metrics.silhouette_score is None

    @pytest.mark.parametrize(
        ("dtype", "numpy_dtype"), [("float32", np.float32), ("float64", np.float64)]
    )
    def test_cluster_centers_copy(self, dtype, numpy_dtype):
        centers = np.arange(12, dtype=np.float64).reshape(4, 3) / 7
        cp = make_checkpoint(centers=centers, dtype=dtype)
        array = cp.cluster_centers
        assert isinstance(array, np.ndarray)
        assert (array.dtype, array.shape) == (numpy_dtype, (4, 3))
        assert array.flags.c_contiguous and array.flags.writeable
        np.testing.assert_array_equal(array, centers.astype(numpy_dtype))
        array[:] = 0
        assert cp.cluster_centers is not array
        np.testing.assert_array_equal(cp.cluster_centers, centers.astype(numpy_dtype))


class TestErrors:
    """Each failure kind arrives as its Python exception, carrying the thrown message."""

    @pytest.mark.parametrize(
        ("mutate", "exception", "message"),
        [
            (
                lambda d: d.pop("models"),
                RuntimeError,
                "[json.exception.out_of_range.403] key 'models' not found",
            ),
            (
                lambda d: d["embedding"].update(dtype=None),
                RuntimeError,
                "[json.exception.type_error.302] type must be string, but is null",
            ),
            (lambda d: d["models"].clear(), ValueError, "models array cannot be empty"),
            (
                lambda d: d["embedding"].update(dtype="Float32"),
                ValueError,
                "dtype must be 'float32' or 'float64', got 'Float32'",
            ),
            (
                lambda d: d["clustering"].update(n_clusters=5),
                ValueError,
                "cluster_centers has 4 rows but n_clusters is 5",
            ),
            (
                lambda d: d["models"][1]["error_rates"].__setitem__(2, 1.5),
                ValueError,
                "Model 1 error_rate[2] (1.5) must be in range [0.0, 1.0]",
            ),
        ],
    )
    def test_json_reader(self, mutate, exception, message):
        doc = checkpoint_doc()
        mutate(doc)
        with pytest.raises(exception) as info:
            load(doc)
        assert str(info.value) == message

    @pytest.mark.parametrize("text", ["", "{} x", "[1]"])
    def test_json_library_errors_are_runtime_errors(self, text):
        with pytest.raises(RuntimeError, match=r"^\[json\.exception\."):
            CP.from_json_string(text)

    @pytest.mark.parametrize(
        ("mutate", "exception", "message"),
        [
            (lambda d: d.pop("embedding"), IndexError, "invalid map<K, T> key"),
            (lambda d: d["models"][0].pop("error_rates"), IndexError, "invalid map<K, T> key"),
            (
                lambda d: d.pop("cluster_centers"),
                ValueError,
                "Missing required field: cluster_centers",
            ),
            (
                lambda d: d["cluster_centers"].update(data=b"\0" * 47),
                ValueError,
                "cluster_centers data size mismatch: expected 48 bytes, got 47",
            ),
            (lambda d: d["clustering"].update(n_clusters=3.0), RuntimeError, "bad cast"),
        ],
    )
    def test_msgpack_reader(self, mutate, exception, message):
        layout = msgpack_layout(checkpoint_doc())
        mutate(layout)
        with pytest.raises(exception) as info:
            CP.from_msgpack_bytes(packb(layout))
        assert str(info.value) == message

    @pytest.mark.parametrize(
        ("data", "message"), [(b"", "insufficient bytes"), (b"\x91\x01", "bad cast")]
    )
    def test_msgpack_library_errors_are_runtime_errors(self, data, message):
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            CP.from_msgpack_bytes(data)

    def test_validate_reports_what_msgpack_let_through(self):
        doc = checkpoint_doc()
        doc["models"][0]["cost_per_1m_input_tokens"] = -1.0
        cp = CP.from_msgpack_bytes(packb(msgpack_layout(doc)))
        with pytest.raises(ValueError) as info:
            cp.validate()
        assert str(info.value) == "Model 0 cost_per_1m_input_tokens (-1) must be non-negative"
        assert cp.n_clusters == 4  # the failed check left the checkpoint usable

    def test_validate_passes_a_loaded_json_checkpoint(self, cp32):
        assert cp32.validate() is None

    @pytest.mark.parametrize(
        ("call", "message"),
        [
            (
                lambda d: CP.from_json_file(str(d / "missing.json")),
                "Failed to open checkpoint file: {}/missing.json",
            ),
            (
                lambda d: CP.from_msgpack_file(str(d / "missing.bin")),
                "Failed to open msgpack file: {}/missing.bin",
            ),
            (
                lambda d: make_checkpoint().to_json_file(str(d / "no" / "cp.json")),
                "Failed to open checkpoint file for writing: {}/no/cp.json",
            ),
            (
                lambda d: make_checkpoint().to_msgpack_file(str(d / "no" / "cp.msgpack")),
                "Failed to open msgpack file for writing: {}/no/cp.msgpack",
            ),
        ],
    )
    def test_file_errors(self, tmp_path, call, message):
        with pytest.raises(RuntimeError) as info:
            call(tmp_path)
        assert str(info.value) == message.format(tmp_path)


class TestRoundTrips:
    @pytest.mark.parametrize("dtype", ["float32", "float64"])
    def test_through_both_formats(self, dtype, tmp_path):
        metrics = {"n_samples": 99, "cluster_sizes": [1, 2, 3, 4], "inertia": 0.5}
        doc = checkpoint_doc(
            dtype=dtype, metrics=metrics, routing={"cost_bias_min": 0.1, "cost_bias_max": 0.9}
        )
        cp = load(doc)
        expected = snapshot(cp)
        assert snapshot(CP.from_json_string(cp.to_json_string())) == expected
        assert snapshot(CP.from_msgpack_bytes(cp.to_msgpack_bytes())) == expected
        cp.to_json_file(str(tmp_path / "cp.json"))
        cp.to_msgpack_file(str(tmp_path / "cp.msgpack"))
        assert snapshot(sk.load_checkpoint(str(tmp_path / "cp.json"))) == expected
        assert snapshot(sk.load_checkpoint(str(tmp_path / "cp.msgpack"))) == expected

    def test_local_encoder_matches_the_writer(self):
        # Guards the test helpers: our encoder and the module agree on the layout.
        cp = CP.from_msgpack_bytes(msgpack_bytes(dtype="float64"))
        assert snapshot(CP.from_msgpack_bytes(cp.to_msgpack_bytes())) == snapshot(cp)
        assert isinstance(cp.to_msgpack_bytes(), bytes)


class TestLoadCheckpoint:
    """The file name alone picks the reader: ".msgpack" and ".bin", byte-exact."""

    @pytest.mark.parametrize(
        ("name", "written_as"),
        [
            ("cp.msgpack", "msgpack"),
            (".msgpack", "msgpack"),
            ("cp.bin", "msgpack"),
            ("cp.json.bin", "msgpack"),
            ("cp.json", "json"),
            ("cp.MSGPACK", "json"),
            ("cp.Bin", "json"),
            ("cp", "json"),
            ("cp.msgpack.txt", "json"),
            ("msgpack", "json"),
            ("x.msgpack.json", "json"),
        ],
    )
    def test_suffix_picks_the_reader(self, tmp_path, name, written_as):
        cp = make_checkpoint()
        path = str(tmp_path / name)
        getattr(cp, f"to_{written_as}_file")(path)
        assert snapshot(sk.load_checkpoint(path)) == snapshot(cp)
        # The package's writers follow the same rule as the extension's reader.
        assert is_msgpack_path(path) == (written_as == "msgpack")
        os.unlink(path)
        write_checkpoint(cp, path)
        assert snapshot(sk.load_checkpoint(path)) == snapshot(cp)

    def test_other_content_under_a_json_name_fails_in_the_json_reader(self, tmp_path):
        path = tmp_path / "cp.json"
        path.write_text("rows: 4")
        with pytest.raises(RuntimeError, match=r"^\[json\.exception\.parse_error\.101\]"):
            sk.load_checkpoint(str(path))

    # The JSON library quotes the offending input bytes in its message, and a
    # MessagePack header byte is not UTF-8: the error must still be a RuntimeError.
    def test_msgpack_content_under_a_json_name_fails_in_the_json_reader(self, tmp_path):
        path = tmp_path / "cp.json"
        path.write_bytes(msgpack_bytes())
        with pytest.raises(RuntimeError, match=r"^\[json\.exception\.parse_error\.101\]"):
            sk.load_checkpoint(str(path))

    def test_undecodable_bytes_in_messages_keep_the_exception_kind(self, tmp_path):
        path = tmp_path / "cp.json"
        path.write_bytes(msgpack_bytes())
        with pytest.raises(RuntimeError, match=r"last read: '\\x8[0-9a-f]'"):
            sk.load_checkpoint(str(path))
        doc = msgpack_layout(checkpoint_doc())
        doc["embedding"]["dtype"] = RawStr(b"float\xff")
        cp = CP.from_msgpack_bytes(packb(doc))
        with pytest.raises(
            ValueError, match=r"^dtype must be 'float32' or 'float64', got 'float\\xff'$"
        ):
            cp.validate()
        with pytest.raises(ValueError, match=r"checkpoint dtype is float\\xff$"):
            sk.Skarvel32.from_checkpoint(cp)

    def test_json_content_under_a_msgpack_name_fails_in_the_msgpack_reader(self, tmp_path):
        path = tmp_path / "cp.msgpack"
        path.write_text(make_checkpoint().to_json_string())
        with pytest.raises(RuntimeError, match=r"^bad cast$"):
            sk.load_checkpoint(str(path))


def test_snapshot_compares_floats_by_their_bits() -> None:
    zero, negative_zero = (
        make_checkpoint(centers=[[0.0, 1.0]]),
        make_checkpoint(centers=[[-0.0, 1.0]]),
    )
    assert snapshot(zero) != snapshot(negative_zero)
    assert snapshot(zero) == snapshot(make_checkpoint(centers=[[0.0, 1.0]]))


def _bad_rate_json() -> bytes:
    doc = checkpoint_doc()
    doc["models"][0]["error_rates"][0] = 1.5
    return json.dumps(doc).encode()


@pytest.mark.parametrize(
    ("name", "content", "words"),
    [
        ("r.json", b"", "not a valid checkpoint (the file is empty)"),
        ("r.json", b"{", "not a valid checkpoint ("),
        ("r.json", b"\xff{}", "not a valid checkpoint (not UTF-8 JSON text (byte 0))"),
        ("r.msgpack", b"garbage", "a value has the wrong type or a field is missing"),
        ("r.msgpack", None, "the file is truncated"),
        ("r.msgpack", "nan-centre", "cluster centres hold NaN or infinity"),
        ("r.json", "bad-rate", "not a valid checkpoint ("),
    ],
    ids=["empty", "bad-json", "not-utf8", "msgpack-garbage", "truncated", "nan-centre", "rate"],
)
def test_the_one_reader_names_the_file_and_the_problem(tmp_path, name, content, words):
    """read_checkpoint gives the same words for a file and for its bytes with its name."""
    from skarvel.checkpoint_file import read_checkpoint
    from skarvel.errors import InputError

    if content is None:
        good = load(checkpoint_doc()).to_msgpack_bytes()
        content = good[: len(good) // 2]
    elif content == "nan-centre":
        content = msgpack_bytes(centers=[[float("nan")] * 3] * 4)
    elif content == "bad-rate":
        content = _bad_rate_json()
    path = tmp_path / name
    path.write_bytes(content)
    for source, label in [(path, str(path)), (content, name)]:
        with pytest.raises(InputError) as caught:
            read_checkpoint(source, name=label) if isinstance(source, bytes) else read_checkpoint(
                source
            )
        assert caught.value.source == label and words in caught.value.problem, caught.value
        assert "\n" not in str(caught.value)
        assert "bad cast" not in str(caught.value) and "insufficient bytes" not in str(caught.value)


def test_the_one_reader_refuses_what_is_no_file(tmp_path):
    from skarvel.checkpoint_file import read_checkpoint
    from skarvel.errors import InputError

    with pytest.raises(FileNotFoundError, match="no such file"):
        read_checkpoint(tmp_path / "missing.json")
    with pytest.raises(IsADirectoryError, match="is a folder"):
        read_checkpoint(tmp_path)
    with pytest.raises(InputError, match="not a regular file"):
        read_checkpoint("/dev/null")
    good = load(checkpoint_doc())
    for data in (good.to_msgpack_bytes(), good.to_json_string().encode()):
        assert read_checkpoint(data).to_json_string() == good.to_json_string()
