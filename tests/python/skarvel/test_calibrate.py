"""Targets: ``skarvel calibrate`` and a router loaded at a price or quality target."""

from __future__ import annotations

import json
import pickle

import numpy as np
import pytest

import skarvel
from skarvel.cli import main
from support.planted import fitted_checkpoint, planted_set


@pytest.fixture(scope="module")
def router(tmp_path_factory):
    """A checkpoint fitted to the planted set, the set as .npz, and the set itself."""
    d = tmp_path_factory.mktemp("calibrate")
    x, y, ids = planted_set()
    cp, _ = fitted_checkpoint(x, y, ids, prior_strength=10.0, cost_bias_range=(0.0, 3.0))
    skarvel.write_checkpoint(cp, d / "router.json")
    np.savez(d / "set.npz", embeddings=x, outcomes=y, model_ids=np.array(ids))
    return d, cp, x, y


def routed_figures(cp, x, y, bias):
    """Mean price and quality of routing every prompt at ``bias`` with the engine."""
    engine = skarvel.engine_for(cp)
    index = {m.model_id: j for j, m in enumerate(cp.models)}
    picks = np.array(
        [index[r.selected_model] for r in engine.route_batch(skarvel.normalize(x, cp), bias)]
    )
    chosen = y[np.arange(len(y)), picks]
    ok = ~np.isnan(chosen)
    return skarvel.model_prices(cp)[picks][ok].mean(), chosen[ok].mean()


@pytest.mark.parametrize(
    ("target", "with_data"),
    [
        (["--max-price", "2"], True),
        (["--quality-share", "0.97"], True),
        (["--min-quality", "0.8"], False),
    ],
)
def test_calibrated_cost_bias_routes_at_the_reported_price_and_quality(
    router, capsys, target, with_data
):
    d, cp, x, y = router
    data = ["--data", str(d / "set.npz"), "--no-progress"] if with_data else []
    assert (
        main(["calibrate", str(d / "router.json"), *data, *target, "--json", str(d / "op.json")])
        == 0
    )
    op = json.loads((d / "op.json").read_text())
    assert op["target"] == f"{target[0][2:].replace('-', '_')}={float(target[1]):g}"
    lo, hi = op["cost_bias_interval"]
    assert lo <= op["cost_bias"] <= hi
    if with_data and op["mix"] is None:  # measured on these very prompts: the same figures
        price, quality = routed_figures(cp, x, y, op["cost_bias"])
        assert (price, quality) == pytest.approx((op["price"], op["quality"]))
    if with_data and op["mix"] is not None:  # a mix: the share is routed per prompt
        point = skarvel.OperatingPoint(
            op["cost_bias"],
            tuple(op["cost_bias_interval"]),
            op["price"],
            op["quality"],
            op["target"],
            (op["mix"] or {}).get("cost_bias"),
            (op["mix"] or {}).get("share", 0.0),
        )
        d = skarvel.Router(cp).route(x, operating_point=point)
        share = np.mean(d.cost_biases == point.mix_cost_bias)
        assert abs(share - point.mix_share) < 4 * np.sqrt(point.mix_share / len(x))
    if target[0] == "--max-price":
        assert op["price"] <= 2.0
    else:
        need = 0.8 if target[0] == "--min-quality" else 0.97 * op["best_single_quality"]
        assert op["quality"] >= need
    assert "cost_bias" in capsys.readouterr().out


@pytest.mark.parametrize(
    ("target", "message"),
    [
        (
            ["--min-quality", "0.999"],
            "error: --min-quality: min_quality=0.999 is out of reach: the curve's quality runs ",
        ),
        (
            ["--max-price", "0.01"],
            "error: --max-price: max_price=0.01 is out of reach: the curve's price runs from $",
        ),
        (["--max-price", "nan"], "error: --max-price: must be a finite number >= 0, got nan"),
    ],
)
def test_unreachable_target_fails_with_the_reachable_range(router, capsys, target, message):
    d, *_ = router
    out = d / "never.json"
    assert main(["calibrate", str(d / "router.json"), *target, "--json", str(out)]) == 2
    assert capsys.readouterr().err.startswith(message)
    assert not out.exists()


@pytest.mark.parametrize(
    ("output", "message"),
    [
        ("router.json", "is the same file as the checkpoint"),
        ("set.npz", "is the same file as --data"),
        ("missing/op.json", "folder"),
    ],
)
def test_json_output_follows_the_output_rule(router, capsys, output, message):
    d, *_ = router
    before = {p.name: p.read_bytes() for p in d.iterdir()}
    args = ["calibrate", str(d / "router.json"), "--data", str(d / "set.npz")]
    assert main([*args, "--max-price", "2", "--json", str(d / output)]) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"error: --json: '{d / output}' " if "same" in message else "error: ")
    assert message in err and err.count("\n") == 1
    assert {p.name: p.read_bytes() for p in d.iterdir()} == before


@pytest.mark.parametrize(
    ("how", "target"),
    [("load", {"max_price": 2.0}), ("from_bytes", {"quality_share": 0.97})],
)
def test_router_routes_at_the_operating_point_of_its_target(router, how, target):
    d, cp, x, _ = router
    if how == "load":
        r = skarvel.Router.load(d / "router.json", **target)
    else:
        r = skarvel.Router.from_bytes(cp.to_msgpack_bytes(), **target)
    want = skarvel.operating_point(skarvel.exact_curve(cp), **target)
    assert r.operating_point == want and r.cost_bias == want.cost_bias
    assert r.route(x[0]).cost_bias == want.cost_bias
    assert r.route(x[0], cost_bias=1.0).cost_bias == 1.0  # a call's own bias still wins
    assert pickle.loads(pickle.dumps(r)).operating_point == want


def test_cost_bias_for_measured_on_labelled_prompts(router):
    _, cp, x, y = router
    r = skarvel.Router(cp)
    op = r.cost_bias_for(min_quality=0.8, embeddings=x, outcomes=y)
    assert op == skarvel.operating_point(skarvel.exact_curve(cp, x, y), min_quality=0.8)
    assert op.quality >= 0.8 and r.operating_point is None


@pytest.mark.parametrize(
    ("keywords", "message"),
    [
        ({"min_quality": 0.999}, "min_quality=0.999 is out of reach: the curve's quality runs"),
        ({"max_price": 1.0, "cost_bias": 0.3}, "give either cost_bias or a target"),
        ({"max_price": 1.0, "min_quality": 0.5}, "give exactly one of"),
    ],
)
def test_unreachable_or_conflicting_targets_are_refused(router, keywords, message):
    d, *_ = router
    with pytest.raises(ValueError, match=message):
        skarvel.Router.load(d / "router.json", **keywords)
    assert np.isfinite(skarvel.Router.load(d / "router.json").cost_bias)
