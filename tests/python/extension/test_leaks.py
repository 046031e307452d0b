"""Long-running use must not leak: every entry point, including its failing paths, is
called many times and neither Python's allocations nor the process's memory may grow.
"""

from __future__ import annotations

import gc
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

import skarvel_core_ext as sk
from support.checkpoints import checkpoint_doc, load

DIM = 128


def _rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Workload:
    """One round of everything a long-lived service might call, successes and failures.

    The sizes are chosen so that leaking any one result, checkpoint, buffer or message
    per round adds up to megabytes over the rounds a test runs.
    """

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.cp32 = load(checkpoint_doc(n_clusters=32, dim=DIM, seed=1))
        self.cp64 = load(checkpoint_doc(n_clusters=32, dim=DIM, dtype="float64", seed=2))
        self.engine32 = sk.Skarvel32.from_checkpoint(self.cp32)
        self.engine64 = sk.Skarvel64.from_checkpoint(self.cp64)
        rng = np.random.default_rng(3)
        self.batch32 = rng.normal(size=(64, DIM)).astype(np.float32)
        self.batch64 = rng.normal(size=(64, DIM))
        self.json_text = self.cp32.to_json_string()
        self.msgpack = self.cp64.to_msgpack_bytes()
        self.bad_row = self.batch32.copy()
        self.bad_row[40, 0] = np.nan
        self.json_path = str(folder / "cp.json")
        self.msgpack_path = str(folder / "cp.msgpack")

    def failing(self, call, *args) -> None:
        try:
            call(*args)
        except (ValueError, RuntimeError, IndexError, TypeError):
            return
        raise AssertionError(f"{call!r} did not fail")

    def round(self) -> None:
        e32, e64 = self.engine32, self.engine64
        e32.route(self.batch32[0], 0.3, ["acme/large", "other/mid"])
        e64.route(self.batch64[0])
        e32.route(self.batch64[1])  # converted on the second dispatch pass
        assert len(e32.route_batch(self.batch32)) == 64
        assert len(e64.route_batch(self.batch64, cost_bias=1.0)) == 64
        assert len(e32.route_arrays(self.batch32, 0.3, ["acme/large"])[2]) == 64
        assert len(e64.route_arrays(self.batch64)[1]) == 64
        e32.get_supported_models()
        self.failing(e32.route, self.batch32[0][:10])
        self.failing(e32.route_batch, self.bad_row)
        self.failing(e32.route_arrays, self.bad_row)
        self.failing(e32.route, [0.0] * DIM)
        self.failing(sk.Skarvel32.from_checkpoint, self.cp64)

        cp = sk.SkarvelCheckpoint.from_json_string(self.json_text)
        cp.validate()
        _ = cp.cluster_centers, [m.error_rates for m in cp.models]
        cp.to_json_file(self.json_path)
        cp.to_msgpack_file(self.msgpack_path)
        sk.load_checkpoint(self.json_path)
        sk.load_checkpoint(self.msgpack_path)
        sk.SkarvelCheckpoint.from_msgpack_bytes(self.msgpack).to_msgpack_bytes()
        self.failing(sk.SkarvelCheckpoint.from_json_string, self.json_text[:-40])
        self.failing(sk.SkarvelCheckpoint.from_msgpack_bytes, self.msgpack[:-1])
        self.failing(sk.SkarvelCheckpoint.from_msgpack_bytes, self.msgpack[:30])
        self.failing(sk.load_checkpoint, str(self.folder / "missing.json"))
        self.failing(cp.to_json_file, str(self.folder / "no-such-folder" / "cp.json"))


def test_repeated_calls_do_not_grow_memory(tmp_path):
    work = Workload(tmp_path)
    # Let caches, free lists and the allocator settle first: the interpreter's own
    # allocations around raising exceptions keep creeping up for a few hundred rounds
    # before they level off.
    for _ in range(200):
        work.round()
    gc.collect()

    # A leak grows memory in every window; the interpreter's settling does not (nor does
    # the allocator taking a new arena or mapping once, which moves the resident size by
    # a megabyte or two in one window). Any object leaked once per round shows as at
    # least 100 blocks in each window.
    object_growth, block_growth, rss_growth = [], [], []
    for _ in range(3):
        objects, blocks, rss = len(gc.get_objects()), sys.getallocatedblocks(), _rss_bytes()
        for _ in range(100):
            work.round()
        gc.collect()
        object_growth.append(len(gc.get_objects()) - objects)
        block_growth.append(sys.getallocatedblocks() - blocks)
        rss_growth.append(_rss_bytes() - rss)

    assert min(object_growth) <= 5, object_growth
    assert min(block_growth) < 50, block_growth
    # One leaked float64 checkpoint per round alone would be 100 * 32 KiB = 3.1 MiB in
    # every window; native memory lost at 7 KiB a round shows as 700 KiB in each.
    assert min(rss_growth) < 700 * 1024, rss_growth


def test_nanobind_reports_no_leaks_at_exit(tmp_path):
    script = f"""
import sys
# This folder for test_leaks, the one above it for the support package it imports.
sys.path[:0] = [{str(Path(__file__).parent)!r}, {str(Path(__file__).parents[1])!r}]
from pathlib import Path
from test_leaks import Workload
work = Workload(Path({str(tmp_path)!r}))
for _ in range(3):
    work.round()
# Keep objects of every class alive until interpreter shutdown.
kept = [work, work.cp32.embedding, work.cp32.models, work.engine32.route(work.batch32[0]),
        work.engine64.route_arrays(work.batch64)]
"""
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert "leak" not in result.stderr, result.stderr
