"""What a request to /v1/route gives: embeddings (JSON numbers, base64, raw float32 or
.npy), texts, a model filter, query options and the answer's format."""

from __future__ import annotations

import binascii
import io
import math
import urllib.parse
from typing import Any

import numpy as np

from skarvel.serve.loaded import LoadedCheckpoint
from skarvel.serve.messages import ApiError, header
from skarvel.serve.operating import OPERATING_TARGETS
from skarvel.serve.state import Scope


def models_filter(doc: dict[str, Any], loaded: LoadedCheckpoint) -> tuple[str, ...] | None:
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


def embeddings_matrix(value: Any, key: str, loaded: LoadedCheckpoint, max_batch: int) -> np.ndarray:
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
