"""Text inputs of the commands (--prompts, --embedder, skarvel embed) on a tiny ONNX
encoder built by the test: the same checkpoint as from the same vectors given as
--embeddings, the table layouts and formats, the cache, and one-line refusals."""

from __future__ import annotations

import csv
import json
from pathlib import Path
from typing import Any

import numpy as np
import pytest

pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")

from skarvel.cli import main
from support import tiny_onnx
from support.prompts import MODELS, PRICES, prompt_rows, write_wide_csv

TRAIN = ["--clusters", "3", "--test-fraction", "0.25", "--no-progress"]


def long_records(rows: list[dict[str, Any]]) -> list[dict[str, Any]]:
    return [
        {"prompt_id": r["prompt_id"], "prompt": r["prompt"], "model_id": m, "score": r[m]}
        for r in rows
        for m in MODELS
    ]


def write_table(path: Path, rows: list[dict[str, Any]], layout: str) -> Path:
    records = (
        [{k: r[k] for k in ("prompt", *MODELS)} for r in rows]
        if layout == "wide"
        else long_records(rows)
    )
    if path.suffix == ".jsonl":
        path.write_text("".join(json.dumps(r) + "\n" for r in records), encoding="utf-8")
    elif path.suffix == ".parquet":
        import pyarrow as pa
        import pyarrow.parquet as pq

        pq.write_table(pa.Table.from_pylist(records), path)
    else:
        with path.open("w", newline="", encoding="utf-8") as f:
            w = csv.DictWriter(f, fieldnames=list(records[0]))
            w.writeheader()
            w.writerows(records)
    return path


@pytest.fixture(scope="module")
def world(tmp_path_factory: Any) -> dict[str, Any]:
    root = tmp_path_factory.mktemp("text")
    rows = prompt_rows()
    tiny_onnx.write_model(root / "tiny")
    tiny_onnx.write_model(root / "narrow", width=6)
    (root / "prices.json").write_text(json.dumps(PRICES))
    write_wide_csv(root / "p.csv", rows)
    uri = f"onnx:{root / 'tiny'}"
    assert (
        main(
            [
                "train",
                "--prompts",
                str(root / "p.csv"),
                "--embedder",
                uri,
                "--prices",
                str(root / "prices.json"),
                "-o",
                str(root / "from-text.json"),
                *TRAIN,
            ]
        )
        == 0
    )
    return {"root": root, "rows": rows, "uri": uri}


