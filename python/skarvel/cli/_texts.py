"""Texts to embeddings for the commands: ``skarvel embed`` and the ``--prompts`` inputs of
``train``, ``evaluate``, ``calibrate`` and ``add-model``.

``--embeddings-cache DIR`` keeps each embedded table as ``DIR/<key>.npy``, the key a hash
of what makes the vectors (the embedder's model file and settings) and of the texts, so
a sweep over settings embeds its prompts once.
"""

from __future__ import annotations

import asyncio
import hashlib
import os
import tempfile
from dataclasses import dataclass

import numpy as np

from skarvel._progress import Progress, no_progress
from skarvel.errors import InputError

# Texts per step of the progress bar (each step is one or more model calls).
_STEP = 256


@dataclass
class Embedded:
    vectors: np.ndarray  # (N, D) float32
    name: str  # the name the embedder answers to
    uri: str


def _cache_path(folder: str, identity: str, texts: list[str]) -> str:
    h = hashlib.sha256(identity.encode())
    for t in texts:
        b = t.encode("utf-8")
        h.update(len(b).to_bytes(8, "little"))
        h.update(b)
    return os.path.join(folder, h.hexdigest()[:40] + ".npy")


def _from_cache(path: str, n: int) -> np.ndarray | None:
    try:
        arr = np.load(path, allow_pickle=False)
    except (OSError, ValueError, EOFError):
        return None
    if (
        not isinstance(arr, np.ndarray)
        or arr.ndim != 2
        or arr.shape[0] != n
        or arr.dtype != np.float32
    ):
        return None
    return arr


def _to_cache(path: str, arr: np.ndarray) -> None:
    folder = os.path.dirname(path)
    try:
        os.makedirs(folder, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=folder, suffix=".tmp")
        with os.fdopen(fd, "wb") as f:
            np.save(f, arr, allow_pickle=False)
        os.replace(tmp, path)
    except OSError as exc:
        raise InputError(folder, f"cannot write to the embeddings cache ({exc.strerror})") from None


def embed_texts(
    uri_text: str | None,
    texts: list[str],
    cache: str | None = None,
    progress: Progress = no_progress,
    named: str | None = None,
) -> Embedded:
    """Embeds ``texts`` with the embedder ``uri_text`` names, or without one with the
    model a checkpoint names (``named``; see ``skarvel.embedders.build_named``). Any
    problem with the URI, the model or the endpoint is a one-line InputError."""
    from skarvel._deps import MissingExtraError
    from skarvel.embedders import (
        Embedder,
        EmbedderError,
        URIError,
        build_embedder,
        build_named,
        parse_uri,
    )
    from skarvel.embedders._base import MissingPackageError

    uri = None
    if uri_text is not None:
        try:
            uri = parse_uri(uri_text)
        except URIError as exc:
            raise InputError("--embedder", str(exc).removeprefix("--embedder: ")) from None
    elif named is None:
        raise InputError("--embedder", "required (e.g. onnx:Xenova/all-MiniLM-L6-v2)")
    where = f"--embedder {uri_text}" if uri_text is not None else "--prompts"

    async def make() -> Embedder:
        if uri is not None:
            return await build_embedder(uri)
        assert named is not None
        found, why = await build_named(named)
        if found is None:
            raise InputError(
                where,
                f"needs --embedder URI (the checkpoint's model '{named}' cannot be loaded: {why})",
            )
        return found

    async def run() -> Embedded:
        emb = await make()
        try:
            path = None if cache is None else _cache_path(cache, emb.identity, texts)
            if path is not None:
                hit = _from_cache(path, len(texts))
                if hit is not None and hit.shape[1] == emb.dim:
                    return Embedded(hit, emb.name, str(uri or named))
            parts = []
            steps = range(0, len(texts), _STEP)
            for start in progress(steps, f"embedding {len(texts):,} texts"):
                parts.append(await emb.embed(texts[start : start + _STEP]))
            out = np.ascontiguousarray(
                np.concatenate(parts) if parts else np.zeros((0, emb.dim)), dtype=np.float32
            )
            if out.shape != (len(texts), emb.dim):
                raise EmbedderError(
                    f"gave shape {out.shape} for {len(texts)} texts of width {emb.dim}"
                )
            if not np.isfinite(out).all():
                raise EmbedderError("gave NaN or infinite values")
            if path is not None:
                _to_cache(path, out)
            return Embedded(out, emb.name, str(uri or named))
        finally:
            await emb.aclose()

    try:
        return asyncio.run(run())
    except MissingPackageError as exc:
        raise MissingExtraError(str(exc)) from None
    except EmbedderError as exc:
        raise InputError(where, str(exc)) from None
