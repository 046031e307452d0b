"""Reading tables of prompt texts and their scores (CSV, Parquet, JSON Lines).

Two layouts, told apart by their columns:

* wide: a text column (``prompt`` unless named otherwise) and one score column per model
  id (an optional ``prompt_id`` column is ignored);
* long: the columns ``prompt_id``, ``model_id``, ``score`` and the text column, one row per
  (prompt, model); prompts and models appear in the order of their first row.

Scores are numbers in [0, 1], ``True``/``False`` (read as 1/0), or empty for not
evaluated. Every problem is an ``InputError`` naming the file, before anything is written.
"""

from __future__ import annotations

import csv
import io
import json
import math
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

from skarvel._deps import require
from skarvel.errors import InputError
from skarvel.inputs import _show, regular_file_size, score_value

DEFAULT_TEXT_COLUMN = "prompt"
LONG_COLUMNS = ("prompt_id", "model_id", "score")
FORMATS = ".csv, .parquet or .jsonl"


@dataclass
class PromptTable:
    """Texts in prompt order, with their (N, M) scores when the table has any."""

    texts: list[str]
    outcomes: np.ndarray
    model_ids: list[str]
    source: str


@dataclass
class _Columns:
    names: list[str]
    values: dict[str, list[Any]]
    first_row: int  # the number of the first data row in messages
    row_word: str


def _utf8_problem(exc: UnicodeDecodeError, line: int | None = None) -> str:
    where = f" on line {line}" if line is not None else f" at byte {exc.start}"
    return f"not UTF-8 text ({exc.reason}{where}); save the file as UTF-8"


def _read_csv(path: str) -> _Columns:
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as exc:
        raise InputError(path, f"cannot read ({exc.strerror})") from None
    try:
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        line = raw[: exc.start].count(b"\n") + 1
        raise InputError(path, _utf8_problem(exc, line)) from None
    try:
        reader = csv.reader(io.StringIO(text, newline=""))
        header = next(reader, None)
        if header is None:
            raise InputError(path, "empty file (expected a header row)")
        rows = list(reader)
    except csv.Error as exc:
        raise InputError(path, f"cannot read as CSV ({exc})") from None
    values: dict[str, list[Any]] = {h: [] for h in header}
    if len(values) != len(header):
        raise InputError(path, "the header names a column twice")
    for n, row in enumerate(rows, start=2):
        if len(row) != len(header):
            if not row:
                continue
            raise InputError(path, f"row {n} has {len(row)} fields, the header {len(header)}")
        for h, v in zip(header, row, strict=True):
            values[h].append(v)
    return _Columns(header, values, 2, "line")


def _read_jsonl(path: str) -> _Columns:
    try:
        with open(path, "rb") as f:
            lines = f.read().splitlines()
    except OSError as exc:
        raise InputError(path, f"cannot read ({exc.strerror})") from None
    records: list[tuple[int, dict[str, Any]]] = []
    for n, line in enumerate(lines, start=1):
        try:
            text = line.decode("utf-8-sig" if n == 1 else "utf-8")
        except UnicodeDecodeError as exc:
            raise InputError(path, _utf8_problem(exc, n)) from None
        if not text.strip():
            continue
        try:
            doc = json.loads(text)
        except json.JSONDecodeError as exc:
            raise InputError(path, f"line {n} is not JSON ({exc.msg})") from None
        if not isinstance(doc, dict):
            raise InputError(path, f"line {n} is not a JSON object")
        records.append((n, doc))
    names: list[str] = []
    for _, doc in records:
        names += [k for k in doc if k not in names]
    values = {k: [doc.get(k) for _, doc in records] for k in names}
    columns = _Columns(names, values, 1, "line")
    columns.values["\0line"] = [n for n, _ in records]
    return columns


def _read_parquet(path: str) -> _Columns:
    pq = require("pyarrow.parquet", "reading Parquet files")
    arrow_error = require("pyarrow", "reading Parquet files").ArrowException
    try:
        table = pq.read_table(path)
    except (OSError, ValueError, arrow_error) as exc:
        raise InputError(path, f"cannot read as Parquet ({exc})") from None
    names = list(table.column_names)
    return _Columns(names, {c: table.column(c).to_pylist() for c in names}, 0, "row")


