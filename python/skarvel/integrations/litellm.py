"""The router inside LiteLLM's proxy: a callback that picks the model of each request.

For requests to the model name the operator chooses (``skarvel`` by default), the proxy's
``async_pre_call_hook`` embeds the text the gateway routes by
(``skarvel.serve.routing_text``) with the checkpoint's embedder, routes it at the
configured operating point (a mix of two cost biases included: each user, or each text,
always the same way) and rewrites ``model`` to the LiteLLM model name mapped to the chosen
checkpoint model. Keys, budgets, caching, retries and providers stay LiteLLM's. The
decision comes back as response headers (``x-skarvel-model``, ``x-skarvel-cluster``,
``x-skarvel-cost-bias``, ``x-skarvel-checkpoint``). The checkpoint file is watched and
reloaded when it changes; a file that does not load leaves the old router routing.

The proxy's ``config.yaml`` names the callback, and the environment variable
``SKARVEL_LITELLM_CONFIG`` names this module's TOML file::

    litellm_settings:
      callbacks: skarvel.integrations.litellm.handler

    # skarvel-litellm.toml
    checkpoint = "router.json"
    model_name = "skarvel"           # the model clients ask for
    # cost_bias = 0.3                # or max_price / min_quality / quality_share
    watch_interval = 2.0             # seconds between looks at the checkpoint file
    [embedder]                       # as in skarvel serve's file; without it, the
    uri = "onnx:Xenova/all-MiniLM-L6-v2"   # checkpoint's own model
    [models]                         # checkpoint model id = LiteLLM model_name
    "openai/gpt-4o" = "gpt-4o"
    "openai/gpt-4o-mini" = "gpt-4o-mini"

LiteLLM's proxy is not a dependency of skarvel: install the ``litellm`` extra (its pins
conflict with the ``serve`` extra's; see requirements/litellm.txt).
"""

from __future__ import annotations

import asyncio
import logging
import os
import time
import tomllib
from collections.abc import Mapping
from typing import Any

from skarvel.errors import InputError

CONFIG_ENV = "SKARVEL_LITELLM_CONFIG"
_TARGETS = ("cost_bias", "max_price", "min_quality", "quality_share")
_KEYS = {"checkpoint", "model_name", "watch_interval", "embedder", "models", *_TARGETS}
log = logging.getLogger("skarvel.integrations.litellm")


class Settings:
    """What the TOML file says (paths resolved against its folder)."""

    def __init__(self, path: str) -> None:
        from skarvel.serve.config import _embedder

        self.source = path
        try:
            with open(path, "rb") as f:
                doc = tomllib.load(f)
        except OSError as exc:
            raise InputError(path, f"cannot read the file ({exc.strerror})") from None
        except tomllib.TOMLDecodeError as exc:
            raise InputError(path, f"not valid TOML ({exc})") from None
        unknown = sorted(set(doc) - _KEYS)
        if unknown:
            raise InputError(path, f"unknown keys: {', '.join(unknown)}")
        here = os.path.dirname(os.path.abspath(path))
        checkpoint = doc.get("checkpoint")
        if not isinstance(checkpoint, str) or not checkpoint:
            raise InputError(path, "checkpoint must name the checkpoint file")
        self.checkpoint = os.path.join(here, checkpoint)
        name = doc.get("model_name", "skarvel")
        if not isinstance(name, str) or not name:
            raise InputError(path, "model_name must be the model name clients ask for")
        self.model_name = name
        given = [(k, doc[k]) for k in _TARGETS if k in doc]
        if len(given) > 1:
            raise InputError(path, "give at most one of " + ", ".join(_TARGETS))
        self.cost_bias: float | None = None
        self.target: tuple[str, float] | None = None
        for k, v in given:
            if isinstance(v, bool) or not isinstance(v, int | float):
                raise InputError(path, f"{k} must be a number")
            if k == "cost_bias":
                if not 0 <= v <= 1:
                    raise InputError(path, "cost_bias must be in [0, 1]")
                self.cost_bias = float(v)
            else:
                self.target = (k, float(v))
        watch = doc.get("watch_interval", 2.0)
        if isinstance(watch, bool) or not isinstance(watch, int | float) or watch < 0:
            raise InputError(path, "watch_interval must be a number of seconds >= 0")
        self.watch_interval = float(watch)
        emb = doc.get("embedder")
        if emb is not None and not isinstance(emb, dict):
            raise InputError(path, "[embedder] must be a table")
        self.embedder = _embedder(path, emb) if emb else None
        models = doc.get("models")
        if (
            not isinstance(models, dict)
            or not models
            or not all(isinstance(v, str) and v for v in models.values())
        ):
            raise InputError(path, "[models] must map checkpoint model ids to LiteLLM model names")
        self.models: Mapping[str, str] = dict(models)


