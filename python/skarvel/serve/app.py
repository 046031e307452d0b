"""The ASGI application: decisions, the OpenAI-compatible gateway, hot swap, operations.

Endpoints:

* ``POST /v1/route``: decisions for embeddings or (with an embedder) text.
* ``POST /v1/chat/completions``, ``POST /v1/completions``: route the prompt, forward the
  request to the chosen model's upstream, pass the answer (or its event stream) back.
* ``GET /v1/models``: the router's name and its operating-point aliases.
* ``GET /healthz``, ``GET /readyz``, ``GET /metrics``.
* ``POST /admin/reload``, ``GET /admin/status``: loopback only, with the admin token.

Every error answer has the OpenAI shape ``{"error": {"message", "type", "param", "code"}}``.
"""

from __future__ import annotations

import asyncio
import contextlib
import hmac
import ipaddress
import json
import logging
import math
import os
import re
import signal
import time
import uuid
from collections.abc import AsyncGenerator, AsyncIterator, Awaitable, Callable, MutableMapping
from dataclasses import asdict, dataclass, field
from typing import Any

import numpy as np

from skarvel.serve import _router
from skarvel.serve.config import FileConfig, ServeConfig, Upstream, read_file_config
from skarvel.serve.embedders import Embedder, EmbedderError, build_embedder, mismatch
from skarvel.serve.logs import event, request_id, setup_logging
from skarvel.serve.metrics import Metrics

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]

CONFIG_ENV = "SKARVEL_SERVE_CONFIG"
OPERATING_TARGETS = ("cost_bias", "max_price", "min_quality")
_REQUEST_ID = re.compile(r"[A-Za-z0-9._-]{1,64}")
_UNMETERED = {"/healthz", "/readyz", "/metrics"}


class ApiError(Exception):
    """An answer with an OpenAI-style error body."""

    def __init__(
        self,
        status: int,
        message: str,
        *,
        type_: str = "invalid_request_error",
        code: str | None = None,
        param: str | None = None,
    ) -> None:
        super().__init__(message)
        self.status, self.message, self.type, self.code, self.param = (
            status,
            message,
            type_,
            code,
            param,
        )

    def body(self) -> dict[str, Any]:
        return {
            "error": {
                "message": self.message,
                "type": self.type,
                "param": self.param,
                "code": self.code,
            }
        }


try:  # several times faster than the json module on arrays of floats
    import orjson

    _loads: Callable[[bytes], Any] = orjson.loads

    def _json_bytes(doc: Any) -> bytes:
        return orjson.dumps(doc)

except ImportError:  # pragma: no cover - the serve extra installs orjson
    _loads = json.loads

    def _json_bytes(doc: Any) -> bytes:
        return json.dumps(doc, separators=(",", ":"), allow_nan=False).encode()


def _num(value: float) -> float | None:
    return None if not math.isfinite(value) else float(value)


@dataclass
class OperatingPoint:
    """The cost bias a request routes with, and where it came from."""

    cost_bias: float
    target: str
    interval: tuple[float, float] | None = None
    price: float | None = None
    quality: float | None = None

    def as_json(self) -> dict[str, Any]:
        out: dict[str, Any] = {"cost_bias": self.cost_bias, "target": self.target}
        if self.interval is not None:
            out["cost_bias_interval"] = list(self.interval)
        if self.price is not None:
            out["price"] = _num(self.price)
        if self.quality is not None:
            out["quality"] = _num(self.quality)
        return out


@dataclass
class State:
    cfg: ServeConfig
    files: FileConfig
    current: _router.Loaded
    embedder: Embedder | None
    metrics: Metrics
    client: Any = None  # aiohttp.ClientSession for the upstreams
    in_flight: int = 0
    ready: bool = False
    last_reload: dict[str, Any] = field(default_factory=dict)
    reload_lock: asyncio.Lock = field(default_factory=asyncio.Lock)
    watch_signature: tuple[int, int, int] | None = None
    tasks: list[asyncio.Task[Any]] = field(default_factory=list)

    def gateway_models(self, loaded: _router.Loaded) -> tuple[str, ...]:
        return tuple(m for m in loaded.model_ids if m in self.files.upstreams)


