"""The OpenAI-compatible face: ``POST /v1/chat/completions``, ``POST /v1/completions``
(routed, forwarded to the chosen model's upstream, answered or streamed back) and
``GET /v1/models``. The forwarding itself lives in ``skarvel.serve.gateway``."""

from __future__ import annotations

from skarvel.serve.gateway import gateway_endpoint, models_endpoint, stream_body
from skarvel.serve.messages import send_json
from skarvel.serve.routes import Headers
from skarvel.serve.state import Receive, Scope, Send, State


async def _forward(
    kind: str, state: State, scope: Scope, receive: Receive, send: Send, extra: Headers
) -> int:
    fwd = await gateway_endpoint(state, scope, receive, kind)
    headers = [*fwd.headers, *extra]
    if isinstance(fwd.body, bytes):
        headers.append((b"content-length", str(len(fwd.body)).encode()))
        await send({"type": "http.response.start", "status": fwd.status, "headers": headers})
        await send({"type": "http.response.body", "body": fwd.body})
        return fwd.status
    await send({"type": "http.response.start", "status": fwd.status, "headers": headers})
    scope["skarvel.started"] = True  # a failure from here on can only cut the stream
    await stream_body(fwd.body, receive, send)
    return fwd.status


async def chat_completions(
    state: State, scope: Scope, receive: Receive, send: Send, extra: Headers
) -> int:
    return await _forward("chat/completions", state, scope, receive, send, extra)


async def completions(
    state: State, scope: Scope, receive: Receive, send: Send, extra: Headers
) -> int:
    return await _forward("completions", state, scope, receive, send, extra)


async def models(state: State, scope: Scope, receive: Receive, send: Send, extra: Headers) -> int:
    await send_json(send, 200, models_endpoint(state), extra)
    return 200
