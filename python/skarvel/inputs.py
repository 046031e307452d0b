"""Reading and checking evaluation sets and price lists.

Every problem is raised as ``InputError(file, problem)``, before anything is written.

Evaluation sets come as either
- one ``.npz`` with arrays ``embeddings`` (N, D), ``outcomes`` (N, M; NaN = not evaluated)
  and ``model_ids`` (M,), or
- an embeddings ``.npy`` (N, D) plus a long-format table (``.csv`` or ``.parquet``) with the
  columns ``prompt_index``, ``model_id``, ``score``; models appear in the order of their
  first row, missing (prompt, model) pairs are not evaluated.

Price lists are JSON or TOML objects mapping each model id to ``input`` and ``output``
prices in USD per 1M tokens.
"""

from __future__ import annotations

import csv
import json
import math
import os
import stat
import tomllib
import zipfile
from dataclasses import dataclass
from typing import Any

import numpy as np

from skarvel._deps import require
from skarvel.errors import InputError
from skarvel.evaluate import check_outcome_range
from skarvel.normalization import normalize_rows
from skarvel.validation import EmbeddingError, check_embeddings, nonfinite_error, nonfinite_rows

Prices = dict[str, tuple[float, float]]


@dataclass
class EvaluationSet:
    """An evaluation set: embeddings (N, D), outcomes (N, M) and the M model ids.

    ``source`` names the file that holds the outcomes and ``embeddings_source`` the one
    that holds the embeddings (the same file for an ``.npz``; for messages).
    """

    embeddings: np.ndarray
    outcomes: np.ndarray
    model_ids: list[str]
    source: str
    embeddings_source: str = ""
    # The name of the embedder that made the embeddings, when this program made them.
    embedding_model: str | None = None

    def __post_init__(self) -> None:
        if not self.embeddings_source:
            self.embeddings_source = self.source

    @property
    def n_prompts(self) -> int:
        return int(self.embeddings.shape[0])

    def subset(self, rows: np.ndarray) -> EvaluationSet:
        """The same set restricted to the given rows."""
        return EvaluationSet(
            self.embeddings[rows],
            self.outcomes[rows],
            self.model_ids,
            self.source,
            self.embeddings_source,
            self.embedding_model,
        )


def _name(path: str | os.PathLike[str]) -> str:
    return os.fspath(path)


def _stat_input(path: str) -> os.stat_result:
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise InputError(path, "no such file") from None
    except OSError as exc:
        raise InputError(path, f"cannot read ({exc.strerror})") from None
    if stat.S_ISDIR(st.st_mode):
        raise InputError(path, "is a folder, not a file")
    return st


def regular_file_size(path: str) -> int:
    """The size of the regular file at ``path``; refuses anything else (a device such as
    /dev/zero never ends, a FIFO blocks)."""
    st = _stat_input(path)
    if not stat.S_ISREG(st.st_mode):
        raise InputError(path, "not a regular file (a device, FIFO or socket); give a file")
    return st.st_size


def text_input_size(path: str) -> int | None:
    """Like ``regular_file_size``, but a pipe or FIFO (``--prices <(...)``) is read too:
    its size is None, and the reader caps what it reads. Devices and sockets are refused."""
    st = _stat_input(path)
    if stat.S_ISFIFO(st.st_mode):
        return None
    if not stat.S_ISREG(st.st_mode):
        raise InputError(path, "not a regular file or pipe (a device or socket); give a file")
    return st.st_size


def _show(value: Any) -> str:
    """A value read from a table as the user wrote it: text unchanged, numbers plainly."""
    if isinstance(value, str):
        return repr(value) if value.strip() != value or not value else value
    if isinstance(value, float):
        return format(value, "g")
    return str(value)


_TRUTH = {"true": 1.0, "false": 0.0}


def score_value(value: Any) -> float:
    """A score cell as a number: empty is NaN (not evaluated), and ``True``/``False``
    (as many evaluation tools write them, in any case) are 1 and 0. Raises ValueError or
    TypeError for anything else that is not a number."""
    if value is None or value == "":
        return math.nan
    if isinstance(value, bool):
        return float(value)
    if isinstance(value, str):
        truth = _TRUTH.get(value.strip().lower())
        if truth is not None:
            return truth
    return float(value)


