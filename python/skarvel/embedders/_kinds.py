"""The embedder kinds by name, each the module that implements it, as a table of module
names: parsing a URI reads a kind's traits here without importing the package that builds
embedders, so the two never import each other.

A kind's module declares what the URI parser and ``build_embedder`` need to know of it:

* ``OPTIONS``: its URI options (name -> parser), beside the ones every kind takes;
* ``create(uri)``: the embedder ``uri`` names;
* ``TARGET_IS_URL`` (default False): TARGET is an ``http://`` or ``https://`` base URL
  (``base_url`` in a table) rather than a folder or model-hub id (``path`` or ``model``);
* ``TAKES_MODEL`` (default False): the URI names the model to ask for after ``#``;
* ``LEARNS_WIDTH`` (default False): the embedder learns its width from one request
  (``probe()``), made by ``build_embedder`` in the event loop, where a kind that loads
  files is created off it.

Adding a kind: its module, and one line in ``KIND_MODULES``.
"""

from __future__ import annotations

import functools
import importlib
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from types import ModuleType
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from skarvel.embedders._base import Embedder

KIND_MODULES: dict[str, str] = {
    "onnx": "skarvel.embedders.onnx",
    "static": "skarvel.embedders.static",
    "openai": "skarvel.embedders.openai",
}


def kind_module(kind: str) -> ModuleType:
    """The module of the embedder kind ``kind`` (a key of ``KIND_MODULES``)."""
    return importlib.import_module(KIND_MODULES[kind])


@dataclass(frozen=True)
class Kind:
    """What a kind's module declares (see the module's docstring)."""

    name: str
    options: Mapping[str, Callable[[Any], Any]]
    create: Callable[[Any], Embedder]
    target_is_url: bool
    takes_model: bool
    learns_width: bool


@functools.cache
def kind_of(kind: str) -> Kind:
    """The traits of the embedder kind ``kind`` (a key of ``KIND_MODULES``)."""
    module = kind_module(kind)
    return Kind(
        name=kind,
        options=module.OPTIONS,
        create=module.create,
        target_is_url=bool(getattr(module, "TARGET_IS_URL", False)),
        takes_model=bool(getattr(module, "TAKES_MODEL", False)),
        learns_width=bool(getattr(module, "LEARNS_WIDTH", False)),
    )


def kinds_with(trait: str) -> str:
    """The kinds that have ``trait`` (a boolean field of ``Kind``), for messages."""
    return " or ".join(k for k in KIND_MODULES if getattr(kind_of(k), trait))
