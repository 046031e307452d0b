"""The OpenAI-compatible gateway: route the prompt, forward it, pass the answer back."""

from __future__ import annotations

import asyncio
import json
import logging
import math
from collections.abc import AsyncGenerator, AsyncIterator
from typing import Any

from skarvel.serve import _router
from skarvel.serve._base import (
    OPERATING_TARGETS,
    ApiError,
    OperatingPoint,
    Receive,
    Scope,
    Send,
    State,
    embed_texts,
    json_bytes,
    operating_point_for,
    read_json,
    route_rows,
)
from skarvel.serve.config import Upstream
from skarvel.serve.logs import event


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


async def _gateway_point(state: State, loaded: _router.Loaded, model: Any) -> OperatingPoint:
    name = state.files.gateway_name
    if not isinstance(model, str):
        raise ApiError(400, "'model' must be a string", param="model")
    if model == name:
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

    def __init__(self, status: int, headers: list[tuple[bytes, bytes]], body: Any) -> None:
        self.status, self.headers, self.body = status, headers, body


async def gateway_endpoint(state: State, scope: Scope, receive: Receive, kind: str) -> Forwarded:
    import aiohttp

    doc = await read_json(scope, receive, state.cfg.max_body_bytes, state.cfg.client_timeout)
    loaded = state.current
    point = await _gateway_point(state, loaded, doc.get("model"))
    candidates = state.gateway_models(loaded)
    if not candidates:
        raise ApiError(
            503,
            "no upstream is configured for any model of the checkpoint",
            type_="server_error",
            code="no_upstreams",
        )
    text = _prompt(doc, kind)
    x = await embed_texts(state, [text])
    dec = route_rows(state, loaded, x[0], point.cost_bias, candidates)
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
                f"{up.base_url}/{kind}", data=json_bytes(body), headers=headers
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
                content = json_bytes(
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


async def stream_body(body: AsyncGenerator[bytes], receive: Receive, send: Send) -> None:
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
