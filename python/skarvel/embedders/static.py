"""``static``: static embedding models in the model2vec layout (a folder or model-hub id).

The folder holds ``model.safetensors`` (the tensor ``embeddings``, optionally ``weights``
and ``mapping``), ``tokenizer.json`` and optionally ``config.json``. A text's embedding is
the mean of its tokens' rows, normalised when the config says so; NumPy, tokenizers and
safetensors do all of it.

Options: ``normalize`` (overrides the config), ``max_length`` (tokens; default the
config's, else 512), ``revision`` (of a model-hub id).
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import os
from pathlib import Path
from typing import Any

import numpy as np

from skarvel.embedders._base import EmbedderError, require_module
from skarvel.embedders._hub import load_tokenizer, model_folder, read_json
from skarvel.embedders.uri import EmbedderURI, OptionParser, bool_option, int_option, text_option

OPTIONS: dict[str, OptionParser] = {
    "normalize": bool_option,
    "max_length": int_option(1),
    "revision": text_option,
}
# A few texts take microseconds; larger batches leave the event loop free.
_INLINE_TEXTS = 16


def read_safetensors(path: str | os.PathLike[str]) -> dict[str, np.ndarray]:
    """Every tensor of a .safetensors file as NumPy arrays, bf16 widened to float32."""
    st: Any = require_module("safetensors", "static")
    source = os.fspath(path)
    out: dict[str, np.ndarray] = {}
    try:
        with st.safe_open(source, framework="numpy") as f:
            for name in f.keys():
                arr = f.get_tensor(name)
                if arr.dtype.name == "bfloat16":
                    arr = arr.astype(np.float32)
                out[name] = np.asarray(arr)
    except EmbedderError:
        raise
    except Exception as exc:  # safetensors raises its own exception types
        first = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        raise EmbedderError(f"{source}: not a readable safetensors file ({first})") from None
    return out


class StaticEmbedder:
    """Mean of token vectors from a model2vec-style folder."""

    def __init__(self, uri: EmbedderURI) -> None:
        root = model_folder(
            uri.target,
            ["model.safetensors", "tokenizer.json", "config.json"],
            "static",
            uri.option("revision"),
        )
        for part in ("model.safetensors", "tokenizer.json"):
            if not (root / part).is_file():
                raise EmbedderError(f"{root}: the folder has no {part} (model2vec layout)")
        config = read_json(root / "config.json") or {}
        if not isinstance(config, dict):
            raise EmbedderError(f"{root / 'config.json'}: expected a JSON object")
        tensors = read_safetensors(root / "model.safetensors")
        vectors = tensors.get("embeddings")
        if vectors is None or vectors.ndim != 2:
            raise EmbedderError(f"{root}: model.safetensors has no 2-D tensor 'embeddings'")
        self._tokenizer = load_tokenizer(root / "tokenizer.json", "static")
        self._tokenizer.no_padding()
        max_length = uri.option("max_length", config.get("max_length", 512))
        if max_length is None:
            self._tokenizer.no_truncation()
        else:
            self._tokenizer.enable_truncation(int(max_length))
        self._vectors = np.ascontiguousarray(vectors, dtype=np.float32)
        weights = tensors.get("weights")
        mapping = tensors.get("mapping")
        self._weights = None if weights is None else weights.astype(np.float32).reshape(-1)
        self._mapping = None if mapping is None else mapping.astype(np.int64).reshape(-1)
        n_tokens = self._tokenizer.get_vocab_size()
        rows = n_tokens if self._mapping is None else len(self._mapping)
        if self._mapping is None and len(self._vectors) != n_tokens:
            raise EmbedderError(
                f"{root}: {len(self._vectors)} vectors for a vocabulary of {n_tokens} tokens"
            )
        if self._weights is not None and len(self._weights) != rows:
            raise EmbedderError(f"{root}: 'weights' has {len(self._weights)} rows, not {rows}")
        self._normalize = bool(uri.option("normalize", config.get("normalize", False)))
        self._unk = self._unk_id()
        local = Path(uri.target).expanduser().is_dir()
        default = str(config.get("model_name") or root.resolve().name) if local else uri.target
        self._name = uri.name or default
        digest = hashlib.sha256((root / "model.safetensors").read_bytes()).hexdigest()[:16]
        self._identity = f"static:{digest}:{self._normalize}:{max_length}"

    def _unk_id(self) -> int | None:
        model = json.loads(self._tokenizer.to_str()).get("model", {})
        token = model.get("unk_token")
        if isinstance(token, str):
            found = self._tokenizer.token_to_id(token)
            return None if found is None else int(found)
        unk = model.get("unk_id")
        return int(unk) if isinstance(unk, int) else None

    @property
    def name(self) -> str:
        return self._name

    @property
    def dim(self) -> int:
        return int(self._vectors.shape[1])

    @property
    def identity(self) -> str:
        return self._identity

    def embed_sync(self, texts: list[str]) -> np.ndarray:
        out = np.zeros((len(texts), self.dim), dtype=np.float32)
        encodings = self._tokenizer.encode_batch(texts, add_special_tokens=False)
        for i, enc in enumerate(encodings):
            ids = np.asarray(enc.ids, dtype=np.int64)
            if self._unk is not None:
                ids = ids[ids != self._unk]
            if ids.size == 0:
                continue
            rows = self._vectors[ids if self._mapping is None else self._mapping[ids]]
            if self._weights is not None:
                rows = rows * self._weights[ids][:, None]
            out[i] = rows.mean(axis=0)
        if self._normalize:
            out /= np.linalg.norm(out, axis=1, keepdims=True) + np.float32(1e-32)
        return out

    async def embed(self, texts: list[str]) -> np.ndarray:
        if len(texts) <= _INLINE_TEXTS:
            return self.embed_sync(texts)
        return await asyncio.to_thread(self.embed_sync, texts)

    async def aclose(self) -> None:
        return None


def create(uri: EmbedderURI) -> StaticEmbedder:
    return StaticEmbedder(uri)
