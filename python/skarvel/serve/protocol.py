"""The HTTP/1.1 connection: uvicorn's httptools protocol with limits on the request head.

uvicorn bounds neither the request head nor the time a client takes to send it: a client
may send megabytes of headers (all held in memory), or open connections and send nothing,
or a header line now and then, and keep them forever. Here each connection

- gets ``client_timeout`` seconds from being opened (or from its last answer) to finish a
  request head; a connection that sent nothing is closed silently, one part-way through a
  head is answered 408 and closed;
- is answered 431 and closed when a head passes ``max_header_bytes`` (request line and
  headers) or ``max_headers`` header lines.

It also sends each answer's head and body in one write: uvicorn writes the head as soon
as the application sends it and the body after, two system calls and two TCP segments
per answer, which is a third of the CPU time of a small answer.

The limits come from the service's settings in the environment (``SKARVEL_SERVE_CONFIG``),
which the main process sets before any worker starts, so the class can be named to uvicorn
by its import path.
"""

from __future__ import annotations

import asyncio
import functools
import json
import os
from typing import Any

from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol

from skarvel.serve.config import (
    DEFAULT_CLIENT_TIMEOUT,
    DEFAULT_MAX_HEADER_BYTES,
    DEFAULT_MAX_HEADERS,
)
from skarvel.serve.messages import ApiError, json_bytes
from skarvel.serve.state import CONFIG_ENV

PATH = "skarvel.serve.protocol:LimitedHttpProtocol"


@functools.cache
def _limits() -> tuple[float, int, int]:
    raw = os.environ.get(CONFIG_ENV)
    doc: dict[str, Any] = json.loads(raw) if raw else {}
    return (
        float(doc.get("client_timeout", DEFAULT_CLIENT_TIMEOUT)),
        int(doc.get("max_header_bytes", DEFAULT_MAX_HEADER_BYTES)),
        int(doc.get("max_headers", DEFAULT_MAX_HEADERS)),
    )


class _HeadTooLarge(Exception):
    pass


def _plain_answer(status: int, reason: bytes, err: ApiError) -> bytes:
    body = json_bytes(err.body())
    return b"".join(
        [
            b"HTTP/1.1 %d %s\r\n" % (status, reason),
            b"content-type: application/json\r\n",
            b"content-length: %d\r\n" % len(body),
            b"connection: close\r\n\r\n",
            body,
        ]
    )


class _CoalescingTransport:
    """The connection's transport, but an answer's head waits for its body.

    A head is held until the next write (normally the body, sent in the same step of the
    application) and goes out with it in one ``writelines``; a head still held when the
    event loop comes round again (a streamed answer whose first chunk is not ready, an
    answer without a body) is written alone then. Every write, and ``close``, puts a held
    head first, so bytes never change order.
    """

    __slots__ = ("_held", "_loop", "_transport", "hold_next")

    def __init__(self, transport: asyncio.Transport, loop: asyncio.AbstractEventLoop) -> None:
        self._transport, self._loop = transport, loop
        self._held: bytes | None = None
        self.hold_next = False

    def write(self, data: bytes) -> None:
        held = self._held
        if held is not None:
            self._held = None
            self._transport.writelines((held, data))
        elif self.hold_next:
            self.hold_next = False
            self._held = data
            self._loop.call_soon(self.flush)
        else:
            self._transport.write(data)

    def flush(self) -> None:
        held = self._held
        if held is not None:
            self._held = None
            if not self._transport.is_closing():
                self._transport.write(held)

    def close(self) -> None:
        self.flush()
        self._transport.close()

    def is_closing(self) -> bool:
        return self._transport.is_closing()

    def __getattr__(self, name: str) -> Any:
        return getattr(self._transport, name)