class SkarvelRouting:
    """The callback's logic (``handler`` is an instance of it that is also LiteLLM's
    ``CustomLogger``)."""

    def __init__(self, config_path: str) -> None:
        from skarvel.serve import loaded as loaded_checkpoints

        self.settings = s = Settings(config_path)
        self.loaded = self._load()
        missing = sorted(set(s.models) - set(self.loaded.model_ids))
        if missing:
            raise InputError(
                s.source, f"[models] names models the checkpoint does not have: {missing}"
            )
        self._router = loaded_checkpoints
        self.embedder: Any = None
        self._ready = asyncio.Lock()
        self._checked = time.monotonic()
        self._signature = _signature(s.checkpoint)
        self._reloading: asyncio.Task[None] | None = None
        self.last_reload: dict[str, Any] | None = None

    def _load(self) -> Any:
        from skarvel.serve import loaded as loaded_checkpoints

        s = self.settings
        try:
            return loaded_checkpoints.load(s.checkpoint, s.cost_bias, s.target)
        except OSError as exc:
            raise InputError(s.checkpoint, f"cannot read the checkpoint ({exc.strerror})") from None
        except (ValueError, RuntimeError, IndexError, OverflowError) as exc:
            raise InputError(s.checkpoint, str(exc).splitlines()[0]) from None

    async def _embedder(self) -> Any:
        if self.embedder is not None:
            return self.embedder
        async with self._ready:
            if self.embedder is None:
                from skarvel.embedders import build_embedder, build_named, mismatch

                uri = self.settings.embedder
                if uri is not None:
                    emb: Any = await build_embedder(uri)
                else:
                    emb, why = await build_named(self.loaded.embedding_model)
                    if emb is None:
                        raise InputError(self.settings.source, f"no embedder: {why}")
                problem = mismatch(emb, self.loaded.embedding_model, self.loaded.dim)
                if problem is not None:
                    await emb.aclose()
                    raise InputError(self.settings.source, problem)
                self.embedder = emb
        return self.embedder

    def _watch(self) -> None:
        interval = self.settings.watch_interval
        now = time.monotonic()
        if interval <= 0 or now - self._checked < interval or self._reloading is not None:
            return
        self._checked = now
        sig = _signature(self.settings.checkpoint)
        if sig != self._signature:
            self._signature = sig
            self._reloading = asyncio.get_running_loop().create_task(self.reload())

    async def reload(self) -> None:
        """Loads the checkpoint file again; a bad one leaves the old router routing."""
        try:
            new = await asyncio.to_thread(self._load)
            missing = sorted(set(self.settings.models) - set(new.model_ids))
            if missing:
                raise InputError(new.path, f"lacks the mapped models {missing}")
            if new.dim != self.loaded.dim or new.embedding_model != self.loaded.embedding_model:
                raise InputError(new.path, "was trained on another embedder")
        except InputError as exc:
            self.last_reload = {"ok": False, "error": str(exc)}
            log.error("reload failed; the previous checkpoint keeps routing: %s", exc)
        else:
            self.loaded = new
            self.last_reload = {"ok": True, "sha256": new.sha256}
            log.info("checkpoint swapped in: %s", new.short_id)
        finally:
            self._reloading = None

    def _point(self, loaded: Any) -> Any:
        from skarvel.serve.operating import default_point

        return default_point(loaded)

    async def async_pre_call_hook(
        self, user_api_key_dict: Any, cache: Any, data: dict[str, Any], call_type: Any
    ) -> dict[str, Any]:
        """Rewrites ``model`` of requests to ``model_name`` to the chosen model's name."""
        if data.get("model") != self.settings.model_name:
            return data
        self._watch()
        from skarvel.serve.routing_text import text_to_route

        messages = data.get("messages")
        if isinstance(messages, list):
            text = text_to_route(messages)
        else:
            prompt = data.get("prompt")
            text = prompt if isinstance(prompt, str) else ""
        emb = await self._embedder()
        x = await emb.embed([text])
        loaded = self.loaded
        point = self._point(loaded)
        user = data.get("user")
        bias = point.bias_for_key(user if isinstance(user, str) and user else text)
        dec = loaded.router.route(x[0], cost_bias=bias, models=list(self.settings.models))
        data["model"] = self.settings.models[dec.selected_model]
        metadata = data.get("metadata")
        if not isinstance(metadata, dict):
            metadata = data["metadata"] = {}
        metadata["skarvel"] = {
            "x-skarvel-model": dec.selected_model,
            "x-skarvel-cluster": str(int(dec.cluster_id)),
            "x-skarvel-cost-bias": f"{bias:.9g}",
            "x-skarvel-operating-point": point.target,
            "x-skarvel-checkpoint": loaded.short_id,
        }
        return data

    async def async_post_call_response_headers_hook(
        self,
        data: dict[str, Any],
        user_api_key_dict: Any,
        response: Any,
        request_headers: dict[str, str] | None = None,
        litellm_call_info: dict[str, Any] | None = None,
    ) -> dict[str, str] | None:
        """The decision of a routed request, as response headers."""
        metadata = data.get("metadata")
        shown = metadata.get("skarvel") if isinstance(metadata, dict) else None
        return dict(shown) if isinstance(shown, dict) else None