def _read(path: str) -> _Columns:
    regular_file_size(path)
    lower = path.lower()
    if lower.endswith(".csv"):
        return _read_csv(path)
    if lower.endswith((".jsonl", ".ndjson")):
        return _read_jsonl(path)
    if lower.endswith(".parquet"):
        return _read_parquet(path)
    raise InputError(path, f"unknown table format; give {FORMATS}")


def _row_numbers(cols: _Columns, n: int) -> Iterator[int]:
    lines = cols.values.get("\0line")
    if lines is not None:
        yield from lines
    else:
        yield from range(cols.first_row, cols.first_row + n)


def _text(value: Any, where: str, path: str) -> str:
    if isinstance(value, bytes):
        try:
            value = value.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise InputError(path, f"{where}: {_utf8_problem(exc)}") from None
    if value is None or (isinstance(value, float) and math.isnan(value)):
        value = ""
    if not isinstance(value, str):
        raise InputError(path, f"{where}: the text is not a string ({_show(value)})")
    if not value.strip():
        raise InputError(path, f"{where}: empty text")
    return value


def _score(value: Any, where: str, path: str) -> float:
    try:
        v = score_value(value)
    except (TypeError, ValueError):
        raise InputError(path, f"{where}: score {_show(value)} is not a number") from None
    if not (math.isnan(v) or 0.0 <= v <= 1.0):
        raise InputError(
            path,
            f"{where}: score {_show(value)} is outside [0, 1] (leave it empty for not evaluated)",
        )
    return v


def read_prompts(
    path: str, text_column: str = DEFAULT_TEXT_COLUMN, *, scores: bool = True
) -> PromptTable:
    """The texts (and, when ``scores``, the score matrix) of a prompt table."""
    from skarvel.inputs import check_outcomes

    cols = _read(path)
    if text_column not in cols.names:
        raise InputError(
            path,
            f"no text column '{text_column}' (columns: {', '.join(cols.names) or 'none'}; "
            "name another with --text-column)",
        )
    n = len(cols.values[text_column])
    rows = list(_row_numbers(cols, n))
    word = cols.row_word
    long = all(c in cols.names for c in ("model_id", "score"))
    if not long:
        texts = [
            _text(v, f"{word} {r}", path)
            for v, r in zip(cols.values[text_column], rows, strict=True)
        ]
        ids = [c for c in cols.names if c not in (text_column, "prompt_id")]
        if not scores:
            return PromptTable(texts, np.zeros((len(texts), 0)), [], path)
        if not ids:
            raise InputError(
                path,
                "no score columns (wide: one column per model id beside the text; long: "
                f"{', '.join(LONG_COLUMNS)} and the text)",
            )
        y = np.array(
            [
                [_score(cols.values[m][i], f"{word} {rows[i]}, model '{m}'", path) for m in ids]
                for i in range(n)
            ],
            dtype=np.float64,
        ).reshape(n, len(ids))
    else:
        key_column = "prompt_id" if "prompt_id" in cols.names else text_column
        prompt_of: dict[Any, int] = {}
        texts = []
        model_of: dict[str, int] = {}
        cells: dict[tuple[int, int], float] = {}
        for i, r in enumerate(rows):
            where = f"{word} {r}"
            text = _text(cols.values[text_column][i], where, path)
            key = cols.values[key_column][i]
            if key is None or key == "":
                raise InputError(path, f"{where}: empty prompt_id")
            p = prompt_of.setdefault(key, len(prompt_of))
            if p == len(texts):
                texts.append(text)
            elif texts[p] != text:
                raise InputError(path, f"{where}: prompt_id {_show(key)} has two different texts")
            m = cols.values["model_id"][i]
            if m is None or str(m) == "":
                raise InputError(path, f"{where}: empty model_id")
            j = model_of.setdefault(str(m), len(model_of))
            if (p, j) in cells:
                raise InputError(
                    path, f"{where}: a second score for prompt {_show(key)} and model '{m}'"
                )
            cells[(p, j)] = _score(cols.values["score"][i], where, path)
        ids = list(model_of)
        y = np.full((len(texts), len(ids)), np.nan)
        for (p, j), v in cells.items():
            y[p, j] = v
        if not scores:
            return PromptTable(texts, np.zeros((len(texts), 0)), [], path)
    if not texts:
        raise InputError(path, "no prompts")
    if scores and not ids:
        raise InputError(path, "no scores")
    return PromptTable(texts, check_outcomes(y, ids, len(texts), path), ids, path)
