"""The service's settings: command-line limits and the operator's TOML file.

The TOML file names the embedder and, per model id of the checkpoint, the
OpenAI-compatible upstream that serves it::

    [embedder]                       # optional: without it, the checkpoint's model
    uri = "onnx:Xenova/all-MiniLM-L6-v2?max_length=256"   # an embedder URI, or the
    # kind = "static"                # same as fields: kind, path (a folder) or model (a
    # path = "models/potion-base-8M" # model-hub id), openai's base_url and model, and
    # batch_wait_ms = 2              # the options (skarvel.embedders.uri)

    [gateway]
    name = "skarvel"                 # the model name clients send
    fallbacks = 2                    # further models of the ranking tried on 5xx / refused
    retry_after_max = 1.0            # a 429/503 with Retry-After up to this is retried once
    cooldown = 5.0                   # seconds a 429/503 without Retry-After rests an upstream

    [spend]                          # optional
    baseline = "openai/gpt-4o"       # savings are also counted against this model
    # enabled = true                 # false: answers are not read for their usage

    [upstreams."openai/gpt-4o"]
    base_url = "https://api.openai.com/v1"
    model = "gpt-4o"                 # the upstream's own model name
    api_key_env = "OPENAI_API_KEY"   # name of the variable holding the key, never the key
    # stream_usage = true            # ask streams for their usage (off for upstreams that
                                     # refuse stream_options)

    [upstreams."openai/gpt-4.1"]     # several deployments of one model, round robin
    model = "gpt-4.1"                # defaults for the deployments below
    deployments = [
      { base_url = "https://eu.example.com/v1", api_key_env = "EU_KEY" },
      { base_url = "https://us.example.com/v1", api_key_env = "US_KEY", model = "gpt-4.1-us" },
    ]

API keys are read from the environment when the service starts; the file never holds one.
"""

from __future__ import annotations

import os
import tomllib
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from skarvel.embedders.uri import EmbedderURI
from skarvel.errors import InputError

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000
DEFAULT_WORKERS = 1
DEFAULT_MAX_BODY_BYTES = 8 << 20
# nginx's default head buffers hold 32 KiB; OpenAI clients send well under 2 KiB.
DEFAULT_MAX_HEADER_BYTES = 32 << 10
DEFAULT_MAX_HEADERS = 100  # Apache's default header line count
# A chat answer is kilobytes; 32 MiB leaves room for many choices with log probabilities.
DEFAULT_MAX_UPSTREAM_BYTES = 32 << 20
DEFAULT_MAX_BATCH = 1024
DEFAULT_MAX_CONCURRENCY = 256
DEFAULT_CLIENT_TIMEOUT = 30.0
DEFAULT_UPSTREAM_CONNECT_TIMEOUT = 5.0
DEFAULT_UPSTREAM_TIMEOUT = 300.0
DEFAULT_SHUTDOWN_TIMEOUT = 30.0
DEFAULT_WATCH_INTERVAL = 2.0
DEFAULT_ADMIN_TOKEN_ENV = "SKARVEL_ADMIN_TOKEN"
DEFAULT_GATEWAY_NAME = "skarvel"
DEFAULT_FALLBACKS = 2
DEFAULT_RETRY_AFTER_MAX = 1.0
DEFAULT_COOLDOWN = 5.0


@dataclass(frozen=True)
class Upstream:
    """One model's OpenAI-compatible upstream. ``api_key`` is never logged or shown."""

    model_id: str
    base_url: str
    model: str
    api_key_env: str | None
    api_key: str | None = field(default=None, repr=False)
    # Streams are asked for their usage (stream_options.include_usage) so they can be priced.
    stream_usage: bool = True


