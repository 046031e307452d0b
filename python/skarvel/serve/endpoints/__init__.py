"""The service's endpoints, one module per concern, and the table that routes to them.

Adding an endpoint is a function in one of these modules (or a module of its own) and one
line in ``ROUTES``.
"""

from __future__ import annotations

from skarvel.serve.endpoints import admin, gateway, operations, route
from skarvel.serve.routes import Route, RouteTable

ROUTES = RouteTable(
    [
        Route("POST", "/v1/route", route.route),
        Route("POST", "/v1/chat/completions", gateway.chat_completions),
        Route("POST", "/v1/completions", gateway.completions),
        Route("GET", "/v1/models", gateway.models),
        Route("GET", "/healthz", operations.healthz, metered=False),
        Route("GET", "/readyz", operations.readyz, metered=False),
        Route("GET", "/metrics", operations.metrics, metered=False),
        Route("POST", "/admin/reload", admin.reload),
        Route("GET", "/admin/status", admin.status),
    ]
)