def test_train_from_text_equals_train_from_the_same_vectors(world: dict[str, Any]) -> None:
    root, rows = world["root"], world["rows"]
    assert (
        main(
            [
                "embed",
                str(root / "p.csv"),
                "--embedder",
                world["uri"],
                "-o",
                str(root / "e.npy"),
                "--no-progress",
            ]
        )
        == 0
    )
    x = np.load(root / "e.npy")
    assert x.dtype == np.float32 and x.shape == (len(rows), 8)
    np.testing.assert_allclose(
        x, np.stack([tiny_onnx.expected(r["prompt"]) for r in rows]), rtol=0, atol=1e-6
    )
    with (root / "long.csv").open("w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["prompt_index", "model_id", "score"])
        for i, r in enumerate(rows):
            for m in MODELS:
                w.writerow([i, m, str(r[m])])  # True/False, as evaluation tools write
    assert (
        main(
            [
                "train",
                "--embeddings",
                str(root / "e.npy"),
                "--scores",
                str(root / "long.csv"),
                "--embedding-model",
                "tiny",
                "--prices",
                str(root / "prices.json"),
                "-o",
                str(root / "from-vectors.json"),
                *TRAIN,
            ]
        )
        == 0
    )
    text = (root / "from-text.json").read_bytes()
    assert text == (root / "from-vectors.json").read_bytes()
    assert json.loads(text)["embedding"]["model"] == "tiny"


@pytest.mark.parametrize(
    ("name", "layout"),
    [
        ("p.jsonl", "wide"),
        ("p.parquet", "wide"),
        ("p.csv", "long"),
        ("p.jsonl", "long"),
        ("p.parquet", "long"),
    ],
)
def test_every_format_and_layout_gives_the_same_checkpoint(
    world: dict[str, Any], tmp_path: Path, name: str, layout: str
) -> None:
    table = write_table(tmp_path / name, world["rows"], layout)
    out = tmp_path / "r.json"
    assert (
        main(
            [
                "train",
                "--prompts",
                str(table),
                "--embedder",
                world["uri"],
                "--prices",
                str(world["root"] / "prices.json"),
                "-o",
                str(out),
                *TRAIN,
            ]
        )
        == 0
    )
    assert out.read_bytes() == (world["root"] / "from-text.json").read_bytes()


def test_ones_and_zeros_read_like_true_and_false(world: dict[str, Any], tmp_path: Path) -> None:
    table = write_wide_csv(tmp_path / "numbers.csv", world["rows"], truth=False)
    out = tmp_path / "r.json"
    assert (
        main(
            [
                "train",
                "--prompts",
                str(table),
                "--embedder",
                world["uri"],
                "--prices",
                str(world["root"] / "prices.json"),
                "-o",
                str(out),
                *TRAIN,
            ]
        )
        == 0
    )
    assert out.read_bytes() == (world["root"] / "from-text.json").read_bytes()


def test_evaluate_calibrate_and_add_model_take_text(
    world: dict[str, Any], tmp_path: Path, capsys: Any
) -> None:
    root, uri = world["root"], world["uri"]
    cp = str(root / "from-text.json")
    assert (
        main(
            [
                "evaluate",
                cp,
                "--prompts",
                str(root / "p.csv"),
                "--embedder",
                uri,
                "--report",
                str(tmp_path / "rep.json"),
                "--no-progress",
            ]
        )
        == 0
    )
    assert json.loads((tmp_path / "rep.json").read_text())["evaluation"]
    assert (
        main(
            [
                "calibrate",
                cp,
                "--prompts",
                str(root / "p.csv"),
                "--embedder",
                uri,
                "--max-price",
                "5",
                "--no-progress",
            ]
        )
        == 0
    )
    one = tmp_path / "new.csv"
    with one.open("w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["prompt", "acme/new"])
        for r in world["rows"]:
            w.writerow([r["prompt"], "True" if r["acme/large"] else "False"])
    (tmp_path / "new-prices.json").write_text(json.dumps({"acme/new": {"input": 2, "output": 2}}))
    assert (
        main(
            [
                "add-model",
                cp,
                "--prompts",
                str(one),
                "--embedder",
                uri,
                "--prices",
                str(tmp_path / "new-prices.json"),
                "-o",
                str(tmp_path / "plus.json"),
            ]
        )
        == 0
    )
    models = [m["model_id"] for m in json.loads((tmp_path / "plus.json").read_text())["models"]]
    assert models[-1] == "acme/new"
    capsys.readouterr()


def test_the_cache_is_read_back_instead_of_embedding_again(
    world: dict[str, Any], tmp_path: Path
) -> None:
    root, cache = world["root"], tmp_path / "cache"
    args = [
        "embed",
        str(root / "p.csv"),
        "--embedder",
        world["uri"],
        "--embeddings-cache",
        str(cache),
        "--no-progress",
    ]
    assert main([*args, "-o", str(tmp_path / "a.npy")]) == 0
    (entry,) = cache.glob("*.npy")
    planted = np.full_like(np.load(entry), 0.25)
    np.save(entry, planted)
    assert main([*args, "-o", str(tmp_path / "b.npy")]) == 0
    np.testing.assert_array_equal(np.load(tmp_path / "b.npy"), planted)
    # Another embedder setting is another key: embedded afresh.
    assert (
        main([*args[:3], world["uri"] + "?max_length=3", *args[4:], "-o", str(tmp_path / "c.npy")])
        == 0
    )
    assert len(list(cache.glob("*.npy"))) == 2


def _refusals(root: Path, uri: str) -> list[Any]:
    narrow = f"onnx:{root / 'narrow'}"
    return [
        pytest.param(
            lambda d: [
                "evaluate",
                str(root / "from-text.json"),
                "--prompts",
                str(root / "p.csv"),
                "--embedder",
                narrow,
                "--report",
                str(d / "out"),
            ],
            "gives width 6, the checkpoint expects 8",
            id="wrong-width",
        ),
        pytest.param(
            lambda d: [
                "train",
                "--prompts",
                str(root / "p.csv"),
                "--embedder",
                uri,
                "--text-column",
                "text",
                "--prices",
                str(root / "prices.json"),
                "-o",
                str(d / "out"),
            ],
            "no text column 'text'",
            id="missing-column",
        ),
        pytest.param(
            lambda d: [
                "train",
                "--prompts",
                _write(d / "e.csv", "prompt,acme/large\nroute,1\n ,0\n"),
                "--embedder",
                uri,
                "--prices",
                str(root / "prices.json"),
                "-o",
                str(d / "out"),
            ],
            "line 3: empty text",
            id="empty-text",
        ),
        pytest.param(
            lambda d: [
                "train",
                "--prompts",
                _write(d / "b.csv", b"prompt,acme/large\nroute \xff,1\n"),
                "--embedder",
                uri,
                "--prices",
                str(root / "prices.json"),
                "-o",
                str(d / "out"),
            ],
            "not UTF-8 text",
            id="non-utf8-csv",
        ),
        pytest.param(
            lambda d: [
                "embed",
                _write(d / "b.jsonl", b'{"prompt": "ok"}\n{"prompt": "\xc3("}\n'),
                "--embedder",
                uri,
                "-o",
                str(d / "out"),
            ],
            "not UTF-8 text (invalid continuation byte on line 2)",
            id="non-utf8-jsonl",
        ),
        pytest.param(
            lambda d: [
                "train",
                "--prompts",
                _write(d / "n.csv", "prompt,acme/large,acme/small\nroute,1,\ncat,0,\n"),
                "--embedder",
                uri,
                "--prices",
                str(root / "prices.json"),
                "-o",
                str(d / "out"),
            ],
            "model 'acme/small' has no evaluated prompt",
            id="model-without-scores",
        ),
        pytest.param(
            lambda d: [
                "train",
                "--prompts",
                str(root / "p.csv"),
                "--prices",
                str(root / "prices.json"),
                "-o",
                str(d / "out"),
            ],
            "--prompts: needs --embedder",
            id="no-embedder",
        ),
        pytest.param(
            lambda d: [
                "train",
                "--prompts",
                str(root / "p.csv"),
                "--embedder",
                uri,
                "--embedding-model",
                "x",
                "--prices",
                str(root / "prices.json"),
                "-o",
                str(d / "out"),
            ],
            "--embedding-model: is for --data/--embeddings",
            id="label-with-text",
        ),
        pytest.param(
            lambda d: [
                "train",
                "--prompts",
                str(root / "p.csv"),
                "--embedder",
                "onnx:m?pool=x",
                "--prices",
                str(root / "prices.json"),
                "-o",
                str(d / "out"),
            ],
            "unknown option 'pool'",
            id="bad-uri",
        ),
        pytest.param(
            lambda d: [
                "train",
                "--prompts",
                _write(d / "p.txt", "prompt\nhi\n"),
                "--embedder",
                uri,
                "--prices",
                str(root / "prices.json"),
                "-o",
                str(d / "out"),
            ],
            "unknown table format",
            id="unknown-format",
        ),
        pytest.param(
            lambda d: [
                "train",
                "--prompts",
                _write(d / "s.csv", "prompt,acme/large,acme/small\nroute,1,maybe\n"),
                "--embedder",
                uri,
                "--prices",
                str(root / "prices.json"),
                "-o",
                str(d / "out"),
            ],
            "line 2, model 'acme/small': score maybe is not a number",
            id="bad-score",
        ),
    ]


def _write(path: Path, content: str | bytes) -> str:
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content, encoding="utf-8")
    return str(path)


def test_bad_text_inputs_are_one_line_refusals(
    world: dict[str, Any], tmp_path: Path, capsys: Any
) -> None:
    for case in _refusals(world["root"], world["uri"]):
        (argv_of,), message = case.values[0:1], case.values[1]
        folder = tmp_path / case.id
        folder.mkdir()
        capsys.readouterr()
        assert main(argv_of(folder)) == 2, case.id
        err = capsys.readouterr().err
        assert err.startswith("error: ") and err.count("\n") == 1, (case.id, err)
        assert message in err, (case.id, err)
        assert not (folder / "out").exists(), case.id


def test_an_openai_endpoint_embeds_for_training(world: dict[str, Any], tmp_path: Path) -> None:
    from support.fake_upstream import FakeUpstream

    rows = world["rows"]
    with FakeUpstream(dim=5) as fake:
        uri = f"openai:{fake.url}/v1#acme-embed?batch_size=7"
        out = tmp_path / "r.json"
        assert (
            main(
                [
                    "train",
                    "--prompts",
                    str(world["root"] / "p.csv"),
                    "--embedder",
                    uri,
                    "--prices",
                    str(world["root"] / "prices.json"),
                    "-o",
                    str(out),
                    *TRAIN,
                ]
            )
            == 0
        )
        assert (
            main(
                [
                    "embed",
                    str(world["root"] / "p.csv"),
                    "--embedder",
                    uri,
                    "-o",
                    str(tmp_path / "e.npy"),
                ]
            )
            == 0
        )
        batches = [r for r in fake.requests if r["path"].endswith("/embeddings")]
    doc = json.loads(out.read_text())
    assert doc["embedding"]["model"] == "acme-embed" and len(doc["cluster_centers"][0]) == 5
    np.testing.assert_array_equal(
        np.load(tmp_path / "e.npy"), np.stack([fake.vector(r["prompt"]) for r in rows])
    )
    # Batches of 7 texts, and the one request that learns the width.
    assert {len(b["body"]["input"]) for b in batches} <= {1, 6, 7}


def test_without_embedder_a_checkpoint_s_model_embeds_its_prompts(
    world: dict[str, Any], tmp_path: Path, capsys: Any
) -> None:
    root, folder = world["root"], world["root"] / "tiny"
    named = tmp_path / "named.json"
    assert (
        main(
            [
                "train",
                "--prompts",
                str(root / "p.csv"),
                "--embedder",
                f"onnx:{folder}?name={folder}",
                "--prices",
                str(root / "prices.json"),
                "-o",
                str(named),
                *TRAIN,
            ]
        )
        == 0
    )
    for cp, uri in ((named, []), (root / "from-text.json", ["--embedder", world["uri"]])):
        assert (
            main(
                [
                    "evaluate",
                    str(cp),
                    "--prompts",
                    str(root / "p.csv"),
                    *uri,
                    "--report",
                    str(tmp_path / f"report-{cp.stem}.json"),
                    "--no-progress",
                ]
            )
            == 0
        )
    reports = [
        json.loads((tmp_path / f"report-{n}.json").read_text())["evaluation"]
        for n in ("named", "from-text")
    ]
    assert reports[0] == reports[1]
    # from-text.json names "tiny", which is no folder here and no model-hub id.
    capsys.readouterr()
    assert main(["evaluate", str(root / "from-text.json"), "--prompts", str(root / "p.csv")]) == 2
    err = capsys.readouterr().err
    assert "needs --embedder URI (the checkpoint's model 'tiny' cannot be loaded" in err
    assert err.count("\n") == 1
