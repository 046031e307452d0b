"""The OpenAI-compatible gateway: route the prompt, forward it, pass the answer back."""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import math
from collections.abc import AsyncGenerator, AsyncIterator
from dataclasses import dataclass, field
from typing import Any

from skarvel.serve import loaded as loaded_checkpoints
from skarvel.serve.config import Upstream
from skarvel.serve.deciding import embed_texts, route_rows
from skarvel.serve.failover import BUSY, header_seconds, retry_after
from skarvel.serve.logs import event
from skarvel.serve.messages import ApiError, json_bytes, json_loads, read_json
from skarvel.serve.operating import OPERATING_TARGETS, ServedPoint, operating_point_for
from skarvel.serve.routes import Headers
from skarvel.serve.routing_text import text_to_route
from skarvel.serve.spend import StreamUsage, cost_header
from skarvel.serve.state import Receive, Scope, Send, State


def _prompt(doc: dict[str, Any], kind: str) -> str:
    if kind == "chat/completions":
        messages = doc.get("messages")
        if not isinstance(messages, list):
            raise ApiError(400, "'messages' must be an array", param="messages")
        return text_to_route(messages)
    prompt = doc.get("prompt")
    if isinstance(prompt, str):
        return prompt
    if isinstance(prompt, list) and prompt and all(isinstance(p, str) for p in prompt):
        return "\n".join(prompt)
    raise ApiError(400, "'prompt' must be a string or a list of strings", param="prompt")


async def _gateway_point(
    state: State, loaded: loaded_checkpoints.LoadedCheckpoint, model: Any
) -> ServedPoint:
    name = state.files.gateway_name
    if not isinstance(model, str):
        raise ApiError(400, "'model' must be a string", param="model")
    if model == name:
        if state.budget is not None:
            return state.budget.point
        return await operating_point_for(state, loaded, None, None)
    prefix = name + ":"
    if model.startswith(prefix):
        target, sep, text = model[len(prefix) :].partition("=")
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if sep and target in OPERATING_TARGETS and math.isfinite(value):
            return await operating_point_for(state, loaded, target, value)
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
    return b"data: " + json_bytes(body) + b"\n\n"


class Forwarded:
    """The upstream answer the gateway passes on."""

    def __init__(self, status: int, headers: Headers, body: Any) -> None:
        self.status, self.headers, self.body = status, headers, body


class _Busy:
    """A 429 or 503: the upstream's answer (key blotted) and the wait it asked for."""

    def __init__(self, answer: Forwarded, wait: float | None) -> None:
        self.answer, self.wait = answer, wait


class _Failed(Exception):
    """An attempt that failed before any byte reached the client; the next model may try."""

    def __init__(self, error: ApiError) -> None:
        super().__init__(error.message)
        self.error = error


@dataclass
class _Routed:
    """What routing a gateway request decided: the models to ask, best first, the headers
    that show why on every answer, and the price a budget steered the request to."""

    ranking: tuple[str, ...]
    shown: Headers
    steered: float | None


@dataclass
class _Tries:
    """What the attempts so far came to, for the answer when no upstream gives one."""

    last: ApiError | Forwarded
    resting: list[Upstream] = field(default_factory=list)
    attempted: str | None = None  # the model last asked


async def gateway_endpoint(state: State, scope: Scope, receive: Receive, kind: str) -> Forwarded:
    doc = await read_json(scope, receive, state.cfg.max_body_bytes, state.cfg.client_timeout)
    routed = await _route(state, doc, kind)
    return await _forward(state, scope, doc, kind, routed)


def _candidates(state: State, loaded: loaded_checkpoints.LoadedCheckpoint) -> tuple[str, ...]:
    """The checkpoint's models that have an upstream (503 when none has)."""
    candidates = state.gateway_models(loaded)
    if not candidates:
        raise ApiError(
            503,
            "no upstream is configured for any model of the checkpoint",
            type_="server_error",
            code="no_upstreams",
        )
    return candidates


def _mix_key(doc: dict[str, Any], text: str) -> str:
    """What a mix sends one way: the caller's user id when it names one (one user, one
    model), else the text routed."""
    user = doc.get("user")
    return user if isinstance(user, str) and user else text


