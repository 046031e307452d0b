"""skarvel.embedders: the URI, the onnx kind's pooling, truncation and normalisation on a
tiny ONNX encoder built here, and one real model against sentence-transformers."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Any

import numpy as np
import pytest

pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")

from skarvel.embedders import (
    EmbedderError,
    URIError,
    create,
    parse_uri,
    uri_from_table,
)
from support import tiny_onnx

TEXTS = ["route model cat", "poem", "unknown code code code math dog large", "cheap cheap"]
DATA = Path(__file__).parent / "data" / "minilm"


# --- the URI -----------------------------------------------------------------------------

URIS = [
    ("onnx:Xenova/all-MiniLM-L6-v2", ("onnx", "Xenova/all-MiniLM-L6-v2", None, {})),
    (
        "onnx:Xenova/all-MiniLM-L6-v2?max_length=256&name=sentence-transformers/all-MiniLM-L6-v2",
        (
            "onnx",
            "Xenova/all-MiniLM-L6-v2",
            None,
            {"max_length": 256, "name": "sentence-transformers/all-MiniLM-L6-v2"},
        ),
    ),
    (
        "onnx:models/m?pooling=cls&normalize=false&threads=2",
        ("onnx", "models/m", None, {"pooling": "cls", "normalize": False, "threads": 2}),
    ),
    ("static:models/potion-base-8M", ("static", "models/potion-base-8M", None, {})),
    (
        "openai:http://127.0.0.1:8080/v1/#bge-small?timeout=2.5&api_key_env=K",
        ("openai", "http://127.0.0.1:8080/v1", "bge-small", {"timeout": 2.5, "api_key_env": "K"}),
    ),
    ("onnx:m?name=a%26b", ("onnx", "m", None, {"name": "a&b"})),
]


@pytest.mark.parametrize(("text", "want"), URIS)
def test_uris_parse_and_print_back(text: str, want: tuple[Any, ...]) -> None:
    uri = parse_uri(text)
    assert (uri.kind, uri.target, uri.model, dict(uri.options)) == want
    assert parse_uri(str(uri)) == uri


BAD_URIS = [
    ("Xenova/all-MiniLM-L6-v2", "expected KIND:TARGET"),
    ("torch:some/model", "unknown embedder kind 'torch' (known: onnx, openai, static)"),
    ("onnx:", "needs a folder or model id"),
    ("onnx:m?pooling=weighted", "option pooling must be one of mean, cls, max"),
    ("onnx:m?max_length=0", "option max_length must be an integer >= 1"),
    ("onnx:m?colour=red", "unknown option 'colour' for the onnx embedder"),
    ("onnx:m?name=a&name=b", "option 'name' given twice"),
    ("onnx:m?nonsense", "KEY=VALUE pairs"),
    ("onnx:m#model", "'#MODEL' is for the openai embedder only"),
    ("openai:ftp://x#m", "http:// or https:// URL"),
    ("openai:http://127.0.0.1:8080/v1", "the model name after '#'"),
    ("static:m?pooling=cls", "unknown option 'pooling' for the static embedder"),
]


@pytest.mark.parametrize(("text", "message"), BAD_URIS)
def test_bad_uris_say_what_is_wrong(text: str, message: str) -> None:
    with pytest.raises(URIError, match=re.escape(message)) as err:
        parse_uri(text)
    assert "\n" not in str(err.value)


def test_table_form_names_the_same_embedder_as_the_text_form(tmp_path: Path) -> None:
    folder = tiny_onnx.write_model(tmp_path / "m")
    by_path = uri_from_table({"kind": "onnx", "path": "m", "max_length": 4}, tmp_path, "e")
    by_text = uri_from_table({"uri": "onnx:m?max_length=4"}, tmp_path, "e")
    assert by_path == by_text == parse_uri(f"onnx:{folder}?max_length=4")
    hub = uri_from_table({"kind": "onnx", "model": "Xenova/all-MiniLM-L6-v2"}, tmp_path, "e")
    assert hub == parse_uri("onnx:Xenova/all-MiniLM-L6-v2")
    api = uri_from_table(
        {"kind": "openai", "base_url": "http://127.0.0.1:1/v1", "model": "m", "retries": 0},
        tmp_path,
        "e",
    )
    assert api == parse_uri("openai:http://127.0.0.1:1/v1#m?retries=0")
    for table, message in [
        ({"kind": "onnx"}, "give path (a folder) or model"),
        ({"kind": "onnx", "path": "m", "model": "a/b"}, "give path (a folder) or model"),
        ({"kind": "onnx", "path": "m", "batch_size": 0}, "batch_size must be an integer >= 1"),
        ({"uri": "onnx:m?max_length=4", "max_length": 5}, "max_length given both"),
    ]:
        with pytest.raises(URIError, match=re.escape(message)):
            uri_from_table(table, tmp_path, "e")


class _EchoEmbedder:
    """A remote kind's embedder that learns its width (3) from its first request."""

    def __init__(self, uri: Any) -> None:
        self.name, self.identity, self.dim, self.closed = uri.model, str(uri), 0, False

    async def probe(self) -> int:
        self.dim = 3
        return 3

    async def embed(self, texts: list[str]) -> np.ndarray:
        return np.ones((len(texts), self.dim), np.float32)

    async def aclose(self) -> None:
        self.closed = True


