"""The HTTP side of a request: error answers in the OpenAI shape, headers, bodies read
within their limits, JSON in and out."""

from __future__ import annotations

import asyncio
import json
import math
import re
from collections.abc import Callable
from typing import Any

from skarvel.serve.state import Message, Receive, Scope, Send

REQUEST_ID_PATTERN = re.compile(r"[A-Za-z0-9._-]{1,64}")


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
        headers: tuple[tuple[bytes, bytes], ...] = (),
    ) -> None:
        super().__init__(message)
        self.status, self.message, self.type, self.code, self.param = (
            status,
            message,
            type_,
            code,
            param,
        )
        self.headers = headers  # sent with the answer (Allow, Retry-After)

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

    json_loads: Callable[[bytes], Any] = orjson.loads

    def json_bytes(doc: Any) -> bytes:
        return orjson.dumps(doc)

except ImportError:  # pragma: no cover - the serve extra installs orjson
    json_loads = json.loads

    def json_bytes(doc: Any) -> bytes:
        return json.dumps(doc, separators=(",", ":"), allow_nan=False).encode()


def finite_or_none(value: float) -> float | None:
    return None if not math.isfinite(value) else float(value)


try:  # the request cycle of the server's protocol (serve/protocol.py)
    from uvicorn.protocols.http.httptools_impl import RequestResponseCycle

    _UvicornCycle: Any = RequestResponseCycle
except ImportError:  # pragma: no cover - the serve extra installs uvicorn
    _UvicornCycle = None


def _body_if_here(receive: Receive) -> bytes | None:
    """The whole body when uvicorn's request cycle behind ``receive`` holds it already (its
    parser saw the end of the message), taken as its ``receive()`` would hand it over
    (which answers at once then) without the coroutine and the event; else None."""
    cycle: Any = getattr(receive, "__self__", None)
    if (
        _UvicornCycle is None
        or type(cycle) is not _UvicornCycle
        or cycle.more_body
        or cycle.disconnected
        or cycle.response_complete
        or cycle.waiting_for_100_continue
    ):
        return None
    body = bytes(cycle.body)
    cycle.body = bytearray()
    cycle.message_event.clear()
    cycle.flow.resume_reading()
    return body


def header(scope: Scope, name: bytes) -> bytes | None:
    """The first value of the request header ``name`` (lower case), without building a dict."""
    for k, v in scope["headers"]:
        if k == name:
            return v  # type: ignore[no-any-return]
    return None


async def read_body(scope: Scope, receive: Receive, limit: int, timeout: float) -> bytes:
    length = header(scope, b"content-length")
    if length is not None:
        try:
            declared = int(length)
        except ValueError:
            raise ApiError(400, "the Content-Length header is not a number") from None
        if declared > limit:
            raise ApiError(
                413, f"the request body is larger than {limit} bytes", code="body_too_large"
            )
    body = _body_if_here(receive)
    if body is not None:
        # The server read the whole body along with the head (the common case for small
        # bodies): no deadline (a timer per request) is needed.
        if len(body) > limit:
            raise ApiError(
                413, f"the request body is larger than {limit} bytes", code="body_too_large"
            )
        return body
    msg: Message = {"type": "http.request", "body": b"", "more_body": True}
    chunks: list[bytes] = []
    size = 0
    try:
        async with asyncio.timeout(timeout):
            while True:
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
                msg = await receive()
    except TimeoutError:
        raise ApiError(408, f"the request body did not arrive within {timeout:g} s") from None
    return b"".join(chunks)


def parse_json(raw: bytes) -> dict[str, Any]:
    try:
        doc = json_loads(raw)
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise ApiError(400, f"the body is not valid JSON ({exc})", code="invalid_json") from None
    if not isinstance(doc, dict):
        raise ApiError(400, "the body must be a JSON object", code="invalid_json")
    return doc


async def read_json(scope: Scope, receive: Receive, limit: int, timeout: float) -> dict[str, Any]:
    return parse_json(await read_body(scope, receive, limit, timeout))


async def send_json(send: Send, status: int, doc: Any, extra: list[tuple[bytes, bytes]]) -> None:
    body = json_bytes(doc)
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