class LimitedHttpProtocol(HttpToolsProtocol):
    """``HttpToolsProtocol`` with a deadline for each request head and bounds on its size."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._head_timeout, self._max_head_bytes, self._max_headers = _limits()
        self._head_timer: asyncio.TimerHandle | None = None
        self._in_head = True  # waiting for or reading a request head
        self._started = False  # some byte of that head has arrived
        self._unparsed = 0  # bytes fed while the head stayed unfinished (httptools holds them)
        self._parsed = 0  # request line and header lines the parser has handed over
        self._lines = 0
        self._messages = 0  # heads begun on this connection
        self._refused: ApiError | None = None
        self._deadline: float | None = None  # for the head being waited for, loop time
        self._idle_deadline: float | None = None  # keep-alive: for the next byte
        self._timer_at: float | None = None  # when the timer fires
        self._coalescing: _CoalescingTransport | None = None

    # --- the deadlines ------------------------------------------------------------------
    # Two deadlines on one timer per connection, moved lazily: each request only sets or
    # clears them (a timer armed and cancelled per request, as uvicorn does for its
    # keep-alive, costs more than the rest of the limits), and a timer that fires early
    # re-arms itself for the earliest deadline in force.
    #
    # - the head's: ``client_timeout`` from the connection's start or its last answer
    #   until a request head is complete;
    # - uvicorn's keep-alive: ``timeout_keep_alive`` from an answer until the next byte.

    def _arm_head_timer(self) -> None:
        self._deadline = self.loop.time() + self._head_timeout
        self._wake_at(self._deadline)

    def _disarm_head_timer(self) -> None:
        self._deadline = None

    def _unset_keepalive_if_required(self) -> None:
        self._idle_deadline = None

    def _wake_at(self, when: float) -> None:
        if self._timer_at is None or when < self._timer_at:
            if self._head_timer is not None:
                self._head_timer.cancel()
            self._head_timer = self.loop.call_at(when, self._timer_fired)
            self._timer_at = when

    def _cancel_head_timer(self) -> None:
        self._deadline = self._idle_deadline = None
        if self._head_timer is not None:
            self._head_timer.cancel()
            self._head_timer = None
            self._timer_at = None

    def _timer_fired(self) -> None:
        self._head_timer = self._timer_at = None
        now = self.loop.time()
        if self._idle_deadline is not None and now >= self._idle_deadline:
            self._idle_deadline = None
            self.timeout_keep_alive_handler()
        if self._deadline is not None and now >= self._deadline:
            self._deadline = None
            self._head_timed_out()
        pending = [d for d in (self._deadline, self._idle_deadline) if d is not None]
        if pending and not self.transport.is_closing():
            self._wake_at(min(pending))

    def _head_timed_out(self) -> None:
        if self.transport.is_closing():
            return
        if self._started:
            err = ApiError(
                408,
                f"the request head did not arrive within {self._head_timeout:g} s",
                code="request_timeout",
            )
            self.transport.write(_plain_answer(408, b"Request Timeout", err))
        self.transport.close()

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        super().connection_made(transport)
        self._coalescing = _CoalescingTransport(transport, self.loop)
        self.transport = self._coalescing  # type: ignore[assignment]
        self._arm_head_timer()

    def connection_lost(self, exc: Exception | None) -> None:
        self._cancel_head_timer()
        super().connection_lost(exc)

    def _start_asgi_task(self, cycle: Any, app: Any) -> None:
        # The answer's first write is its head: held for its body.
        if self._coalescing is not None:
            self._coalescing.hold_next = True
        super()._start_asgi_task(cycle, app)

    def on_response_complete(self) -> None:
        # uvicorn's own, with its keep-alive timer set as a deadline on the shared timer.
        self.server_state.total_requests += 1
        if self.transport.is_closing():
            return
        self._idle_deadline = None
        self.flow.resume_reading()
        if self.pipeline:
            cycle, app = self.pipeline.pop()
            self._start_asgi_task(cycle, app)
        else:
            self._idle_deadline = self.loop.time() + self.timeout_keep_alive
            self._wake_at(self._idle_deadline)
        # Waiting for the next request: the same deadline as for the first one.
        if self._in_head:
            self._arm_head_timer()

    # --- the head's size ----------------------------------------------------------------

    def data_received(self, data: bytes) -> None:
        if self._refused is not None:
            return
        # Only chunks wholly inside one unfinished head are counted (a chunk that starts a
        # head may end a body): memory stays under the bound plus one read.
        inside = self._in_head and self._started
        messages = self._messages
        super().data_received(data)
        if (
            inside
            and self._refused is None
            and self._in_head
            and self._started
            and messages == self._messages
        ):
            self._unparsed += len(data)
            if self._unparsed > self._max_head_bytes:
                self._refused = self._too_large()
        if self._refused is not None:
            self._refuse(self._refused)

    def _too_large(self) -> ApiError:
        return ApiError(
            431,
            f"the request head is larger than {self._max_head_bytes} bytes or has more than "
            f"{self._max_headers} header lines",
            code="headers_too_large",
        )

    def _refuse(self, err: ApiError) -> None:
        self._cancel_head_timer()
        if not self.transport.is_closing():
            self.transport.write(_plain_answer(431, b"Request Header Fields Too Large", err))
            self.transport.close()

    def send_400_response(self, msg: str) -> None:
        # A refused head stops the parser with an error of its own; it is answered 431.
        if self._refused is None:
            super().send_400_response(msg)

    def on_message_begin(self) -> None:
        super().on_message_begin()
        self._in_head, self._started = True, True
        self._messages += 1
        self._unparsed = self._parsed = self._lines = 0

    def on_url(self, url: bytes) -> None:
        super().on_url(url)
        self._count(len(url), 0)

    def on_header(self, name: bytes, value: bytes) -> None:
        # _count, written out: this runs for every header line.
        self._parsed += len(name) + len(value) + 4
        self._lines += 1
        if self._parsed > self._max_head_bytes or self._lines > self._max_headers:
            self._refused = self._too_large()
            raise _HeadTooLarge  # stops the parser
        super().on_header(name, value)

    def _count(self, size: int, lines: int) -> None:
        self._parsed += size
        self._lines += lines
        if self._parsed > self._max_head_bytes or self._lines > self._max_headers:
            self._refused = self._too_large()
            raise _HeadTooLarge  # stops the parser

    def on_headers_complete(self) -> None:
        self._in_head = self._started = False
        self._disarm_head_timer()
        super().on_headers_complete()

    def on_message_complete(self) -> None:
        super().on_message_complete()
        self._in_head = True
        self._unparsed = self._parsed = self._lines = 0