@pytest.fixture
def echo_kind(monkeypatch: pytest.MonkeyPatch) -> Any:
    """A kind no code names, registered the way a new one is: its module and one line."""
    import types

    from skarvel.embedders import _kinds
    from skarvel.embedders.uri import float_option

    module = types.ModuleType("echo_kind")
    vars(module).update(
        TARGET_IS_URL=True,
        TAKES_MODEL=True,
        LEARNS_WIDTH=True,
        OPTIONS={"timeout": float_option},
        create=_EchoEmbedder,
    )
    monkeypatch.setitem(sys.modules, "echo_kind", module)
    monkeypatch.setitem(_kinds.KIND_MODULES, "echo", "echo_kind")
    _kinds.kind_of.cache_clear()
    yield module
    _kinds.kind_of.cache_clear()


def test_a_new_kind_is_its_module_and_one_line(echo_kind: Any, tmp_path: Path) -> None:
    """The parser and build_embedder ask the kind what it takes; none of them names it."""
    import asyncio

    from skarvel.embedders import build_embedder

    uri = parse_uri("echo:http://127.0.0.1:1/v1/#m?timeout=2")
    assert (uri.kind, uri.target, uri.model, dict(uri.options)) == (
        "echo",
        "http://127.0.0.1:1/v1",
        "m",
        {"timeout": 2.0},
    )
    table = {"kind": "echo", "base_url": "http://127.0.0.1:1/v1/", "model": "m", "timeout": 2}
    assert uri_from_table(table, tmp_path, "e") == uri
    for text, message in [
        ("echo:models/x#m", "e: the echo embedder needs an http:// or https:// URL"),
        ("echo:http://h/v1", "e: the echo embedder needs the model name after '#'"),
        ("onnx:m#x", "e: '#MODEL' is for the openai or echo embedder only"),
        ("echo:http://h#m?dim=3", "e: unknown option 'dim' for the echo embedder"),
    ]:
        with pytest.raises(URIError, match=re.escape(message)):
            parse_uri(text, "e")
    for bad, message in [
        ({"kind": "echo", "path": "p"}, "e: the echo embedder takes base_url and model"),
        ({"kind": "onnx", "base_url": "http://h"}, "e: base_url is for the openai or echo"),
    ]:
        with pytest.raises(URIError, match=re.escape(message)):
            uri_from_table(bad, tmp_path, "e")
    built = asyncio.run(build_embedder(uri))
    assert isinstance(built, _EchoEmbedder) and built.dim == 3 and not built.closed


# --- the onnx kind on a tiny encoder ------------------------------------------------------

