"""Checkpoints and engines for the tests of the extension module (4 clusters of dimension 3,
built by support.checkpoints)."""

from __future__ import annotations

import pytest

import skarvel_core_ext as sk
from support.checkpoints import make_checkpoint


@pytest.fixture
def cp32() -> sk.SkarvelCheckpoint:
    return make_checkpoint(n_clusters=4, dim=3)


@pytest.fixture
def cp64() -> sk.SkarvelCheckpoint:
    return make_checkpoint(n_clusters=4, dim=3, dtype="float64")


@pytest.fixture
def engine32(cp32: sk.SkarvelCheckpoint) -> sk.Skarvel32:
    return sk.Skarvel32.from_checkpoint(cp32)


@pytest.fixture
def engine64(cp64: sk.SkarvelCheckpoint) -> sk.Skarvel64:
    return sk.Skarvel64.from_checkpoint(cp64)


@pytest.fixture(params=["32", "64"])
def engine(request: pytest.FixtureRequest) -> sk.Skarvel32 | sk.Skarvel64:
    """Both engines over the same centres (4 clusters of dimension 3)."""
    if request.param == "32":
        return sk.Skarvel32.from_checkpoint(make_checkpoint())
    return sk.Skarvel64.from_checkpoint(make_checkpoint(dtype="float64"))
