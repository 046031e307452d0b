"""The skarvel command line: bad inputs, the plot, one end-to-end run."""

from __future__ import annotations

import json
import struct
import subprocess
import sys

import numpy as np
import pytest

import skarvel
import skarvel_core_ext as sk
from skarvel.cli import main
from skarvel.report import render_plot
from support.planted import (
    PRICES,
    planted_set,
    round_robin_checkpoint,
    write_eval_files,
    write_prices_json,
)


@pytest.fixture
def files(tmp_path):
    """A valid tiny set as .npz, as .npy + CSV, and its prices."""
    write_eval_files(tmp_path)
    return tmp_path


def npz(path, **arrays):
    x, y, ids = planted_set(per_topic=15)
    base = {"embeddings": x, "outcomes": y, "model_ids": np.array(ids)}
    np.savez(path, **{**base, **arrays})


def _bad_outcomes(value):
    y = planted_set(per_topic=15)[1].copy()
    y[4, 1] = value
    return y


def _unevaluated():
    y = planted_set(per_topic=15)[1].copy()
    y[:, 2] = np.nan
    return y


# Each case: how to spoil the inputs, the file the message names, words it contains.
BAD_INPUTS = {
    "shape-mismatch": (
        lambda d: npz(d / "set.npz", outcomes=_bad_outcomes(0)[:-1]),
        "set.npz",
        "shape mismatch",
    ),
    "outcome-outside-0-1": (
        lambda d: npz(d / "set.npz", outcomes=_bad_outcomes(1.5)),
        "set.npz",
        "outside [0, 1]",
    ),
    "duplicate-model-id": (
        lambda d: npz(d / "set.npz", model_ids=np.array(["t/cheap", "t/cheap", "t/general"])),
        "set.npz",
        "duplicate model id 't/cheap'",
    ),
    "unpriced-model": (
        lambda d: write_prices_json(d / "prices.json", {"t/cheap": (1, 1)}),
        "prices.json",
        "no price for model 't/special'",
    ),
    "unknown-model": (
        lambda d: write_prices_json(d / "prices.json", {**PRICES, "x/y": (1, 1)}),
        "prices.json",
        "unknown model id 'x/y'",
    ),
    "model-never-evaluated": (
        lambda d: npz(d / "set.npz", outcomes=_unevaluated()),
        "set.npz",
        "'t/general' has no evaluated prompt",
    ),
    "fewer-prompts-than-clusters": (
        lambda d: None,
        "set.npz",
        "fewer prompts in the training split (48 of 60; --test-fraction 0.2 holds out",
    ),
}


@pytest.mark.parametrize("case", list(BAD_INPUTS), ids=list(BAD_INPUTS))
def test_bad_input_names_the_file_and_writes_nothing(files, capsys, case):
    spoil, culprit, words = BAD_INPUTS[case]
    spoil(files)
    before = set(files.iterdir())
    code = main(
        [
            "train",
            "--data",
            str(files / "set.npz"),
            "--prices",
            str(files / "prices.json"),
            "--embedding-model",
            "e",
            "--clusters",
            "50",
            "-o",
            str(files / "out.json"),
            "--report",
            str(files / "r.json"),
            "--plot",
            str(files / "p.png"),
        ]
    )
    err = capsys.readouterr().err
    assert code == 2
    assert err.count("\n") == 1 and err.startswith(f"error: {files / culprit}: ")
    assert words in err
    assert set(files.iterdir()) == before


@pytest.mark.parametrize(
    ("table", "words"),
    [
        ("prompt_index,model_id,score\n0,t/a,1\n0,t/a,0\n", "duplicate score for prompt_index 0"),
        ("prompt_index,model_id,score\n999,t/a,1\n", "prompt_index 999 (row 2) is out of range"),
        ("prompt_index,model,score\n0,t/a,1\n", "missing column(s) model_id"),
    ],
    ids=["duplicate-pair", "index-out-of-range", "missing-column"],
)
def test_bad_score_tables(files, capsys, table, words):
    (files / "bad.csv").write_text(table)
    code = main(
        [
            "train",
            "--embeddings",
            str(files / "emb.npy"),
            "--scores",
            str(files / "bad.csv"),
            "--prices",
            str(files / "prices.json"),
            "--embedding-model",
            "e",
            "-o",
            str(files / "out.json"),
        ]
    )
    err = capsys.readouterr().err
    assert code == 2 and err.startswith(f"error: {files / 'bad.csv'}: ") and words in err
    assert not (files / "out.json").exists()