# (how the folder is written, uri options, how the expected rows are pooled)
ONNX_CASES = [
    pytest.param({}, "", {}, id="defaults-mean-unit-no-limit"),
    pytest.param({}, "?pooling=cls", {"pooling": "cls"}, id="option-cls"),
    pytest.param({}, "?pooling=max", {"pooling": "max"}, id="option-max"),
    pytest.param({}, "?normalize=false", {"normalize": False}, id="option-raw"),
    pytest.param({}, "?max_length=4", {"max_length": 4}, id="option-truncates"),
    pytest.param({"tokenizer_limit": 3}, "", {"max_length": 3}, id="tokenizer-limit"),
    pytest.param(
        {"tokenizer_limit": 3}, "?max_length=5", {"max_length": 3}, id="limit-caps-option"
    ),
    pytest.param(
        {"sentence_transformers": {"pooling": "cls", "normalize": True, "max_seq_length": 4}},
        "",
        {"pooling": "cls", "max_length": 4},
        id="st-files-cls-normalize-truncate",
    ),
    pytest.param(
        {"sentence_transformers": {"pooling": "mean"}},
        "",
        {"normalize": False},
        id="st-files-without-normalize-module",
    ),
    pytest.param(
        {"sentence_transformers": {"pooling": "cls", "max_seq_length": 4}},
        "?pooling=mean&max_length=5&normalize=true",
        {"max_length": 5},
        id="options-win-over-st-files",
    ),
    pytest.param({"pooled_output": True}, "", {"pooling": "cls"}, id="export-pools-itself"),
    pytest.param({"onnx_file": "model_other.onnx"}, "?file=model_other.onnx", {}, id="option-file"),
]


@pytest.mark.parametrize(("folder_kw", "options", "pooled"), ONNX_CASES)
def test_onnx_pooling_truncation_and_normalisation(
    tmp_path: Path, folder_kw: dict[str, Any], options: str, pooled: dict[str, Any]
) -> None:
    folder = tiny_onnx.write_model(tmp_path / "tiny", **folder_kw)
    # Three texts a batch: the four texts make two batches of unlike padding.
    emb = create(parse_uri(f"onnx:{folder}{options or '?'}{'&' if options else ''}batch_size=3"))
    want = np.stack([tiny_onnx.expected(t, **pooled) for t in TEXTS])
    got = emb.embed_sync(TEXTS)  # type: ignore[attr-defined]
    assert got.dtype == np.float32 and got.shape == (len(TEXTS), 8) and emb.dim == 8
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-6)
    # Padding inside a batch changes nothing: one text at a time gives the same rows.
    alone = np.concatenate([emb.embed_sync([t]) for t in TEXTS])  # type: ignore[attr-defined]
    np.testing.assert_allclose(alone, got, rtol=0, atol=1e-6)
    assert emb.name == "tiny"


def test_onnx_names_and_identity(tmp_path: Path) -> None:
    folder = tiny_onnx.write_model(tmp_path / "tiny")
    plain = create(parse_uri(f"onnx:{folder}"))
    named = create(parse_uri(f"onnx:{folder}?name=acme/encoder-v1"))
    short = create(parse_uri(f"onnx:{folder}?max_length=3"))
    assert (plain.name, named.name) == ("tiny", "acme/encoder-v1")
    # The name does not change the vectors, the maximum length does.
    assert plain.identity == named.identity != short.identity


