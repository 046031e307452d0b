"""The one check of embeddings every front end uses, with one wording per kind of failure.

``check_embeddings`` refuses, in this order: a shape of the wrong number of dimensions, a
dtype that holds no real numbers, a width other than the checkpoint's, and rows holding NaN
or infinity (named). Each failure is an ``EmbeddingError`` (a ValueError; a TypeError too
for the dtype) whose message is ``<input_name>: <problem>``, like scikit-learn's
``check_array(..., input_name=)``: the library raises it as it is,
the commands as an ``InputError`` naming the file, Ray's workers as it is, naming the
column. Hot paths test the conditions themselves and raise the same errors through the
``*_error`` functions, so the wording stays in this file.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

# The longest list of rows a message spells out.
_SHOWN_ROWS = 8


class EmbeddingError(ValueError):
    """Embeddings that cannot be routed; ``kind`` says which check failed."""

    def __init__(self, kind: str, message: str, rows: Sequence[int] = ()) -> None:
        super().__init__(message)
        self.kind = kind
        self.rows = tuple(rows)

    def __reduce__(self) -> tuple[type[EmbeddingError], tuple[str, str, tuple[int, ...]]]:
        # Ray carries a worker's error to the driver by pickling it.
        return (type(self), (self.kind, str(self), self.rows))


class EmbeddingTypeError(EmbeddingError, TypeError):
    """Embeddings that hold no real numbers."""


def _dims(ndim: Sequence[int]) -> str:
    words = {1: "1-D (one embedding)", 2: "2-D (a batch, one row per embedding)"}
    return " or ".join(words.get(n, f"{n}-D") for n in ndim)


def dimensions_error(input_name: str, got: int, allowed: Sequence[int]) -> EmbeddingError:
    return EmbeddingError(
        "dimensions", f"{input_name}: {got} dimensions, expected {_dims(allowed)}"
    )


def dtype_error(input_name: str, dtype: np.dtype[Any]) -> EmbeddingError:
    return EmbeddingTypeError("dtype", f"{input_name}: dtype {dtype} holds no real numbers")


def width_error(input_name: str, got: int, expected: int | None) -> EmbeddingError:
    """``expected`` None: any width of at least one value."""
    if expected is None:
        return EmbeddingError("width", f"{input_name}: width {got}, expected at least 1")
    return EmbeddingError(
        "width",
        f"{input_name}: width {got}, but the checkpoint expects {expected} values per embedding",
    )


def nonfinite_error(input_name: str, rows: Sequence[int], note: str = "") -> EmbeddingError:
    """``rows``: the rows at fault (empty for one embedding); ``note`` says how rows are
    counted where that is not obvious."""
    if not rows:
        return EmbeddingError("finite", f"{input_name}: NaN or infinite values{note}")
    shown = ", ".join(str(i) for i in rows[:_SHOWN_ROWS])
    more = f" and {len(rows) - _SHOWN_ROWS} more" if len(rows) > _SHOWN_ROWS else ""
    which = f"row {shown}" if len(rows) == 1 else f"rows {shown}{more}"
    return EmbeddingError("finite", f"{input_name}: NaN or infinite values in {which}{note}", rows)


def nonfinite_rows(x: np.ndarray) -> np.ndarray:
    """The rows of 2-D ``x`` that hold NaN or infinity (int64, ascending).

    A row sum is non-finite whenever the row holds NaN or infinity, so only rows whose sum
    is (also rows whose finite values overflow the sum) are checked value by value: the
    scan needs one number per row of working memory, not one flag per value.
    """
    with np.errstate(over="ignore", invalid="ignore"):
        candidates = np.flatnonzero(~np.isfinite(x.sum(axis=1)))
    if candidates.size == 0:
        return candidates.astype(np.int64)
    return candidates[~np.isfinite(x[candidates]).all(axis=1)].astype(np.int64)


def check_embeddings(
    x: Any,
    *,
    input_name: str = "embeddings",
    dim: int | None = None,
    ndim: Sequence[int] = (2,),
    note: str = "",
) -> np.ndarray:
    """``x`` as an array of real numbers (integers as float64), checked as described
    above; ``dim`` is the width the checkpoint expects (None: any width of at least 1)."""
    a = x if type(x) is np.ndarray else np.asarray(x)
    if a.ndim not in ndim:
        raise dimensions_error(input_name, a.ndim, ndim)
    if a.dtype.kind not in "fiu":
        raise dtype_error(input_name, a.dtype)
    width = a.shape[-1]
    if (dim is None and width == 0) or (dim is not None and width != dim):
        raise width_error(input_name, width, dim)
    if a.dtype.kind != "f":
        a = a.astype(np.float64)
    if a.ndim == 1:
        if not np.isfinite(a).all():
            raise nonfinite_error(input_name, (), note)
        return a
    bad = nonfinite_rows(a)
    if bad.size:
        raise nonfinite_error(input_name, bad.tolist(), note)
    return a