def _array_header(f: Any, source: str, size: int) -> None:
    """Reads a .npy header from ``f`` and checks that the ``size`` bytes of the stream can
    hold what it claims, so a damaged or hostile header cannot make the reader allocate
    terabytes. Leaves ``f`` after the header."""
    fmt = np.lib.format
    try:
        version = fmt.read_magic(f)
    except ValueError:
        raise InputError(source, "not a NumPy .npy file (no .npy header)") from None
    if version not in ((1, 0), (2, 0)):
        raise InputError(source, f"unsupported .npy format version {version[0]}.{version[1]}")
    try:
        if version == (1, 0):
            shape, _, dtype = fmt.read_array_header_1_0(f)
        else:
            shape, _, dtype = fmt.read_array_header_2_0(f)
    except (ValueError, EOFError) as exc:
        raise InputError(source, f"damaged .npy header ({exc})") from None
    if dtype.hasobject:
        raise InputError(source, "holds Python objects, which are never read; save numbers")
    need = math.prod(shape) * dtype.itemsize
    have = size - f.tell()
    if need > have:
        raise InputError(
            source,
            f"the header claims shape {tuple(shape)} of {dtype} ({need:,} bytes) but only "
            f"{max(have, 0):,} bytes follow; the file is truncated or damaged",
        )


_NPY_MAGIC = b"\x93NUMPY"
_ZIP_MAGIC = b"PK"


def _magic(path: str) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read(6)
    except OSError as exc:
        raise InputError(path, f"cannot read ({exc.strerror})") from None


def _load_npy(path: str) -> np.ndarray:
    size = regular_file_size(path)
    head = _magic(path)
    if head.startswith(_ZIP_MAGIC):
        raise InputError(path, "is an .npz archive; --embeddings takes one .npy array")
    if not head.startswith(_NPY_MAGIC):
        raise InputError(path, "not a NumPy .npy file (no .npy header)")
    try:
        with open(path, "rb") as f:
            _array_header(f, path, size)
        arr = np.load(path, allow_pickle=False)
    except InputError:
        raise
    except (OSError, ValueError, EOFError) as exc:
        raise InputError(path, f"cannot read as a NumPy .npy file ({exc})") from None
    except MemoryError:
        raise InputError(path, "too large to load into memory") from None
    if not isinstance(arr, np.ndarray):
        raise InputError(path, "expected a .npy file holding one array, not an .npz archive")
    return arr


def _check_embeddings(x: Any, source: str) -> np.ndarray:
    try:
        return check_embeddings(x, input_name="embeddings")
    except EmbeddingError as exc:
        raise InputError(source, str(exc)) from None


def prepared_embeddings(embeddings: Any, normalization: str, dtype: str, source: str) -> np.ndarray:
    """The embeddings normalised as routing (and training) will see them, refusing what
    would reach the engine or k-means as NaN or infinity: non-finite values, and without
    normalisation values whose squared distances overflow ``dtype``."""
    raw = np.asarray(embeddings)
    if raw.size and raw.dtype.kind in "biuf":
        largest = float(np.abs(raw).max())
        if not math.isfinite(largest):
            rows = nonfinite_rows(raw).tolist() if raw.ndim == 2 else []
            raise InputError(source, str(nonfinite_error("embeddings", rows)))
        bound = math.sqrt(float(np.finfo(dtype).max) / (4.0 * raw.shape[-1]))
        if normalization == "none" and largest > bound:
            raise InputError(
                source,
                f"embeddings reach {largest:.3g}, too large for {dtype} without "
                f"normalisation (at most {bound:.3g}); scale them or use l2",
            )
    return normalize_rows(raw, normalization, dtype)


def _check_model_ids(ids: list[str], source: str) -> None:
    seen: set[str] = set()
    for m in ids:
        if not m:
            raise InputError(source, "empty model id")
        if m in seen:
            raise InputError(source, f"duplicate model id '{m}'")
        seen.add(m)


