"""A small user script that must type-check against the shipped stubs (mypy --strict).

It is checked, never run. The `type: ignore[...]` lines are deliberate misuses: with
--warn-unused-ignores mypy fails if a stub stops rejecting them.
"""

from typing import assert_type

import numpy as np
import numpy.typing as npt

import skarvel
import skarvel_core_ext as sk


def route_prompts(path: str, embeddings: npt.NDArray[np.float32]) -> list[str]:
    checkpoint = sk.load_checkpoint(path)
    assert_type(checkpoint.models, list[sk.ModelFeatures])
    assert_type(checkpoint.metrics.cluster_sizes, list[int] | None)
    assert_type(checkpoint.to_msgpack_bytes(), bytes)

    engine = sk.Skarvel32.from_checkpoint(checkpoint)
    best = engine.route(embeddings[0], cost_bias=0.2, models=("openai/gpt-4o", "x/y"))
    assert_type(best, sk.RouteResult32)
    assert_type(best.cluster_distance, float)

    batch = engine.route_batch(embeddings)
    assert_type(batch, list[sk.RouteResult32])
    clusters, distances, chosen = engine.route_arrays(embeddings, models=None)
    assert_type(clusters, npt.NDArray[np.int32])
    assert_type(distances, npt.NDArray[np.float32])
    assert_type(chosen, npt.NDArray[np.int32])
    assert_type(sk.__version__, str)

    engine.route(embeddings[0], cost_bias="cheap")  # type: ignore[arg-type]
    sk.load_checkpoint(b"checkpoint.json")  # type: ignore[arg-type]
    engine.embedding_dim = 3  # type: ignore[misc]
    return [result.selected_model for result in batch] + best.alternatives


def wide_engine(checkpoint: sk.SkarvelCheckpoint) -> sk.Skarvel64:
    return sk.Skarvel64.from_checkpoint(checkpoint)


def route_with_a_router(
    path: str,
    one: list[float],
    rows: list[list[float]],
    shaped: np.ndarray[tuple[int, int], np.dtype[np.float32]],
    loose: npt.NDArray[np.float32],
) -> list[str]:
    """Router.route's result follows its input: no casts, no isinstance."""
    router = skarvel.Router.load(path)
    decision = router.route(one, cost_bias=0.3)
    assert_type(decision, skarvel.Decision)
    batch = router.route(rows)
    assert_type(batch, skarvel.Decisions)
    assert_type(router.route(shaped), skarvel.Decisions)
    assert_type(router.route_one(loose[0]), skarvel.Decision)
    assert_type(router.route_batch(loose), skarvel.Decisions)
    router.route_one(one, cost_bias="cheap")  # type: ignore[arg-type]
    return [*decision.alternatives, *router.route_batch(loose).selected_models.tolist()]
