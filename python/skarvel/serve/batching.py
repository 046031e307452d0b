"""Gathering concurrent text requests into one embedding call and one engine call.

An in-process embedder (``onnx``, ``static``) runs far better on one batch of 32 texts
than on 32 batches of one, and the engine likewise. ``BatchingEmbedder`` wraps such an
embedder: requests put their texts in a queue; one task takes the first waiting request,
gathers more for at most ``wait`` seconds or until ``max_texts`` texts, embeds them all in
a worker thread (the event loop stays free), then routes the rows of requests that share a
checkpoint, cost bias and model filter with one engine call, and hands each request its
rows. Batches run one at a time, so while one embeds the next one fills.
"""

from __future__ import annotations

import asyncio
import contextlib
from dataclasses import dataclass
from typing import Any

import numpy as np

from skarvel.embedders import Embedder, EmbedderURI, LocalEmbedder, build_embedder

RouteKey = tuple[int, float, tuple[str, ...] | None]


@dataclass
class _Request:
    texts: list[str]
    future: asyncio.Future[Any]
    route: tuple[Any, float, tuple[str, ...] | None] | None = None  # (loaded, bias, models)


@dataclass
class Routed:
    """One request's share of a batch: its rows, and the batch's decisions with the
    slice of them that is its own."""

    x: np.ndarray
    decisions: Any
    start: int
    stop: int


@dataclass
class BatchingEmbedder:
    inner: Embedder
    wait: float
    max_texts: int
    route_fn: Any = None  # (loaded, x, bias, models) -> Decisions; set by the service
    _queue: asyncio.Queue[_Request] | None = None
    _task: asyncio.Task[None] | None = None
    batches: int = 0
    texts: int = 0

    @property
    def name(self) -> str:
        return self.inner.name

    @property
    def dim(self) -> int:
        return self.inner.dim

    @property
    def identity(self) -> str:
        return self.inner.identity

    def _submit(self, req: _Request) -> None:
        if self._queue is None:
            self._queue = asyncio.Queue()
            self._task = asyncio.get_running_loop().create_task(self._run())
        self._queue.put_nowait(req)

    async def embed(self, texts: list[str]) -> np.ndarray:
        fut: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
        self._submit(_Request(list(texts), fut))
        out: np.ndarray = await fut
        return out

    async def embed_and_route(
        self, texts: list[str], loaded: Any, bias: float, models: tuple[str, ...] | None
    ) -> Routed:
        fut: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
        self._submit(_Request(list(texts), fut, (loaded, bias, models)))
        out: Routed = await fut
        return out

    async def _gather(self, first: _Request) -> list[_Request]:
        assert self._queue is not None
        batch, n = [first], len(first.texts)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.wait
        while n < self.max_texts:
            if self._queue.empty():
                left = deadline - loop.time()
                if left <= 0:
                    break
                try:
                    req = await asyncio.wait_for(self._queue.get(), left)
                except TimeoutError:
                    break
            else:
                req = self._queue.get_nowait()
            batch.append(req)
            n += len(req.texts)
        return batch

    async def _run(self) -> None:
        assert self._queue is not None
        while True:
            batch = await self._gather(await self._queue.get())
            try:
                await self._process(batch)
            except Exception as exc:  # every request of the batch hears of it
                for req in batch:
                    if not req.future.done():
                        req.future.set_exception(exc)

    async def _process(self, batch: list[_Request]) -> None:
        live = [r for r in batch if not r.future.done()]  # a client may have gone
        if not live:
            return
        texts = [t for r in live for t in r.texts]
        embed = getattr(self.inner, "embed_sync", None)
        if embed is not None:
            x = await asyncio.to_thread(embed, texts)
        else:
            x = await self.inner.embed(texts)
        self.batches += 1
        self.texts += len(texts)
        spans, at = [], 0
        for r in live:
            spans.append((at, at + len(r.texts)))
            at += len(r.texts)
        groups: dict[RouteKey, list[int]] = {}
        for i, r in enumerate(live):
            if r.route is None:
                if not r.future.done():
                    r.future.set_result(x[spans[i][0] : spans[i][1]])
            else:
                loaded, bias, models = r.route
                groups.setdefault((id(loaded), bias, models), []).append(i)
        for members in groups.values():
            loaded, bias, models = live[members[0]].route  # type: ignore[misc]
            rows = np.concatenate([x[spans[i][0] : spans[i][1]] for i in members])
            try:
                dec = self.route_fn(loaded, rows, bias, models)
            except Exception as exc:
                for i in members:
                    if not live[i].future.done():
                        live[i].future.set_exception(exc)
                continue
            at = 0
            for i in members:
                n = spans[i][1] - spans[i][0]
                if not live[i].future.done():
                    live[i].future.set_result(Routed(rows[at : at + n], dec, at, at + n))
                at += n

    async def aclose(self) -> None:
        if self._task is not None:
            self._task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await self._task
            self._task = None
        await self.inner.aclose()


def batching(embedder: Embedder, wait_ms: float, max_texts: int) -> Embedder:
    """``embedder`` wrapped in a ``BatchingEmbedder`` when it computes in process and the
    window is open (``wait_ms`` > 0); else ``embedder`` itself."""
    if wait_ms <= 0 or not isinstance(embedder, LocalEmbedder):
        return embedder
    return BatchingEmbedder(embedder, wait_ms / 1000.0, max_texts)


async def service_embedder(
    uri: EmbedderURI | None, checkpoint_model: str
) -> tuple[Embedder | None, str | None]:
    """The service's embedder: the one ``uri`` names, or without a URI the one the
    checkpoint names when it can be loaded (``skarvel.embedders.build_named``), wrapped
    for batching. Returns it (None when there is none) with, when the checkpoint's model
    could not be loaded, why not. A named uri that fails raises."""
    from skarvel.embedders import build_named
    from skarvel.embedders.uri import DEFAULT_BATCH_MAX_TEXTS, DEFAULT_BATCH_WAIT_MS

    if uri is not None:
        emb = await build_embedder(uri)
        return batching(emb, uri.batch_wait_ms, uri.batch_max_texts), None
    found, why = await build_named(checkpoint_model)
    if found is None:
        return None, why
    return batching(found, DEFAULT_BATCH_WAIT_MS, DEFAULT_BATCH_MAX_TEXTS), None
