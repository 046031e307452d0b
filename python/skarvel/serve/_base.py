"""What every endpoint shares: error answers, bodies, operating points, the state."""

from __future__ import annotations

import asyncio
import binascii
import io
import json
import math
import re
import time
import urllib.parse
from collections.abc import Awaitable, Callable, MutableMapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from skarvel.embedders import Embedder, EmbedderError
from skarvel.mixing import key_units
from skarvel.serve import _router
from skarvel.serve.config import FileConfig, ServeConfig
from skarvel.serve.failover import Cooldowns
from skarvel.serve.metrics import Metrics

if TYPE_CHECKING:
    from skarvel.serve.budget import BudgetSteering
    from skarvel.serve.spend import SpendMeter

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]

CONFIG_ENV = "SKARVEL_SERVE_CONFIG"
OPERATING_TARGETS = ("cost_bias", "max_price", "min_quality")
REQUEST_ID_PATTERN = re.compile(r"[A-Za-z0-9._-]{1,64}")


class ApiError(Exception):
    """An answer with an OpenAI-style error body."""

    def __init__(
        self,
        status: int,
        message: str,
        *,
        type_: str = "invalid_request_error",
        code: str | None = None,
        param: str | None = None,
        headers: tuple[tuple[bytes, bytes], ...] = (),
    ) -> None:
        super().__init__(message)
        self.status, self.message, self.type, self.code, self.param = (
            status,
            message,
            type_,
            code,
            param,
        )
        self.headers = headers  # sent with the answer (Allow, Retry-After)

    def body(self) -> dict[str, Any]:
        return {
            "error": {
                "message": self.message,
                "type": self.type,
                "param": self.param,
                "code": self.code,
            }
        }


try:  # several times faster than the json module on arrays of floats
    import orjson

    json_loads: Callable[[bytes], Any] = orjson.loads

    def json_bytes(doc: Any) -> bytes:
        return orjson.dumps(doc)

except ImportError:  # pragma: no cover - the serve extra installs orjson
    json_loads = json.loads

    def json_bytes(doc: Any) -> bytes:
        return json.dumps(doc, separators=(",", ":"), allow_nan=False).encode()


def finite_or_none(value: float) -> float | None:
    return None if not math.isfinite(value) else float(value)


@dataclass
class OperatingPoint:
    """The cost bias a request routes with, and where it came from."""

    cost_bias: float
    target: str
    interval: tuple[float, float] | None = None
    price: float | None = None
    quality: float | None = None
    # A mix: this share of the prompts goes to mix_cost_bias, each prompt always one way.
    mix_cost_bias: float | None = None
    mix_share: float = 0.0

    @property
    def is_mix(self) -> bool:
        return self.mix_cost_bias is not None and self.mix_share > 0.0

    def bias_for_key(self, key: str) -> float:
        """The cost bias of the prompt identified by ``key`` (a user or the prompt's text)."""
        if not self.is_mix:
            return self.cost_bias
        assert self.mix_cost_bias is not None
        return self.mix_cost_bias if key_units([key])[0] < self.mix_share else self.cost_bias

    def for_router(self) -> Any:
        """The same point as ``Router.route`` takes it."""
        from skarvel.tradeoff import OperatingPoint as Point

        b = self.cost_bias
        return Point(
            b,
            self.interval or (b, b),
            math.nan if self.price is None else self.price,
            math.nan if self.quality is None else self.quality,
            self.target,
            self.mix_cost_bias,
            self.mix_share,
        )

    _json: dict[str, Any] | None = field(default=None, repr=False, compare=False)

    def as_json(self) -> dict[str, Any]:
        """The point as answers show it (built once: a point is never changed)."""
        if self._json is not None:
            return self._json
        out: dict[str, Any] = {"cost_bias": self.cost_bias, "target": self.target}
        if self.is_mix:
            out["mix"] = {"cost_bias": self.mix_cost_bias, "share": self.mix_share}
        if self.interval is not None:
            out["cost_bias_interval"] = list(self.interval)
        if self.price is not None:
            out["price"] = finite_or_none(self.price)
        if self.quality is not None:
            out["quality"] = finite_or_none(self.quality)
        self._json = out
        return out


