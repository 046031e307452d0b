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
import tomllib
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from skarvel._deps import require
from skarvel.errors import InputError

Prices = dict[str, tuple[float, float]]


@dataclass
class Dataset:
    """An evaluation set: embeddings (N, D), outcomes (N, M) and the M model ids.

    ``source`` names the file that holds the outcomes (for messages).
    """

    embeddings: np.ndarray
    outcomes: np.ndarray
    model_ids: list[str]
    source: str

    @property
    def n_prompts(self) -> int:
        return int(self.embeddings.shape[0])

    def subset(self, rows: np.ndarray) -> Dataset:
        """The same set restricted to the given rows."""
        return Dataset(self.embeddings[rows], self.outcomes[rows], self.model_ids, self.source)


def _name(path: str | os.PathLike[str]) -> str:
    return os.fspath(path)


def _load_npy(path: str) -> np.ndarray:
    try:
        arr = np.load(path, allow_pickle=False)
    except (OSError, ValueError) as exc:
        raise InputError(path, f"cannot read as a NumPy .npy file ({exc})") from None
    if not isinstance(arr, np.ndarray):
        raise InputError(path, "expected a .npy file holding one array, not an .npz archive")
    return arr


def _check_embeddings(x: Any, source: str) -> np.ndarray:
    arr = np.asarray(x)
    if arr.ndim != 2 or arr.shape[1] == 0:
        raise InputError(source, f"embeddings must be a 2-D array (N, D), got shape {arr.shape}")
    if arr.dtype.kind not in "fiu":
        raise InputError(source, f"embeddings must be numbers, got dtype {arr.dtype}")
    if arr.dtype.kind != "f":
        arr = arr.astype(np.float64)
    if not np.isfinite(arr).all():
        raise InputError(source, "embeddings contain NaN or infinite values")
    return arr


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
    bad = ~np.isnan(y) & ~((y >= 0.0) & (y <= 1.0))
    if bad.any():
        i, j = np.argwhere(bad)[0]
        raise InputError(
            source,
            f"outcome {y[i, j]!r} of model '{model_ids[j]}' at prompt {i} is outside [0, 1] "
            "(use NaN for not evaluated)",
        )
    empty = ~(~np.isnan(y)).any(axis=0)
    if empty.any():
        raise InputError(
            source, f"model '{model_ids[int(np.argmax(empty))]}' has no evaluated prompt"
        )
    return y


def load_npz(path: str | os.PathLike[str]) -> Dataset:
    """Reads an ``.npz`` with ``embeddings``, ``outcomes`` and ``model_ids``."""
    src = _name(path)
    try:
        with np.load(src, allow_pickle=False) as z:
            if not hasattr(z, "files"):
                raise InputError(src, "expected an .npz archive")
            missing = [k for k in ("embeddings", "outcomes", "model_ids") if k not in z.files]
            if missing:
                raise InputError(
                    src,
                    f"missing array(s) {', '.join(missing)} "
                    "(expected embeddings, outcomes, model_ids)",
                )
            emb, out, ids = z["embeddings"], z["outcomes"], z["model_ids"]
    except InputError:
        raise
    except (OSError, ValueError) as exc:
        raise InputError(src, f"cannot read as a NumPy .npz archive ({exc})") from None
    x = _check_embeddings(emb, src)
    if ids.ndim != 1 or ids.dtype.kind not in "US":
        raise InputError(src, f"model_ids must be a 1-D array of strings, got {ids.dtype}")
    model_ids = [str(m) for m in ids.tolist()]
    y = check_outcomes(out, model_ids, x.shape[0], src)
    return Dataset(x, y, model_ids, src)


def _read_long_table(path: str) -> tuple[list[Any], list[Any], list[Any]]:
    columns = ("prompt_index", "model_id", "score")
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
        return tuple(table.column(c).to_pylist() for c in columns)  # type: ignore[return-value]
    try:
        with open(path, newline="", encoding="utf-8") as f:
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
    return tuple([r[c] for r in rows] for c in columns)  # type: ignore[return-value]


def load_long(
    embeddings_path: str | os.PathLike[str], scores_path: str | os.PathLike[str]
) -> Dataset:
    """Reads an embeddings ``.npy`` and a long-format score table (CSV or Parquet)."""
    esrc, ssrc = _name(embeddings_path), _name(scores_path)
    x = _check_embeddings(_load_npy(esrc), esrc)
    prompts, models, scores = _read_long_table(ssrc)
    order: dict[str, int] = {}
    cells: dict[tuple[int, int], float] = {}
    for line, (p, m, s) in enumerate(zip(prompts, models, scores, strict=True), start=2):
        try:
            i = int(p)
        except (TypeError, ValueError):
            raise InputError(ssrc, f"prompt_index {p!r} (row {line}) is not an integer") from None
        if not 0 <= i < x.shape[0]:
            raise InputError(
                ssrc, f"prompt_index {i} (row {line}) is out of range for {x.shape[0]} embeddings"
            )
        if m is None or str(m) == "":
            raise InputError(ssrc, f"empty model_id (row {line})")
        try:
            v = math.nan if s is None or s == "" else float(s)
        except (TypeError, ValueError):
            raise InputError(ssrc, f"score {s!r} (row {line}) is not a number") from None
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
    return Dataset(x, check_outcomes(y, ids, x.shape[0], ssrc), ids, ssrc)


def load_dataset(
    data: str | os.PathLike[str] | None = None,
    embeddings: str | os.PathLike[str] | None = None,
    scores: str | os.PathLike[str] | None = None,
) -> Dataset:
    """Reads an evaluation set from ``data`` (.npz) or from ``embeddings`` plus ``scores``."""
    if data is not None:
        if embeddings is not None or scores is not None:
            raise InputError("--data", "give either --data or --embeddings with --scores")
        return load_npz(data)
    if embeddings is None or scores is None:
        raise InputError("--data", "give --data FILE.npz, or --embeddings FILE.npy with --scores")
    return load_long(embeddings, scores)


def load_prices(path: str | os.PathLike[str]) -> Prices:
    """Reads a JSON or TOML price list: {model id: {"input": x, "output": y}}."""
    src = _name(path)
    try:
        if src.endswith(".toml"):
            doc = tomllib.loads(Path(src).read_text(encoding="utf-8"))
        else:
            doc = json.loads(Path(src).read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError) as exc:
        raise InputError(src, f"cannot read ({exc})") from None
    except (ValueError, tomllib.TOMLDecodeError) as exc:
        raise InputError(src, f"cannot parse ({exc})") from None
    if not isinstance(doc, dict):
        raise InputError(src, "expected an object mapping model ids to prices")
    prices: Prices = {}
    for m, entry in doc.items():
        ok = isinstance(entry, dict) and all(
            isinstance(entry.get(k), (int, float))
            and not isinstance(entry.get(k), bool)
            and math.isfinite(entry[k])
            and entry[k] >= 0
            for k in ("input", "output")
        )
        if not ok:
            raise InputError(src, f"price of '{m}' needs numbers 'input' and 'output' >= 0")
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