@dataclass(frozen=True)
class ServeConfig:
    """Everything a worker needs to build the application (plain data, JSON-friendly)."""

    checkpoint: str
    config_file: str | None = None
    cost_bias: float | None = None
    # The default operating point as a target (("max_price", 1.0), say) instead of a cost
    # bias: read off each loaded checkpoint's exact curve, a mix of two steps if need be.
    target: tuple[str, float] | None = None
    max_body_bytes: int = DEFAULT_MAX_BODY_BYTES
    max_header_bytes: int = DEFAULT_MAX_HEADER_BYTES
    max_headers: int = DEFAULT_MAX_HEADERS
    max_upstream_bytes: int = DEFAULT_MAX_UPSTREAM_BYTES
    max_batch: int = DEFAULT_MAX_BATCH
    max_concurrency: int = DEFAULT_MAX_CONCURRENCY
    client_timeout: float = DEFAULT_CLIENT_TIMEOUT
    upstream_connect_timeout: float = DEFAULT_UPSTREAM_CONNECT_TIMEOUT
    upstream_timeout: float = DEFAULT_UPSTREAM_TIMEOUT
    watch_interval: float = DEFAULT_WATCH_INTERVAL
    admin_token_env: str = DEFAULT_ADMIN_TOKEN_ENV
    allow_embedder_mismatch: bool = False
    log_level: str = "info"
    # Budgets that steer the default operating point (USD per rolling day / hour, for the
    # whole service: each of ``workers`` processes steers on its share).
    budget_usd_per_day: float | None = None
    budget_usd_per_hour: float | None = None
    budget_state_file: str | None = None
    workers: int = DEFAULT_WORKERS


@dataclass(frozen=True)
class FileConfig:
    """What the TOML file says, keys resolved from the environment."""

    embedder: EmbedderURI | None
    upstreams: Mapping[str, Upstream]
    gateway_name: str = DEFAULT_GATEWAY_NAME
    fallbacks: int = DEFAULT_FALLBACKS
    retry_after_max: float = DEFAULT_RETRY_AFTER_MAX
    cooldown: float = DEFAULT_COOLDOWN
    # Per model, every deployment (``upstreams`` holds the first of each).
    all_deployments: Mapping[str, tuple[Upstream, ...]] = field(default_factory=dict)
    spend_enabled: bool = True
    spend_baseline: str | None = None

    def deployments(self, model_id: str) -> tuple[Upstream, ...]:
        """The upstreams that serve ``model_id``, in the order they are listed."""
        many = self.all_deployments.get(model_id)
        if many is not None:
            return many
        up = self.upstreams.get(model_id)
        return () if up is None else (up,)


_UPSTREAM_KEYS = {"base_url", "model", "api_key_env", "stream_usage", "deployments"}
_DEPLOYMENT_KEYS = {"base_url", "model", "api_key_env", "stream_usage"}


def _key_from_env(source: str, where: str, var: Any) -> tuple[str | None, str | None]:
    if var is None:
        return None, None
    if not isinstance(var, str) or not var:
        raise InputError(source, f"{where}.api_key_env must be the name of an environment variable")
    value = os.environ.get(var)
    if not value:
        raise InputError(source, f"{where}: the environment variable {var} is not set or empty")
    return var, value


def _table(source: str, doc: Mapping[str, Any], name: str) -> Mapping[str, Any]:
    value = doc.get(name, {})
    if not isinstance(value, dict):
        raise InputError(source, f"[{name}] must be a table")
    return value


def _url(source: str, where: str, value: Any) -> str:
    if not isinstance(value, str) or not value.startswith(("http://", "https://")):
        raise InputError(source, f"{where}.base_url must be an http:// or https:// URL")
    return value.rstrip("/")


def _embedder(source: str, t: Mapping[str, Any]) -> EmbedderURI:
    from skarvel.embedders import KINDS, URIError, uri_from_table

    kind = t.get("kind")
    if "uri" not in t and kind not in KINDS:
        known = ", ".join(f"'{k}'" for k in sorted(KINDS))
        raise InputError(source, f"embedder.kind must be one of {known} (or give uri)")
    try:
        return uri_from_table(t, Path(source).parent, "embedder")
    except URIError as exc:
        raise InputError(source, str(exc)) from None