def _decision_headers(
    dec: Any, bias: float, point: ServedPoint, loaded: loaded_checkpoints.LoadedCheckpoint
) -> Headers:
    return [
        (b"x-skarvel-cluster", str(int(dec.cluster_id)).encode()),
        (b"x-skarvel-cost-bias", f"{bias:.9g}".encode()),
        (b"x-skarvel-operating-point", point.target.encode()),
        (b"x-skarvel-checkpoint", loaded.short_id.encode()),
    ]


async def _route(state: State, doc: dict[str, Any], kind: str) -> _Routed:
    """The operating point the request names, its prompt routed among the models that
    have an upstream."""
    loaded = state.current
    point = await _gateway_point(state, loaded, doc.get("model"))
    candidates = _candidates(state, loaded)
    text = _prompt(doc, kind)
    x = await embed_texts(state, [text])
    bias = point.bias_for_key(_mix_key(doc, text))
    dec = route_rows(state, loaded, x[0], bias, candidates)
    state.metrics.decisions.inc(model=dec.selected_model)
    return _Routed(
        ranking=(dec.selected_model, *dec.alternatives)[: 1 + state.files.fallbacks],
        shown=_decision_headers(dec, bias, point, loaded),
        # The budget learns how spend follows its points from the requests it routed.
        steered=point.price if point.target == "budget" else None,
    )


async def _forward(
    state: State, scope: Scope, doc: dict[str, Any], kind: str, routed: _Routed
) -> Forwarded:
    """The models of the ranking in turn, each model's deployments that are not resting
    in turn, until one answers; else the answer for why none did."""
    tries = _Tries(last=_upstream_error(502, "no upstream could be reached"))
    for model_id in routed.ranking:
        ready = _ready(state, model_id, tries)
        for i, up in enumerate(ready):
            if tries.attempted is not None and tries.attempted != model_id:
                state.metrics.fallbacks.inc(model=tries.attempted)
            tries.attempted = model_id
            others = i + 1 < len(ready)  # (a) another deployment of this model
            got = await _ask_deployment(state, scope, up, doc, kind, routed, tries, others)
            if got is not None:
                return got
    return _no_answer(state, routed, tries)


def _ready(state: State, model_id: str, tries: _Tries) -> list[Upstream]:
    """The model's deployments that may be asked now, in this request's turn; the resting
    ones are kept in ``tries`` for the answer when nothing could be asked."""
    ready: list[Upstream] = []
    for up in _round_robin(state, model_id, state.files.deployments(model_id)):
        (ready if state.cooldowns.left(up) == 0 else tries.resting).append(up)
    return ready


async def _ask_deployment(
    state: State,
    scope: Scope,
    up: Upstream,
    doc: dict[str, Any],
    kind: str,
    routed: _Routed,
    tries: _Tries,
    others: bool,
) -> Forwarded | None:
    """The deployment's answer, or None when the next one should be asked (the failure
    kept in ``tries``). A busy answer rests the deployment; without ``others`` to ask, a
    short wait it asked for is waited once and the deployment asked again."""
    files = state.files
    retried = False
    while True:
        try:
            got = await _attempt(state, scope, up, doc, kind, routed.shown, routed.steered)
        except _Failed as failed:
            tries.last = failed.error
            return None
        if isinstance(got, Forwarded):
            state.cooldowns.clear(up)
            return got
        status = got.answer.status
        state.cooldowns.rest(up, files.cooldown if got.wait is None else got.wait, status)
        tries.last = got.answer
        event(
            logging.WARNING,
            "upstream busy",
            model=up.model_id,
            status=status,
            retry_after=got.wait,
        )
        if others or retried or got.wait is None or got.wait > files.retry_after_max:
            return None  # (a), else (c): the next model of the ranking
        retried = True  # (b) once, after the wait the upstream asked for
        await asyncio.sleep(got.wait)


def _no_answer(state: State, routed: _Routed, tries: _Tries) -> Forwarded:
    """The answer when no upstream gave one (d): raised when it is an error of ours."""
    if tries.attempted is None and tries.resting:
        return _resting_answer(state, routed, tries.resting)
    if isinstance(tries.last, Forwarded):
        return tries.last  # the upstream's own busy answer, with its Retry-After
    raise tries.last