@pytest.mark.parametrize("size", [(1200, 800), (640, 480)], ids=["default", "small"])
def test_plot_is_a_png_of_the_stated_size(size):
    x, y, ids = planted_set(per_topic=10)
    cp = round_robin_checkpoint(x, y, ids)
    png = render_plot(skarvel.evaluate(cp, x, y), size)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">II", png[16:24]) == size


def test_end_to_end_train_evaluate_add_model_route(files, capsys):
    d = files
    common = [
        "--prices",
        str(d / "prices.json"),
        "--embedding-model",
        "test/embedder",
        "--no-progress",
    ]
    assert (
        main(
            [
                "train",
                "--embeddings",
                str(d / "emb.npy"),
                "--scores",
                str(d / "scores.csv"),
                "--clusters",
                "auto",
                "--sweep",
                "2,4",
                "-o",
                str(d / "cp.msgpack"),
                "--report",
                str(d / "train.json"),
                "--plot",
                str(d / "train.png"),
                *common,
            ]
        )
        == 0
    )
    out = capsys.readouterr().out
    assert "Choosing k" in out and "price saved at the best single model's quality" in out
    report = json.loads((d / "train.json").read_text())
    assert {r["n_clusters"] for r in report["sweep"]} == {2, 4}  # a sweep given is kept
    assert len(report["evaluation"]["grid"]) == 21
    assert (
        main(
            [
                "evaluate",
                str(d / "cp.msgpack"),
                "--data",
                str(d / "set.npz"),
                "--held-out",
                "--report",
                str(d / "eval.json"),
                "--no-progress",
            ]
        )
        == 0
    )
    assert json.loads((d / "eval.json").read_text())["evaluation"]["n_prompts"] == 12
    # A new model from a long table holding only its scores.
    (d / "new.csv").write_text("prompt_index,model_id,score\n0,t/new,1\n1,t/new,0\n2,t/new,1\n")
    (d / "new.json").write_text(json.dumps({"t/new": {"input": 0.5, "output": 1.5}}))
    assert (
        main(
            [
                "add-model",
                str(d / "cp.msgpack"),
                "--embeddings",
                str(d / "emb.npy"),
                "--scores",
                str(d / "new.csv"),
                "--prices",
                str(d / "new.json"),
                "-o",
                str(d / "cp2.json"),
            ]
        )
        == 0
    )
    cp = sk.load_checkpoint(str(d / "cp2.json"))
    assert [m.model_id for m in cp.models] == [*PRICES, "t/new"]
    engine = sk.Skarvel32.from_checkpoint(cp)
    query = np.load(d / "emb.npy")[0]
    scaled = engine.route(skarvel.normalize(query * 7.0, cp), cost_bias=0.0)
    assert scaled.cluster_id == engine.route(skarvel.normalize(query, cp)).cluster_id
    assert scaled.selected_model in {*PRICES, "t/new"}


def test_import_is_light_and_a_missing_extra_is_named(files):
    light = (
        "import sys, skarvel, skarvel.cli, skarvel.train;"
        "heavy = {'sklearn', 'scipy', 'matplotlib', 'pyarrow', 'tqdm'} & set(sys.modules);"
        "assert not heavy, heavy"
    )
    assert subprocess.run([sys.executable, "-c", light], check=False).returncode == 0
    without_sklearn = (
        "import sys; sys.modules['sklearn'] = None; from skarvel.cli import main;"
        f"sys.exit(main(['train', '--data', {str(files / 'set.npz')!r}, '--prices', "
        f"{str(files / 'prices.json')!r}, '--embedding-model', 'e', '--clusters', '2', "
        f"'-o', {str(files / 'out.json')!r}]))"
    )
    run = subprocess.run(
        [sys.executable, "-c", without_sklearn], check=False, capture_output=True, text=True
    )
    assert run.returncode == 3
    assert run.stderr == (
        "error: training needs the package 'scikit-learn' "
        "(install the training extra: pip install 'skarvel-core-ext[train]')\n"
    )
    assert not (files / "out.json").exists()


