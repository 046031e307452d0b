"""Train, extend and judge routers for ``skarvel_core_ext``.

``import skarvel`` needs only NumPy and the extension. Training, plotting and the file
readers for Parquet import their libraries when they are first used; install them with
``pip install 'skarvel-core-ext[train]'``.
"""

from __future__ import annotations

from skarvel.checkpoint import (
    NORMALIZATIONS,
    assign_clusters,
    build_checkpoint,
    engine_for,
    model_entry,
    normalize,
    normalize_rows,
    write_checkpoint,
)
from skarvel.errors import InputError

__all__ = [
    "NORMALIZATIONS",
    "InputError",
    "assign_clusters",
    "build_checkpoint",
    "engine_for",
    "model_entry",
    "normalize",
    "normalize_rows",
    "write_checkpoint",
]
