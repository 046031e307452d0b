"""Pointing existing code at the service.

Code that uses the official ``openai`` client switches with two lines::

    from skarvel.serve import openai_client
    client = openai_client("http://127.0.0.1:8000")
    reply = client.chat.completions.create(model="skarvel", messages=[...])

and ``route`` asks the service for a decision without the gateway.
"""

from __future__ import annotations

import base64
import json
import urllib.error
import urllib.request
from typing import Any

import numpy as np

DEFAULT_URL = "http://127.0.0.1:8000"


def openai_client(base_url: str = DEFAULT_URL, *, api_key: str = "unused", **kwargs: Any) -> Any:
    """An ``openai.OpenAI`` client whose requests go to the service at ``base_url``.

    The service does not check client keys (the upstreams' keys live in its own
    environment), so ``api_key`` only satisfies the client; ``kwargs`` go to ``OpenAI``.
    """
    try:
        from openai import OpenAI
    except ImportError as exc:
        raise ImportError(
            "openai_client needs the package 'openai' "
            "(install the serve extra: pip install 'skarvel-core-ext[serve]')"
        ) from exc
    return OpenAI(base_url=base_url.rstrip("/") + "/v1", api_key=api_key, **kwargs)


def _as_base64(value: Any, ndim: int) -> Any:
    """``value`` as base64 of little-endian float32 when it is a real array of ``ndim``
    dimensions (a list or any array-like); anything else is sent as it is, for the
    service to judge."""
    if isinstance(value, str):
        return value
    try:
        a = np.asarray(value)
    except (ValueError, TypeError):
        return value
    if a.ndim != ndim or a.dtype.kind not in "fiu" or a.size == 0:
        return value
    return base64.b64encode(np.ascontiguousarray(a, dtype="<f4").tobytes()).decode("ascii")


def route(base_url: str = DEFAULT_URL, *, timeout: float = 10.0, **request: Any) -> dict[str, Any]:
    """``POST /v1/route`` with the given fields (``embedding=...``, ``input="..."``, ...).

    ``embedding`` (one vector) and ``embeddings`` (a matrix, one row each) may be lists
    or NumPy arrays; they are sent as base64 of float32, which the service reads several
    times faster than JSON numbers (and which routes alike: the service reads JSON
    numbers as float32 too). Returns the decoded answer; an error answer raises
    ``RuntimeError`` with its message.
    """
    for key, ndim in (("embedding", 1), ("embeddings", 2)):
        if key in request:
            request[key] = _as_base64(request[key], ndim)
    body = json.dumps(request).encode()
    req = urllib.request.Request(
        base_url.rstrip("/") + "/v1/route",
        data=body,
        headers={"content-type": "application/json"},
        method="POST",
    )
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            doc: dict[str, Any] = json.loads(resp.read())
            return doc
    except urllib.error.HTTPError as exc:
        try:
            message = json.loads(exc.read())["error"]["message"]
        except (ValueError, KeyError, TypeError):
            message = f"status {exc.code}"
        raise RuntimeError(f"skarvel service: {message}") from None
