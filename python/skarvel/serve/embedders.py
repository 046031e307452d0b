"""Turning prompt text into the embedding a checkpoint was trained with.

Two implementations of one small interface (``name``, ``dim``, ``async embed(texts)``):

* ``StaticEmbedder``: a static embedding model read from a local folder in the model2vec
  layout (``config.json``, ``model.safetensors`` with the tensor ``embeddings`` and
  optionally ``weights`` and ``mapping``, ``tokenizer.json``). A prompt's embedding is the
  mean of its tokens' rows, normalised when the folder's config says so; NumPy and the
  ``tokenizers`` package do all of it, and nothing is ever downloaded.
* ``OpenAIEmbedder``: an OpenAI-compatible ``/v1/embeddings`` endpoint (text-embeddings
  servers, vLLM, Ollama), with batching, a timeout and retries.
"""

from __future__ import annotations

import asyncio
import json
import os
import struct
from pathlib import Path
from typing import Any, Protocol

import numpy as np

from skarvel.serve.config import EmbedderConfig


class EmbedderError(RuntimeError):
    """The embedder could not embed (bad folder, endpoint down, malformed answer)."""


class Embedder(Protocol):
    @property
    def name(self) -> str: ...

    @property
    def dim(self) -> int: ...

    async def embed(self, texts: list[str]) -> np.ndarray: ...

    async def aclose(self) -> None: ...


def names_agree(embedder: str, checkpoint: str) -> bool:
    """Whether an embedder's name matches the name a checkpoint records.

    Exact match, or a bare folder name (no "/") equal to the last part of the recorded
    name: a folder called ``potion-base-8M`` matches ``minishlab/potion-base-8M``.
    """
    if embedder == checkpoint:
        return True
    return "/" not in embedder and checkpoint.rsplit("/", 1)[-1] == embedder


# --- static models ------------------------------------------------------------------

_SAFETENSORS_DTYPES = {
    "F16": "<f2",
    "F32": "<f4",
    "F64": "<f8",
    "I8": "i1",
    "U8": "u1",
    "I16": "<i2",
    "I32": "<i4",
    "I64": "<i8",
}


def read_safetensors(path: str | os.PathLike[str]) -> dict[str, np.ndarray]:
    """Every tensor of a .safetensors file, as NumPy arrays (bf16 widened to float32)."""
    source = os.fspath(path)
    data = Path(source).read_bytes()
    if len(data) < 8:
        raise EmbedderError(f"{source}: not a safetensors file (too short)")
    (n,) = struct.unpack("<Q", data[:8])
    if n > len(data) - 8:
        raise EmbedderError(f"{source}: not a safetensors file (header runs past the end)")
    try:
        header = json.loads(data[8 : 8 + n])
    except (UnicodeDecodeError, json.JSONDecodeError):
        raise EmbedderError(f"{source}: not a safetensors file (header is not JSON)") from None
    if not isinstance(header, dict):
        raise EmbedderError(f"{source}: not a safetensors file (header is not an object)")
    body = memoryview(data)[8 + n :]
    out: dict[str, np.ndarray] = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        try:
            dtype, shape, (begin, end) = info["dtype"], info["shape"], info["data_offsets"]
            count = int(np.prod(shape, dtype=np.int64))
        except (KeyError, TypeError, ValueError):
            raise EmbedderError(f"{source}: tensor '{name}' has a malformed entry") from None
        if dtype == "BF16":
            width = 2
        elif dtype in _SAFETENSORS_DTYPES:
            width = np.dtype(_SAFETENSORS_DTYPES[dtype]).itemsize
        else:
            raise EmbedderError(f"{source}: tensor '{name}' has unsupported dtype {dtype}")
        if not 0 <= begin <= end <= len(body) or end - begin != count * width:
            raise EmbedderError(f"{source}: tensor '{name}' does not fit the file")
        raw = body[begin:end]
        if dtype == "BF16":
            bits = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
            arr = bits.view(np.float32)
        else:
            arr = np.frombuffer(raw, dtype=_SAFETENSORS_DTYPES[dtype]).copy()
        out[name] = arr.reshape(shape)
    return out