def _resting_answer(state: State, routed: _Routed, resting: list[Upstream]) -> Forwarded:
    """For a ranking that is resting: the status that made it rest, and the time left."""
    cooldowns = state.cooldowns
    left = min(cooldowns.left(up) for up in resting)
    status = cooldowns.status(resting[0])
    err = ApiError(
        status,
        f"the upstreams of {', '.join(routed.ranking)} answered {status} and rest for "
        f"{left:.1f} s more; retry after that",
        type_="upstream_error",
        code="rate_limit_exceeded" if status == 429 else "upstream_overloaded",
    )
    return Forwarded(
        status,
        [
            (b"content-type", b"application/json"),
            (b"retry-after", header_seconds(left).encode()),
            *routed.shown,
        ],
        json_bytes(err.body()),
    )


def _round_robin(state: State, model_id: str, ups: tuple[Upstream, ...]) -> tuple[Upstream, ...]:
    """A model's deployments, starting one further along at each request."""
    if len(ups) < 2:
        return ups
    turn = state.turns.get(model_id, 0)
    state.turns[model_id] = turn + 1
    i = turn % len(ups)
    return ups[i:] + ups[:i]


def _stream_usage(state: State, up: Upstream, body: dict[str, Any]) -> StreamUsage | None:
    """How a stream's usage is read: asked of the upstream unless the client asked for it
    (or the upstream refuses the field), and then kept from the client."""
    if state.spend is None:
        return None
    options = body.get("stream_options")
    if isinstance(options, dict) and options.get("include_usage") is True:
        return StreamUsage(strip=False)
    if not up.stream_usage:
        return StreamUsage(strip=False)  # the upstream may report it anyway
    body["stream_options"] = {
        **(options if isinstance(options, dict) else {}),
        "include_usage": True,
    }
    return StreamUsage(strip=True)


def _count(state: State, model_id: str, usage: Any, steered: float | None) -> float | None:
    meter = state.spend
    if meter is None:
        return None
    cost = meter.count(model_id, usage)
    if cost is not None and state.budget is not None:
        state.budget.record(cost, steered)
    return cost


def _without(headers: Headers, *names: bytes) -> Headers:
    """``headers`` less those called one of ``names``."""
    return [(name, value) for name, value in headers if name not in names]


async def _send(state: State, up: Upstream, kind: str, body: dict[str, Any]) -> Any:
    """The upstream's response to ``body`` (its headers read, the body not yet)."""
    import aiohttp

    # Identity encoding: streamed bytes are passed on as they come, undecoded.
    headers = {"content-type": "application/json", "accept-encoding": "identity"}
    if up.api_key:
        headers["authorization"] = f"Bearer {up.api_key}"
    try:
        return await state.client.post(
            f"{up.base_url}/{kind}", data=json_bytes(body), headers=headers
        )
    except aiohttp.ConnectionTimeoutError as exc:
        raise _Failed(_unreachable(state, up.model_id, exc)) from None
    except TimeoutError:
        raise _timed_out(state, up.model_id) from None
    except aiohttp.ClientError as exc:
        raise _Failed(_unreachable(state, up.model_id, exc)) from None


def _answer_headers(model_id: str, shown: Headers, resp: Any, blot: _Blotter) -> Headers:
    """The model asked, the routing headers, and the upstream's content type and (passed
    through as it came: the client decodes) content encoding."""
    out = [
        (b"x-skarvel-model", model_id.encode()),
        *shown,
        (b"content-type", blot.all(resp.headers.get("content-type", "application/json").encode())),
    ]
    encoding = resp.headers.get("content-encoding")
    if encoding:
        out.append((b"content-encoding", blot.all(encoding.encode())))
    return out


