"""The embedder kinds by name, each the module that implements it (``OPTIONS`` and
``create(uri)``), as a table of module names: parsing a URI reads a kind's options here
without importing the package that builds embedders, so the two never import each other.

Adding a kind: its module, and one line here.
"""

from __future__ import annotations

import importlib
from types import ModuleType

KIND_MODULES: dict[str, str] = {
    "onnx": "skarvel.embedders.onnx",
    "static": "skarvel.embedders.static",
    "openai": "skarvel.embedders.openai",
}


def kind_module(kind: str) -> ModuleType:
    """The module of the embedder kind ``kind`` (a key of ``KIND_MODULES``)."""
    return importlib.import_module(KIND_MODULES[kind])