# --- request helpers -------------------------------------------------------------------


async def _read_json(scope: Scope, receive: Receive, limit: int, timeout: float) -> dict[str, Any]:
    headers = dict(scope["headers"])
    length = headers.get(b"content-length")
    if length is not None:
        try:
            declared = int(length)
        except ValueError:
            raise ApiError(400, "the Content-Length header is not a number") from None
        if declared > limit:
            raise ApiError(
                413, f"the request body is larger than {limit} bytes", code="body_too_large"
            )
    chunks: list[bytes] = []
    size = 0
    try:
        async with asyncio.timeout(timeout):
            while True:
                msg = await receive()
                if msg["type"] == "http.disconnect":
                    raise ApiError(400, "the client went away before the body arrived")
                chunk = msg.get("body", b"")
                size += len(chunk)
                if size > limit:
                    raise ApiError(
                        413, f"the request body is larger than {limit} bytes", code="body_too_large"
                    )
                chunks.append(chunk)
                if not msg.get("more_body", False):
                    break
    except TimeoutError:
        raise ApiError(408, f"the request body did not arrive within {timeout:g} s") from None
    try:
        doc = _loads(b"".join(chunks))
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise ApiError(400, f"the body is not valid JSON ({exc})", code="invalid_json") from None
    if not isinstance(doc, dict):
        raise ApiError(400, "the body must be a JSON object", code="invalid_json")
    return doc


def _number(doc: dict[str, Any], key: str) -> float | None:
    value = doc.get(key)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int | float) or not math.isfinite(value):
        raise ApiError(400, f"'{key}' must be a finite number", param=key)
    return float(value)


def _operating_point(
    state: State, loaded: _router.Loaded, target: str | None, value: float | None
) -> OperatingPoint:
    if target is None or value is None:
        return OperatingPoint(float(loaded.router.cost_bias), "default")
    if target == "cost_bias":
        return OperatingPoint(value, f"cost_bias={value:g}")
    if not _router.supports_operating_points(loaded):
        raise ApiError(
            400, f"'{target}' is not supported by this build", param=target, code="unsupported"
        )
    try:
        op = loaded.operating_point(target, value)
    except ValueError as exc:
        raise ApiError(400, str(exc), param=target) from None
    return OperatingPoint(
        float(op.cost_bias),
        str(op.target),
        tuple(float(v) for v in op.cost_bias_interval),  # type: ignore[arg-type]
        float(op.price),
        float(op.quality),
    )


def _point_from_body(state: State, loaded: _router.Loaded, doc: dict[str, Any]) -> OperatingPoint:
    given = [(k, _number(doc, k)) for k in OPERATING_TARGETS]
    given = [(k, v) for k, v in given if v is not None]
    if len(given) > 1:
        raise ApiError(
            400, "give at most one of 'cost_bias', 'max_price' and 'min_quality'", param=given[1][0]
        )
    target, value = given[0] if given else (None, None)
    return _operating_point(state, loaded, target, value)


def _models(doc: dict[str, Any], loaded: _router.Loaded) -> tuple[str, ...] | None:
    models = doc.get("models")
    if models is None:
        return None
    if not isinstance(models, list) or not all(isinstance(m, str) for m in models) or not models:
        raise ApiError(400, "'models' must be a non-empty list of model ids", param="models")
    unknown = [m for m in models if m not in loaded.model_ids]
    if unknown:
        raise ApiError(
            400,
            f"unknown model ids: {', '.join(unknown)} (the checkpoint has "
            f"{', '.join(loaded.model_ids)})",
            param="models",
            code="model_not_found",
        )
    return tuple(models)


