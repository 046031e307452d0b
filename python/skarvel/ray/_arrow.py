"""Arrow batches to NumPy arrays: the embedding and outcome columns of a Ray batch.

Bad input raises ValueError naming the column (and the row, counted within its batch).
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from skarvel.validation import nonfinite_error, nonfinite_rows, width_error

if TYPE_CHECKING:
    import pyarrow as pa


def _arrow_dtype_name(value_type: Any) -> str:
    try:
        return str(np.dtype(value_type.to_pandas_dtype()).name)
    except (NotImplementedError, TypeError):
        return str(value_type)


def embedding_matrix(table: pa.Table, column: str, dtype: str, dim: int) -> np.ndarray:
    """The embedding column of an Arrow batch as one (rows, dim) array, without copying
    when the batch is one chunk.

    The column must be a fixed-size list or one-dimensional tensor column of ``dtype``
    values, ``dim`` wide, without missing rows; otherwise ValueError naming the column.
    """
    import pyarrow as pa

    if column not in table.column_names:
        raise ValueError(
            f"embedding column '{column}' not found; the dataset has the columns "
            f"{', '.join(table.column_names) or '(none)'}"
        )
    col = table.column(column)
    typ = col.type
    shape = getattr(typ, "shape", None) if isinstance(typ, pa.ExtensionType) else None
    if pa.types.is_fixed_size_list(typ):
        width, value_type, tensor = typ.list_size, typ.value_type, False
    elif shape is not None and len(shape) == 1 and hasattr(typ.storage_type, "value_type"):
        width, value_type, tensor = shape[0], typ.storage_type.value_type, True
    else:
        raise ValueError(
            f"embedding column '{column}' must be a fixed-size list or a one-dimensional "
            f"tensor column, not {typ}"
        )
    found = _arrow_dtype_name(value_type)
    if found != dtype:
        raise ValueError(
            f"embedding column '{column}' holds {found} values, but the checkpoint routes "
            f"{dtype} embeddings; cast the column to {dtype}"
        )
    if width != dim:
        raise width_error(f"embedding column '{column}'", width, dim)
    if col.null_count:
        raise ValueError(f"embedding column '{column}' has {col.null_count} missing rows")
    parts = []
    for chunk in col.chunks:
        if tensor:
            parts.append(chunk.to_numpy(zero_copy_only=False))
        else:
            parts.append(chunk.flatten().to_numpy(zero_copy_only=False).reshape(-1, dim))
    if not parts:
        return np.empty((0, dim), dtype=dtype)
    x = parts[0] if len(parts) == 1 else np.concatenate(parts)
    x = np.ascontiguousarray(x.reshape(-1, dim), dtype=dtype)
    bad = nonfinite_rows(x)
    if bad.size:
        # A batch does not know where it sits in the dataset, so rows are counted within it.
        note = f" (rows counted within this {len(x)}-row batch)"
        raise nonfinite_error(f"embedding column '{column}'", bad.tolist(), note)
    return x


def _batch_row(row: int, rows: int) -> str:
    # A batch does not know where it sits in the dataset, so rows are counted within it.
    return f"row {row} of this {rows}-row batch (rows counted within the batch)"


def outcome_matrix(table: pa.Table, columns: Sequence[str]) -> np.ndarray:
    """The outcome columns of an Arrow batch as (rows, len(columns)) float64, NaN for a
    missing value.

    Raises ValueError naming a column that is absent or not numeric, or the column and row
    of the first value outside [0, 1] (the rule that training's inputs follow).
    """
    import pyarrow as pa

    out = np.empty((table.num_rows, len(columns)), dtype=np.float64)
    for j, name in enumerate(columns):
        if name not in table.column_names:
            raise ValueError(f"outcome column '{name}' not found in the dataset")
        col = table.column(name)
        if not (pa.types.is_floating(col.type) or pa.types.is_integer(col.type)):
            raise ValueError(f"outcome column '{name}' must be numeric, not {col.type}")
        out[:, j] = col.to_numpy().astype(np.float64, copy=False)
        bad = np.flatnonzero(~np.isnan(out[:, j]) & ~((out[:, j] >= 0.0) & (out[:, j] <= 1.0)))
        if bad.size:
            i = int(bad[0])
            raise ValueError(
                f"outcome column '{name}' holds {float(out[i, j])!r} in "
                f"{_batch_row(i, len(out))}, outside [0, 1] (use null or NaN for not evaluated)"
            )
    return out
