"""``GET /healthz`` (the process answers), ``GET /readyz`` (a checkpoint is loaded and the
service takes requests) and ``GET /metrics`` (Prometheus text)."""

from __future__ import annotations

from skarvel.serve.messages import send_json
from skarvel.serve.routes import Headers
from skarvel.serve.state import Receive, Scope, Send, State


async def healthz(state: State, scope: Scope, receive: Receive, send: Send, extra: Headers) -> int:
    await send_json(send, 200, {"status": "ok"}, extra)
    return 200


async def readyz(state: State, scope: Scope, receive: Receive, send: Send, extra: Headers) -> int:
    ok = state.ready
    status = 200 if ok else 503
    await send_json(send, status, {"status": "ready" if ok else "starting"}, extra)
    return status


async def metrics(state: State, scope: Scope, receive: Receive, send: Send, extra: Headers) -> int:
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