def _matrix(value: Any, key: str, loaded: _router.Loaded, max_batch: int) -> np.ndarray:
    single = key == "embedding"
    if not isinstance(value, list) or not value:
        raise ApiError(400, f"'{key}' must be a non-empty array", param=key)
    if not single and len(value) > max_batch:
        raise ApiError(
            413,
            f"'{key}' has {len(value)} rows, the limit is {max_batch}",
            param=key,
            code="batch_too_large",
        )
    try:
        arr = np.array(value, dtype=np.float32)
    except (ValueError, TypeError):
        what = "an array of numbers" if single else "an array of equally long arrays of numbers"
        raise ApiError(400, f"'{key}' must be {what}", param=key) from None
    if arr.ndim != (1 if single else 2):
        raise ApiError(400, f"'{key}' must be {'1' if single else '2'}-dimensional", param=key)
    if arr.shape[-1] != loaded.dim:
        raise ApiError(
            400,
            f"'{key}' has width {arr.shape[-1]}, the checkpoint expects {loaded.dim}",
            param=key,
            code="wrong_width",
        )
    return arr


def _texts(value: Any, max_batch: int) -> list[str]:
    if isinstance(value, str):
        return [value]
    if isinstance(value, list) and value and all(isinstance(v, str) for v in value):
        if len(value) > max_batch:
            raise ApiError(
                413,
                f"'input' has {len(value)} texts, the limit is {max_batch}",
                param="input",
                code="batch_too_large",
            )
        return value
    raise ApiError(400, "'input' must be a string or a non-empty list of strings", param="input")


async def _embed(state: State, texts: list[str]) -> np.ndarray:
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


def _route(
    state: State, loaded: _router.Loaded, x: np.ndarray, bias: float, models: tuple[str, ...] | None
) -> Any:
    t0 = time.perf_counter()
    try:
        out = loaded.router.route(
            x, cost_bias=bias, models=None if models is None else list(models)
        )
    except ValueError as exc:
        raise ApiError(400, str(exc), code="invalid_value") from None
    state.metrics.route_latency.observe(time.perf_counter() - t0)
    return out


# --- /v1/route ---------------------------------------------------------------------------


async def route_endpoint(
    state: State, scope: Scope, receive: Receive
) -> tuple[int, dict[str, Any]]:
    doc = await _read_json(scope, receive, state.cfg.max_body_bytes, state.cfg.client_timeout)
    loaded = state.current
    point = _point_from_body(state, loaded, doc)
    models = _models(doc, loaded)
    keys = [k for k in ("embedding", "embeddings", "input") if k in doc]
    if len(keys) != 1:
        raise ApiError(400, "give exactly one of 'embedding', 'embeddings' and 'input'")
    key = keys[0]
    if key == "input":
        texts = _texts(doc["input"], state.cfg.max_batch)
        x = await _embed(state, texts)
        single = isinstance(doc["input"], str)
        if single:
            x = x[0]
    else:
        x = _matrix(doc[key], key, loaded, state.cfg.max_batch)
        single = key == "embedding"
    out: dict[str, Any] = {
        "object": "skarvel.decision" if single else "list",
        "checkpoint": loaded.short_id,
        "operating_point": point.as_json(),
    }
    dec = _route(state, loaded, x, point.cost_bias, models)
    if single:
        out["decision"] = {
            "selected_model": dec.selected_model,
            "alternatives": list(dec.alternatives),
            "cluster_id": int(dec.cluster_id),
            "cluster_distance": float(dec.cluster_distance),
            "expected_quality": _num(dec.expected_quality),
            "price": _num(dec.price),
        }
        state.metrics.decisions.inc(model=dec.selected_model)
        return 200, out
    ids = dec.model_ids
    index = dec.model_index.tolist()
    clusters = dec.cluster_id.tolist()
    dist = dec.cluster_distance.tolist()
    qual = dec.expected_quality.tolist()
    price = dec.price.tolist()
    rows = []
    for i, m in enumerate(index):
        rank = loaded.ranking(clusters[i], point.cost_bias, models) if m >= 0 else ()
        rows.append(
            {
                "selected_model": ids[m] if m >= 0 else None,
                "alternatives": list(rank[1:]),
                "cluster_id": clusters[i],
                "cluster_distance": dist[i],
                "expected_quality": _num(qual[i]),
                "price": _num(price[i]),
            }
        )
        state.metrics.decisions.inc(model=ids[m] if m >= 0 else "")
    out["decisions"] = rows
    return 200, out


