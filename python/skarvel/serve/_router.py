"""Old import path of ``skarvel.serve.loaded``; kept for code that imports from it."""

from __future__ import annotations

from skarvel.serve.loaded import (  # noqa: F401
    LoadedCheckpoint as Loaded,
)
from skarvel.serve.loaded import (  # noqa: F401
    load,
    read_checkpoint,
)