def _signature(path: str) -> tuple[int, int, int] | None:
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_mtime_ns, st.st_size, st.st_ino)


def make_handler(config_path: str) -> Any:
    """A callback for LiteLLM's proxy (an instance of its ``CustomLogger``)."""
    try:
        from litellm.integrations.custom_logger import CustomLogger
    except ImportError as exc:
        from skarvel._deps import MissingExtraError

        raise MissingExtraError(
            "skarvel.integrations.litellm runs inside LiteLLM's proxy "
            "(install the litellm extra: pip install 'skarvel-core-ext[litellm]')"
        ) from exc
    # The proxy calls only hooks the callback's own class defines (not inherited ones).
    hooks = {
        name: getattr(SkarvelRouting, name)
        for name in ("async_pre_call_hook", "async_post_call_response_headers_hook")
    }
    cls = type("SkarvelLiteLLMRouting", (SkarvelRouting, CustomLogger), hooks)

    def init(self: Any, path: str) -> None:
        CustomLogger.__init__(self)
        SkarvelRouting.__init__(self, path)

    cls.__init__ = init  # type: ignore[misc]
    return cls(config_path)


_handler: Any = None


def __getattr__(name: str) -> Any:
    # ``handler`` is built on first use, from the file SKARVEL_LITELLM_CONFIG names: the
    # proxy imports this module while it reads its own config.yaml.
    global _handler
    if name != "handler":
        raise AttributeError(name)
    if _handler is None:
        path = os.environ.get(CONFIG_ENV)
        if not path:
            raise InputError(CONFIG_ENV, "must name the skarvel settings file for LiteLLM")
        _handler = make_handler(path)
    return _handler