def test_bad_onnx_folders_name_the_problem(tmp_path: Path) -> None:
    folder = tiny_onnx.write_model(tmp_path / "tiny")
    cases = [
        (lambda: (folder / "tokenizer.json").unlink(), "has no tokenizer.json"),
        (lambda: (folder / "onnx" / "model.onnx").write_bytes(b"not onnx"), "cannot be loaded"),
        (lambda: (folder / "onnx" / "model.onnx").unlink(), "not an ONNX export"),
    ]
    for damage, message in cases:
        tiny_onnx.write_model(folder)
        damage()
        with pytest.raises(EmbedderError, match=message) as err:
            create(parse_uri(f"onnx:{folder}"))
        assert "\n" not in str(err.value)
    tiny_onnx.write_model(folder, sentence_transformers={"pooling": "sqrt"})
    with pytest.raises(
        EmbedderError, match=re.escape("unsupported pooling (pooling_mode_mean_sqrt")
    ):
        create(parse_uri(f"onnx:{folder}"))
    assert create(parse_uri(f"onnx:{folder}?pooling=cls")).dim == 8
    with pytest.raises(EmbedderError, match="no such folder, and not a model-hub id"):
        create(parse_uri(f"onnx:{tmp_path / 'absent'}"))
    with pytest.raises(EmbedderError, match="no output 'pooled'"):
        create(parse_uri(f"onnx:{folder}?output=pooled&pooling=mean"))


def test_missing_hub_model_is_one_clear_error(tmp_path: Path) -> None:
    # Offline with an empty cache: nothing is fetched, and the one error line names the id.
    (tmp_path / "p.csv").write_text("prompt\nhello\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("HF_")}
    env.update(HF_HUB_OFFLINE="1", HF_HOME=str(tmp_path / "hf"))
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "skarvel.cli",
            "embed",
            str(tmp_path / "p.csv"),
            "--embedder",
            "onnx:acme/no-such-encoder",
            "-o",
            str(tmp_path / "e.npy"),
        ],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
        check=False,
    )
    assert run.returncode == 2, run.stderr
    assert run.stderr.count("\n") == 1 and "model 'acme/no-such-encoder'" in run.stderr
    assert not (tmp_path / "e.npy").exists()


# --- one real model -----------------------------------------------------------------------

REAL = "onnx:Xenova/all-MiniLM-L6-v2?max_length=256&name=sentence-transformers/all-MiniLM-L6-v2"


@pytest.fixture(scope="module")
def minilm() -> Any:
    try:
        return create(parse_uri(REAL))
    except EmbedderError as exc:
        pytest.skip(f"the model hub did not give Xenova/all-MiniLM-L6-v2: {exc}")


def _cosines(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    return (a * b).sum(axis=1) / np.linalg.norm(a, axis=1) / np.linalg.norm(b, axis=1)


def test_all_minilm_matches_sentence_transformers(minilm: Any) -> None:
    prompts = json.loads((DATA / "prompts.json").read_text(encoding="utf-8"))
    reference = np.load(DATA / "reference.npy")
    assert reference.shape == (20, 384) and len(prompts) == 20
    got = minilm.embed_sync(prompts)
    assert got.shape == (20, 384) and minilm.dim == 384
    assert minilm.name == "sentence-transformers/all-MiniLM-L6-v2"
    assert (1.0 - _cosines(got, reference)).max() < 1e-5
    # Five prompts are longer than 256 tokens: the model's own 512 gives other vectors.
    untruncated = create(parse_uri("onnx:Xenova/all-MiniLM-L6-v2")).embed_sync(prompts)  # type: ignore[attr-defined]
    far = 1.0 - _cosines(untruncated, reference) > 1e-3
    assert far.sum() >= 4 and not far[:15].any()


def test_skarvel_embed_with_the_real_model(minilm: Any, tmp_path: Path) -> None:
    prompts = json.loads((DATA / "prompts.json").read_text(encoding="utf-8"))
    (tmp_path / "p.jsonl").write_text(
        "".join(json.dumps({"prompt": p}) + "\n" for p in prompts), encoding="utf-8"
    )
    # The subprocess keeps the environment's model-hub settings (HF_* variables).
    env = dict(os.environ)
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "skarvel.cli",
            "embed",
            str(tmp_path / "p.jsonl"),
            "--embedder",
            REAL,
            "-o",
            str(tmp_path / "e.npy"),
        ],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
        check=False,
    )
    assert run.returncode == 0, run.stderr
    got = np.load(tmp_path / "e.npy")
    assert got.dtype == np.float32
    assert (1.0 - _cosines(got, np.load(DATA / "reference.npy"))).max() < 1e-5


