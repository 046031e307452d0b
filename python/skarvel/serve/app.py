"""The ASGI application: decisions, the OpenAI-compatible gateway, hot swap, operations.

Endpoints:

* ``POST /v1/route``: decisions for embeddings or (with an embedder) text.
* ``POST /v1/chat/completions``, ``POST /v1/completions``: route the prompt, forward the
  request to the chosen model's upstream, pass the answer (or its event stream) back.
* ``GET /v1/models``: the router's name and its operating-point aliases.
* ``GET /healthz``, ``GET /readyz``, ``GET /metrics``.
* ``POST /admin/reload``, ``GET /admin/status``: loopback only, with the admin token.

The gateway lives in ``gateway``, the checkpoint swap in ``hotswap``, what they share in
``_base``.

Every error answer has the OpenAI shape ``{"error": {"message", "type", "param", "code"}}``.
"""

from __future__ import annotations

import asyncio
import contextlib
import hmac
import ipaddress
import itertools
import json
import logging
import os
import re
import signal
import time
from dataclasses import asdict
from typing import Any

from skarvel.serve import _router
from skarvel.serve._base import (
    CONFIG_ENV,
    NPY_TYPES,
    RAW_FLOAT32,
    REQUEST_ID_PATTERN,
    UNMETERED_PATHS,
    ApiError,
    Receive,
    Scope,
    Send,
    State,
    answer_format,
    embed_and_route,
    embed_texts,
    embeddings_matrix,
    finite_or_none,
    header,
    models_filter,
    parse_json,
    point_from_body,
    query_options,
    raw_matrix,
    read_body,
    route_rows,
    send_json,
    text_list,
)
from skarvel.serve.batching import BatchingEmbedder, service_embedder
from skarvel.serve.config import ServeConfig, read_file_config
from skarvel.serve.gateway import gateway_endpoint, models_endpoint, stream_body
from skarvel.serve.hotswap import (
    check_embedder,
    file_signature,
    reload,
    set_checkpoint_gauge,
    warn_unserved,
    watch_file,
)
from skarvel.serve.logs import event, log, request_id, setup_logging
from skarvel.serve.metrics import Metrics

# --- /v1/route ---------------------------------------------------------------------------


_INPUT_KEYS = ("embedding", "embeddings", "input")
_RAW_KINDS = {RAW_FLOAT32: "raw", **dict.fromkeys(NPY_TYPES, "npy")}


def _raw_kind(scope: Scope) -> str | None:
    """ "raw" or "npy" for a binary body, None for JSON (the default for any other type)."""
    ctype = header(scope, b"content-type")
    if ctype is None:
        return None
    return _RAW_KINDS.get(ctype.split(b";", 1)[0].strip().lower().decode("latin-1"))


