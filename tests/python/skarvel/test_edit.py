"""Keeping a checkpoint current: show, set-price, remove-model, rename-model."""

from __future__ import annotations

import json
import subprocess
import sys

import numpy as np
import pytest

import skarvel
import skarvel_core_ext as sk
from skarvel.edit import (
    calibrated_range,
    cluster_choices,
    range_is_calibrated,
    remove_model,
    rename_model,
    set_price,
    show_summary,
)
from skarvel.inputs import EvaluationSet
from skarvel.train import TrainSettings, calibrate_cost_bias, train
from support.checkpoints import make_checkpoint
from support.planted import PRICES, planted_set


@pytest.fixture(scope="module")
def trained() -> sk.SkarvelCheckpoint:
    """A checkpoint with the range training calibrated (prices not exact in float32)."""
    x, y, ids = planted_set()
    prices = {m: (i * 1.1, o * 3.3) for m, (i, o) in PRICES.items()}
    settings = TrainSettings(n_clusters=4, test_fraction=0.0, random_state=3)
    data = EvaluationSet(x, y, ids, "planted.npz")
    return train(data, prices, "test/embedder", settings).checkpoint


def f32(value: float) -> float:
    """A price as the checkpoint stores it (single precision)."""
    return float(np.float32(value))


def doc(cp: sk.SkarvelCheckpoint) -> dict:
    return json.loads(cp.to_json_string())


def rest(cp: sk.SkarvelCheckpoint) -> dict:
    """Everything an edit must keep: all but the model list and the range."""
    d = doc(cp)
    del d["models"], d["routing"]
    return d


def run(*args: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "skarvel.cli", *args],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def test_training_range_is_recognised_as_calibrated(trained):
    assert range_is_calibrated(trained)
    assert calibrated_range(trained) == pytest.approx(
        (0.0, trained.routing.cost_bias_max), rel=1e-5
    )


# Each edit: how to make it, and (model list before -> model list after) as a function.
EDITS = {
    "set-price": (
        lambda cp, **kw: set_price(cp, "t/cheap", 0.9, 1.8, **kw),
        lambda ms: [
            {**m, "cost_per_1m_input_tokens": f32(0.9), "cost_per_1m_output_tokens": f32(1.8)}
            if m["model_id"] == "t/cheap"
            else m
            for m in ms
        ],
    ),
    "set-output-only": (
        lambda cp, **kw: set_price(cp, "t/general", output_price=5.0, **kw),
        lambda ms: [
            {**m, "cost_per_1m_output_tokens": 5.0} if m["model_id"] == "t/general" else m
            for m in ms
        ],
    ),
    "remove": (
        lambda cp, **kw: remove_model(cp, "t/special", **kw),
        lambda ms: [m for m in ms if m["model_id"] != "t/special"],
    ),
}


@pytest.mark.parametrize("edit", list(EDITS))
def test_edits_keep_everything_else_and_recompute_a_calibrated_range(trained, edit):
    make, expect_models = EDITS[edit]
    new = make(trained)
    assert rest(new) == rest(trained)
    assert doc(new)["models"] == expect_models(doc(trained)["models"])
    rates = np.array([m.error_rates for m in new.models]).T
    prices = [(m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens) for m in new.models]
    want = calibrate_cost_bias(rates, prices)
    assert (new.routing.cost_bias_min, new.routing.cost_bias_max) == (0.0, pytest.approx(want))
    assert new.routing.cost_bias_max != trained.routing.cost_bias_max
    assert range_is_calibrated(new)
    # --keep-range, and a range set by hand, stay as they were.
    kept = make(trained, recalibrate=False)
    assert doc(kept)["routing"] == doc(trained)["routing"]
    by_hand = json.loads(trained.to_json_string())
    by_hand["routing"]["cost_bias_max"] = 3.0
    hand = sk.SkarvelCheckpoint.from_json_string(json.dumps(by_hand))
    assert doc(make(hand))["routing"] == by_hand["routing"]