@dataclass
class State:
    cfg: ServeConfig
    files: FileConfig
    current: _router.Loaded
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

    def gateway_models(self, loaded: _router.Loaded) -> tuple[str, ...]:
        return tuple(m for m in loaded.model_ids if m in self.files.upstreams)

    def models_without_upstream(self, loaded: _router.Loaded) -> list[str]:
        """Models of the checkpoint the gateway never forwards to (none configured for
        them); empty for a service without upstreams, which forwards nothing."""
        if not self.files.upstreams:
            return []
        return [m for m in loaded.model_ids if m not in self.files.upstreams]


# --- request helpers -------------------------------------------------------------------


try:  # the request cycle of the server's protocol (serve/protocol.py)
    from uvicorn.protocols.http.httptools_impl import RequestResponseCycle

    _UvicornCycle: Any = RequestResponseCycle
except ImportError:  # pragma: no cover - the serve extra installs uvicorn
    _UvicornCycle = None


def _body_if_here(receive: Receive) -> bytes | None:
    """The whole body when uvicorn's request cycle behind ``receive`` holds it already (its
    parser saw the end of the message), taken as its ``receive()`` would hand it over
    (which answers at once then) without the coroutine and the event; else None."""
    cycle: Any = getattr(receive, "__self__", None)
    if (
        _UvicornCycle is None
        or type(cycle) is not _UvicornCycle
        or cycle.more_body
        or cycle.disconnected
        or cycle.response_complete
        or cycle.waiting_for_100_continue
    ):
        return None
    body = bytes(cycle.body)
    cycle.body = bytearray()
    cycle.message_event.clear()
    cycle.flow.resume_reading()
    return body


def header(scope: Scope, name: bytes) -> bytes | None:
    """The first value of the request header ``name`` (lower case), without building a dict."""
    for k, v in scope["headers"]:
        if k == name:
            return v  # type: ignore[no-any-return]
    return None


async def read_body(scope: Scope, receive: Receive, limit: int, timeout: float) -> bytes:
    length = header(scope, b"content-length")
    if length is not None:
        try:
            declared = int(length)
        except ValueError:
            raise ApiError(400, "the Content-Length header is not a number") from None
        if declared > limit:
            raise ApiError(
                413, f"the request body is larger than {limit} bytes", code="body_too_large"
            )
    body = _body_if_here(receive)
    if body is not None:
        # The server read the whole body along with the head (the common case for small
        # bodies): no deadline (a timer per request) is needed.
        if len(body) > limit:
            raise ApiError(
                413, f"the request body is larger than {limit} bytes", code="body_too_large"
            )
        return body
    msg: Message = {"type": "http.request", "body": b"", "more_body": True}
    chunks: list[bytes] = []
    size = 0
    try:
        async with asyncio.timeout(timeout):
            while True:
                if msg["type"] == "http.disconnect":
                    raise ApiError(400, "the client went away before the body arrived")
                chunk = msg.get("body", b"")
                size += len(chunk)
                if size > limit:
                    raise ApiError(
                        413, f"the request body is larger than {limit} bytes", code="body_too_large"
                    )
                chunks.append(chunk)
                if not msg.get("more_body", False):
                    break
                msg = await receive()
    except TimeoutError:
        raise ApiError(408, f"the request body did not arrive within {timeout:g} s") from None
    return b"".join(chunks)


def parse_json(raw: bytes) -> dict[str, Any]:
    try:
        doc = json_loads(raw)
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise ApiError(400, f"the body is not valid JSON ({exc})", code="invalid_json") from None
    if not isinstance(doc, dict):
        raise ApiError(400, "the body must be a JSON object", code="invalid_json")
    return doc


