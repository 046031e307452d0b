"""The route table: which endpoint answers a method and path, and the 404/405 answers.

A route is a method, a path and an endpoint; the table is built once and looked up with
one dictionary access per request. A path that exists under other methods answers 405
with ``Allow`` listing them; an unknown path answers 404.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable, Iterable
from dataclasses import dataclass

from skarvel.serve.messages import ApiError
from skarvel.serve.state import Receive, Scope, Send, State

Headers = list[tuple[bytes, bytes]]
# An endpoint answers one request and returns the status it sent; ``extra`` holds the
# headers every answer carries (the request id).
Endpoint = Callable[[State, Scope, Receive, Send, Headers], Awaitable[int]]


@dataclass(frozen=True)
class Route:
    method: str
    path: str
    endpoint: Endpoint
    # Unmetered routes (probes, scrapes) bypass the concurrency gate and the request log,
    # so an overloaded service still answers its health checks.
    metered: bool = True


class RouteTable:
    """Routes by ``(method, path)``; refuses a route given twice."""

    def __init__(self, routes: Iterable[Route]) -> None:
        self.routes: dict[tuple[str, str], Route] = {}
        allowed: dict[str, list[str]] = {}
        for route in routes:
            key = (route.method, route.path)
            if key in self.routes:
                raise ValueError(f"route {route.method} {route.path} is given twice")
            self.routes[key] = route
            allowed.setdefault(route.path, []).append(route.method)
        self.allowed = {path: sorted(methods) for path, methods in allowed.items()}
        self.unmetered = frozenset(r.path for r in self.routes.values() if not r.metered)

    def match(self, method: str, path: str) -> Route:
        """The route for ``method`` and ``path``; raises ApiError 405 (with ``Allow``) or 404."""
        route = self.routes.get((method, path))
        if route is not None:
            return route
        allowed = self.allowed.get(path)
        if allowed:
            raise ApiError(
                405,
                f"{path} accepts {', '.join(allowed)} only",
                code="method_not_allowed",
                headers=((b"allow", ", ".join(allowed).encode()),),
            )
        raise ApiError(404, f"no such endpoint: {path}", code="not_found")
