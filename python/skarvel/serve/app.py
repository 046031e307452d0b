"""The ASGI application: the route table behind the request's wrappers, and the lifespan.

Endpoints (``skarvel.serve.endpoints``, one module per concern, routed by its ``ROUTES``):

* ``POST /v1/route``: decisions for embeddings or (with an embedder) text.
* ``POST /v1/chat/completions``, ``POST /v1/completions``: route the prompt, forward the
  request to the chosen model's upstream, pass the answer (or its event stream) back.
* ``GET /v1/models``: the router's name and its operating-point aliases.
* ``GET /healthz``, ``GET /readyz``, ``GET /metrics``.
* ``POST /admin/reload``, ``GET /admin/status``: loopback only, with the admin token.

The request id, metering, error answers and the concurrency gate are the wrappers of
``wrappers``; the gateway's forwarding lives in ``gateway``, the checkpoint swap in
``hotswap``.

Every error answer has the OpenAI shape ``{"error": {"message", "type", "param", "code"}}``.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os
import signal
from dataclasses import asdict

from skarvel.serve import loaded as loaded_checkpoints
from skarvel.serve.batching import BatchingEmbedder, service_embedder
from skarvel.serve.config import ServeConfig, read_file_config
from skarvel.serve.deciding import route_rows
from skarvel.serve.endpoints import ROUTES
from skarvel.serve.hotswap import (
    check_embedder,
    file_signature,
    reload,
    set_checkpoint_gauge,
    warn_unserved,
    watch_file,
)
from skarvel.serve.logs import event, setup_logging
from skarvel.serve.metrics import Metrics
from skarvel.serve.routes import RouteTable
from skarvel.serve.state import CONFIG_ENV, Receive, Scope, Send, State
from skarvel.serve.wrappers import Handler, build_stack

# --- the ASGI application ------------------------------------------------------------------


class App:
    """The service as a plain ASGI callable: the wrappers around the route table, built
    once the state exists (no per-request routing work beyond one table lookup)."""

    def __init__(self, cfg: ServeConfig, routes: RouteTable = ROUTES) -> None:
        self.cfg = cfg
        self.routes = routes
        self.state: State | None = None
        self._handle: Handler | None = None

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "http":
            handle = self._handle
            assert handle is not None
            await handle(scope, receive, send, [])
        elif scope["type"] == "lifespan":
            await self._lifespan(receive, send)

    async def _lifespan(self, receive: Receive, send: Send) -> None:
        while True:
            msg = await receive()
            if msg["type"] == "lifespan.startup":
                try:
                    self.state = await start_state(self.cfg)
                    self._handle = build_stack(self.state, self.routes)
                except Exception as exc:
                    await send({"type": "lifespan.startup.failed", "message": str(exc)})
                    return
                await send({"type": "lifespan.startup.complete"})
            elif msg["type"] == "lifespan.shutdown":
                if self.state is not None:
                    await stop_state(self.state)
                await send({"type": "lifespan.shutdown.complete"})
                return


async def start_state(cfg: ServeConfig) -> State:
    """Loads the checkpoint and the embedder, checks that they fit, starts the watchers."""
    import aiohttp

    files = read_file_config(cfg.config_file)
    loaded = await asyncio.to_thread(
        loaded_checkpoints.load, cfg.checkpoint, cfg.cost_bias, cfg.target
    )
    embedder, why_none = await service_embedder(files.embedder, loaded.embedding_model)
    if why_none is not None:
        event(
            logging.INFO,
            "no embedder: the checkpoint's model cannot be loaded; text input is off",
            model=loaded.embedding_model,
            why=why_none,
        )
    state = State(cfg=cfg, files=files, current=loaded, embedder=embedder, metrics=Metrics())
    if isinstance(embedder, BatchingEmbedder):
        embedder.route_fn = lambda ld, x, bias, models: route_rows(state, ld, x, bias, models)
    problem = check_embedder(state, loaded)
    if problem is not None:
        if embedder is not None:
            await embedder.aclose()
        raise ValueError(problem)
    state.client = aiohttp.ClientSession(
        connector=aiohttp.TCPConnector(limit=cfg.max_concurrency),
        timeout=aiohttp.ClientTimeout(
            total=None, sock_connect=cfg.upstream_connect_timeout, sock_read=cfg.upstream_timeout
        ),
        auto_decompress=False,
        trust_env=False,
    )
    await start_spend(state, loaded)
    set_checkpoint_gauge(state)
    if state.metrics.shared:
        state.tasks.append(asyncio.create_task(publish_gauges(state)))
    state.watch_signature = file_signature(cfg.checkpoint)
    if cfg.watch_interval > 0:
        state.tasks.append(asyncio.create_task(watch_file(state)))
    loop = asyncio.get_running_loop()
    with contextlib.suppress(NotImplementedError, RuntimeError, ValueError):
        loop.add_signal_handler(
            signal.SIGHUP,
            lambda: state.tasks.append(asyncio.create_task(reload(state, "SIGHUP"))),
        )
    state.ready = True
    event(
        logging.INFO,
        "serving",
        checkpoint=loaded.short_id,
        models=len(loaded.model_ids),
        upstreams=len(state.gateway_models(loaded)),
        embedder=None if embedder is None else embedder.name,
        pid=os.getpid(),
    )
    warn_unserved(state, loaded)
    return state


# With several workers, how often each writes its gauges and held counts for the others'
# scrapes.
GAUGE_INTERVAL = 1.0


async def publish_gauges(state: State) -> None:
    """Keeps this worker's in-flight count, budget and counts in its files: a scrape that
    another worker answers sums them (the answering worker writes its own right then)."""
    while True:
        state.metrics.in_flight.set(state.in_flight)
        if state.budget is not None:
            state.budget.export(state.metrics)
        state.metrics.flush()
        await asyncio.sleep(GAUGE_INTERVAL)


async def stop_state(state: State) -> None:
    state.ready = False
    for t in state.tasks:
        t.cancel()
    for t in state.tasks:
        with contextlib.suppress(asyncio.CancelledError, Exception):
            await t
    state.metrics.flush()  # the counts held since the last second's flush
    if state.budget is not None:
        state.budget.save()
    if state.client is not None:
        await state.client.close()
    if state.embedder is not None:
        await state.embedder.aclose()


async def start_spend(state: State, loaded: loaded_checkpoints.LoadedCheckpoint) -> None:
    """Prices answers (when upstreams are configured) and starts the budget's steering."""
    from skarvel.serve.budget import BudgetSteering, start_point, windows_from
    from skarvel.serve.spend import SpendMeter, pricing_for

    cfg, files = state.cfg, state.files
    if not files.upstreams or not files.spend_enabled:
        return
    pricing = await asyncio.to_thread(pricing_for, loaded, files.spend_baseline)
    state.spend = SpendMeter(state.metrics, pricing)
    windows = windows_from(cfg.budget_usd_per_day, cfg.budget_usd_per_hour, cfg.workers)
    if windows:
        curve = loaded.curve()  # built by pricing_for
        state.budget = BudgetSteering(
            curve,
            windows,
            start_point(curve, loaded),
            state_file=cfg.budget_state_file,
            share=1.0 / cfg.workers,
        )


def config_to_env(cfg: ServeConfig) -> str:
    return json.dumps(asdict(cfg))


def app_from_environment() -> App:
    """The factory each server worker calls (settings from ``SKARVEL_SERVE_CONFIG``)."""
    cfg = ServeConfig(**json.loads(os.environ[CONFIG_ENV]))
    setup_logging(cfg.log_level)
    return App(cfg)