def test_input_formats_agree(files):
    import pyarrow as pa
    import pyarrow.parquet as pq

    from skarvel.inputs import load_dataset, load_prices

    table = np.genfromtxt(files / "scores.csv", delimiter=",", names=True, dtype=None)
    pq.write_table(
        pa.table(
            {
                "prompt_index": table["prompt_index"],
                "model_id": [m.decode() if isinstance(m, bytes) else m for m in table["model_id"]],
                "score": table["score"],
            }
        ),
        files / "scores.parquet",
    )
    ref = load_dataset(files / "set.npz")
    for scores in ("scores.csv", "scores.parquet"):
        got = load_dataset(embeddings=files / "emb.npy", scores=files / scores)
        assert got.model_ids == ref.model_ids
        np.testing.assert_array_equal(got.outcomes, ref.outcomes)
        np.testing.assert_array_equal(got.embeddings, ref.embeddings)
    lines = [f'["{m}"]\ninput = {i}\noutput = {o}\n' for m, (i, o) in PRICES.items()]
    (files / "prices.toml").write_text("\n".join(lines))
    assert load_prices(files / "prices.toml") == load_prices(files / "prices.json") == PRICES


def _bytes_ids(d):
    x, y, ids = planted_set(per_topic=15)
    np.savez(d / "v.npz", embeddings=x, outcomes=y, model_ids=np.array([m.encode() for m in ids]))
    return {"data": d / "v.npz"}


def _bom_csv(d):
    (d / "v.csv").write_bytes(b"\xef\xbb\xbf" + (d / "scores.csv").read_bytes())
    return {"embeddings": d / "emb.npy", "scores": d / "v.csv"}


def _float_index_parquet(d):
    import pyarrow as pa
    import pyarrow.parquet as pq

    rows = [r.split(",") for r in (d / "scores.csv").read_text().splitlines()[1:]]
    table = {
        "prompt_index": [float(r[0]) for r in rows],  # whole numbers stored as floats
        "model_id": [r[1] for r in rows],
        "score": [float(r[2]) for r in rows],
    }
    pq.write_table(pa.table(table), d / "v.parquet")
    return {"embeddings": d / "emb.npy", "scores": d / "v.parquet"}


@pytest.mark.parametrize(
    "variant",
    [_bytes_ids, _bom_csv, _float_index_parquet],
    ids=["npz-bytes-model-ids", "csv-with-byte-order-mark", "parquet-whole-float-index"],
)
def test_input_variants_read_like_the_plain_set(files, variant):
    from skarvel.inputs import load_dataset

    ref = load_dataset(files / "set.npz")
    got = load_dataset(**variant(files))
    assert got.model_ids == ref.model_ids == list(PRICES)
    np.testing.assert_array_equal(got.outcomes, ref.outcomes)


def test_help_imports_no_command_module_and_nothing_heavy():
    """`skarvel --help` lists every command from the registry without importing one."""
    code = (
        "import contextlib, io, sys\n"
        "from skarvel.cli import COMMANDS, main\n"
        "out = io.StringIO()\n"
        "with contextlib.redirect_stdout(out):\n"
        "    try:\n"
        "        main(['--help'])\n"
        "    except SystemExit as e:\n"
        "        assert e.code == 0, e.code\n"
        # Help text wraps anywhere (also after hyphens): compare without white space.
        "text = ''.join(out.getvalue().split())\n"
        "missing = [n for n, c in COMMANDS.items() if ''.join(c.summary.split()) not in text]\n"
        "assert not missing, missing\n"
        "commands = {c.module for c in COMMANDS.values()} & set(sys.modules)\n"
        "assert not commands, commands\n"
        "heavy = {'sklearn', 'scipy', 'matplotlib', 'pyarrow', 'tqdm', 'uvicorn', 'ray',\n"
        "         'onnxruntime', 'tokenizers', 'httpx', 'skarvel.serve',\n"
        "         'skarvel.embedders', 'skarvel.prompts'} & set(sys.modules)\n"
        "assert not heavy, heavy\n"
    )
    done = subprocess.run([sys.executable, "-c", code], check=False, capture_output=True)
    assert done.returncode == 0, done.stderr.decode()