def check_outcomes(outcomes: Any, model_ids: list[str], n_prompts: int, source: str) -> np.ndarray:
    """Checks the (N, M) outcome matrix and returns it as float64."""
    y = np.asarray(outcomes)
    if y.ndim != 2:
        raise InputError(source, f"outcomes must be a 2-D array (N, M), got shape {y.shape}")
    if y.dtype.kind not in "fiub":
        raise InputError(source, f"outcomes must be numbers, got dtype {y.dtype}")
    y = y.astype(np.float64)
    if y.shape[0] != n_prompts:
        raise InputError(
            source,
            f"shape mismatch: {n_prompts} embeddings but outcomes for {y.shape[0]} prompts",
        )
    if y.shape[1] != len(model_ids):
        raise InputError(
            source,
            f"shape mismatch: outcomes have {y.shape[1]} columns but there are "
            f"{len(model_ids)} model ids",
        )
    _check_model_ids(model_ids, source)
    try:
        check_outcome_range(y, model_ids)
    except ValueError as exc:
        raise InputError(source, str(exc)) from None
    empty = ~(~np.isnan(y)).any(axis=0)
    if empty.any():
        raise InputError(
            source, f"model '{model_ids[int(np.argmax(empty))]}' has no evaluated prompt"
        )
    return y


# deflate packs at most about 1032 bytes into one; a member claiming more is damaged.
_MAX_DEFLATE_RATIO = 1100
_NPZ_ARRAYS = ("embeddings", "outcomes", "model_ids")


def _check_npz_headers(src: str, size: int) -> None:
    try:
        with zipfile.ZipFile(src) as zf:
            for name in _NPZ_ARRAYS:
                try:
                    info = zf.getinfo(name + ".npy")
                except KeyError:
                    continue  # reported with the other missing arrays
                member = f"{src} ({name})"
                if info.file_size > _MAX_DEFLATE_RATIO * max(info.compress_size, 1) + 4096 or (
                    info.compress_size > size
                ):
                    raise InputError(member, "damaged archive member (impossible sizes)")
                with zf.open(info) as f:
                    _array_header(f, member, info.file_size)
    except (zipfile.BadZipFile, OSError, EOFError, ValueError) as exc:
        if isinstance(exc, InputError):
            raise
        raise InputError(src, f"cannot read as a NumPy .npz archive ({exc})") from None


def _decode_ids(ids: np.ndarray, src: str) -> list[str]:
    if ids.ndim != 1 or ids.dtype.kind not in "US":
        raise InputError(src, f"model_ids must be a 1-D array of strings, got {ids.dtype}")
    if ids.dtype.kind == "U":
        return [str(m) for m in ids.tolist()]
    out = []
    for m in ids.tolist():
        try:
            out.append(m.decode("utf-8"))
        except UnicodeDecodeError:
            raise InputError(src, f"model id {m!r} is not UTF-8 text") from None
    return out


def load_npz(path: str | os.PathLike[str]) -> EvaluationSet:
    """Reads an ``.npz`` with ``embeddings``, ``outcomes`` and ``model_ids``."""
    src = _name(path)
    size = regular_file_size(src)
    head = _magic(src)
    if head.startswith(_NPY_MAGIC):
        raise InputError(
            src,
            "is a .npy file; --data takes an .npz archive of embeddings, outcomes and "
            "model_ids (or give --embeddings FILE.npy with --scores)",
        )
    if not head.startswith(_ZIP_MAGIC):
        raise InputError(src, "not a NumPy .npz archive")
    _check_npz_headers(src, size)
    try:
        with np.load(src, allow_pickle=False) as z:
            missing = [k for k in _NPZ_ARRAYS if k not in z.files]
            if missing:
                raise InputError(
                    src,
                    f"missing array(s) {', '.join(missing)} "
                    "(expected embeddings, outcomes, model_ids)",
                )
            emb, out, ids = z["embeddings"], z["outcomes"], z["model_ids"]
    except InputError:
        raise
    except (OSError, ValueError, EOFError, zipfile.BadZipFile) as exc:
        raise InputError(src, f"cannot read as a NumPy .npz archive ({exc})") from None
    except MemoryError:
        raise InputError(src, "too large to load into memory") from None
    x = _check_embeddings(emb, src)
    model_ids = _decode_ids(ids, src)
    y = check_outcomes(out, model_ids, x.shape[0], src)
    return EvaluationSet(x, y, model_ids, src)


