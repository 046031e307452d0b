"""The concerns every request shares, each a wrapper around the one inside it.

From the outside in: the request id, metering (in-flight count, request metrics, the
request log), error answers (ApiError as its OpenAI-shaped body, anything else as a logged
500), then the route table; the concurrency gate wraps each metered endpoint. Each layer
takes ``(scope, receive, send, extra)`` and returns the status that was sent.
"""

from __future__ import annotations

import itertools
import logging
import os
import re
import time
from collections.abc import Awaitable, Callable

from skarvel.serve.logs import event, log, request_id
from skarvel.serve.messages import REQUEST_ID_PATTERN, ApiError, header, send_json
from skarvel.serve.routes import Endpoint, Headers, RouteTable
from skarvel.serve.state import Receive, Scope, Send, State

Handler = Callable[[Scope, Receive, Send, Headers], Awaitable[int]]

# Request ids the service makes: a random prefix per process and a counter, unique
# across workers and requests at a fraction of the cost of a random id each.
_ID_PATTERN = re.compile(REQUEST_ID_PATTERN.pattern.encode())
_ID_PREFIX = os.urandom(8).hex().encode()
_ids = itertools.count()


def with_request_id(inner: Handler) -> Handler:
    """Takes a well-formed ``X-Request-Id`` or makes one; logs carry it, answers echo it."""

    async def handle(scope: Scope, receive: Receive, send: Send, extra: Headers) -> int:
        given = header(scope, b"x-request-id")
        if given is not None and _ID_PATTERN.fullmatch(given):
            rid = given
        else:
            rid = b"%s%016x" % (_ID_PREFIX, next(_ids))
        token = request_id.set(rid.decode("latin-1"))
        extra.append((b"x-request-id", rid))
        try:
            return await inner(scope, receive, send, extra)
        finally:
            request_id.reset(token)

    return handle


def with_metering(state: State, table: RouteTable, inner: Handler) -> Handler:
    """Counts requests in flight, records each request's metrics and logs metered ones."""
    paths, unmetered = table.allowed, table.unmetered
    metrics = state.metrics

    async def handle(scope: Scope, receive: Receive, send: Send, extra: Headers) -> int:
        path = scope["path"]
        label = path if path in paths else "other"
        metered = path not in unmetered
        started = time.perf_counter()
        status = 500
        if metered:
            state.in_flight += 1
        try:
            status = await inner(scope, receive, send, extra)
            return status
        finally:
            if metered:
                state.in_flight -= 1
            elapsed = time.perf_counter() - started
            metrics.request_done(label, status, elapsed)
            level = logging.INFO if status < 500 else logging.WARNING
            if metered and log.isEnabledFor(level):
                event(
                    level,
                    "request",
                    method=scope["method"],
                    path=label,
                    status=status,
                    ms=round(elapsed * 1000, 3),
                    **({"model": scope["skarvel.model"]} if "skarvel.model" in scope else {}),
                )

    return handle


def with_error_answers(inner: Handler) -> Handler:
    """ApiError becomes its answer; any other exception is logged and answers 500 (unless
    the answer has begun, as a stream that failed half-way)."""

    async def handle(scope: Scope, receive: Receive, send: Send, extra: Headers) -> int:
        try:
            return await inner(scope, receive, send, extra)
        except ApiError as exc:
            await send_json(send, exc.status, exc.body(), [*exc.headers, *extra])
            return exc.status
        except Exception:
            event(logging.ERROR, "internal error", path=scope["path"], exc_info=True)
            if not scope.get("skarvel.started"):
                err = ApiError(500, "internal error", type_="server_error", code="internal_error")
                await send_json(send, 500, err.body(), extra)
            return 500

    return handle


def dispatch(state: State, table: RouteTable) -> Handler:
    """The innermost layer: the route table's endpoint for the request (404/405 raised)."""
    match = table.match

    async def handle(scope: Scope, receive: Receive, send: Send, extra: Headers) -> int:
        route = match(scope["method"], scope["path"])
        return await route.endpoint(state, scope, receive, send, extra)

    return handle


def with_concurrency_gate(limit: int, endpoint: Endpoint) -> Endpoint:
    """Answers 503 while more than ``limit`` metered requests are in flight (this one
    counted by the metering layer)."""

    async def gated(
        state: State, scope: Scope, receive: Receive, send: Send, extra: Headers
    ) -> int:
        if state.in_flight > limit:
            raise ApiError(
                503,
                "the service is at its concurrency limit; retry shortly",
                type_="server_error",
                code="overloaded",
            )
        return await endpoint(state, scope, receive, send, extra)

    return gated


def gated_table(table: RouteTable, limit: int) -> RouteTable:
    """The table with every metered endpoint behind the concurrency gate."""
    from dataclasses import replace

    return RouteTable(
        replace(r, endpoint=with_concurrency_gate(limit, r.endpoint)) if r.metered else r
        for r in table.routes.values()
    )


def build_stack(state: State, table: RouteTable) -> Handler:
    """The request path: the error answers outermost but for the id and the metering,
    which must see every answer, errors included."""
    table = gated_table(table, state.cfg.max_concurrency)
    return with_request_id(with_metering(state, table, with_error_answers(dispatch(state, table))))
