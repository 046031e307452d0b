"""Every default is read from skarvel.defaults: the library, the command line and Ray."""

from __future__ import annotations

import inspect

import pytest

import skarvel
import skarvel.ray as skray
from skarvel import defaults
from skarvel.cli import _parser
from skarvel.train import TrainSettings


@pytest.mark.parametrize(
    ("function", "parameter", "value"),
    [
        (skarvel.Router.__init__, "cost_bias", defaults.DEFAULT_COST_BIAS),
        (skray.route_dataset, "cost_bias", defaults.DEFAULT_COST_BIAS),
        (skray.route_dataset, "batch_size", defaults.DEFAULT_BATCH_SIZE),
        (skray.evaluate_dataset, "threshold", defaults.DEFAULT_THRESHOLD),
        (skray.add_model_from_dataset, "prior_strength", defaults.DEFAULT_PRIOR_STRENGTH),
        (skarvel.add_model, "prior_strength", defaults.DEFAULT_PRIOR_STRENGTH),
        (skarvel.evaluate, "random_state", defaults.DEFAULT_BOOTSTRAP_SEED),
        (skarvel.exact_curve, "n_bootstrap", defaults.DEFAULT_BOOTSTRAP),
    ],
    ids=lambda v: getattr(v, "__qualname__", None),
)
def test_library_defaults(function, parameter, value):
    assert inspect.signature(function).parameters[parameter].default == value


def test_command_line_defaults_are_the_library_defaults():
    common = ["--data", "d.npz", "--prices", "p.toml"]
    train = _parser().parse_args(["train", *common, "--embedding-model", "e", "-o", "o.json"])
    settings = TrainSettings()
    for option, field in [
        ("prior_strength", "prior_strength"),
        ("test_fraction", "test_fraction"),
        ("seed", "random_state"),
        ("threshold", "threshold"),
        ("threads", "threads"),
        ("normalization", "normalization"),
        ("dtype", "dtype"),
        ("fit_on", "fit_on"),
    ]:
        assert getattr(train, option) == getattr(settings, field), option
    assert train.plot_size == defaults.DEFAULT_PLOT_SIZE
    calibrate = _parser().parse_args(["calibrate", "r.json", "--max-price", "1"])
    assert calibrate.seed == defaults.DEFAULT_BOOTSTRAP_SEED