async def route_endpoint(
    state: State, scope: Scope, receive: Receive
) -> tuple[int, dict[str, Any]]:
    cfg = state.cfg
    body = await read_body(scope, receive, cfg.max_body_bytes, cfg.client_timeout)
    loaded = state.current
    kind = _raw_kind(scope)
    if kind is None:
        doc = parse_json(body)
        raw = None
    else:
        doc = query_options(scope)
        raw = raw_matrix(body, kind, scope, loaded.dim, cfg.max_batch)
    point = await point_from_body(state, loaded, doc)
    models = models_filter(doc, loaded)
    columns = "format" in doc and answer_format(doc) == "columns"
    routed = None
    mix_keys: Any = None
    if raw is not None:
        x, single = raw, raw.ndim == 1
    else:
        keys = [k for k in _INPUT_KEYS if k in doc]
        if len(keys) != 1:
            raise ApiError(400, "give exactly one of 'embedding', 'embeddings' and 'input'")
        key = keys[0]
        if key == "input":
            texts = text_list(doc["input"], cfg.max_batch)
            single = isinstance(doc["input"], str)
            batcher = state.embedder if isinstance(state.embedder, BatchingEmbedder) else None
            if batcher is not None and not point.is_mix:
                # One embedding call and one engine call for every request of the batch.
                routed = await embed_and_route(
                    state, batcher, texts, loaded, point.cost_bias, models
                )
                x = routed.x
            else:
                x = await embed_texts(state, texts)
                if single:
                    x = x[0]
                # A mix routes each text by the text itself.
                mix_keys = (doc["input"] if single else texts) if point.is_mix else None
        else:
            x = embeddings_matrix(doc[key], key, loaded, cfg.max_batch)
            single = key == "embedding"
    if routed is None:
        dec = route_rows(state, loaded, x, point.cost_bias, models, point, mix_keys)
        start = 0
    else:
        dec, start = routed.decisions, routed.start
    if single and routed is None and not columns:
        state.metrics.decided(dec.selected_model)
        decision = {
            "selected_model": dec.selected_model,
            "alternatives": list(dec.alternatives),
            "cluster_id": int(dec.cluster_id),
            "cluster_distance": float(dec.cluster_distance),
            "expected_quality": finite_or_none(dec.expected_quality),
            "price": finite_or_none(dec.price),
        }
        if point.is_mix:  # which of the mix's two cost biases this prompt got
            decision["cost_bias"] = float(dec.cost_bias)
        return 200, {
            "object": "skarvel.decision",
            "checkpoint": loaded.short_id,
            "operating_point": point.as_json(),
            "decision": decision,
        }
    out: dict[str, Any] = {
        "object": "list",
        "checkpoint": loaded.short_id,
        "operating_point": point.as_json(),
    }
    if single and routed is None:  # one decision asked for in columns: columns of one
        selected: list[str | None] = [dec.selected_model or None]
        clusters, dist = [int(dec.cluster_id)], [float(dec.cluster_distance)]
        qual, price = [float(dec.expected_quality)], [float(dec.price)]
        index = [0 if dec.selected_model else -1]
        biases = [float(dec.cost_bias)]
        rows_x = x.reshape(1, -1)
    else:
        n = len(x)
        ids = dec.model_ids
        index = dec.model_index[start : start + n].tolist()
        clusters = dec.cluster_id[start : start + n].tolist()
        dist = dec.cluster_distance[start : start + n].tolist()
        qual = dec.expected_quality[start : start + n].tolist()
        price = dec.price[start : start + n].tolist()
        biases = dec.cost_biases[start : start + n].tolist()
        selected = [ids[m] if m >= 0 else None for m in index]
        rows_x = x
    state.metrics.count_decisions(selected)
    if columns:
        out["format"] = "columns"
        out["columns"] = {
            "selected_model": selected,
            "cluster_id": clusters,
            "cluster_distance": dist,
            "expected_quality": [finite_or_none(q) for q in qual],
            "price": [finite_or_none(v) for v in price],
        }
        if point.is_mix:
            out["columns"]["cost_bias"] = biases
        return 200, out
    rows = []
    for i, m in enumerate(index):
        rank = loaded.ranking(clusters[i], rows_x[i], biases[i], models) if m >= 0 else ()
        row = {
            "selected_model": selected[i],
            "alternatives": list(rank[1:]),
            "cluster_id": clusters[i],
            "cluster_distance": dist[i],
            "expected_quality": finite_or_none(qual[i]),
            "price": finite_or_none(price[i]),
        }
        if point.is_mix:
            row["cost_bias"] = biases[i]
        rows.append(row)
    if single:
        out["object"] = "skarvel.decision"
        out["decision"] = rows[0]
        return 200, out
    out["decisions"] = rows
    return 200, out


# --- operations --------------------------------------------------------------------------


def _is_loopback(scope: Scope) -> bool:
    client = scope.get("client")
    if not client:
        return False
    try:
        return ipaddress.ip_address(client[0]).is_loopback
    except ValueError:
        return False


def _admin_allowed(state: State, scope: Scope) -> None:
    token = os.environ.get(state.cfg.admin_token_env, "")
    if not token:
        raise ApiError(
            404,
            f"the admin endpoints are disabled (set {state.cfg.admin_token_env} to enable them)",
            code="admin_disabled",
        )
    if not _is_loopback(scope):
        raise ApiError(403, "the admin endpoints answer loopback clients only", code="forbidden")
    given = dict(scope["headers"]).get(b"authorization", b"")
    expected = b"Bearer " + token.encode()
    if not hmac.compare_digest(given, expected):
        raise ApiError(
            401,
            "the admin endpoints need 'Authorization: Bearer <admin token>'",
            type_="authentication_error",
            code="invalid_token",
        )


