"""What a worker holds while it serves: the loaded checkpoint, the embedder, the upstream
client, metrics, spend and budget; and the ASGI types the service's functions take."""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable, MutableMapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from skarvel.embedders import Embedder
from skarvel.serve.config import FileConfig, ServeConfig
from skarvel.serve.failover import Cooldowns
from skarvel.serve.loaded import LoadedCheckpoint

if TYPE_CHECKING:
    # The metrics need prometheus_client (the serve extra); what the integrations use
    # of the service (operating points, routing text) does not.
    from skarvel.serve.budget import BudgetSteering
    from skarvel.serve.metrics import Metrics
    from skarvel.serve.spend import SpendMeter

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]

CONFIG_ENV = "SKARVEL_SERVE_CONFIG"


@dataclass
class State:
    cfg: ServeConfig
    files: FileConfig
    current: LoadedCheckpoint
    embedder: Embedder | None
    metrics: Metrics
    client: Any = None  # aiohttp.ClientSession for the upstreams
    in_flight: int = 0
    ready: bool = False
    last_reload: dict[str, Any] = field(default_factory=dict)
    reload_lock: asyncio.Lock = field(default_factory=asyncio.Lock)
    watch_signature: tuple[int, int, int] | None = None
    tasks: list[asyncio.Task[Any]] = field(default_factory=list)
    cooldowns: Cooldowns = field(default_factory=Cooldowns)
    turns: dict[str, int] = field(default_factory=dict)  # round robin per model
    spend: SpendMeter | None = None  # when answers are priced
    budget: BudgetSteering | None = None  # when a budget steers the default point

    def gateway_models(self, loaded: LoadedCheckpoint) -> tuple[str, ...]:
        return tuple(m for m in loaded.model_ids if m in self.files.upstreams)

    def models_without_upstream(self, loaded: LoadedCheckpoint) -> list[str]:
        """Models of the checkpoint the gateway never forwards to (none configured for
        them); empty for a service without upstreams, which forwards nothing."""
        if not self.files.upstreams:
            return []
        return [m for m in loaded.model_ids if m not in self.files.upstreams]
