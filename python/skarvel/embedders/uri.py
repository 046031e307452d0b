"""The embedder URI: one text that names an embedder on the command line, and the same
fields in ``serve.toml``'s ``[embedder]`` table.

Text form::

    KIND:TARGET[#MODEL][?KEY=VALUE[&KEY=VALUE...]]

    onnx:Xenova/all-MiniLM-L6-v2?max_length=256
    onnx:models/minilm?name=sentence-transformers/all-MiniLM-L6-v2&threads=2
    static:models/potion-base-8M
    openai:http://127.0.0.1:8080/v1#bge-small?api_key_env=EMB_KEY&timeout=5

TARGET is a folder, a model-hub id (``owner/name``) or, for a kind that asks an endpoint
(``openai``), the base URL; ``#MODEL`` is the model name such an endpoint is asked for.
Options come last, after the first ``?``, as ``KEY=VALUE`` pairs joined by ``&``
(percent-escapes such as ``%26`` allowed in values). The options every kind takes are in
``COMMON_OPTIONS``; each kind adds its own. What a kind takes (a URL or a folder, a
``#MODEL``, its options) is declared by its module (``skarvel.embedders._kinds``).

Table form (``serve.toml``)::

    [embedder]
    uri = "onnx:Xenova/all-MiniLM-L6-v2?max_length=256"     # the text form, or:
    kind = "onnx"
    model = "Xenova/all-MiniLM-L6-v2"    # a hub id; or path = "models/minilm" (a folder,
    max_length = 256                     # relative to the TOML file); openai: base_url
                                         # and model. Options are keys of the table.
"""

from __future__ import annotations

import os
import urllib.parse
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from skarvel.embedders._kinds import KIND_MODULES, kind_of, kinds_with

OptionParser = Callable[[Any], Any]

DEFAULT_BATCH_WAIT_MS = 2.0
DEFAULT_BATCH_MAX_TEXTS = 32


def text_option(value: Any) -> str:
    if not isinstance(value, str) or not value:
        raise ValueError("must be a non-empty text")
    return value


def _positive_int(value: Any, low: int) -> int:
    if isinstance(value, bool):
        raise ValueError(f"must be an integer >= {low}")
    if isinstance(value, str):
        try:
            value = int(value)
        except ValueError:
            raise ValueError(f"must be an integer >= {low}, got '{value}'") from None
    if not isinstance(value, int) or value < low:
        raise ValueError(f"must be an integer >= {low}, got {value}")
    return value


def int_option(low: int = 1) -> OptionParser:
    return lambda value: _positive_int(value, low)


def float_option(value: Any) -> float:
    if isinstance(value, bool):
        raise ValueError("must be a number >= 0")
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"must be a number >= 0, got '{value}'") from None
    if not (v >= 0 and v < float("inf")):
        raise ValueError(f"must be a finite number >= 0, got {value}")
    return v


def bool_option(value: Any) -> bool:
    if isinstance(value, bool):
        return value
    text = str(value).strip().lower()
    if text in ("1", "true", "yes", "on"):
        return True
    if text in ("0", "false", "no", "off"):
        return False
    raise ValueError(f"must be true or false, got '{value}'")


def choice_option(*choices: str) -> OptionParser:
    def parse(value: Any) -> str:
        if value not in choices:
            raise ValueError(f"must be one of {', '.join(choices)}, got '{value}'")
        return str(value)

    return parse


# Options of every kind: the name the embedder answers to, rows per call, and how long the
# service gathers concurrent requests into one batch (0 = no gathering).
COMMON_OPTIONS: dict[str, OptionParser] = {
    "name": text_option,
    "batch_size": int_option(1),
    "batch_wait_ms": float_option,
    "batch_max_texts": int_option(1),
}


class URIError(ValueError):
    """A URI that cannot be understood; the message is one line."""


@dataclass(frozen=True)
class EmbedderURI:
    """A parsed URI: the kind, what it loads, and its options (already typed)."""

    kind: str
    target: str
    model: str | None = None
    options: Mapping[str, Any] = field(default_factory=dict)

    @property
    def name(self) -> str | None:
        value = self.options.get("name")
        return None if value is None else str(value)

    def option(self, key: str, default: Any = None) -> Any:
        return self.options.get(key, default)

    @property
    def batch_wait_ms(self) -> float:
        return float(self.options.get("batch_wait_ms", DEFAULT_BATCH_WAIT_MS))

    @property
    def batch_max_texts(self) -> int:
        return int(self.options.get("batch_max_texts", DEFAULT_BATCH_MAX_TEXTS))

    def __str__(self) -> str:
        text = f"{self.kind}:{self.target}"
        if self.model is not None:
            text += f"#{self.model}"
        if self.options:
            text += "?" + "&".join(
                f"{k}={urllib.parse.quote(str(v), safe='/:.-_~')}"
                for k, v in sorted(self.options.items())
            )
        return text


def _kinds() -> Mapping[str, str]:
    return KIND_MODULES