def test_rename_changes_only_the_id(trained):
    new = rename_model(trained, "t/special", "vendor/special-2")
    before, after = doc(trained), doc(new)
    after["models"][1]["model_id"] = "t/special"
    assert after == before


@pytest.mark.parametrize(
    ("make", "words"),
    [
        (lambda cp: remove_model(cp, "t/nope"), "no model 't/nope'"),
        (lambda cp: set_price(cp, "t/nope", 1.0, 1.0), "no model 't/nope'"),
        (lambda cp: rename_model(cp, "t/cheap", "t/general"), "already in the checkpoint"),
        (lambda cp: set_price(cp, "t/cheap", -1.0), "finite number >= 0"),
        (lambda cp: set_price(cp, "t/cheap", 1e39), "finite number >= 0"),
    ],
)
def test_bad_edits_are_refused(trained, make, words):
    with pytest.raises(ValueError, match=words):
        make(trained)


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("routing", [{}, {"cost_bias_min": 0.2, "cost_bias_max": 4.0}])
def test_cluster_choices_are_the_engines(dtype, routing):
    cp = make_checkpoint(n_clusters=12, dim=5, dtype=dtype, seed=4, routing=routing)
    engine = skarvel.engine_for(cp)
    centres = np.ascontiguousarray(cp.cluster_centers)
    ids = [m.model_id for m in cp.models]
    for bias in (0.0, 0.1, 0.5, 0.9, 1.0):
        results = engine.route_batch(centres, bias)
        assert [r.cluster_id for r in results] == list(range(12))
        assert cluster_choices(cp, bias).tolist() == [ids.index(r.selected_model) for r in results]


def test_summary_weights_by_cluster_sizes_or_equally(trained):
    s = show_summary(trained)
    assert s["weights"] == "cluster_sizes" and s["n_samples"] == trained.metrics.n_samples
    assert s["cost_biases"] == [0.0, 0.5, 1.0]
    for j, share in enumerate(zip(*(m["traffic_share"] for m in s["models"]), strict=True)):
        assert sum(share) == pytest.approx(1.0), j
    # Planted set: the dear generalist leads at 0, the cheap model takes all traffic at 1.
    by_id = {m["model_id"]: m for m in s["models"]}
    assert by_id["t/cheap"]["traffic_share"][2] == pytest.approx(1.0)
    assert s["points"][0]["expected_quality"] > s["points"][2]["expected_quality"]
    assert s["points"][2]["expected_price"] == by_id["t/cheap"]["price"]
    bare = make_checkpoint(n_clusters=3)
    assert show_summary(bare)["weights"] == "equal"
    assert show_summary(bare)["calibrated_range"] is None


def test_show_json_matches_the_checkpoint(trained, tmp_path):
    path = tmp_path / "router.msgpack"
    trained.to_msgpack_file(str(path))
    out = run("show", str(path), "--json")
    assert out.returncode == 0, out.stderr
    s = json.loads(out.stdout)
    assert s["n_clusters"] == trained.n_clusters and s["dim"] == trained.feature_dim
    assert s["dtype"] == "float32" and s["normalization"] == "l2"
    assert s["embedding_model"] == "test/embedder"
    assert s["cost_bias_range"] == [0.0, trained.routing.cost_bias_max]
    for m, entry in zip(trained.models, s["models"], strict=True):
        assert entry["model_id"] == m.model_id
        assert entry["input_price"] == m.cost_per_1m_input_tokens
        assert entry["output_price"] == m.cost_per_1m_output_tokens
        assert entry["price"] == m.cost_per_1m_tokens()
    assert s == {"checkpoint": str(path), **json.loads(json.dumps(show_summary(trained)))}
    text = run("show", str(path))
    assert text.returncode == 0 and "t/general" in text.stdout and "share@0.5" in text.stdout