# --- the gateway ---------------------------------------------------------------------------


def _message_text(content: Any) -> str | None:
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        parts = [
            p["text"]
            for p in content
            if isinstance(p, dict) and p.get("type") == "text" and isinstance(p.get("text"), str)
        ]
        return "\n".join(parts) if parts else None
    return None


def _prompt(doc: dict[str, Any], kind: str) -> str:
    if kind == "chat/completions":
        messages = doc.get("messages")
        if not isinstance(messages, list):
            raise ApiError(400, "'messages' must be an array", param="messages")
        for msg in reversed(messages):
            if isinstance(msg, dict) and msg.get("role") == "user":
                text = _message_text(msg.get("content"))
                if text is not None:
                    return text
        raise ApiError(400, "'messages' has no user message with text", param="messages")
    prompt = doc.get("prompt")
    if isinstance(prompt, str):
        return prompt
    if isinstance(prompt, list) and prompt and all(isinstance(p, str) for p in prompt):
        return "\n".join(prompt)
    raise ApiError(400, "'prompt' must be a string or a list of strings", param="prompt")


def _gateway_point(state: State, loaded: _router.Loaded, model: Any) -> OperatingPoint:
    name = state.files.gateway_name
    if not isinstance(model, str):
        raise ApiError(400, "'model' must be a string", param="model")
    if model == name:
        return _operating_point(state, loaded, None, None)
    prefix = name + ":"
    if model.startswith(prefix):
        target, sep, text = model[len(prefix) :].partition("=")
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if sep and target in OPERATING_TARGETS and math.isfinite(value):
            return _operating_point(state, loaded, target, value)
    raise ApiError(
        404,
        f"the model '{model}' does not exist; use '{name}' or '{name}:cost_bias=0.3', "
        f"'{name}:max_price=1.0', '{name}:min_quality=0.8'",
        param="model",
        code="model_not_found",
    )


def _upstream_error(status: int, message: str) -> ApiError:
    return ApiError(status, message, type_="upstream_error", code="upstream_failed")


def _sse_error(message: str) -> bytes:
    body = ApiError(502, message, type_="upstream_error", code="stream_interrupted").body()
    return b"data: " + _json_bytes(body) + b"\n\n"


class Forwarded:
    """The upstream answer the gateway passes on."""

    def __init__(self, status: int, headers: list[tuple[bytes, bytes]], body: Any) -> None:
        self.status, self.headers, self.body = status, headers, body