def _read_long_table(path: str) -> tuple[list[Any], list[Any], list[Any], int]:
    """The three columns, and the number of the first data row in messages (the CSV line;
    the Parquet row counting from 0)."""
    columns = ("prompt_index", "model_id", "score")
    regular_file_size(path)
    if path.endswith(".parquet"):
        pq = require("pyarrow.parquet", "reading Parquet files")
        arrow_error = require("pyarrow", "reading Parquet files").ArrowException
        try:
            table = pq.read_table(path)
        except (OSError, ValueError, arrow_error) as exc:
            raise InputError(path, f"cannot read as Parquet ({exc})") from None
        missing = [c for c in columns if c not in table.column_names]
        if missing:
            raise InputError(
                path, f"missing column(s) {', '.join(missing)} (expected {', '.join(columns)})"
            )
        return (*(table.column(c).to_pylist() for c in columns), 0)
    try:
        # utf-8-sig: a byte-order mark (as spreadsheet programs write) is not part of the
        # first column's name.
        with open(path, newline="", encoding="utf-8-sig") as f:
            reader = csv.DictReader(f)
            header = reader.fieldnames or []
            missing = [c for c in columns if c not in header]
            if missing:
                raise InputError(
                    path,
                    f"missing column(s) {', '.join(missing)} (expected {', '.join(columns)})",
                )
            rows = list(reader)
    except (OSError, UnicodeDecodeError, csv.Error) as exc:
        raise InputError(path, f"cannot read as CSV ({exc})") from None
    return (*([r[c] for r in rows] for c in columns), 2)  # type: ignore[return-value]


def load_long(
    embeddings_path: str | os.PathLike[str], scores_path: str | os.PathLike[str]
) -> EvaluationSet:
    """Reads an embeddings ``.npy`` and a long-format score table (CSV or Parquet)."""
    esrc, ssrc = _name(embeddings_path), _name(scores_path)
    x = _check_embeddings(_load_npy(esrc), esrc)
    prompts, models, scores, first = _read_long_table(ssrc)
    order: dict[str, int] = {}
    cells: dict[tuple[int, int], float] = {}
    for line, (p, m, s) in enumerate(zip(prompts, models, scores, strict=True), start=first):
        try:
            if isinstance(p, bool) or (isinstance(p, float) and not p.is_integer()):
                raise ValueError
            i = int(p)
        except (TypeError, ValueError, OverflowError):
            raise InputError(
                ssrc, f"prompt_index {_show(p)} (row {line}) is not an integer"
            ) from None
        if not 0 <= i < x.shape[0]:
            raise InputError(
                ssrc, f"prompt_index {i} (row {line}) is out of range for {x.shape[0]} embeddings"
            )
        if m is None or str(m) == "":
            raise InputError(ssrc, f"empty model_id (row {line})")
        try:
            v = score_value(s)
        except (TypeError, ValueError):
            raise InputError(ssrc, f"score {_show(s)} (row {line}) is not a number") from None
        if not (math.isnan(v) or 0.0 <= v <= 1.0):
            raise InputError(
                ssrc,
                f"score {_show(s)} (row {line}) is outside [0, 1] (leave it empty for not "
                "evaluated)",
            )
        j = order.setdefault(str(m), len(order))
        if (i, j) in cells:
            raise InputError(ssrc, f"duplicate score for prompt_index {i} and model '{m}'")
        cells[(i, j)] = v
    if not order:
        raise InputError(ssrc, "no scores")
    y = np.full((x.shape[0], len(order)), np.nan)
    for (i, j), v in cells.items():
        y[i, j] = v
    ids = list(order)
    return EvaluationSet(x, check_outcomes(y, ids, x.shape[0], ssrc), ids, ssrc, esrc)


def load_dataset(
    data: str | os.PathLike[str] | None = None,
    embeddings: str | os.PathLike[str] | None = None,
    scores: str | os.PathLike[str] | None = None,
) -> EvaluationSet:
    """Reads an evaluation set from ``data`` (.npz) or from ``embeddings`` plus ``scores``."""
    if data is not None:
        if embeddings is not None or scores is not None:
            raise InputError("--data", "give either --data or --embeddings with --scores")
        return load_npz(data)
    if embeddings is None or scores is None:
        raise InputError("--data", "give --data FILE.npz, or --embeddings FILE.npy with --scores")
    return load_long(embeddings, scores)