async def _read_answer(state: State, resp: Any, model_id: str, blot: _Blotter) -> bytes:
    """The whole answer, key blotted. Nothing has reached the client yet, so a body that
    breaks off still falls back (``_Failed``)."""
    import aiohttp

    try:
        content = blot.all(await _read_capped(resp, state.cfg.max_upstream_bytes))
    except _TooLarge:
        resp.close()
        state.metrics.upstream.inc(model=model_id, outcome="too_large")
        event(logging.WARNING, "upstream answer too large", model=model_id)
        # No fallback: the upstream did the work (and billed for it).
        raise ApiError(
            502,
            f"the upstream of '{model_id}' answered more than "
            f"{state.cfg.max_upstream_bytes} bytes (--max-upstream-bytes)",
            type_="upstream_error",
            code="upstream_too_large",
        ) from None
    except TimeoutError:
        resp.close()
        raise _timed_out(state, model_id) from None
    except aiohttp.ClientError as exc:
        resp.close()
        state.metrics.upstream.inc(model=model_id, outcome="read_error")
        event(logging.WARNING, "upstream broke off", model=model_id, error=type(exc).__name__)
        raise _Failed(
            _upstream_error(502, f"the upstream of '{model_id}' broke off its answer")
        ) from None
    resp.release()
    return content


def _streamed(
    state: State,
    scope: Scope,
    resp: Any,
    model_id: str,
    headers: Headers,
    blot: _Blotter,
    watch: StreamUsage | None,
    steered: float | None,
) -> Forwarded:
    """A stream the upstream began, relayed as it comes; its usage is read only from an
    event stream."""
    scope["skarvel.model"] = model_id
    sse = resp.headers.get("content-type", "").startswith("text/event-stream")
    if watch is not None and not sse:
        watch = None
        if state.spend is not None:
            state.spend.unpriced(model_id, "not_event_stream")
    return Forwarded(resp.status, headers, _relay(resp, model_id, state, blot, watch, steered))


def _busy(resp: Any, headers: Headers, content: bytes, blot: _Blotter) -> _Busy:
    """A 429 or 503 with the wait it asks for, passed on with its own Retry-After."""
    for name in ("retry-after", "retry-after-ms"):
        value = resp.headers.get(name)
        if value is not None:
            headers.append((name.encode(), blot.all(value.encode())))
    return _Busy(Forwarded(resp.status, headers, content), retry_after(resp.headers))


async def _attempt(
    state: State,
    scope: Scope,
    up: Upstream,
    doc: dict[str, Any],
    kind: str,
    shown: Headers,
    steered: float | None = None,
) -> Forwarded | _Busy:
    """One request to one upstream; raises ``_Failed`` where another upstream may try."""
    model_id = up.model_id
    body = dict(doc)
    body["model"] = up.model
    streamed = doc.get("stream") is True
    watch = _stream_usage(state, up, body) if streamed else None
    resp = await _send(state, up, kind, body)
    status = resp.status
    state.metrics.upstream.inc(model=model_id, outcome=str(status))
    if status >= 500 and status not in BUSY:
        resp.close()
        event(logging.WARNING, "upstream failed", model=model_id, status=status)
        raise _Failed(_upstream_error(status, f"the upstream of '{model_id}' answered {status}"))
    blot = _Blotter(up.api_key)
    out_headers = _answer_headers(model_id, shown, resp, blot)
    if streamed and status < 400:
        return _streamed(state, scope, resp, model_id, out_headers, blot, watch, steered)
    content = await _read_answer(state, resp, model_id, blot)
    if status >= 400 and not _is_openai_error(content):
        content = json_bytes(
            _upstream_error(status, f"the upstream of '{model_id}' answered {status}").body()
        )
        out_headers = _without(out_headers, b"content-encoding", b"content-type")
        out_headers.append((b"content-type", b"application/json"))
    if status in BUSY:
        return _busy(resp, out_headers, content, blot)
    scope["skarvel.model"] = model_id
    if state.spend is not None and status < 300:
        cost = _count(state, model_id, _usage_of(content), steered)
        if cost is not None:
            out_headers.append((b"x-skarvel-cost-usd", cost_header(cost)))
    return Forwarded(status, out_headers, content)


def _usage_of(content: bytes) -> Any:
    try:
        doc = json_loads(content)
    except (UnicodeDecodeError, json.JSONDecodeError, ValueError):
        return None
    return doc.get("usage") if isinstance(doc, dict) else None


class _TooLarge(Exception):
    pass


async def _read_capped(resp: Any, limit: int) -> bytes:
    """The whole answer, refused (``_TooLarge``) as soon as it passes ``limit`` bytes."""
    if resp.content_length is not None and resp.content_length > limit:
        raise _TooLarge
    out = bytearray()
    async for chunk in resp.content.iter_any():
        out += chunk
        if len(out) > limit:
            raise _TooLarge
    return bytes(out)


