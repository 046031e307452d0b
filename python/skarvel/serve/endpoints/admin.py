"""``POST /admin/reload`` and ``GET /admin/status``: loopback clients with the admin token."""

from __future__ import annotations

import hmac
import ipaddress
import os
from typing import Any

from skarvel.serve.batching import BatchingEmbedder
from skarvel.serve.hotswap import reload as reload_checkpoint
from skarvel.serve.messages import ApiError, send_json
from skarvel.serve.routes import Headers
from skarvel.serve.state import Receive, Scope, Send, State


def _is_loopback(scope: Scope) -> bool:
    client = scope.get("client")
    if not client:
        return False
    try:
        return ipaddress.ip_address(client[0]).is_loopback
    except ValueError:
        return False


def _admin_allowed(state: State, scope: Scope) -> None:
    token = os.environ.get(state.cfg.admin_token_env, "")
    if not token:
        raise ApiError(
            404,
            f"the admin endpoints are disabled (set {state.cfg.admin_token_env} to enable them)",
            code="admin_disabled",
        )
    if not _is_loopback(scope):
        raise ApiError(403, "the admin endpoints answer loopback clients only", code="forbidden")
    given = dict(scope["headers"]).get(b"authorization", b"")
    expected = b"Bearer " + token.encode()
    if not hmac.compare_digest(given, expected):
        raise ApiError(
            401,
            "the admin endpoints need 'Authorization: Bearer <admin token>'",
            type_="authentication_error",
            code="invalid_token",
        )


def _embedder_doc(state: State) -> dict[str, Any] | None:
    emb = state.embedder
    if emb is None:
        return None
    doc: dict[str, Any] = {"name": emb.name, "dim": emb.dim}
    if isinstance(emb, BatchingEmbedder):
        doc["batching"] = {
            "wait_ms": emb.wait * 1000.0,
            "max_texts": emb.max_texts,
            "batches": emb.batches,
            "texts": emb.texts,
        }
    return doc


def status_doc(state: State) -> dict[str, Any]:
    cur = state.current
    return {
        "checkpoint": {
            "path": cur.path,
            "sha256": cur.sha256,
            "embedding_model": cur.embedding_model,
            "dim": cur.dim,
            "models": list(cur.model_ids),
        },
        "gateway": {
            "models": list(state.gateway_models(cur)),
            "models_without_upstream": state.models_without_upstream(cur),
        },
        "embedder": _embedder_doc(state),
        "last_reload": state.last_reload or None,
        "in_flight": state.in_flight,
        "spend": None
        if state.spend is None
        else {"baselines": {label: m for label, m in state.spend.pricing.baselines}},
        "budget": None if state.budget is None else state.budget.status(),
    }


async def reload(state: State, scope: Scope, receive: Receive, send: Send, extra: Headers) -> int:
    _admin_allowed(state, scope)
    result = await reload_checkpoint(state, "admin")
    status = 200 if result["ok"] else 422
    await send_json(send, status, {"reload": result, **status_doc(state)}, extra)
    return status


async def status(state: State, scope: Scope, receive: Receive, send: Send, extra: Headers) -> int:
    _admin_allowed(state, scope)
    await send_json(send, 200, status_doc(state), extra)
    return 200
