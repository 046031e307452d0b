"""Imports of the optional `train` extra, with one clear message when it is missing."""

from __future__ import annotations

import importlib
from types import ModuleType

EXTRA_HINT = "install the training extra: pip install 'skarvel-core-ext[train]'"
# Import names whose distribution is called differently.
_DISTRIBUTIONS = {"sklearn": "scikit-learn"}


class MissingExtraError(ImportError):
    """A library of the optional `train` extra is not installed."""


def require(module: str, purpose: str) -> ModuleType:
    """Imports ``module`` or raises MissingExtraError naming the extra to install."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        top = module.split(".", 1)[0]
        top = _DISTRIBUTIONS.get(top, top)
        raise MissingExtraError(f"{purpose} needs the package '{top}' ({EXTRA_HINT})") from exc
