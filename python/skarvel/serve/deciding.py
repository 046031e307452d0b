"""Texts embedded and rows routed for a request, with their latencies metered and their
failures as the answers they give."""

from __future__ import annotations

import time
from typing import Any

import numpy as np

from skarvel.embedders import EmbedderError
from skarvel.serve.loaded import LoadedCheckpoint
from skarvel.serve.messages import ApiError
from skarvel.serve.operating import ServedPoint
from skarvel.serve.state import State


async def embed_texts(state: State, texts: list[str]) -> np.ndarray:
    if state.embedder is None:
        raise ApiError(
            400, "text input needs an embedder; this service has none configured", param="input"
        )
    t0 = time.perf_counter()
    try:
        out = await state.embedder.embed(texts)
    except EmbedderError as exc:
        raise ApiError(502, f"embedding failed: {exc}", type_="upstream_error") from None
    state.metrics.embed_latency.observe(time.perf_counter() - t0)
    return out


async def embed_and_route(
    state: State,
    batcher: Any,
    texts: list[str],
    loaded: LoadedCheckpoint,
    bias: float,
    models: tuple[str, ...] | None,
) -> Any:
    """``texts`` embedded and routed in a batch shared with concurrent requests
    (``skarvel.serve.batching``); the same errors as ``embed_texts`` and ``route_rows``."""
    t0 = time.perf_counter()
    try:
        out = await batcher.embed_and_route(texts, loaded, bias, models)
    except EmbedderError as exc:
        raise ApiError(502, f"embedding failed: {exc}", type_="upstream_error") from None
    except ValueError as exc:
        raise ApiError(400, str(exc), code="invalid_value") from None
    state.metrics.embed_latency.observe(time.perf_counter() - t0)
    return out


def route_rows(
    state: State,
    loaded: LoadedCheckpoint,
    x: np.ndarray,
    bias: float,
    models: tuple[str, ...] | None,
    point: ServedPoint | None = None,
    keys: Any = None,
) -> Any:
    """Routes at ``bias``, or per prompt by ``point`` when it is a mix (by ``keys``, one
    per row, or by each row's own embedding)."""
    t0 = time.perf_counter()
    try:
        if point is not None and point.is_mix:
            out = loaded.router.route(
                x,
                models=None if models is None else list(models),
                operating_point=point.for_router(),
                key=keys,
            )
        else:
            out = loaded.router.route(
                x, cost_bias=bias, models=None if models is None else list(models)
            )
    except ValueError as exc:
        raise ApiError(400, str(exc), code="invalid_value") from None
    state.metrics.route_observe(time.perf_counter() - t0)
    return out