def _embedder_doc(state: State) -> dict[str, Any] | None:
    emb = state.embedder
    if emb is None:
        return None
    doc: dict[str, Any] = {"name": emb.name, "dim": emb.dim}
    if isinstance(emb, BatchingEmbedder):
        doc["batching"] = {
            "wait_ms": emb.wait * 1000.0,
            "max_texts": emb.max_texts,
            "batches": emb.batches,
            "texts": emb.texts,
        }
    return doc


def status_doc(state: State) -> dict[str, Any]:
    cur = state.current
    return {
        "checkpoint": {
            "path": cur.path,
            "sha256": cur.sha256,
            "embedding_model": cur.embedding_model,
            "dim": cur.dim,
            "models": list(cur.model_ids),
        },
        "gateway": {
            "models": list(state.gateway_models(cur)),
            "models_without_upstream": state.models_without_upstream(cur),
        },
        "embedder": _embedder_doc(state),
        "last_reload": state.last_reload or None,
        "in_flight": state.in_flight,
        "spend": None
        if state.spend is None
        else {"baselines": {label: m for label, m in state.spend.pricing.baselines}},
        "budget": None if state.budget is None else state.budget.status(),
    }


# --- the ASGI application ------------------------------------------------------------------


_ROUTES: dict[tuple[str, str], str] = {
    ("POST", "/v1/route"): "route",
    ("POST", "/v1/chat/completions"): "chat/completions",
    ("POST", "/v1/completions"): "completions",
    ("GET", "/v1/models"): "models",
    ("GET", "/healthz"): "healthz",
    ("GET", "/readyz"): "readyz",
    ("GET", "/metrics"): "metrics",
    ("POST", "/admin/reload"): "reload",
    ("GET", "/admin/status"): "status",
}
_PATHS = {path for _, path in _ROUTES}

# Request ids the service makes: a random prefix per process and a counter, unique
# across workers and requests at a fraction of the cost of a random id each.
_ID_PATTERN = re.compile(REQUEST_ID_PATTERN.pattern.encode())
_ID_PREFIX = os.urandom(8).hex().encode()
_ids = itertools.count()


