"""Loading MessagePack checkpoints from files and from bytes, against plain copies.

    make bench-load

For each size (clusters x dimensions, float32 centres) the benchmark writes one
MessagePack checkpoint to a temporary folder, reads it once so that it sits in the page
cache, and then times, best of several rounds in this one process (the four calls take
turns within each round):

  load_checkpoint(path)              the module reads the file and parses it
  read_bytes + from_msgpack_bytes    Path(path).read_bytes() in Python, then the parser
  from_msgpack_bytes(data)           the parser alone, bytes already in memory
  NumPy copy                         np.frombuffer(data, np.uint8).copy(): one plain copy
                                     of the same number of bytes into new memory

and prints each as MB/s of checkpoint bytes, with two ratios: the file path against
reading the bytes in Python and parsing them (target: at least 1.0), and the parser
against the plain copy (target: at least 0.33).
"""

from __future__ import annotations

import gc
import os
import pathlib
import statistics
import struct
import tempfile
import time

import numpy as np

import skarvel_core_ext as sk
from machine import cpu_model

SEED = 1234
SIZES = [(1024, 1536), (4096, 4096)]
N_MODELS = 16


# A minimal MessagePack encoder for the types a checkpoint holds; building a 64 MB
# checkpoint through JSON text would take far longer than the measurement.
def _str(s: str) -> bytes:
    b = s.encode()
    return (bytes([0xA0 | len(b)]) if len(b) < 32 else b"\xd9" + bytes([len(b)])) + b


def _int(n: int) -> bytes:
    return bytes([n]) if 0 <= n < 128 else b"\xd2" + struct.pack(">i", n)


def _f32(x: float) -> bytes:
    return b"\xca" + struct.pack(">f", x)


def _map(entries: list[tuple[str, bytes]]) -> bytes:
    return bytes([0x80 | len(entries)]) + b"".join(_str(k) + v for k, v in entries)


def _array(items: list[bytes]) -> bytes:
    return b"\xdc" + struct.pack(">H", len(items)) + b"".join(items)


def checkpoint_bytes(k: int, d: int, rng: np.random.Generator) -> bytes:
    centers = rng.normal(size=(k, d)).astype("<f4").tobytes()
    models = [
        _map(
            [
                ("model_id", _str(f"provider{i % 4}/model-{i}")),
                ("cost_per_1m_input_tokens", _f32(rng.uniform(0.05, 30.0))),
                ("cost_per_1m_output_tokens", _f32(rng.uniform(0.05, 30.0))),
                ("error_rates", _array([_f32(r) for r in rng.uniform(0.0, 0.6, size=k)])),
            ]
        )
        for i in range(N_MODELS)
    ]
    return _map(
        [
            ("version", _str("2.0")),
            (
                "embedding",
                _map([("model", _str("bench/embedder")), ("dtype", _str("float32"))]),
            ),
            ("clustering", _map([("n_clusters", _int(k))])),
            ("routing", _map([])),
            ("models", _array(models)),
            (
                "cluster_centers",
                _map(
                    [
                        ("rows", _int(k)),
                        ("cols", _int(d)),
                        ("data", b"\xc6" + struct.pack(">I", len(centers)) + centers),
                    ]
                ),
            ),
            ("metrics", _map([])),
        ]
    )


def timed(calls: dict, repeat: int) -> dict[str, tuple[float, float]]:
    """Best and median seconds per call of each function. The calls take turns, round
    after round, so that a busy machine slows all of them alike; results are dropped
    between calls."""
    times: dict[str, list[float]] = {name: [] for name in calls}
    for _ in range(repeat):
        for name, fn in calls.items():
            gc.collect()
            gc.disable()
            try:
                start = time.perf_counter()
                result = fn()
                times[name].append(time.perf_counter() - start)
            finally:
                gc.enable()
            del result
    return {name: (min(t), statistics.median(t)) for name, t in times.items()}


def main() -> None:
    rng = np.random.default_rng(SEED)
    print(f"CPU: {cpu_model()}; {os.cpu_count()} logical CPUs; seed {SEED}; float32 centres")
    print("MB/s of checkpoint bytes (best of the runs; median in brackets)\n")
    header = (
        f"{'K x D':>11} {'MB':>6}  {'load_checkpoint':>17} {'read_bytes+parse':>17} "
        f"{'from_msgpack_bytes':>19} {'NumPy copy':>17}  {'file/py':>7} {'parse/copy':>10}"
    )
    print(header)
    with tempfile.TemporaryDirectory() as folder:
        for k, d in SIZES:
            data = checkpoint_bytes(k, d, rng)
            path = pathlib.Path(folder) / f"cp-{k}x{d}.msgpack"
            path.write_bytes(data)
            cp = sk.load_checkpoint(str(path))  # warms the page cache, checks the bytes
            assert cp.n_clusters == k and cp.feature_dim == d
            del cp
            mb = len(data) / 1e6
            repeat = 21 if len(data) < 32e6 else 9
            runs = timed(
                {
                    "file": lambda p=str(path): sk.load_checkpoint(p),
                    "python": lambda p=path: sk.SkarvelCheckpoint.from_msgpack_bytes(
                        p.read_bytes()
                    ),
                    "parse": lambda b=data: sk.SkarvelCheckpoint.from_msgpack_bytes(b),
                    "copy": lambda b=data: np.frombuffer(b, np.uint8).copy(),
                },
                repeat,
            )

            def cell(name: str, width: int, runs=runs, mb=mb) -> str:
                best, median = runs[name]
                return f"{mb / best:>{width - 8}.0f} ({mb / median:>5.0f})"

            file_vs_python = runs["python"][0] / runs["file"][0]
            parse_vs_copy = runs["copy"][0] / runs["parse"][0]
            print(
                f"{k:>5} x {d:<4} {mb:>6.1f}  {cell('file', 17)} {cell('python', 17)} "
                f"{cell('parse', 19)} {cell('copy', 17)}  {file_vs_python:>6.2f}x "
                f"{parse_vs_copy:>9.2f}x"
            )
    print("\ntargets: file/py >= 1.00 (load_checkpoint no slower than read_bytes + parse),")
    print("         parse/copy >= 0.33 (the parser at least a third of a plain copy's speed)")


if __name__ == "__main__":
    main()
