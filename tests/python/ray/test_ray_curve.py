"""The exact curve computed by Ray equals the local one (one local Ray instance, loopback
only, usage statistics off, shared with test_ray.py when both run in one session)."""

from __future__ import annotations

import os

os.environ["RAY_USAGE_STATS_ENABLED"] = "0"

from typing import Any

import numpy as np
import pytest
import ray

from skarvel.curve import exact_curve
from skarvel.ray import exact_curve_dataset
from test_ray import IDS, OPTIONS, make_checkpoint, make_data, make_dataset

pytestmark = [
    pytest.mark.filterwarnings("ignore::DeprecationWarning:ray"),
    pytest.mark.filterwarnings("ignore::UserWarning:ray"),
]


@pytest.fixture(scope="module")
def local_ray() -> Any:
    started = not ray.is_initialized()
    if started:
        ray.init(
            num_cpus=2,
            include_dashboard=False,
            _node_ip_address="127.0.0.1",
            log_to_driver=False,
            configure_logging=False,
        )
        ctx = ray.data.DataContext.get_current()
        ctx.enable_progress_bars = False
        ctx.print_on_execution_start = False
    yield ray
    if started:
        ray.shutdown()


def test_ray_and_local_curves_are_equal(local_ray: Any) -> None:
    x, y = make_data("float32")
    cp = make_checkpoint(x, "float32")
    local = exact_curve(cp, x, y, n_bootstrap=0)
    remote = exact_curve_dataset(make_dataset(x, y, False), cp, **OPTIONS)
    assert len(local.steps) > 3 and remote.model_ids == tuple(IDS)
    assert [(s.cost_bias_interval, s.left_out, s.choices) for s in remote.steps] == [
        (s.cost_bias_interval, s.left_out, s.choices) for s in local.steps
    ]
    for a, b in zip(remote.steps, local.steps, strict=True):
        assert (a.price, a.quality) == pytest.approx((b.price, b.quality), rel=1e-12)
    np.testing.assert_allclose(remote.single_quality, local.single_quality, rtol=1e-12)