class App:
    """The service as a plain ASGI callable (one dispatch table, no per-request routing work)."""

    def __init__(self, cfg: ServeConfig) -> None:
        self.cfg = cfg
        self.state: State | None = None

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "lifespan":
            await self._lifespan(receive, send)
            return
        if scope["type"] != "http":
            return
        state = self.state
        assert state is not None
        path, method = scope["path"], scope["method"]
        name = _ROUTES.get((method, path))
        endpoint = path if path in _PATHS else "other"
        given = header(scope, b"x-request-id")
        if given is not None and _ID_PATTERN.fullmatch(given):
            rid_bytes = given
        else:
            rid_bytes = b"%s%016x" % (_ID_PREFIX, next(_ids))
        token = request_id.set(rid_bytes.decode("latin-1"))
        extra = [(b"x-request-id", rid_bytes)]
        started = time.perf_counter()
        status = 500
        metered = path not in UNMETERED_PATHS
        if metered:
            state.in_flight += 1
        try:
            try:
                if name is None:
                    allowed = sorted(m for (m, p) in _ROUTES if p == path)
                    if allowed:
                        raise ApiError(
                            405,
                            f"{path} accepts {', '.join(allowed)} only",
                            code="method_not_allowed",
                            headers=((b"allow", ", ".join(allowed).encode()),),
                        )
                    raise ApiError(404, f"no such endpoint: {path}", code="not_found")
                if metered and state.in_flight > self.cfg.max_concurrency:
                    raise ApiError(
                        503,
                        "the service is at its concurrency limit; retry shortly",
                        type_="server_error",
                        code="overloaded",
                    )
                status = await self._dispatch(state, name, scope, receive, send, extra)
            except ApiError as exc:
                status = exc.status
                await send_json(send, exc.status, exc.body(), [*exc.headers, *extra])
            except Exception:
                event(logging.ERROR, "internal error", path=path, exc_info=True)
                if not scope.get("skarvel.started"):
                    status = 500
                    err = ApiError(
                        500, "internal error", type_="server_error", code="internal_error"
                    )
                    await send_json(send, 500, err.body(), extra)
        finally:
            if metered:
                state.in_flight -= 1
            elapsed = time.perf_counter() - started
            state.metrics.request_done(endpoint, status, elapsed)
            if metered and log.isEnabledFor(logging.INFO if status < 500 else logging.WARNING):
                event(
                    logging.INFO if status < 500 else logging.WARNING,
                    "request",
                    method=method,
                    path=endpoint,
                    status=status,
                    ms=round(elapsed * 1000, 3),
                    **({"model": scope["skarvel.model"]} if "skarvel.model" in scope else {}),
                )
            request_id.reset(token)

    async def _dispatch(
        self,
        state: State,
        name: str,
        scope: Scope,
        receive: Receive,
        send: Send,
        extra: list[tuple[bytes, bytes]],
    ) -> int:
        if name == "route":
            status, doc = await route_endpoint(state, scope, receive)
            await send_json(send, status, doc, extra)
            return status
        if name in ("chat/completions", "completions"):
            fwd = await gateway_endpoint(state, scope, receive, name)
            headers = [*fwd.headers, *extra]
            if isinstance(fwd.body, bytes):
                headers.append((b"content-length", str(len(fwd.body)).encode()))
                await send(
                    {"type": "http.response.start", "status": fwd.status, "headers": headers}
                )
                await send({"type": "http.response.body", "body": fwd.body})
                return fwd.status
            await send({"type": "http.response.start", "status": fwd.status, "headers": headers})
            scope["skarvel.started"] = True
            await stream_body(fwd.body, receive, send)
            return fwd.status
        if name == "models":
            await send_json(send, 200, models_endpoint(state), extra)
            return 200
        if name == "healthz":
            await send_json(send, 200, {"status": "ok"}, extra)
            return 200
        if name == "readyz":
            ok = state.ready
            await send_json(
                send, 200 if ok else 503, {"status": "ready" if ok else "starting"}, extra
            )
            return 200 if ok else 503
        if name == "metrics":
            state.metrics.in_flight.set(state.in_flight)
            if state.budget is not None:
                state.budget.export(state.metrics)
            body = state.metrics.render().encode()
            await send(
                {
                    "type": "http.response.start",
                    "status": 200,
                    "headers": [
                        (b"content-type", b"text/plain; version=0.0.4; charset=utf-8"),
                        (b"content-length", str(len(body)).encode()),
                        *extra,
                    ],
                }
            )
            await send({"type": "http.response.body", "body": body})
            return 200
        _admin_allowed(state, scope)
        if name == "reload":
            result = await reload(state, "admin")
            status = 200 if result["ok"] else 422
            await send_json(send, status, {"reload": result, **status_doc(state)}, extra)
            return status
        await send_json(send, 200, status_doc(state), extra)
        return 200

    async def _lifespan(self, receive: Receive, send: Send) -> None:
        while True:
            msg = await receive()
            if msg["type"] == "lifespan.startup":
                try:
                    self.state = await start_state(self.cfg)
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
    loaded = await asyncio.to_thread(_router.load, cfg.checkpoint, cfg.cost_bias, cfg.target)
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


async def stop_state(state: State) -> None:
    state.ready = False
    for t in state.tasks:
        t.cancel()
    for t in state.tasks:
        with contextlib.suppress(asyncio.CancelledError, Exception):
            await t
    if state.budget is not None:
        state.budget.save()
    if state.client is not None:
        await state.client.close()
    if state.embedder is not None:
        await state.embedder.aclose()


async def start_spend(state: State, loaded: _router.Loaded) -> None:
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