async def read_json(scope: Scope, receive: Receive, limit: int, timeout: float) -> dict[str, Any]:
    return parse_json(await read_body(scope, receive, limit, timeout))


def _number(doc: dict[str, Any], key: str) -> float | None:
    value = doc.get(key)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int | float) or not math.isfinite(value):
        raise ApiError(400, f"'{key}' must be a finite number", param=key)
    return float(value)


# The default operating point of the checkpoint served last, with its JSON: most requests
# name none, and a checkpoint's default never changes while it is loaded.
_default: tuple[_router.Loaded | None, OperatingPoint] = (None, OperatingPoint(0.0, "default"))


def _default_point(loaded: _router.Loaded) -> OperatingPoint:
    global _default
    cached, point = _default
    if cached is not loaded:
        if loaded.default_point is not None:  # started at a target: its step or mix
            point = _from_point(loaded.default_point)
        else:
            point = OperatingPoint(float(loaded.router.cost_bias), "default")
        point.as_json()
        _default = (loaded, point)
    return point


async def operating_point_for(
    state: State, loaded: _router.Loaded, target: str | None, value: float | None
) -> OperatingPoint:
    if target is None or value is None:
        return _default_point(loaded)
    if target == "cost_bias":
        if not 0.0 <= value <= 1.0:
            raise ApiError(
                400,
                f"'cost_bias' must be in [0, 1] (0 = best quality, 1 = cheapest), got {value:g}",
                param="cost_bias",
                code="invalid_value",
            )
        return OperatingPoint(value, f"cost_bias={value:g}")
    if not _router.supports_operating_points(loaded):
        raise ApiError(
            400, f"'{target}' is not supported by this build", param=target, code="unsupported"
        )
    try:
        # A target's first use computes the router's cost-quality curve: off the event loop.
        op = loaded.cached_operating_point(target, value)
        if op is None:
            op = await asyncio.to_thread(loaded.operating_point, target, value)
    except ValueError as exc:
        raise ApiError(400, str(exc), param=target) from None
    return _from_point(op)


def _from_point(op: Any) -> OperatingPoint:
    lo, hi = op.cost_bias_interval
    return OperatingPoint(
        float(op.cost_bias),
        str(op.target),
        (float(lo), float(hi)),
        float(op.price),
        float(op.quality),
        None if not op.is_mix else float(op.mix_cost_bias),
        float(op.mix_share) if op.is_mix else 0.0,
    )


async def point_from_body(
    state: State, loaded: _router.Loaded, doc: dict[str, Any]
) -> OperatingPoint:
    if "cost_bias" not in doc and "max_price" not in doc and "min_quality" not in doc:
        return _default_point(loaded)
    given = [(k, _number(doc, k)) for k in OPERATING_TARGETS]
    given = [(k, v) for k, v in given if v is not None]
    if len(given) > 1:
        raise ApiError(
            400, "give at most one of 'cost_bias', 'max_price' and 'min_quality'", param=given[1][0]
        )
    target, value = given[0] if given else (None, None)
    return await operating_point_for(state, loaded, target, value)


def models_filter(doc: dict[str, Any], loaded: _router.Loaded) -> tuple[str, ...] | None:
    models = doc.get("models")
    if models is None:
        return None
    if not isinstance(models, list) or not all(isinstance(m, str) for m in models) or not models:
        raise ApiError(400, "'models' must be a non-empty list of model ids", param="models")
    unknown = [m for m in models if m not in loaded.model_ids]
    if unknown:
        raise ApiError(
            400,
            f"unknown model ids: {', '.join(unknown)} (the checkpoint has "
            f"{', '.join(loaded.model_ids)})",
            param="models",
            code="model_not_found",
        )
    return tuple(models)


# The types orjson and json give JSON numbers (bool is a type of its own, not int).
_NUMBER_TYPES = frozenset({int, float})


