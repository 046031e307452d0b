"""``openai``: an OpenAI-compatible ``POST {base_url}/embeddings`` endpoint
(text-embeddings servers, vLLM, Ollama), with batching, a timeout and retries.

Options: ``api_key_env`` (the environment variable holding the key; the key itself is
never part of a URI), ``dim`` (the width, else learnt from one request), ``timeout``
(seconds, default 10), ``retries`` (default 2).
"""

from __future__ import annotations

import asyncio
import json
import os
from typing import Any

import numpy as np

from skarvel.embedders._base import EmbedderError, require_module
from skarvel.embedders.uri import EmbedderURI, OptionParser, float_option, int_option, text_option

# TARGET is the endpoint's base URL, #MODEL the model it is asked for; the width comes
# from one request unless ``dim`` gives it.
TARGET_IS_URL = True
TAKES_MODEL = True
LEARNS_WIDTH = True
OPTIONS: dict[str, OptionParser] = {
    "api_key_env": text_option,
    "dim": int_option(1),
    "timeout": float_option,
    "retries": int_option(0),
}
DEFAULT_BATCH_SIZE = 64
DEFAULT_TIMEOUT = 10.0
DEFAULT_RETRIES = 2


class OpenAIEmbedder:
    """Embeddings from an OpenAI-compatible endpoint. The HTTP session is made on first
    use, inside the event loop that uses it."""

    def __init__(self, uri: EmbedderURI) -> None:
        require_module("aiohttp", "openai")
        assert uri.model is not None
        self._model = uri.model
        self._url = f"{uri.target}/embeddings"
        var = uri.option("api_key_env")
        key = None
        if var is not None:
            key = os.environ.get(var)
            if not key:
                raise EmbedderError(
                    f"the environment variable {var} (api_key_env) is not set or empty"
                )
        self._headers = {"authorization": f"Bearer {key}"} if key else {}
        self._timeout = float(uri.option("timeout", DEFAULT_TIMEOUT))
        if self._timeout <= 0:
            raise EmbedderError("the openai embedder's timeout must be above 0 seconds")
        self._retries = int(uri.option("retries", DEFAULT_RETRIES))
        self._batch_size = int(uri.option("batch_size", DEFAULT_BATCH_SIZE))
        self._name = uri.name or uri.model
        self._dim: int | None = uri.option("dim")
        self._client: Any = None
        self._identity = f"openai:{uri.target}#{uri.model}"

    @property
    def name(self) -> str:
        return self._name

    @property
    def dim(self) -> int:
        if self._dim is None:
            raise EmbedderError("the embedder's dimension is not known yet (call probe first)")
        return self._dim

    @property
    def identity(self) -> str:
        return self._identity

    def _session(self) -> Any:
        if self._client is None:
            import aiohttp

            self._client = aiohttp.ClientSession(
                headers=self._headers,
                timeout=aiohttp.ClientTimeout(total=self._timeout),
                trust_env=False,
            )
        return self._client

    async def probe(self) -> int:
        """Learns the dimension from one request (unless the URI gave it)."""
        if self._dim is None:
            self._dim = int((await self._post(["dimension probe"])).shape[1])
        return self._dim

    async def _post(self, texts: list[str]) -> np.ndarray:
        import aiohttp

        payload = json.dumps({"model": self._model, "input": texts}).encode()
        problem = ""
        for attempt in range(self._retries + 1):
            if attempt:
                await asyncio.sleep(min(1.0, 0.05 * 2**attempt))
            try:
                async with self._session().post(
                    self._url, data=payload, headers={"content-type": "application/json"}
                ) as resp:
                    status = resp.status
                    body = await resp.read()
            except TimeoutError:
                problem = f"no answer within {self._timeout:g} s"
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
            f"the embeddings endpoint failed after {self._retries + 1} attempts: {problem}"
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
        step = self._batch_size
        parts = [self._post(texts[i : i + step]) for i in range(0, len(texts), step)]
        arrays = await asyncio.gather(*parts)
        out = np.concatenate(arrays) if len(arrays) > 1 else arrays[0]
        if self._dim is not None and out.shape[1] != self._dim:
            raise EmbedderError(
                f"the embeddings endpoint gave width {out.shape[1]}, expected {self._dim}"
            )
        return out

    async def aclose(self) -> None:
        if self._client is not None:
            await self._client.close()
            self._client = None


def create(uri: EmbedderURI) -> OpenAIEmbedder:
    return OpenAIEmbedder(uri)