async def gateway_endpoint(state: State, scope: Scope, receive: Receive, kind: str) -> Forwarded:
    import aiohttp

    doc = await _read_json(scope, receive, state.cfg.max_body_bytes, state.cfg.client_timeout)
    loaded = state.current
    point = _gateway_point(state, loaded, doc.get("model"))
    candidates = state.gateway_models(loaded)
    if not candidates:
        raise ApiError(
            503,
            "no upstream is configured for any model of the checkpoint",
            type_="server_error",
            code="no_upstreams",
        )
    text = _prompt(doc, kind)
    x = await _embed(state, [text])
    dec = _route(state, loaded, x[0], point.cost_bias, candidates)
    ranking = (dec.selected_model, *dec.alternatives)[: 1 + state.files.fallbacks]
    state.metrics.decisions.inc(model=dec.selected_model)
    stream = doc.get("stream") is True
    failure = _upstream_error(502, "no upstream could be reached")
    for attempt, model_id in enumerate(ranking):
        if attempt:
            state.metrics.fallbacks.inc(model=ranking[attempt - 1])
        up: Upstream = state.files.upstreams[model_id]
        body = dict(doc)
        body["model"] = up.model
        # Identity encoding: streamed bytes are passed on as they come, undecoded.
        headers = {"content-type": "application/json", "accept-encoding": "identity"}
        if up.api_key:
            headers["authorization"] = f"Bearer {up.api_key}"
        try:
            resp = await state.client.post(
                f"{up.base_url}/{kind}", data=_json_bytes(body), headers=headers
            )
        except aiohttp.ConnectionTimeoutError as exc:
            failure = _unreachable(state, model_id, exc)
            continue
        except TimeoutError:
            raise _timed_out(state, model_id) from None
        except aiohttp.ClientError as exc:
            failure = _unreachable(state, model_id, exc)
            continue
        status = resp.status
        state.metrics.upstream.inc(model=model_id, outcome=str(status))
        if status >= 500:
            resp.close()
            event(logging.WARNING, "upstream failed", model=model_id, status=status)
            failure = _upstream_error(status, f"the upstream of '{model_id}' answered {status}")
            continue
        out_headers = [
            (b"x-skarvel-model", model_id.encode()),
            (b"x-skarvel-cluster", str(int(dec.cluster_id)).encode()),
            (b"x-skarvel-cost-bias", f"{point.cost_bias:g}".encode()),
            (b"x-skarvel-checkpoint", loaded.short_id.encode()),
            (b"content-type", resp.headers.get("content-type", "application/json").encode()),
        ]
        encoding = resp.headers.get("content-encoding")
        if encoding:  # passed through as it came (the client decodes)
            out_headers.append((b"content-encoding", encoding.encode()))
        scope["skarvel.model"] = model_id
        if not stream or status >= 400:
            # Nothing has reached the client yet, so a body that breaks off still falls back.
            try:
                content = await resp.read()
            except TimeoutError:
                raise _timed_out(state, model_id) from None
            except aiohttp.ClientError as exc:
                state.metrics.upstream.inc(model=model_id, outcome="read_error")
                event(
                    logging.WARNING, "upstream broke off", model=model_id, error=type(exc).__name__
                )
                failure = _upstream_error(502, f"the upstream of '{model_id}' broke off its answer")
                continue
            finally:
                resp.release()
            if status >= 400 and up.api_key:
                # An upstream that echoes the key in its error must not hand it to the client.
                content = content.replace(up.api_key.encode(), b"***")
            if status >= 400 and not _is_openai_error(content):
                content = _json_bytes(
                    _upstream_error(
                        status, f"the upstream of '{model_id}' answered {status}"
                    ).body()
                )
                out_headers = [h for h in out_headers if h[0] != b"content-encoding"]
                out_headers[4] = (b"content-type", b"application/json")
            return Forwarded(status, out_headers, content)
        return Forwarded(status, out_headers, _relay(resp, model_id, state))
    raise failure


def _unreachable(state: State, model_id: str, exc: Exception) -> ApiError:
    state.metrics.upstream.inc(model=model_id, outcome="connect_error")
    event(logging.WARNING, "upstream unreachable", model=model_id, error=type(exc).__name__)
    return _upstream_error(502, f"the upstream of '{model_id}' could not be reached")


def _timed_out(state: State, model_id: str) -> ApiError:
    # No fallback: the upstream may still be working on (and billing for) the request.
    state.metrics.upstream.inc(model=model_id, outcome="timeout")
    event(logging.WARNING, "upstream timed out", model=model_id)
    return ApiError(
        504,
        f"the upstream of '{model_id}' sent nothing for {state.cfg.upstream_timeout:g} s",
        type_="upstream_error",
        code="upstream_timeout",
    )


def _is_openai_error(content: bytes) -> bool:
    try:
        doc = json.loads(content)
    except (UnicodeDecodeError, json.JSONDecodeError):
        return False
    return isinstance(doc, dict) and isinstance(doc.get("error"), dict)


async def _relay(resp: Any, model_id: str, state: State) -> AsyncIterator[bytes]:
    """Passes the upstream's bytes on as they arrive; a break is reported in the stream."""
    import aiohttp

    sse = resp.headers.get("content-type", "").startswith("text/event-stream")
    try:
        async for chunk in resp.content.iter_any():
            yield chunk
    except (aiohttp.ClientError, TimeoutError) as exc:
        state.metrics.upstream.inc(model=model_id, outcome="stream_error")
        event(
            logging.WARNING, "upstream stream broke off", model=model_id, error=type(exc).__name__
        )
        if sse:
            yield _sse_error(f"the upstream of '{model_id}' broke off the stream")
    finally:
        resp.release()