def _typed_options(kind: str, raw: Mapping[str, Any], where: str) -> dict[str, Any]:
    allowed = {**COMMON_OPTIONS, **kind_of(kind).options}
    out: dict[str, Any] = {}
    for key, value in raw.items():
        parse = allowed.get(key)
        if parse is None:
            raise URIError(
                f"{where}: unknown option '{key}' for the {kind} embedder "
                f"(known: {', '.join(sorted(allowed))})"
            )
        try:
            out[key] = parse(value)
        except ValueError as exc:
            raise URIError(f"{where}: option {key} {exc}") from None
    return out


def _check_kind(kind: str, where: str) -> None:
    if kind not in _kinds():
        raise URIError(
            f"{where}: unknown embedder kind '{kind}' (known: {', '.join(sorted(_kinds()))})"
        )


def _check_target(kind: str, target: str, model: str | None, where: str) -> None:
    if not target:
        raise URIError(f"{where}: the {kind} embedder needs a folder or model id after '{kind}:'")
    traits = kind_of(kind)
    if traits.target_is_url and not target.startswith(("http://", "https://")):
        raise URIError(f"{where}: the {kind} embedder needs an http:// or https:// URL")
    if traits.takes_model:
        if not model:
            raise URIError(f"{where}: the {kind} embedder needs the model name after '#'")
    elif model is not None:
        raise URIError(f"{where}: '#MODEL' is for the {kinds_with('takes_model')} embedder only")


def parse_uri(text: str, where: str = "--embedder") -> EmbedderURI:
    """Parses ``KIND:TARGET[#MODEL][?KEY=VALUE&...]`` (see the module's docstring)."""
    kind, sep, rest = text.partition(":")
    if not sep:
        raise URIError(
            f"{where}: expected KIND:TARGET (e.g. onnx:Xenova/all-MiniLM-L6-v2), got '{text}'"
        )
    kind = kind.strip().lower()
    _check_kind(kind, where)
    head, _, query = rest.partition("?")
    target, hash_sep, model_text = head.partition("#")
    model = model_text if hash_sep else None
    raw: dict[str, str] = {}
    if query:
        try:
            pairs = urllib.parse.parse_qsl(query, keep_blank_values=True, strict_parsing=True)
        except ValueError:
            raise URIError(f"{where}: options must be KEY=VALUE pairs joined by '&'") from None
        for key, value in pairs:
            if key in raw:
                raise URIError(f"{where}: option '{key}' given twice")
            raw[key] = value
    _check_target(kind, target, model, where)
    return EmbedderURI(
        kind,
        target.rstrip("/") if kind_of(kind).target_is_url else target,
        model,
        _typed_options(kind, raw, where),
    )


def uri_from_table(
    table: Mapping[str, Any], base: str | os.PathLike[str], where: str
) -> EmbedderURI:
    """The URI an ``[embedder]`` table describes; ``path`` is relative to ``base``."""
    t = dict(table)
    if "uri" in t:
        text = t.pop("uri")
        if not isinstance(text, str):
            raise URIError(f"{where}.uri must be a text such as 'onnx:Xenova/all-MiniLM-L6-v2'")
        uri = parse_uri(text, f"{where}.uri")
        extra = _typed_options(uri.kind, t, where) if t else {}
        clash = sorted(set(extra) & set(uri.options))
        if clash:
            raise URIError(f"{where}: {', '.join(clash)} given both in uri and as keys")
        if not kind_of(uri.kind).target_is_url and not os.path.isabs(uri.target):
            local = Path(base) / uri.target
            if local.is_dir():
                uri = EmbedderURI(uri.kind, str(local), uri.model, uri.options)
        return EmbedderURI(uri.kind, uri.target, uri.model, {**uri.options, **extra})
    kind = t.pop("kind", None)
    if not isinstance(kind, str):
        raise URIError(f"{where}.kind must be one of {', '.join(sorted(_kinds()))} (or give uri)")
    _check_kind(kind, f"{where}.kind")
    path, model, base_url = t.pop("path", None), t.pop("model", None), t.pop("base_url", None)
    for key, value in (("path", path), ("model", model), ("base_url", base_url)):
        if value is not None and (not isinstance(value, str) or not value):
            raise URIError(f"{where}.{key} must be a non-empty text")
    url = kind_of(kind).target_is_url
    if url:
        if path is not None:
            raise URIError(f"{where}: the {kind} embedder takes base_url and model, not path")
        target, name = base_url or "", model
    else:
        if base_url is not None:
            raise URIError(
                f"{where}: base_url is for the {kinds_with('target_is_url')} embedder only"
            )
        if (path is None) == (model is None):
            raise URIError(
                f"{where}: give path (a folder) or model (a model-hub id) for the {kind} embedder"
            )
        target, name = (str(Path(base) / path) if path is not None else str(model)), None
    if url:
        _check_target(kind, target, name, where)
        return EmbedderURI(kind, target.rstrip("/"), name, _typed_options(kind, t, where))
    _check_target(kind, target, None, where)
    return EmbedderURI(kind, target, None, _typed_options(kind, t, where))
