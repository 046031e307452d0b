"""The route table and the wrappers around it, in process (the served behaviour is in
test_serve.py: 404, 405 with Allow, the gate, request ids, through a real server)."""

from __future__ import annotations

import asyncio
import inspect
from typing import Any

import pytest

pytest.importorskip("orjson")

from skarvel.serve import endpoints
from skarvel.serve.messages import ApiError
from skarvel.serve.routes import Route, RouteTable


async def _ok(state: Any, scope: Any, receive: Any, send: Any, extra: Any) -> int:
    return 200


TABLE = RouteTable(
    [
        Route("GET", "/a", _ok),
        Route("POST", "/a", _ok),
        Route("DELETE", "/a", _ok),
        Route("POST", "/b", _ok),
    ]
)


@pytest.mark.parametrize(
    ("method", "path", "status", "allow"),
    [
        ("GET", "/a", 200, None),
        ("POST", "/b", 200, None),
        ("PUT", "/a", 405, b"DELETE, GET, POST"),  # every method of the path, sorted
        ("GET", "/b", 405, b"POST"),
        ("GET", "/c", 404, None),
        ("GET", "/a/", 404, None),  # paths match exactly
    ],
)
def test_the_table_answers_404_and_405_with_allow(
    method: str, path: str, status: int, allow: bytes | None
) -> None:
    if status == 200:
        assert TABLE.match(method, path).path == path
        return
    with pytest.raises(ApiError) as err:
        TABLE.match(method, path)
    assert err.value.status == status
    assert dict(err.value.headers).get(b"allow") == allow
    assert err.value.body()["error"]["code"] == (
        "not_found" if status == 404 else "method_not_allowed"
    )


def test_a_route_given_twice_is_refused() -> None:
    with pytest.raises(ValueError, match="GET /a is given twice"):
        RouteTable([Route("GET", "/a", _ok), Route("GET", "/a", _ok)])


def test_every_endpoint_function_is_routed() -> None:
    """An endpoint written but not given its line in ROUTES is unreachable: caught here."""
    routed = {r.endpoint for r in endpoints.ROUTES.routes.values()}
    public = {
        fn
        for module in (endpoints.admin, endpoints.gateway, endpoints.operations, endpoints.route)
        for name, fn in vars(module).items()
        if not name.startswith("_")
        and inspect.iscoroutinefunction(fn)
        and fn.__module__ == module.__name__
        and list(inspect.signature(fn).parameters) == ["state", "scope", "receive", "send", "extra"]
    }
    assert public and public == routed
    assert endpoints.ROUTES.unmetered == {"/healthz", "/readyz", "/metrics"}


def test_the_gate_wraps_metered_routes_only() -> None:
    from skarvel.serve.wrappers import gated_table

    class Full:
        in_flight = 3

    table = gated_table(
        RouteTable([Route("GET", "/work", _ok), Route("GET", "/probe", _ok, metered=False)]), 2
    )

    async def call(path: str) -> int:
        return await table.match("GET", path).endpoint(Full(), {}, None, None, [])  # type: ignore[arg-type]

    assert asyncio.run(call("/probe")) == 200
    with pytest.raises(ApiError) as err:
        asyncio.run(call("/work"))
    assert err.value.status == 503 and err.value.body()["error"]["code"] == "overloaded"