def models_endpoint(state: State) -> dict[str, Any]:
    name = state.files.gateway_name
    ids = [name] + [f"{name}:cost_bias={b}" for b in ("0", "0.5", "1")]
    if _router.supports_operating_points(state.current):
        ids += [f"{name}:max_price=1.0", f"{name}:min_quality=0.8"]
    return {
        "object": "list",
        "data": [{"id": i, "object": "model", "created": 0, "owned_by": "skarvel"} for i in ids],
    }


# --- hot swap ----------------------------------------------------------------------------


def _signature(path: str) -> tuple[int, int, int] | None:
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_mtime_ns, st.st_size, st.st_ino)


def _check_embedder(state: State, loaded: _router.Loaded) -> str | None:
    if state.embedder is None or state.cfg.allow_embedder_mismatch:
        return None
    return mismatch(state.embedder, loaded.embedding_model, loaded.dim)


async def reload(state: State, reason: str) -> dict[str, Any]:
    """Loads the checkpoint file again and swaps it in; a bad file leaves the old one serving."""
    async with state.reload_lock:
        path = state.cfg.checkpoint
        state.watch_signature = _signature(path)
        started = time.time()
        try:
            new = await asyncio.to_thread(_router.load, path, state.cfg.cost_bias)
            problem = _check_embedder(state, new)
            if problem is not None:
                raise ValueError(problem)
        except Exception as exc:
            detail = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
            state.last_reload = {
                "ok": False,
                "reason": reason,
                "at": started,
                "error": f"{path}: {detail}",
                "serving": state.current.sha256,
            }
            with state.metrics.lock:
                state.metrics.reloads.inc(result="failed")
            event(
                logging.ERROR,
                "reload failed; the previous checkpoint keeps serving",
                reason=reason,
                error=state.last_reload["error"],
                serving=state.current.short_id,
            )
            return state.last_reload
        old = state.current
        state.current = new  # one reference swap: requests already running keep `old`
        with state.metrics.lock:
            state.metrics.reloads.inc(result="ok")
            _set_checkpoint_gauge(state)
        state.last_reload = {
            "ok": True,
            "reason": reason,
            "at": started,
            "serving": new.sha256,
            "previous": old.sha256,
        }
        event(
            logging.INFO,
            "checkpoint swapped in",
            reason=reason,
            checkpoint=new.short_id,
            previous=old.short_id,
        )
        return state.last_reload


def _set_checkpoint_gauge(state: State) -> None:
    cur = state.current
    state.metrics.checkpoint.clear()
    state.metrics.checkpoint.set(
        1,
        sha256=cur.sha256,
        embedding_model=cur.embedding_model,
        dim=str(cur.dim),
        models=str(len(cur.model_ids)),
    )


async def _watch(state: State) -> None:
    interval = state.cfg.watch_interval
    while True:
        await asyncio.sleep(interval)
        sig = _signature(state.cfg.checkpoint)
        if sig is not None and sig != state.watch_signature:
            await reload(state, "file changed")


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
        "embedder": None
        if state.embedder is None
        else {"name": state.embedder.name, "dim": state.embedder.dim},
        "last_reload": state.last_reload or None,
        "in_flight": state.in_flight,
    }


# --- the ASGI application ------------------------------------------------------------------


async def _send_json(send: Send, status: int, doc: Any, extra: list[tuple[bytes, bytes]]) -> None:
    body = _json_bytes(doc)
    await send(
        {
            "type": "http.response.start",
            "status": status,
            "headers": [
                (b"content-type", b"application/json"),
                (b"content-length", str(len(body)).encode()),
                *extra,
            ],
        }
    )
    await send({"type": "http.response.body", "body": body})