class _Blotter:
    """Replaces an upstream's key with ``***`` in the bytes passed on, also where the key
    is split across chunks: a chunk's end that could begin the key is held back until the
    next chunk tells."""

    def __init__(self, key: str | None) -> None:
        self.key = key.encode() if key else b""
        self.held = b""

    def all(self, data: bytes) -> bytes:
        return data.replace(self.key, b"***") if self.key else data

    def feed(self, chunk: bytes) -> bytes:
        if not self.key:
            return chunk
        data = (self.held + chunk).replace(self.key, b"***")
        keep = self._key_start(data)
        self.held = data[len(data) - keep :] if keep else b""
        return data[: len(data) - keep]

    def flush(self) -> bytes:
        held, self.held = self.held, b""
        # A stream that ends inside the key: a long start of it is still a secret.
        return b"***" if len(held) > 4 else held

    def _key_start(self, data: bytes) -> int:
        """The length of the longest end of ``data`` that is a start of the key."""
        key = self.key
        i = data.find(key[:1], max(0, len(data) - len(key) + 1))
        while i != -1:
            if key.startswith(data[i:]):
                return len(data) - i
            i = data.find(key[:1], i + 1)
        return 0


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


async def _relay(
    resp: Any,
    model_id: str,
    state: State,
    blot: _Blotter,
    watch: StreamUsage | None = None,
    steered: float | None = None,
) -> AsyncIterator[bytes]:
    """Passes the upstream's bytes on as they arrive; a break is reported in the stream."""
    import aiohttp

    sse = resp.headers.get("content-type", "").startswith("text/event-stream")
    whole = False
    try:
        async for chunk in resp.content.iter_any():
            out = blot.feed(chunk)
            if watch is not None:
                out = watch.feed(out)
            if out:
                yield out
        whole = True
        tail = blot.flush()
        if watch is not None:
            tail = watch.feed(tail) + watch.flush()
        if tail:
            yield tail
    except (aiohttp.ClientError, TimeoutError) as exc:
        state.metrics.upstream.inc(model=model_id, outcome="stream_error")
        event(
            logging.WARNING, "upstream stream broke off", model=model_id, error=type(exc).__name__
        )
        if sse:
            yield _sse_error(f"the upstream of '{model_id}' broke off the stream")
    finally:
        # An answer left part-way (the client went away) closes the connection: the
        # upstream sees it and stops generating (and billing).
        if whole:
            resp.release()
        else:
            resp.close()
        if watch is not None and state.spend is not None:
            if watch.usage is not None:
                _count(state, model_id, watch.usage, steered)
            else:
                state.spend.unpriced(model_id, "no_usage" if whole else "stream_cut")


def models_endpoint(state: State) -> dict[str, Any]:
    name = state.files.gateway_name
    ids = [name] + [f"{name}:cost_bias={b}" for b in ("0", "0.5", "1")]
    ids += [f"{name}:max_price=1.0", f"{name}:min_quality=0.8"]
    return {
        "object": "list",
        "data": [{"id": i, "object": "model", "created": 0, "owned_by": "skarvel"} for i in ids],
    }


async def stream_body(body: AsyncGenerator[bytes], receive: Receive, send: Send) -> None:
    """Sends the upstream's chunks on; a client that goes away stops the upstream at once.

    The upstream may be silent for minutes (a model thinking) while still billing for the
    answer: the client's disconnect cancels the wait for its next chunk, which closes the
    upstream connection, rather than waiting for a chunk that has nowhere to go.
    """

    async def pump() -> None:
        async for chunk in body:
            await send({"type": "http.response.body", "body": chunk, "more_body": True})
        await send({"type": "http.response.body", "body": b""})

    async def watch() -> None:
        while (await receive())["type"] != "http.disconnect":
            pass

    pumping = asyncio.create_task(pump())
    watcher = asyncio.create_task(watch())
    try:
        await asyncio.wait((pumping, watcher), return_when=asyncio.FIRST_COMPLETED)
        if not pumping.done():
            event(logging.INFO, "client went away; upstream stream closed")
            pumping.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await pumping
    finally:
        watcher.cancel()
        pumping.cancel()
        await body.aclose()