class StaticEmbedder:
    """Mean of token vectors from a local model2vec-style folder."""

    def __init__(self, folder: str | os.PathLike[str], name: str | None = None) -> None:
        try:
            from tokenizers import Tokenizer
        except ImportError as exc:  # pragma: no cover - the serve extra installs it
            raise EmbedderError(
                "the static embedder needs the package 'tokenizers' "
                "(install the serve extra: pip install 'skarvel-core-ext[serve]')"
            ) from exc
        root = Path(folder)
        if not root.is_dir():
            raise EmbedderError(f"{root}: the static embedder's folder does not exist")
        for part in ("model.safetensors", "tokenizer.json"):
            if not (root / part).is_file():
                raise EmbedderError(f"{root}: the folder has no {part} (model2vec layout)")
        config: dict[str, Any] = {}
        if (root / "config.json").is_file():
            try:
                config = json.loads((root / "config.json").read_text(encoding="utf-8"))
            except (UnicodeDecodeError, json.JSONDecodeError) as exc:
                raise EmbedderError(f"{root / 'config.json'}: not valid JSON ({exc})") from None
        tensors = read_safetensors(root / "model.safetensors")
        vectors = tensors.get("embeddings")
        if vectors is None or vectors.ndim != 2:
            raise EmbedderError(f"{root}: model.safetensors has no 2-D tensor 'embeddings'")
        try:
            self._tokenizer = Tokenizer.from_file(str(root / "tokenizer.json"))
        except Exception as exc:
            raise EmbedderError(f"{root / 'tokenizer.json'}: cannot be read ({exc})") from None
        self._tokenizer.no_padding()
        max_length = config.get("max_length", 512)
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
        self._normalize = bool(config.get("normalize", False))
        self._unk = self._unk_id()
        self._name = name or str(config.get("model_name") or root.resolve().name)

    def _unk_id(self) -> int | None:
        model = json.loads(self._tokenizer.to_str()).get("model", {})
        token = model.get("unk_token")
        if isinstance(token, str):
            return self._tokenizer.token_to_id(token)
        unk = model.get("unk_id")
        return int(unk) if isinstance(unk, int) else None

    @property
    def name(self) -> str:
        return self._name

    @property
    def dim(self) -> int:
        return int(self._vectors.shape[1])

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
        # A few prompts take microseconds; larger batches leave the event loop free.
        if len(texts) <= 16:
            return self.embed_sync(texts)
        return await asyncio.to_thread(self.embed_sync, texts)

    async def aclose(self) -> None:
        return None


# --- OpenAI-compatible endpoints ------------------------------------------------------


class OpenAIEmbedder:
    """Embeddings from an OpenAI-compatible ``POST {base_url}/embeddings``."""

    def __init__(self, cfg: EmbedderConfig, dim: int | None = None) -> None:
        import aiohttp

        assert cfg.base_url is not None and cfg.model is not None
        self._cfg = cfg
        self._url = f"{cfg.base_url}/embeddings"
        headers = {"authorization": f"Bearer {cfg.api_key}"} if cfg.api_key else {}
        # Made inside the event loop that uses it (build_embedder is a coroutine).
        self._client = aiohttp.ClientSession(
            headers=headers, timeout=aiohttp.ClientTimeout(total=cfg.timeout), trust_env=False
        )
        self._dim = dim if dim is not None else cfg.dim

    @property
    def name(self) -> str:
        assert self._cfg.model is not None
        return self._cfg.name or self._cfg.model

    @property
    def dim(self) -> int:
        if self._dim is None:
            raise EmbedderError("the embedder's dimension is not known yet (call probe first)")
        return self._dim

    async def probe(self) -> int:
        """Learns the dimension from one request (unless the file gave it)."""
        if self._dim is None:
            self._dim = int((await self._post(["dimension probe"])).shape[1])
        return self._dim

    async def _post(self, texts: list[str]) -> np.ndarray:
        import aiohttp

        payload = json.dumps({"model": self._cfg.model, "input": texts}).encode()
        problem = ""
        for attempt in range(self._cfg.retries + 1):
            if attempt:
                await asyncio.sleep(min(1.0, 0.05 * 2**attempt))
            try:
                async with self._client.post(
                    self._url, data=payload, headers={"content-type": "application/json"}
                ) as resp:
                    status = resp.status
                    body = await resp.read()
            except TimeoutError:
                problem = f"no answer within {self._cfg.timeout:g} s"
                continue
            except aiohttp.ClientError as exc:
                problem = f"connection failed ({type(exc).__name__})"
                continue
            if status >= 500 or status == 429:
                problem = f"status {status}"
                continue
            if status != 200:
                raise EmbedderError(f"the embeddings endpoint answered status {status}")
            return self._parse(body, len(texts))
        raise EmbedderError(
            f"the embeddings endpoint failed after {self._cfg.retries + 1} attempts: {problem}"
        )

    @staticmethod
    def _parse(body: bytes, n: int) -> np.ndarray:
        try:
            doc = json.loads(body)
            items = sorted(doc["data"], key=lambda d: d.get("index", 0))
            out = np.array([d["embedding"] for d in items], dtype=np.float32)
        except (ValueError, KeyError, TypeError, AttributeError):
            raise EmbedderError("the embeddings endpoint gave a malformed answer") from None
        if out.ndim != 2 or len(out) != n:
            raise EmbedderError(f"the embeddings endpoint gave {len(out)} vectors for {n} texts")
        return out

    async def embed(self, texts: list[str]) -> np.ndarray:
        step = self._cfg.batch_size
        parts = [self._post(texts[i : i + step]) for i in range(0, len(texts), step)]
        arrays = await asyncio.gather(*parts)
        out = np.concatenate(arrays) if len(arrays) > 1 else arrays[0]
        if self._dim is not None and out.shape[1] != self._dim:
            raise EmbedderError(
                f"the embeddings endpoint gave width {out.shape[1]}, expected {self._dim}"
            )
        return out

    async def aclose(self) -> None:
        await self._client.close()


async def build_embedder(cfg: EmbedderConfig) -> Embedder:
    """The embedder ``cfg`` describes, its dimension known (probed if need be)."""
    if cfg.kind == "static":
        assert cfg.path is not None
        return StaticEmbedder(cfg.path, cfg.name)
    emb = OpenAIEmbedder(cfg)
    try:
        await emb.probe()
    except BaseException:
        await emb.aclose()
        raise
    return emb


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