# The engine holds prices in single precision and averages a model's two prices there:
# above half the largest single-precision number that average is infinite.
MAX_PRICE = float(np.finfo(np.float32).max) / 2
# A price list names a few hundred models at most; anything far larger is the wrong file.
MAX_PRICES_BYTES = 16 << 20


def _read_text(path: str, limit: int) -> tuple[str, bool]:
    """The text of ``path`` and whether it came through a pipe or FIFO."""
    size = text_input_size(path)
    if size is not None and size > limit:
        raise InputError(path, f"too large for a price list ({size:,} bytes; at most {limit:,})")
    try:
        with open(path, "rb") as f:
            raw = f.read(limit + 1)
        if len(raw) > limit:
            raise InputError(path, f"too large for a price list (more than {limit:,} bytes)")
        return raw.decode("utf-8-sig"), size is None
    except OSError as exc:
        raise InputError(path, f"cannot read ({exc.strerror})") from None
    except UnicodeDecodeError as exc:
        raise InputError(path, f"not UTF-8 text ({exc.reason} at byte {exc.start})") from None


def _price_problem(entry: Any) -> str | None:
    if not isinstance(entry, dict):
        return "needs numbers 'input' and 'output' >= 0"
    for k in ("input", "output"):
        v = entry.get(k)
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            return "needs numbers 'input' and 'output' >= 0"
        try:
            f = float(v)
        except OverflowError:
            f = math.inf
        if not f >= 0:
            return f"needs numbers 'input' and 'output' >= 0, got {k} {_show(v)}"
        if not f <= MAX_PRICE:
            return f"{k} is above the largest price the engine holds ({MAX_PRICE:.3g} USD per 1M)"
    return None


def load_prices(path: str | os.PathLike[str]) -> Prices:
    """Reads a JSON or TOML price list: {model id: {"input": x, "output": y}}.

    Names ending in ".toml" are read as TOML, every other name as JSON; a pipe or FIFO
    (``--prices <(cat prices.toml)`` names /dev/fd/63) is read as TOML when its name does
    not say and its text is not JSON.
    """
    src = _name(path)
    toml = src.lower().endswith(".toml")
    if src.lower().endswith((".yaml", ".yml")):
        raise InputError(src, "YAML is not read; give the prices as JSON, or TOML in a .toml file")
    text, piped = _read_text(src, MAX_PRICES_BYTES)
    if piped and not toml and not src.lower().endswith(".json"):
        try:
            json.loads(text)
        except ValueError:
            toml = True
    try:
        doc = tomllib.loads(text) if toml else json.loads(text)
    except (ValueError, tomllib.TOMLDecodeError) as exc:
        if toml:
            raise InputError(src, f"cannot parse as TOML ({exc})") from None
        raise InputError(
            src,
            f"cannot parse as JSON ({exc}); price lists are JSON, or TOML in a file named .toml",
        ) from None
    if not isinstance(doc, dict):
        raise InputError(src, "expected an object mapping model ids to prices")
    prices: Prices = {}
    for m, entry in doc.items():
        problem = _price_problem(entry)
        if problem is not None:
            nested = [k for k, v in entry.items() if isinstance(v, dict)] if toml else []
            if isinstance(entry, dict) and nested and not {"input", "output"} & set(entry):
                # [acme.large] is the table "large" inside "acme" in TOML.
                problem += f'; for the model id "{m}.{nested[0]}" quote it: ["{m}.{nested[0]}"]'
            raise InputError(src, f"price of '{m}' {problem}")
        prices[m] = (float(entry["input"]), float(entry["output"]))
    return prices


def check_prices(
    model_ids: list[str], prices: Prices, prices_source: str, data_source: str
) -> None:
    """Every model needs a price, and the price list names no model outside the data."""
    for m in model_ids:
        if m not in prices:
            raise InputError(prices_source, f"no price for model '{m}'")
    known = set(model_ids)
    for m in prices:
        if m not in known:
            raise InputError(prices_source, f"unknown model id '{m}' (not in {data_source})")
