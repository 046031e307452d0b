"""Hot swap: a new checkpoint is loaded and checked aside, then swapped in at once."""

from __future__ import annotations

import asyncio
import logging
import os
import time
from typing import Any

from skarvel.embedders import mismatch
from skarvel.serve import loaded as loaded_checkpoints
from skarvel.serve.logs import event
from skarvel.serve.state import State


def file_signature(path: str) -> tuple[int, int, int] | None:
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_mtime_ns, st.st_size, st.st_ino)


def check_embedder(state: State, loaded: loaded_checkpoints.LoadedCheckpoint) -> str | None:
    if state.embedder is None or state.cfg.allow_embedder_mismatch:
        return None
    return mismatch(state.embedder, loaded.embedding_model, loaded.dim)


async def reload(state: State, reason: str) -> dict[str, Any]:
    """Loads the checkpoint file again and swaps it in; a bad file leaves the old one serving."""
    async with state.reload_lock:
        path = state.cfg.checkpoint
        state.watch_signature = file_signature(path)
        started = time.time()
        try:
            new = await asyncio.to_thread(
                loaded_checkpoints.load, path, state.cfg.cost_bias, state.cfg.target
            )
            problem = check_embedder(state, new)
            if problem is not None:
                raise ValueError(problem)
            pricing = None
            if state.spend is not None:
                from skarvel.serve.spend import pricing_for

                pricing = await asyncio.to_thread(pricing_for, new, state.files.spend_baseline)
        except Exception as exc:
            detail = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
            state.last_reload = {
                "ok": False,
                "reason": reason,
                "at": started,
                "error": f"{path}: {detail}",
                "serving": state.current.sha256,
            }
            with state.metrics.lock:
                state.metrics.reloads.inc(result="failed")
            event(
                logging.ERROR,
                "reload failed; the previous checkpoint keeps serving",
                reason=reason,
                error=state.last_reload["error"],
                serving=state.current.short_id,
            )
            return state.last_reload
        old = state.current
        state.current = new  # one reference swap: requests already running keep `old`
        if pricing is not None:
            from skarvel.serve.spend import SpendMeter

            state.spend = SpendMeter(state.metrics, pricing)
            if state.budget is not None:
                state.budget.set_curve(new.curve())
        with state.metrics.lock:
            state.metrics.reloads.inc(result="ok")
            set_checkpoint_gauge(state)
        state.last_reload = {
            "ok": True,
            "reason": reason,
            "at": started,
            "serving": new.sha256,
            "previous": old.sha256,
        }
        event(
            logging.INFO,
            "checkpoint swapped in",
            reason=reason,
            checkpoint=new.short_id,
            previous=old.short_id,
            pid=os.getpid(),
        )
        warn_unserved(state, new)
        return state.last_reload


def warn_unserved(state: State, loaded: loaded_checkpoints.LoadedCheckpoint) -> None:
    """Names the checkpoint's models that no upstream serves: the gateway routes around
    them, so a missing settings entry would otherwise go unnoticed."""
    missing = state.models_without_upstream(loaded)
    if missing:
        event(
            logging.WARNING,
            "models without an upstream; the gateway never forwards to them",
            checkpoint=loaded.short_id,
            models=missing,
        )


def set_checkpoint_gauge(state: State) -> None:
    cur = state.current
    state.metrics.checkpoint.clear()
    state.metrics.checkpoint.set(
        1,
        sha256=cur.sha256,
        embedding_model=cur.embedding_model,
        dim=str(cur.dim),
        models=str(len(cur.model_ids)),
    )


async def watch_file(state: State) -> None:
    interval = state.cfg.watch_interval
    while True:
        await asyncio.sleep(interval)
        sig = file_signature(state.cfg.checkpoint)
        if sig is not None and sig != state.watch_signature:
            await reload(state, "file changed")
