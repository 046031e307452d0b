"""What every embedder kind shares: the interface, its error, and the name checks."""

from __future__ import annotations

from typing import Protocol, runtime_checkable

import numpy as np

EMBED_EXTRA_HINT = "install the embed extra: pip install 'skarvel-core-ext[embed]'"


class EmbedderError(RuntimeError):
    """The embedder could not be built or could not embed (bad folder, missing model,
    endpoint down, malformed answer). The message is one line naming what failed."""


class Embedder(Protocol):
    """Turns texts into the (N, D) float32 rows a checkpoint routes."""

    @property
    def name(self) -> str:
        """The model name the embedder answers to (recorded in ``embedding.model``)."""
        ...

    @property
    def dim(self) -> int: ...

    @property
    def identity(self) -> str:
        """Everything that changes the vectors, as text (the embeddings cache's key)."""
        ...

    async def embed(self, texts: list[str]) -> np.ndarray: ...

    async def aclose(self) -> None: ...


class MissingPackageError(EmbedderError):
    """A package of the embed extra is not installed (the message names it)."""


@runtime_checkable
class LocalEmbedder(Protocol):
    """An embedder that computes in this process; ``embed_sync`` may run in any thread."""

    def embed_sync(self, texts: list[str]) -> np.ndarray: ...


@runtime_checkable
class ProbedEmbedder(Protocol):
    """An embedder that learns its width from one request to its endpoint."""

    async def probe(self) -> int: ...


def require_module(module: str, kind: str) -> object:
    """Imports ``module`` for the embedder ``kind`` or raises a one-line EmbedderError."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError:
        top = module.split(".", 1)[0].replace("_", "-")
        raise MissingPackageError(
            f"the {kind} embedder needs the package '{top}' ({EMBED_EXTRA_HINT})"
        ) from None


def names_agree(embedder: str, checkpoint: str) -> bool:
    """Whether an embedder's name matches the name a checkpoint records.

    Exact match, or a bare folder name (no "/") equal to the last part of the recorded
    name: a folder called ``potion-base-8M`` matches ``minishlab/potion-base-8M``.
    """
    if embedder == checkpoint:
        return True
    return "/" not in embedder and checkpoint.rsplit("/", 1)[-1] == embedder


def mismatch(embedder: Embedder, checkpoint_model: str, checkpoint_dim: int) -> str | None:
    """Why ``embedder`` does not fit a checkpoint, or None when it does."""
    if embedder.dim != checkpoint_dim:
        return (
            f"the embedder '{embedder.name}' gives width {embedder.dim}, the checkpoint "
            f"expects {checkpoint_dim}"
        )
    if not names_agree(embedder.name, checkpoint_model):
        return (
            f"the embedder is '{embedder.name}', the checkpoint was trained with "
            f"'{checkpoint_model}'"
        )
    return None