def _b64_floats(value: str, key: str) -> np.ndarray:
    """The little-endian float32 values base64 ``value`` holds (OpenAI's
    ``encoding_format: "base64"``), as a read-only 1-D array over the decoded bytes."""
    try:
        raw = binascii.a2b_base64(value, strict_mode=True)
    except (binascii.Error, ValueError) as exc:
        raise ApiError(400, f"'{key}' is not valid base64 ({exc})", param=key) from None
    if len(raw) % 4:
        raise ApiError(
            400,
            f"'{key}' decodes to {len(raw)} bytes, not a whole number of float32 values",
            param=key,
            code="wrong_width",
        )
    return np.frombuffer(raw, dtype="<f4")


def _width_error(key: str, got: str, dim: int) -> ApiError:
    return ApiError(
        400, f"'{key}' has {got}, the checkpoint expects {dim}", param=key, code="wrong_width"
    )


def _too_many(key: str, rows: int, max_batch: int) -> ApiError:
    return ApiError(
        413,
        f"'{key}' has {rows} rows, the limit is {max_batch}",
        param=key,
        code="batch_too_large",
    )


def _binary_matrix(value: Any, key: str, dim: int, max_batch: int) -> np.ndarray | None:
    """``value`` decoded when it is given as base64 (one string, or for a batch one string
    per row); None when it is not."""
    if isinstance(value, str):
        flat = _b64_floats(value, key)
        if key == "embedding":
            if flat.size != dim:
                raise _width_error(key, f"width {flat.size}", dim)
            return flat
        if flat.size == 0 or flat.size % dim:
            raise _width_error(key, f"{flat.size} values, not whole rows of the width", dim)
        if flat.size // dim > max_batch:
            raise _too_many(key, flat.size // dim, max_batch)
        return flat.reshape(-1, dim)
    if key == "embeddings" and isinstance(value, list) and value and type(value[0]) is str:
        if len(value) > max_batch:
            raise _too_many(key, len(value), max_batch)
        if not all(type(v) is str for v in value):
            raise ApiError(400, f"'{key}' mixes base64 strings with other values", param=key)
        rows = [_b64_floats(v, key) for v in value]
        bad = next((i for i, r in enumerate(rows) if r.size != dim), None)
        if bad is not None:
            raise _width_error(key, f"a row ({bad}) of width {rows[bad].size}", dim)
        return np.stack(rows)
    return None


def embeddings_matrix(value: Any, key: str, loaded: _router.Loaded, max_batch: int) -> np.ndarray:
    """The embedding (``key`` "embedding") or batch ("embeddings") a JSON body gives, as
    JSON numbers or as base64 of little-endian float32."""
    single = key == "embedding"
    binary = _binary_matrix(value, key, loaded.dim, max_batch)
    if binary is not None:
        return binary
    if not isinstance(value, list) or not value:
        raise ApiError(400, f"'{key}' must be a non-empty array or a base64 string", param=key)
    if not single and len(value) > max_batch:
        raise _too_many(key, len(value), max_batch)
    what = "an array of numbers" if single else "an array of equally long arrays of numbers"
    # NumPy would read "0.1" and true as numbers; JSON numbers are all a client may send.
    rows = [value] if single else value
    if not all(isinstance(r, list) and _NUMBER_TYPES.issuperset(map(type, r)) for r in rows):
        raise ApiError(400, f"'{key}' must be {what} (JSON numbers)", param=key)
    try:
        arr = np.array(value, dtype=np.float32)
    except (ValueError, TypeError, OverflowError):
        raise ApiError(400, f"'{key}' must be {what}", param=key) from None
    if arr.ndim != (1 if single else 2):
        raise ApiError(400, f"'{key}' must be {'1' if single else '2'}-dimensional", param=key)
    if arr.shape[-1] != loaded.dim:
        raise ApiError(
            400,
            f"'{key}' has width {arr.shape[-1]}, the checkpoint expects {loaded.dim}",
            param=key,
            code="wrong_width",
        )
    return arr


# Raw bodies for /v1/route: the request's content type says which.
RAW_FLOAT32 = "application/octet-stream"
NPY_TYPES = ("application/x-npy", "application/npy")
SHAPE_HEADER = b"x-embedding-shape"
_NPY_DTYPES = ("<f4", "<f8")


def raw_matrix(body: bytes, kind: str, scope: Scope, dim: int, max_batch: int) -> np.ndarray:
    """The embeddings of a raw body: little-endian float32 in the shape the
    ``X-Embedding-Shape`` header gives ("1024" for one embedding, "64,1024" for a batch;
    ``kind`` "raw"), or the bytes of a ``.npy`` file (``kind`` "npy")."""
    if kind == "npy":
        arr = _npy_array(body)
    else:
        given = header(scope, SHAPE_HEADER)
        if given is None:
            raise ApiError(
                400,
                f"a {RAW_FLOAT32} body needs the header X-Embedding-Shape "
                f"('{dim}' for one embedding, 'rows,{dim}' for a batch)",
                param="X-Embedding-Shape",
            )
        try:
            shape = tuple(int(v) for v in given.decode("latin-1").split(","))
        except ValueError:
            shape = ()
        if len(shape) not in (1, 2) or min(shape) < 1:
            raise ApiError(
                400,
                f"X-Embedding-Shape must be '{dim}' or 'rows,{dim}' (positive integers)",
                param="X-Embedding-Shape",
            )
        want = 4 * math.prod(shape)
        if len(body) != want:
            raise ApiError(
                400,
                f"the body has {len(body)} bytes; shape {','.join(map(str, shape))} of float32 "
                f"needs {want}",
                param="X-Embedding-Shape",
                code="wrong_size",
            )
        arr = np.frombuffer(body, dtype="<f4").reshape(shape)
    if arr.shape[-1] != dim:
        raise _width_error("body", f"width {arr.shape[-1]}", dim)
    if arr.ndim == 2 and arr.shape[0] > max_batch:
        raise _too_many("body", arr.shape[0], max_batch)
    return arr


def _npy_array(body: bytes) -> np.ndarray:
    """The array a ``.npy`` file's bytes hold: 1-D or 2-D, little-endian float32 or
    float64, in C order (the header is read as data, never evaluated)."""
    fp = io.BytesIO(body)
    try:
        version = np.lib.format.read_magic(fp)
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(fp)
        elif version == (2, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(fp)
        else:
            raise ValueError(f"version {version[0]}.{version[1]} is not supported")
    except (ValueError, SyntaxError) as exc:
        raise ApiError(400, f"the body is not a .npy file ({exc})", code="invalid_npy") from None
    if dtype.str not in _NPY_DTYPES or fortran or len(shape) not in (1, 2) or 0 in shape:
        raise ApiError(
            400,
            "a .npy body must hold a non-empty 1-D or 2-D array of little-endian float32 or "
            f"float64 in C order, not {dtype.str} {shape}{' in Fortran order' if fortran else ''}",
            code="invalid_npy",
        )
    offset = fp.tell()
    want = dtype.itemsize * math.prod(shape)
    if len(body) - offset != want:
        raise ApiError(
            400,
            f"the .npy body has {len(body) - offset} bytes of data; {dtype.str} {shape} needs "
            f"{want}",
            code="wrong_size",
        )
    return np.frombuffer(body, dtype=dtype, offset=offset).reshape(shape)


# What a raw body's query string may set (a JSON body sets them in the body).
_QUERY_NUMBERS = OPERATING_TARGETS
_QUERY_KEYS = (*_QUERY_NUMBERS, "models", "format")


def query_options(scope: Scope) -> dict[str, Any]:
    """``cost_bias``, ``max_price``, ``min_quality``, ``models`` (comma-separated or
    repeated) and ``format`` from the query string, as a JSON body would give them."""
    raw = scope.get("query_string", b"")
    doc: dict[str, Any] = {}
    if not raw:
        return doc
    for name, value in urllib.parse.parse_qsl(raw.decode("latin-1"), keep_blank_values=True):
        if name not in _QUERY_KEYS:
            raise ApiError(
                400,
                f"unknown query parameter '{name}' (a raw body takes {', '.join(_QUERY_KEYS)})",
                param=name,
            )
        if name == "models":
            doc.setdefault("models", []).extend(m for m in value.split(",") if m)
        elif name == "format":
            doc["format"] = value
        else:
            try:
                doc[name] = float(value)
            except ValueError:
                raise ApiError(400, f"'{name}' must be a finite number", param=name) from None
    return doc


ANSWER_FORMATS = ("rows", "columns")


def answer_format(doc: dict[str, Any]) -> str:
    fmt = doc.get("format", "rows")
    if fmt not in ANSWER_FORMATS:
        raise ApiError(400, f"'format' must be one of {', '.join(ANSWER_FORMATS)}", param="format")
    return fmt  # type: ignore[no-any-return]


def text_list(value: Any, max_batch: int) -> list[str]:
    if isinstance(value, str):
        return [value]
    if isinstance(value, list) and value and all(isinstance(v, str) for v in value):
        if len(value) > max_batch:
            raise ApiError(
                413,
                f"'input' has {len(value)} texts, the limit is {max_batch}",
                param="input",
                code="batch_too_large",
            )
        return value
    raise ApiError(400, "'input' must be a string or a non-empty list of strings", param="input")


async def embed_texts(state: State, texts: list[str]) -> np.ndarray:
    if state.embedder is None:
        raise ApiError(
            400, "text input needs an embedder; this service has none configured", param="input"
        )
    t0 = time.perf_counter()
    try:
        out = await state.embedder.embed(texts)
    except EmbedderError as exc:
        raise ApiError(502, f"embedding failed: {exc}", type_="upstream_error") from None
    state.metrics.embed_latency.observe(time.perf_counter() - t0)
    return out


async def embed_and_route(
    state: State,
    batcher: Any,
    texts: list[str],
    loaded: _router.Loaded,
    bias: float,
    models: tuple[str, ...] | None,
) -> Any:
    """``texts`` embedded and routed in a batch shared with concurrent requests
    (``skarvel.serve.batching``); the same errors as ``embed_texts`` and ``route_rows``."""
    t0 = time.perf_counter()
    try:
        out = await batcher.embed_and_route(texts, loaded, bias, models)
    except EmbedderError as exc:
        raise ApiError(502, f"embedding failed: {exc}", type_="upstream_error") from None
    except ValueError as exc:
        raise ApiError(400, str(exc), code="invalid_value") from None
    state.metrics.embed_latency.observe(time.perf_counter() - t0)
    return out


def route_rows(
    state: State,
    loaded: _router.Loaded,
    x: np.ndarray,
    bias: float,
    models: tuple[str, ...] | None,
    point: OperatingPoint | None = None,
    keys: Any = None,
) -> Any:
    """Routes at ``bias``, or per prompt by ``point`` when it is a mix (by ``keys``, one
    per row, or by each row's own embedding)."""
    t0 = time.perf_counter()
    try:
        if point is not None and point.is_mix:
            out = loaded.router.route(
                x,
                models=None if models is None else list(models),
                operating_point=point.for_router(),
                key=keys,
            )
        else:
            out = loaded.router.route(
                x, cost_bias=bias, models=None if models is None else list(models)
            )
    except ValueError as exc:
        raise ApiError(400, str(exc), code="invalid_value") from None
    state.metrics.route_observe(time.perf_counter() - t0)
    return out


async def send_json(send: Send, status: int, doc: Any, extra: list[tuple[bytes, bytes]]) -> None:
    body = json_bytes(doc)
    await send(
        {
            "type": "http.response.start",
            "status": status,
            "headers": [
                (b"content-type", b"application/json"),
                (b"content-length", str(len(body)).encode()),
                *extra,
            ],
        }
    )
    await send({"type": "http.response.body", "body": body})