def test_cli_edits_write_a_new_file_and_report_both_ranges(trained, tmp_path):
    src = tmp_path / "router.json"
    trained.to_json_file(str(src))
    before = src.read_bytes()
    out = run(
        "set-price",
        str(src),
        "t/cheap",
        "--input-price",
        "0.9",
        "--output-price",
        "1.8",
        "-o",
        str(tmp_path / "priced.json"),
    )
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    assert src.read_bytes() == before
    priced = sk.load_checkpoint(str(tmp_path / "priced.json"))
    assert priced.to_json_string() == set_price(trained, "t/cheap", 0.9, 1.8).to_json_string()
    lo, hi = trained.routing.cost_bias_max, priced.routing.cost_bias_max
    assert f"0 .. {lo:g} -> 0 .. {hi:g} (recalibrated" in out.stdout

    out = run("remove-model", str(src), "t/special", "-o", str(tmp_path / "fewer.msgpack"))
    assert out.returncode == 0, out.stderr
    fewer = sk.load_checkpoint(str(tmp_path / "fewer.msgpack"))
    assert [m.model_id for m in fewer.models] == ["t/cheap", "t/general"]

    out = run("rename-model", str(src), "t/cheap", "t/tiny", "-o", str(src))
    assert out.returncode == 0, out.stderr
    assert sk.load_checkpoint(str(src)).models[0].model_id == "t/tiny"


def test_set_price_takes_its_first_spellings_and_says_they_are_deprecated(trained, tmp_path):
    """--input/--output were set-price's price options before --output meant a file
    everywhere else; they still work, with one warning each naming the new spelling."""
    src = tmp_path / "router.json"
    trained.to_json_file(str(src))
    old = run(
        "set-price", str(src), "t/cheap", "--input", "0.9", "--output", "1.8",
        "-o", str(tmp_path / "old.json"),
    )  # fmt: skip
    assert old.returncode == 0, old.stderr
    assert old.stderr.splitlines() == [
        "warning: --input is deprecated; use --input-price",
        "warning: --output is deprecated; use --output-price",
    ]
    new = run(
        "set-price", str(src), "t/cheap", "--input-price", "0.9", "--output-price", "1.8",
        "-o", str(tmp_path / "new.json"),
    )  # fmt: skip
    assert new.returncode == 0, new.stderr
    assert (tmp_path / "old.json").read_bytes() == (tmp_path / "new.json").read_bytes()


@pytest.mark.parametrize(
    ("args", "words"),
    [
        (["remove-model", "{one}", "solo/model"], "it is the only model"),
        (["remove-model", "{src}", "t/nope"], "no model 't/nope'"),
        (["rename-model", "{src}", "t/nope", "x"], "no model 't/nope'"),
        (
            ["set-price", "{src}", "t/cheap", "--input-price", "nan"],
            "--input-price: must be a finite",
        ),
        (
            ["set-price", "{src}", "t/cheap", "--output-price", "-1"],
            "--output-price: must be a finite",
        ),
        (["set-price", "{src}", "t/cheap"], "give --input-price, --output-price or both"),
        (["show", "{missing}"], "no such file"),
    ],
)
def test_cli_errors_are_one_line_and_write_nothing(trained, tmp_path, args, words):
    src = tmp_path / "router.json"
    trained.to_json_file(str(src))
    one = tmp_path / "one.json"
    solo = make_checkpoint(
        models=[
            {
                "model_id": "solo/model",
                "error_rates": [0.1] * 4,
                "cost_per_1m_input_tokens": 1.0,
                "cost_per_1m_output_tokens": 1.0,
            }
        ]
    )
    solo.to_json_file(str(one))
    names = {"src": src, "one": one, "missing": tmp_path / "missing.json"}
    given = [a.format(**names) for a in args]
    if given[0] != "show":
        given += ["-o", str(tmp_path / "out.json")]
    out = run(*given)
    assert out.returncode == 2
    assert out.stderr.startswith("error: ") and out.stderr.count("\n") == 1, out.stderr
    assert words in out.stderr
    assert not (tmp_path / "out.json").exists()