async def _stream(body: AsyncGenerator[bytes], receive: Receive, send: Send) -> None:
    """Sends the upstream's chunks on; a client that goes away stops the upstream too."""
    gone = asyncio.Event()

    async def watch() -> None:
        while (await receive())["type"] != "http.disconnect":
            pass
        gone.set()

    watcher = asyncio.create_task(watch())
    try:
        async for chunk in body:
            if gone.is_set():
                event(logging.INFO, "client went away; upstream stream closed")
                return
            await send({"type": "http.response.body", "body": chunk, "more_body": True})
        await send({"type": "http.response.body", "body": b""})
    finally:
        watcher.cancel()
        await body.aclose()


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
        rid = dict(scope["headers"]).get(b"x-request-id", b"").decode("latin-1")
        if not _REQUEST_ID.fullmatch(rid):
            rid = uuid.uuid4().hex
        token = request_id.set(rid)
        extra = [(b"x-request-id", rid.encode())]
        started = time.perf_counter()
        status = 500
        metered = path not in _UNMETERED
        if metered:
            state.in_flight += 1
        try:
            try:
                if name is None:
                    allowed = sorted(m for (m, p) in _ROUTES if p == path)
                    if allowed:
                        raise ApiError(405, f"{path} accepts {', '.join(allowed)} only")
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
                await _send_json(send, exc.status, exc.body(), extra)
            except Exception:
                event(logging.ERROR, "internal error", path=path, exc_info=True)
                if not scope.get("skarvel.started"):
                    status = 500
                    err = ApiError(
                        500, "internal error", type_="server_error", code="internal_error"
                    )
                    await _send_json(send, 500, err.body(), extra)
        finally:
            if metered:
                state.in_flight -= 1
            elapsed = time.perf_counter() - started
            m = state.metrics
            m.requests.inc(endpoint=endpoint, status=str(status))
            if status >= 400:
                m.errors.inc(endpoint=endpoint, status=str(status))
            m.request_latency.observe(elapsed, endpoint=endpoint)
            if metered:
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
            await _send_json(send, status, doc, extra)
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
            await _stream(fwd.body, receive, send)
            return fwd.status
        if name == "models":
            await _send_json(send, 200, models_endpoint(state), extra)
            return 200
        if name == "healthz":
            await _send_json(send, 200, {"status": "ok"}, extra)
            return 200
        if name == "readyz":
            ok = state.ready
            await _send_json(
                send, 200 if ok else 503, {"status": "ready" if ok else "starting"}, extra
            )
            return 200 if ok else 503
        if name == "metrics":
            state.metrics.in_flight.set(state.in_flight)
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
            await _send_json(send, status, {"reload": result, **status_doc(state)}, extra)
            return status
        await _send_json(send, 200, status_doc(state), extra)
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
    loaded = await asyncio.to_thread(_router.load, cfg.checkpoint, cfg.cost_bias)
    embedder = await build_embedder(files.embedder) if files.embedder is not None else None
    state = State(cfg=cfg, files=files, current=loaded, embedder=embedder, metrics=Metrics())
    problem = _check_embedder(state, loaded)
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
    _set_checkpoint_gauge(state)
    state.watch_signature = _signature(cfg.checkpoint)
    if cfg.watch_interval > 0:
        state.tasks.append(asyncio.create_task(_watch(state)))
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
    )
    return state


async def stop_state(state: State) -> None:
    state.ready = False
    for t in state.tasks:
        t.cancel()
    for t in state.tasks:
        with contextlib.suppress(asyncio.CancelledError, Exception):
            await t
    if state.client is not None:
        await state.client.close()
    if state.embedder is not None:
        await state.embedder.aclose()


def config_to_env(cfg: ServeConfig) -> str:
    return json.dumps(asdict(cfg))


def app_from_environment() -> App:
    """The factory each server worker calls (settings from ``SKARVEL_SERVE_CONFIG``)."""
    cfg = ServeConfig(**json.loads(os.environ[CONFIG_ENV]))
    setup_logging(cfg.log_level)
    return App(cfg)
