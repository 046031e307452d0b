"""What the gateway does when an upstream is busy: the one rule for 429 and 503.

An upstream that answers 429 (rate limited) or 503 (overloaded) has done no work for the
request, so trying elsewhere costs nothing twice. Before any byte has reached the client,
in this order:

a. another deployment of the same model that is not cooling down is tried (a model may be
   served by several upstreams; ``FileConfig.deployments`` lists them in order);
b. when none is left and the answer's ``Retry-After`` (or ``retry-after-ms``) is at most
   ``gateway.retry_after_max`` seconds (1 by default; 0 turns it off), the same upstream
   is asked once more after that wait;
c. otherwise the next model of the ranking is tried (``gateway.fallbacks`` of them);
d. when the ranking is used up, the client gets the last upstream's status with its
   ``Retry-After``, so that its own client library backs off as the provider asked.

A deployment that answered 429 or 503 cools down for its ``Retry-After`` (at most
``MAX_COOLDOWN``) or, without one, ``gateway.cooldown`` seconds (5 by default): requests
in the meantime skip it as in (a) and (c), without asking it. When every deployment of the
ranking is cooling down, the answer is that status at once, with the time left as
``Retry-After``. Each worker keeps its own cooldowns.
"""

from __future__ import annotations

import email.utils
import math
import time
from collections.abc import Mapping
from dataclasses import dataclass, field

from skarvel.serve.config import Upstream

BUSY = frozenset({429, 503})
# A provider's Retry-After can name hours (a spent daily quota); past this the deployment
# is asked again anyway, so one bad header cannot take it out of service for a day.
MAX_COOLDOWN = 600.0


def retry_after(headers: Mapping[str, str]) -> float | None:
    """Seconds the upstream asked to wait: ``retry-after-ms`` (OpenAI's), else
    ``Retry-After`` as seconds or an HTTP date; None when absent or unreadable."""
    ms = headers.get("retry-after-ms")
    if ms is not None:
        try:
            value = float(ms) / 1000
        except ValueError:
            value = math.nan
        if math.isfinite(value) and value >= 0:
            return value
    text = headers.get("retry-after")
    if text is None:
        return None
    try:
        value = float(text)
    except ValueError:
        try:
            when = email.utils.parsedate_to_datetime(text)
        except (TypeError, ValueError, IndexError):
            return None
        if when.tzinfo is None:
            return None
        return max(0.0, when.timestamp() - time.time())
    return value if math.isfinite(value) and value >= 0 else None


def deployment_key(up: Upstream) -> tuple[str, str, str]:
    return (up.model_id, up.base_url, up.model)


@dataclass
class Cooldowns:
    """Per deployment: until when (monotonic seconds) it rests, and the status that made it."""

    _until: dict[tuple[str, str, str], tuple[float, int]] = field(default_factory=dict)

    def left(self, up: Upstream, now: float | None = None) -> float:
        """Seconds the deployment still rests (0 when it does not)."""
        hit = self._until.get(deployment_key(up))
        if hit is None:
            return 0.0
        left = hit[0] - (time.monotonic() if now is None else now)
        if left <= 0:
            self._until.pop(deployment_key(up), None)
            return 0.0
        return left

    def status(self, up: Upstream) -> int:
        hit = self._until.get(deployment_key(up))
        return 429 if hit is None else hit[1]

    def rest(self, up: Upstream, seconds: float, status: int) -> None:
        seconds = min(seconds, MAX_COOLDOWN)
        if seconds > 0:
            self._until[deployment_key(up)] = (time.monotonic() + seconds, status)

    def clear(self, up: Upstream) -> None:
        self._until.pop(deployment_key(up), None)


def header_seconds(seconds: float) -> str:
    """A wait as ``Retry-After`` gives it: whole seconds, rounded up."""
    return str(max(0, math.ceil(seconds)))