def read_file_config(path: str | os.PathLike[str] | None) -> FileConfig:
    """Reads the operator's TOML file (None: no embedder, no upstreams)."""
    if path is None:
        return FileConfig(embedder=None, upstreams={})
    source = os.fspath(path)
    try:
        with open(source, "rb") as f:
            doc = tomllib.load(f)
    except OSError as exc:
        raise InputError(source, f"cannot read the file ({exc.strerror})") from None
    except tomllib.TOMLDecodeError as exc:
        raise InputError(source, f"not valid TOML ({exc})") from None
    unknown = sorted(set(doc) - {"embedder", "gateway", "spend", "upstreams"})
    if unknown:
        raise InputError(source, f"unknown tables: {', '.join(unknown)}")
    emb = _table(source, doc, "embedder")
    embedder = _embedder(source, emb) if emb else None
    gw = _table(source, doc, "gateway")
    name = gw.get("name", DEFAULT_GATEWAY_NAME)
    if not isinstance(name, str) or not name or ":" in name:
        raise InputError(source, "gateway.name must be a non-empty name without ':'")
    fallbacks = gw.get("fallbacks", DEFAULT_FALLBACKS)
    if not isinstance(fallbacks, int) or isinstance(fallbacks, bool) or fallbacks < 0:
        raise InputError(source, "gateway.fallbacks must be a whole number >= 0")
    unknown = sorted(set(gw) - {"name", "fallbacks", "retry_after_max", "cooldown"})
    if unknown:
        raise InputError(source, f"[gateway] has unknown keys: {', '.join(unknown)}")
    seconds: dict[str, float] = {}
    for setting, default in (
        ("retry_after_max", DEFAULT_RETRY_AFTER_MAX),
        ("cooldown", DEFAULT_COOLDOWN),
    ):
        value = gw.get(setting, default)
        if isinstance(value, bool) or not isinstance(value, int | float) or not 0 <= value < 1e9:
            raise InputError(source, f"gateway.{setting} must be a number of seconds >= 0")
        seconds[setting] = float(value)
    spend = _table(source, doc, "spend")
    unknown = sorted(set(spend) - {"enabled", "baseline"})
    if unknown:
        raise InputError(source, f"[spend] has unknown keys: {', '.join(unknown)}")
    enabled = spend.get("enabled", True)
    if not isinstance(enabled, bool):
        raise InputError(source, "spend.enabled must be true or false")
    baseline = spend.get("baseline")
    if baseline is not None and (not isinstance(baseline, str) or not baseline):
        raise InputError(source, "spend.baseline must be a model id of the checkpoint")
    upstreams: dict[str, Upstream] = {}
    deployments: dict[str, tuple[Upstream, ...]] = {}
    for model_id, t in _table(source, doc, "upstreams").items():
        where = f'upstreams."{model_id}"'
        if not isinstance(t, dict):
            raise InputError(source, f"[{where}] must be a table")
        extra = sorted(set(t) - _UPSTREAM_KEYS)
        if extra:
            raise InputError(source, f"[{where}] has unknown keys: {', '.join(extra)}")
        listed = t.get("deployments")
        if listed is None:
            entries: list[tuple[str, Mapping[str, Any]]] = [(where, t)]
        else:
            if (
                not isinstance(listed, list)
                or not listed
                or not all(isinstance(d, dict) for d in listed)
            ):
                raise InputError(source, f"{where}.deployments must be a non-empty array of tables")
            if "base_url" in t:
                raise InputError(
                    source, f"[{where}] gives base_url and deployments; give one of them"
                )
            entries = []
            for i, d in enumerate(listed):
                here = f"{where}.deployments[{i}]"
                extra = sorted(set(d) - _DEPLOYMENT_KEYS)
                if extra:
                    raise InputError(source, f"{here} has unknown keys: {', '.join(extra)}")
                # A deployment names what differs; the rest comes from the model's table.
                merged = {k: v for k, v in t.items() if k != "deployments"}
                merged.update(d)
                entries.append((here, merged))
        ups = tuple(_upstream(source, model_id, here, e) for here, e in entries)
        seen = {(u.base_url, u.model) for u in ups}
        if len(seen) != len(ups):
            raise InputError(source, f"{where}: two deployments have the same base_url and model")
        upstreams[model_id] = ups[0]
        deployments[model_id] = ups
    return FileConfig(
        embedder=embedder,
        upstreams=upstreams,
        gateway_name=name,
        fallbacks=fallbacks,
        retry_after_max=seconds["retry_after_max"],
        cooldown=seconds["cooldown"],
        all_deployments=deployments,
        spend_enabled=enabled,
        spend_baseline=baseline,
    )


def _upstream(source: str, model_id: str, where: str, t: Mapping[str, Any]) -> Upstream:
    model = t.get("model", model_id)
    if not isinstance(model, str) or not model:
        raise InputError(source, f"{where}.model must be the upstream's model name")
    stream_usage = t.get("stream_usage", True)
    if not isinstance(stream_usage, bool):
        raise InputError(source, f"{where}.stream_usage must be true or false")
    var, key = _key_from_env(source, where, t.get("api_key_env"))
    return Upstream(
        model_id=model_id,
        base_url=_url(source, where, t.get("base_url")),
        model=model,
        api_key_env=var,
        api_key=key,
        stream_usage=stream_usage,
    )