@pytest.mark.parametrize(
    "name", ["train", "add-model", "evaluate", "show", "set-price", "remove-model",
             "rename-model", "calibrate", "serve", "embed"],
)  # fmt: skip
def test_every_command_has_a_description_the_exit_statuses_and_its_defaults(name, capsys):
    from skarvel.cli import COMMANDS, command_module

    assert set(COMMANDS) >= {name}
    with pytest.raises(SystemExit) as done:
        main([name, "--help"])
    assert done.value.code == 0
    # Help text wraps anywhere (also after hyphens): compare without white space.
    text = "".join(capsys.readouterr().out.split())
    module = command_module(name)
    description = getattr(module, "DESCRIPTION", None) or COMMANDS[name].summary
    if name != "serve":  # the service words its own description
        assert "".join(description.split()) in text
    assert "exitstatus:0done;2abadinput" in text
    assert "3anoptionalpackageismissing" in text
    if name == "serve":
        assert "--workersWORKERSworkerprocesses(default1)" in text
        assert "ServeROUTER(acheckpointfile)overHTTP" in text


def test_the_registry_names_every_command_module_and_nothing_else():
    import pkgutil

    import skarvel.cli
    from skarvel.cli import COMMANDS

    helpers = {"options", "status"}
    modules = {m.name for m in pkgutil.iter_modules(skarvel.cli.__path__)}
    commands = {m for m in modules if not m.startswith("_") and m not in helpers}
    assert {c.module.rsplit(".", 1)[1] for c in COMMANDS.values()} == commands
    for name in COMMANDS:
        module = skarvel.cli.command_module(name)
        assert callable(module.add_arguments) and callable(module.run), name


def test_train_with_slabs_reports_the_centres_and_checks_the_count(files, capsys):
    base = ["train", "--data", str(files / "set.npz"), "--prices", str(files / "prices.json")]
    base += ["--embedding-model", "e", "--clusters", "4", "--smoothing", "0", "--remember", "0"]
    out = files / "crossed.json"
    assert main([*base, "--slabs", "3", "-o", str(out), "--no-progress"]) == 0
    printed = capsys.readouterr()
    assert "4 k-means clusters x 3 slabs" in printed.out + printed.err
    assert skarvel.Router.load(out).checkpoint.n_clusters == 12
    for bad in ("0", "x", "5000"):
        with pytest.raises(SystemExit) as stop:
            main([*base, "--slabs", bad, "-o", str(files / "no.json")])
        assert stop.value.code == 2
        assert (
            f"expected 'auto' or an integer from 1 to 4096, got '{bad}'" in capsys.readouterr().err
        )
    assert not (files / "no.json").exists()


def test_train_remembers_repeated_prompts_and_checks_the_count(files, capsys):
    # The set's prompts each asked twice, nearly alike, and which model is right is the
    # prompt's own: what a cluster's rate cannot tell.
    _, y, ids = planted_set(per_topic=15)
    rng = np.random.default_rng(5)
    x = rng.normal(size=(len(y), 64)).astype(np.float32)
    y = (rng.random(y.shape) < 0.5).astype(float)
    twice = np.concatenate([x, x + rng.normal(scale=1e-3, size=x.shape).astype(x.dtype)])
    np.savez(files / "twice.npz", embeddings=twice, outcomes=np.tile(y, (2, 1)), model_ids=ids)
    base = ["train", "--data", str(files / "twice.npz"), "--prices", str(files / "prices.json")]
    base += ["--embedding-model", "e", "--clusters", "4", "--smoothing", "0"]
    out = files / "remembered.json"
    assert main([*base, "--remember", "40", "-o", str(out), "--no-progress"]) == 0
    printed = capsys.readouterr().out
    n = skarvel.Router.load(out).checkpoint.n_clusters - 4
    assert 0 < n <= 40 and f"remembered prompts: {n} cells of their own beside the 4" in printed
    for bad in ("-1", "x", "1.5"):
        with pytest.raises(SystemExit) as stop:
            main([*base, "--remember", bad, "-o", str(files / "no.json")])
        assert stop.value.code == 2
        assert f"expected 'auto' or an integer >= 0, got '{bad}'" in capsys.readouterr().err
    assert not (files / "no.json").exists()