def test_a_missing_package_of_the_extra_is_exit_status_3(tmp_path: Path) -> None:
    folder = tiny_onnx.write_model(tmp_path / "tiny")
    (tmp_path / "p.csv").write_text("prompt\nroute\n")
    blocked = tmp_path / "blocked" / "onnxruntime"
    blocked.mkdir(parents=True)
    (blocked / "__init__.py").write_text("raise ImportError('not installed here')\n")
    path = os.pathsep.join([str(tmp_path / "blocked"), *sys.path])
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "skarvel.cli",
            "embed",
            str(tmp_path / "p.csv"),
            "--embedder",
            f"onnx:{folder}",
            "-o",
            str(tmp_path / "e.npy"),
        ],
        capture_output=True,
        text=True,
        env=dict(os.environ, PYTHONPATH=path),
        timeout=120,
        check=False,
    )
    assert run.returncode == 3, run.stderr
    assert "needs the package 'onnxruntime'" in run.stderr and "[embed]" in run.stderr
    assert not (tmp_path / "e.npy").exists()


# --- the static kind ----------------------------------------------------------------------


def _write_model2vec(folder: Path, matrix: np.ndarray, weights: np.ndarray) -> None:
    """A model2vec folder whose vectors are bfloat16 (the high halves of float32)."""
    import struct

    from tokenizers import Tokenizer, models, pre_tokenizers

    folder.mkdir()
    vocab = {"[UNK]": 0, **{w: i + 1 for i, w in enumerate(tiny_onnx.WORDS)}}
    tok = Tokenizer(models.WordLevel(vocab, unk_token="[UNK]"))
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    tok.save(str(folder / "tokenizer.json"))
    bf16 = (matrix.astype("<f4").view("<u4") >> 16).astype("<u2").tobytes()
    w = weights.astype("<f4").tobytes()
    header = {
        "embeddings": {
            "dtype": "BF16",
            "shape": list(matrix.shape),
            "data_offsets": [0, len(bf16)],
        },
        "weights": {
            "dtype": "F32",
            "shape": [len(weights)],
            "data_offsets": [len(bf16), len(bf16) + len(w)],
        },
    }
    head = json.dumps(header).encode()
    (folder / "model.safetensors").write_bytes(struct.pack("<Q", len(head)) + head + bf16 + w)
    (folder / "config.json").write_text(json.dumps({"normalize": True, "model_name": "acme/m2v"}))


def test_static_reads_bfloat16_through_safetensors(tmp_path: Path) -> None:
    rng = np.random.default_rng(4)
    n = len(tiny_onnx.WORDS) + 1
    # Values a bfloat16 holds exactly, so the widened rows are these numbers.
    matrix = (rng.integers(-64, 64, size=(n, 6)) / 16).astype(np.float32)
    weights = rng.uniform(0.5, 2.0, size=n).astype(np.float32)
    _write_model2vec(tmp_path / "m2v", matrix, weights)
    emb = create(parse_uri(f"static:{tmp_path / 'm2v'}"))
    assert (emb.name, emb.dim) == ("acme/m2v", 6)
    got = emb.embed_sync(["route cat zzz", "poem"])  # type: ignore[attr-defined]
    for row, words in zip(got, (["route", "cat"], ["poem"]), strict=True):
        ids = [tiny_onnx.WORDS.index(w) + 1 for w in words]
        v = (matrix[ids] * weights[ids, None]).mean(axis=0)
        np.testing.assert_allclose(row, v / np.linalg.norm(v), rtol=0, atol=1e-6)
    raw = create(parse_uri(f"static:{tmp_path / 'm2v'}?normalize=false&name=x"))
    assert raw.name == "x" and abs(float(np.linalg.norm(raw.embed_sync(["poem"])[0])) - 1) > 1e-3  # type: ignore[attr-defined]
