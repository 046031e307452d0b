"""route / route_batch against the nearest-centre routing a user would write with NumPy,
faiss and scikit-learn.

    make bench-py                                      # installs requirements/bench.txt first
    make bench-py BENCH_PY_ARGS="--save old.json"      # keep this build's times ...
    make bench-py BENCH_PY_ARGS="--baseline old.json"  # ... and compare a later build to them

Sizes are clusters x dimensions x models (K x D x M), float32 (--dtype float64 runs the
float64 engine; faiss then works on float32 copies), batches of 4096 rows. Two data sets,
seeded per data set and size:

  realistic    unit-length embedding-like vectors drawn around k-means-like centres (each
               centre is the mean of 16 members of its cluster, clusters grouped in topics),
               about as loose as a k-means clustering of sentence embeddings: for most
               queries the squared distances to the nearest and the second-nearest centre
               are only a few to ~25 per cent apart. The script prints the measured
               silhouette and the distribution of that gap, so the looseness is shown.
  adversarial  centres packed around one point and queries far from it, so that every centre
               is nearly equidistant from every query (gaps of ~1e-4 and below), and one
               centre in eight is an exact copy of another (exact ties, lowest index wins).
  packed       the same, with every centre within a hair of every other (each coordinate
               moved by ~1e-5 of the centres' length): no bound can tell them apart, every
               row is a near-tie for a matrix product, and the filter keeps every centre.

Every implementation returns the same thing per query, as Python objects: selected model,
alternatives (the ranking), cluster id and distance. Each peer is checked against the
engine on every row before it is timed. Rows where a peer picks another centre are
excused only when the two centres' squared distances (computed in float64) differ by less
than the worst-case float32 rounding of a matrix product,
gamma(D + 2) * ((|q| + |c1|)^2 + (|q| + |c2|)^2); those are reported as near-ties. Any
other disagreement is reported and makes the script exit with status 1.

Peers (times are the best of several interleaved rounds):

  NumPy     the matrix-product form, ||q||^2 - 2 q.C^T + ||c||^2, argmin, vectorised scoring;
            BLAS pinned to 1 and to 2 threads. Per call, one query at a time, in two forms:
            the same matrix product (a matrix-vector product), and the elementwise
            ((C - q)**2).sum(axis=1) that the issue's first figures were measured against
  faiss     IndexFlatL2.search(k=1) plus the same NumPy scoring; 1 and 2 threads
  sklearn   pairwise_distances_argmin_min (the argmin together with the distance that the
            result carries) plus the same scoring; 1 thread

The process drops OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE from its own environment (it runs
itself again without them): either may force a slow BLAS kernel on NumPy.
Survivors per query come from the C++ tool skarvel_survivors when it has been built
(make bench-py tries to build it); without it they are reported as unavailable.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import platform
import re
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

# Before NumPy loads its BLAS: these variables are read once, when the library loads.
_BLAS_OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
_REMOVED_MARK = "SKARVEL_BENCH_REMOVED_ENV"
if any(name in os.environ for name in _BLAS_OVERRIDES):
    _env = {k: v for k, v in os.environ.items() if k not in _BLAS_OVERRIDES}
    _env[_REMOVED_MARK] = ",".join(n for n in _BLAS_OVERRIDES if n in os.environ)
    os.execve(sys.executable, [sys.executable, *sys.argv], _env)

import numpy as np  # noqa: E402 - only once the BLAS variables are gone

import skarvel_core_ext as sk  # noqa: E402

try:
    import faiss
    import sklearn
    import threadpoolctl
    from sklearn.metrics import pairwise_distances_argmin_min, silhouette_score
except ImportError as exc:  # pragma: no cover - depends on the environment
    sys.exit(f"error: {exc.name} is missing; make bench-py installs requirements/bench.txt")

SEED = 1234
SIZES = [(16, 384, 8), (128, 1024, 16), (1024, 1536, 64)]
BATCH = 4096
PER_CALL_QUERIES = 512  # route per call cycles through these rows
COST_BIAS = 0.5
U32 = 2.0**-24  # unit roundoff of float32
DTYPE = np.float32  # --dtype float64 switches the engine (Skarvel64) and the data

# Targets as (minimum ratio, stretch or None) per data set, (K, D) and column (float32);
# None: reported only. Where the filter prunes nothing (adversarial, packed) the exact
# scan's fixed summation order costs three operations per element against one in a
# matrix product, so the goal there is a fraction of NumPy's speed.
WORST_CASE = {"batch/numpy1": (0.35, None)}
TARGETS: dict[str, dict[tuple[int, int], dict[str, tuple[float, float | None]]]] = {
    "adversarial": {(128, 1024): WORST_CASE, (1024, 1536): WORST_CASE},
    "packed": {(128, 1024): WORST_CASE, (1024, 1536): WORST_CASE},
}
TARGETS["realistic"] = {
    (16, 384): {"batch/numpy1": (1.0, None)},
    (128, 1024): {
        "route/numpy": (10.0, None),
        "route/numpy_ew": (10.0, None),
        "route/faiss1": (5.0, None),
        "batch/numpy1": (1.0, 1.5),
        "batch/faiss1": (1.0, 1.5),
    },
    (1024, 1536): {
        "route/numpy": (10.0, None),
        "route/numpy_ew": (10.0, None),
        "route/faiss1": (3.0, None),
        "batch/numpy1": (1.0, 1.5),
        "batch/faiss1": (1.0, 1.5),
    },
}
ADVERSARIAL_LIMIT = 1.1  # route_batch on adversarial data vs the old exact scan (time ratio)


# ----------------------------------------------------------------------------- machine


def cpu_description() -> str:
    info: dict[str, str] = {}
    flags: list[str] = []
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "flags" and not flags:
                    flags = value.split()
                elif key and key not in info:
                    info[key] = value.strip()
    except OSError:
        return platform.processor() or platform.machine()
    name = info.get("model name", platform.machine())
    ident = f"family {info.get('cpu family', '?')} model {info.get('model', '?')}"
    isa = [
        f
        for f in ("avx2", "fma", "f16c", "avx512f", "avx512_fp16", "avx512_vnni", "amx_tile")
        if f in flags
    ]
    return f"{name} ({ident}; {', '.join(isa) or 'no AVX'})"


def core_count() -> str:
    logical = os.cpu_count() or 0
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = logical
    physical = set()
    try:
        with open("/proc/cpuinfo") as f:
            phys = core = None
            for line in f:
                if line.startswith("physical id"):
                    phys = line.split(":")[1].strip()
                elif line.startswith("core id"):
                    core = line.split(":")[1].strip()
                    physical.add((phys, core))
    except OSError:
        pass
    cores = f"{len(physical)} cores, " if physical else ""
    return f"{cores}{logical} logical cpus ({usable} usable by this process)"


def load_text() -> str:
    try:
        return ", ".join(f"{v:.2f}" for v in os.getloadavg())
    except OSError:
        return "unknown"


def blas_lines() -> list[str]:
    lines = []
    for lib in threadpoolctl.threadpool_info():
        owner = Path(lib["filepath"]).parent.name.replace(".libs", "")
        if lib["user_api"] == "blas":
            lines.append(
                f"{owner}: {lib['internal_api']} {lib.get('version')}, kernel "
                f"{lib.get('architecture')}, {lib.get('threading_layer')} threading, "
                f"{lib['num_threads']} threads by default"
            )
        else:
            lines.append(
                f"{owner}: {lib['internal_api']} ({lib['prefix']}), "
                f"{lib['num_threads']} threads by default"
            )
    return lines


def faiss_kernels() -> tuple[str, str]:
    """What faiss runs here, as (batch, per call): IndexFlatL2.search scans with its own
    SIMD code, at the level it dispatched to, below distance_compute_blas_threshold query
    rows, and from that many rows on through sgemm of the OpenBLAS bundled in faiss_cpu
    (whose kernel is that library's own choice for this processor)."""
    blas = "its bundled BLAS (kernel unknown)"
    for lib in threadpoolctl.threadpool_info():
        if lib["user_api"] == "blas" and "faiss" in Path(lib["filepath"]).parent.name:
            blas = f"its bundled {lib['internal_api']} {lib.get('version')}, kernel " + str(
                lib.get("architecture")
            )
    try:
        level = str(faiss.SIMDConfig.get_level_name())
    except AttributeError:  # older faiss: one build per instruction set
        level = "its build's"
    threshold = int(faiss.cvar.distance_compute_blas_threshold)

    def kernel(rows: int) -> str:
        if rows < threshold:
            return f"its own {level} scan"
        return f"sgemm of {blas}"

    note = f" (below {threshold} rows; sgemm of {blas} from there on)"
    return kernel(BATCH) + note, kernel(1)


# ----------------------------------------------------------------------------- data


def unit_rows(x: np.ndarray) -> np.ndarray:
    return x / np.linalg.norm(x, axis=-1, keepdims=True)


def realistic_data(k: int, d: int, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """Centres and queries shaped like a k-means clustering of sentence embeddings.

    Embeddings share a common direction (they are anisotropic), clusters come in topics of
    about eight whose members sit close together, each cluster has its own spread, and each
    centre is the mean of 16 unit-length members (so, as with k-means on normalised
    embeddings, centres are shorter than 1). The mix was tuned so that the relative gap
    between the nearest and second-nearest squared distance is spread over a few to ~25 per
    cent, which is where a distance bound has to work for its pruning.
    """
    common = unit_rows(rng.normal(size=d))
    topics = rng.normal(size=(max(1, k // 8), d)) / np.sqrt(d)
    means = (
        0.5 * common
        + 0.65 * topics[rng.integers(0, len(topics), size=k)]
        + rng.uniform(0.2, 0.45, size=(k, 1)) * rng.normal(size=(k, d)) / np.sqrt(d)
    )
    spread = rng.uniform(0.85, 1.05, size=k)

    def members(labels: np.ndarray) -> np.ndarray:
        noise = rng.normal(size=(len(labels), d)) / np.sqrt(d)
        return unit_rows(means[labels] + spread[labels, None] * noise).astype(np.float32)

    centres = members(np.repeat(np.arange(k), 16)).reshape(k, 16, d).mean(axis=1)
    queries = members(rng.integers(0, k, size=BATCH))
    return np.ascontiguousarray(centres, dtype=np.float32), queries


def adversarial_data(k: int, d: int, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """Every centre nearly equidistant from every query, and some exactly so."""
    common = unit_rows(rng.normal(size=d))
    centres = 0.7 * unit_rows(common + 0.02 * rng.normal(size=(k, d)) / np.sqrt(d))
    centres = centres.astype(np.float32)
    copies = rng.choice(k, size=k // 8, replace=False)
    centres[copies] = centres[rng.integers(0, k, size=len(copies))]
    queries = unit_rows(common + rng.normal(size=(BATCH, d)) / np.sqrt(d)).astype(np.float32)
    return np.ascontiguousarray(centres), queries


def packed_data(k: int, d: int, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """Every centre within a hair of every other: all of them equidistant from every query
    to within the rounding of any distance computation."""
    common = unit_rows(rng.normal(size=d))
    centres = 0.7 * common + 0.7e-5 * rng.normal(size=(k, d)) / np.sqrt(d)
    queries = unit_rows(common + rng.normal(size=(BATCH, d)) / np.sqrt(d)).astype(np.float32)
    return np.ascontiguousarray(centres, dtype=np.float32), queries


DATA_SETS: dict[str, tuple[str, Callable]] = {
    "realistic": ("unit-length embeddings around k-means-like centres", realistic_data),
    "adversarial": ("nearly equidistant centres, 1 in 8 an exact copy", adversarial_data),
    "packed": ("every centre within a hair of every other", packed_data),
}


def make_checkpoint(centres: np.ndarray, m: int, rng: np.random.Generator) -> sk.SkarvelCheckpoint:
    k = centres.shape[0]
    prices = rng.uniform(0.05, 30.0, size=(m, 2))
    doc = {
        "embedding": {"model": "bench/embedder", "dtype": np.dtype(DTYPE).name},
        "clustering": {"n_clusters": k},
        "routing": {"cost_bias_min": 0.0, "cost_bias_max": 0.3},
        "models": [
            {
                "model_id": f"provider{i % 4}/model-{i}",
                "cost_per_1m_input_tokens": float(prices[i, 0]),
                "cost_per_1m_output_tokens": float(prices[i, 1]),
                "error_rates": rng.uniform(0.0, 0.6, size=k).tolist(),
            }
            for i in range(m)
        ],
        "cluster_centers": centres.tolist(),
    }
    return sk.SkarvelCheckpoint.from_json_string(json.dumps(doc))


# ----------------------------------------------------------------------------- peers

Row = tuple  # (selected model, alternatives, cluster id, distance)


class Scoring:
    """The engine's model ranking in float32, vectorised the way a NumPy user writes it."""

    def __init__(self, cp: sk.SkarvelCheckpoint, cost_bias: float) -> None:
        f32 = np.float32
        self.ids = [m.model_id for m in cp.models]
        self.errors = np.array([m.error_rates for m in cp.models], dtype=f32).T.copy()  # (K, M)
        cost = (
            np.array([m.cost_per_1m_input_tokens for m in cp.models], f32)
            + np.array([m.cost_per_1m_output_tokens for m in cp.models], f32)
        ) * f32(0.5)
        span = cost.max() - cost.min()
        norm = (cost - cost.min()) / span if span > 0 else np.zeros_like(cost)
        lo, hi = f32(cp.routing.cost_bias_min), f32(cp.routing.cost_bias_max)
        self.weighted_cost = norm * ((hi - lo) * f32(cost_bias) + lo)

    def one(self, k: int, dist: float) -> Row:
        order = np.argsort(self.weighted_cost + self.errors[k], kind="stable")
        ids = [self.ids[i] for i in order.tolist()]
        return ids[0], ids[1:], k, dist

    def many(self, ks: np.ndarray, dist: np.ndarray) -> list[Row]:
        orders = np.argsort(self.weighted_cost + self.errors[ks], axis=1, kind="stable")
        out = []
        for order, k, dk in zip(orders.tolist(), ks.tolist(), dist.tolist(), strict=True):
            ids = [self.ids[i] for i in order]
            out.append((ids[0], ids[1:], k, dk))
        return out


class NumpyPeer:
    def __init__(self, centres: np.ndarray, scoring: Scoring) -> None:
        self.c = centres
        self.cc = (centres * centres).sum(axis=1)
        self.scoring = scoring

    def route(self, x: np.ndarray) -> Row:
        d2 = self.cc - 2 * (self.c @ x) + x @ x
        k = int(d2.argmin())
        return self.scoring.one(k, float(np.sqrt(max(d2[k], 0))))

    def route_elementwise(self, x: np.ndarray) -> Row:
        d2 = ((self.c - x) ** 2).sum(axis=1)
        k = int(d2.argmin())
        return self.scoring.one(k, float(np.sqrt(d2[k])))

    def route_batch(self, xs: np.ndarray) -> list[Row]:
        d2 = (xs * xs).sum(axis=1)[:, None] - 2 * (xs @ self.c.T) + self.cc
        ks = d2.argmin(axis=1)
        return self.scoring.many(ks, np.sqrt(np.maximum(d2[np.arange(len(xs)), ks], 0)))


class FaissPeer:
    """faiss indexes float32 only: float64 queries are converted in the timed call."""

    def __init__(self, centres: np.ndarray, scoring: Scoring) -> None:
        self.index = faiss.IndexFlatL2(centres.shape[1])
        self.index.add(centres.astype(np.float32))
        self.scoring = scoring

    def route(self, x: np.ndarray) -> Row:
        d2, ks = self.index.search(x[None, :].astype(np.float32, copy=False), 1)
        return self.scoring.one(int(ks[0, 0]), float(np.sqrt(max(d2[0, 0], 0))))

    def route_batch(self, xs: np.ndarray) -> list[Row]:
        d2, ks = self.index.search(xs.astype(np.float32, copy=False), 1)
        return self.scoring.many(ks[:, 0], np.sqrt(np.maximum(d2[:, 0], 0)))


class SklearnPeer:
    def __init__(self, centres: np.ndarray, scoring: Scoring) -> None:
        self.c = centres
        self.scoring = scoring

    def route_batch(self, xs: np.ndarray) -> list[Row]:
        ks, dist = pairwise_distances_argmin_min(xs, self.c)
        return self.scoring.many(ks, dist)


def ours_rows(results) -> list[Row]:
    return [
        (r.selected_model, list(r.alternatives), r.cluster_id, float(r.cluster_distance))
        for r in results
    ]


# ----------------------------------------------------------------------------- checks


@dataclass
class Geometry:
    """float64 squared distances of every query to every centre, and the tie tolerance."""

    d2: np.ndarray  # (N, K)
    tol: np.ndarray  # (N, K): worst-case float32 rounding of a matrix-product distance

    @classmethod
    def of(cls, centres: np.ndarray, queries: np.ndarray) -> Geometry:
        c, q = centres.astype(np.float64), queries.astype(np.float64)
        cn, qn = np.sqrt((c * c).sum(1)), np.sqrt((q * q).sum(1))
        d2 = (qn * qn)[:, None] - 2 * (q @ c.T) + (cn * cn)[None, :]
        d = centres.shape[1] + 2
        gamma = d * U32 / (1 - d * U32)
        return cls(np.maximum(d2, 0), gamma * (qn[:, None] + cn[None, :]) ** 2)

    def looseness(self) -> dict[str, float]:
        two = np.partition(self.d2, 1, axis=1)[:, :2]
        gap = (two[:, 1] - two[:, 0]) / np.maximum(two[:, 0], np.finfo(float).tiny)
        first = self.d2.argmin(axis=1)
        tol = self.tol[np.arange(len(first)), first]
        a, b = np.sqrt(two[:, 0]), np.sqrt(two[:, 1])
        return {
            "gap_p10": float(np.percentile(gap, 10)),
            "gap_p50": float(np.percentile(gap, 50)),
            "gap_p90": float(np.percentile(gap, 90)),
            "simplified_silhouette": float(np.mean((b - a) / np.maximum(b, 1e-300))),
            "near_tie_rows": int(np.sum(two[:, 1] - two[:, 0] <= 2 * tol)),
        }


@dataclass
class Check:
    rows: int = 0
    near_ties: int = 0
    mismatches: int = 0
    first: str = ""


def compare(ours: list[Row], peer: list[Row], geo: Geometry, rows: np.ndarray) -> Check:
    check = Check(rows=len(rows))
    for pos, i in enumerate(rows.tolist()):
        o, p = ours[pos], peer[pos]
        ko, kp = o[2], int(p[2])
        problem = ""
        if ko != kp:
            if abs(geo.d2[i, ko] - geo.d2[i, kp]) <= geo.tol[i, ko] + geo.tol[i, kp]:
                check.near_ties += 1
                continue
            problem = (
                f"cluster {kp} instead of {ko} (float64 squared distances "
                f"{geo.d2[i, kp]:.9g} vs {geo.d2[i, ko]:.9g})"
            )
        elif (o[0], o[1]) != (p[0], list(p[1])):
            problem = f"ranking {p[0]!r}, ... instead of {o[0]!r}, ..."
        elif abs(p[3] ** 2 - geo.d2[i, ko]) > 2 * geo.tol[i, ko] + 1e-30:
            problem = f"distance {p[3]!r}, float64 says {np.sqrt(geo.d2[i, ko])!r}"
        if problem:
            check.mismatches += 1
            check.first = check.first or f"row {i}: {problem}"
    return check


def check_engine(ours: list[Row], geo: Geometry) -> Check:
    """The engine's own answers against float64: its centre is the nearest or a near-tie of
    it, and its distance is that centre's within rounding."""
    rows = np.arange(len(ours))
    ks = np.array([r[2] for r in ours])
    dist = np.array([r[3] for r in ours])
    best = geo.d2.argmin(axis=1)
    far = geo.d2[rows, ks] - geo.d2[rows, best] > geo.tol[rows, ks] + geo.tol[rows, best]
    off = np.abs(dist**2 - geo.d2[rows, ks]) > 2 * geo.tol[rows, ks] + 1e-30
    check = Check(rows=len(ours), near_ties=int(np.sum((ks != best) & ~far)))
    bad = np.flatnonzero(far | off)
    check.mismatches = len(bad)
    if len(bad):
        i = int(bad[0])
        check.first = (
            f"row {i}: cluster {ks[i]} at {dist[i]!r}, float64 nearest {best[i]} "
            f"at {np.sqrt(geo.d2[i, best[i]])!r}"
        )
    return check


# ----------------------------------------------------------------------------- survivors


def survivors(tool: Path | None, centres: np.ndarray, queries: np.ndarray) -> str:
    if tool is None or not tool.is_file() or not os.access(tool, os.X_OK):
        return "unavailable (no skarvel_survivors)"
    k, d = centres.shape
    with tempfile.TemporaryDirectory(prefix="skarvel-bench-") as tmp:
        cpath, qpath = Path(tmp, "centres.raw"), Path(tmp, "queries.raw")
        raw, kind = ("<f8", "f64") if DTYPE == np.float64 else ("<f4", "f32")
        centres.astype(raw).tofile(cpath)
        queries.astype(raw).tofile(qpath)
        cmd = [str(tool), kind, str(cpath), str(k), str(d), str(qpath), str(len(queries))]
        try:
            out = subprocess.run(cmd, check=False, capture_output=True, text=True, timeout=600)
        except (OSError, subprocess.TimeoutExpired) as exc:
            return f"unavailable ({type(exc).__name__})"
    if out.returncode != 0:
        return f"unavailable (exit {out.returncode}: {out.stderr.strip()[:80]})"
    parts = []
    for line in out.stdout.splitlines():
        m = re.match(r"\s*(route survivors|survivors)\b.*?mean=(\S+)\s+max=(\S+)", line)
        if m:
            label = "route" if m.group(1).startswith("route") else "batch"
            parts.append(
                f"{float(m.group(2)):.2f} / {m.group(3)}" + ("" if label == "batch" else " (route)")
            )
    return "; ".join(parts) or f"unparsed: {out.stdout.strip()[:80]}"


# ----------------------------------------------------------------------------- timing


@dataclass
class Timed:
    name: str
    threads: int
    fn: Callable[[], object]
    calls: int  # calls per round; the figure is seconds per call
    best: float = float("inf")  # by the case's clock
    best_wall: float = float("inf")
    rounds: list[float] = field(default_factory=list)


def time_interleaved(cases: list[Timed], rounds: int, cpu_clock: bool, budget: float = 2.0) -> None:
    """Round-robin over the cases so that a burst of load on a shared machine hits all of
    them alike; keep each case's best round. Cheap cases get more rounds (up to 5x the
    minimum, while the group has used less than `budget` seconds).

    With cpu_clock, a one-thread case is timed by the CPU time of the calling thread, which
    is where all of its work runs (the engine starts no threads; BLAS, OpenMP and
    scikit-learn are pinned to one): time spent waiting for a core that another process
    holds does not count. Two-thread cases are always timed by the wall clock."""
    group_start = time.perf_counter()
    done = 0
    while done < rounds or (done < 5 * rounds and time.perf_counter() - group_start < budget):
        done += 1
        for case in cases:
            with threadpoolctl.threadpool_limits(limits=case.threads):
                faiss.omp_set_num_threads(case.threads)
                if not case.rounds:
                    case.fn()  # warm up: first touch of the data, thread pools starting
                wall, cpu = time.perf_counter(), time.thread_time()
                for _ in range(case.calls):
                    case.fn()
                cpu = (time.thread_time() - cpu) / case.calls
                wall = (time.perf_counter() - wall) / case.calls
            elapsed = cpu if cpu_clock and case.threads == 1 else wall
            case.rounds.append(elapsed)
            case.best = min(case.best, elapsed)
            case.best_wall = min(case.best_wall, wall)


def fmt_time(seconds: float) -> str:
    if not math.isfinite(seconds):
        return "-"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} us"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def fmt_ratio(ratio: float, target: tuple[float, float | None] | None) -> str:
    text = f"{ratio:.2f}x" if ratio < 10 else f"{ratio:.1f}x"
    if target is None:
        return text
    low, stretch = target
    verdict = "ok" if ratio >= low else "MISS"
    more = f", 1.5x {'yes' if ratio >= stretch else 'no'}" if stretch else ""
    return f"{text} (>= {low:g}x {verdict}{more})"


# ----------------------------------------------------------------------------- main


def print_table(header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(header)]

    def line(cells: list[str]) -> str:
        return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths, strict=True)) + " |"

    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


def run_shape(
    name: str,
    k: int,
    d: int,
    m: int,
    rng: np.random.Generator,
    tool: Path | None,
    rounds: int,
    cpu_clock: bool,
) -> dict:
    centres, queries = (a.astype(DTYPE) for a in DATA_SETS[name][1](k, d, rng))
    cp = make_checkpoint(centres, m, rng)
    engine_class = sk.Skarvel64 if DTYPE == np.float64 else sk.Skarvel32
    build = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        engine = engine_class.from_checkpoint(cp)
        build = min(build, time.perf_counter() - t0)
    centres = np.ascontiguousarray(np.asarray(cp.cluster_centers, dtype=DTYPE))
    scoring = Scoring(cp, COST_BIAS)
    numpy_peer, faiss_peer = NumpyPeer(centres, scoring), FaissPeer(centres, scoring)
    sklearn_peer = SklearnPeer(centres, scoring)
    singles = queries[:PER_CALL_QUERIES]

    geo = Geometry.of(centres, queries)
    stats = geo.looseness()
    try:
        labels = geo.d2.argmin(axis=1)
        stats["silhouette"] = (
            float(silhouette_score(queries, labels))
            if 1 < len(set(labels.tolist())) < len(labels)
            else float("nan")
        )
    except ValueError:
        stats["silhouette"] = float("nan")
    stats["survivors"] = survivors(tool, centres, queries)

    # Same answers first: a benchmark of different answers means nothing.
    ours = ours_rows(engine.route_batch(queries, COST_BIAS))
    per_call = ours_rows([engine.route(q, COST_BIAS) for q in singles])
    all_rows, single_rows = np.arange(BATCH), np.arange(PER_CALL_QUERIES)
    checks = {"route = route_batch": Check(rows=PER_CALL_QUERIES)}
    for i, (a, b) in enumerate(zip(per_call, ours[:PER_CALL_QUERIES], strict=True)):
        if a != b:
            checks["route = route_batch"].mismatches += 1
            checks["route = route_batch"].first = (
                checks["route = route_batch"].first or f"row {i}: {a[2:]} vs {b[2:]}"
            )
    checks["engine vs float64"] = check_engine(ours, geo)
    with threadpoolctl.threadpool_limits(limits=1):
        faiss.omp_set_num_threads(1)
        checks["NumPy"] = compare(ours, numpy_peer.route_batch(queries), geo, all_rows)
        checks["NumPy per call"] = compare(
            ours, [numpy_peer.route(q) for q in singles], geo, single_rows
        )
        checks["NumPy elementwise per call"] = compare(
            ours, [numpy_peer.route_elementwise(q) for q in singles], geo, single_rows
        )
        checks["faiss"] = compare(ours, faiss_peer.route_batch(queries), geo, all_rows)
        checks["faiss per call"] = compare(
            ours, [faiss_peer.route(q) for q in singles], geo, single_rows
        )
        checks["sklearn"] = compare(ours, sklearn_peer.route_batch(queries), geo, all_rows)

    # Per call: enough calls per round for ~20 ms of work at the largest size.
    calls = max(50, min(2000, 50_000_000 // (k * d)))
    it = iter(range(1 << 62))

    def nxt() -> np.ndarray:
        return singles[next(it) % PER_CALL_QUERIES]

    per = [
        Timed("route", 1, lambda: engine.route(nxt(), COST_BIAS), calls),
        Timed("numpy", 1, lambda: numpy_peer.route(nxt()), calls),
        Timed("numpy_ew", 1, lambda: numpy_peer.route_elementwise(nxt()), calls),
        Timed("faiss1", 1, lambda: faiss_peer.route(nxt()), calls),
    ]
    batch = [
        Timed("batch", 1, lambda: engine.route_batch(queries, COST_BIAS), 1),
        Timed("numpy1", 1, lambda: numpy_peer.route_batch(queries), 1),
        Timed("numpy2", 2, lambda: numpy_peer.route_batch(queries), 1),
        Timed("faiss1", 1, lambda: faiss_peer.route_batch(queries), 1),
        Timed("faiss2", 2, lambda: faiss_peer.route_batch(queries), 1),
        Timed("sklearn1", 1, lambda: sklearn_peer.route_batch(queries), 1),
    ]
    time_interleaved(per, rounds + 2, cpu_clock)
    time_interleaved(batch, rounds, cpu_clock)
    return {
        "shape": (k, d, m),
        "build_seconds": build,
        "stats": stats,
        "checks": checks,
        "per_call": {c.name: c.best for c in per},
        "batch": {c.name: c.best for c in batch},
        "batch_wall": {c.name: c.best_wall for c in batch},
    }


def data_key(name: str) -> str:
    """Key of a data set's times in --save files: float64 runs are kept apart."""
    return name if DTYPE == np.float32 else f"{name}-float64"


def report(name: str, results: list[dict], baseline: dict | None) -> list[str]:
    missed: list[str] = []
    title, _ = DATA_SETS[name]
    print(f"\n## {data_key(name)}: {title}\n")

    def shape_of(r: dict) -> str:
        return "x".join(map(str, r["shape"]))

    print_table(
        [
            "K x D x M",
            "silhouette",
            "simplified silhouette",
            "gap p10 / p50 / p90",
            "near-tie rows",
            "survivors mean / max",
            "engine build",
        ],
        [
            [
                shape_of(r),
                f"{r['stats']['silhouette']:.3f}",
                f"{r['stats']['simplified_silhouette']:.3f}",
                " / ".join(
                    f"{100 * r['stats'][p]:.3g}%" for p in ("gap_p10", "gap_p50", "gap_p90")
                ),
                f"{r['stats']['near_tie_rows']} of {BATCH}",
                r["stats"]["survivors"],
                fmt_time(r["build_seconds"]),
            ]
            for r in results
        ],
    )
    print(
        "\n(gap = relative difference of the squared distances to the nearest and the "
        "second-nearest centre;\nnear-tie rows: that difference is within the float32 "
        "rounding of a matrix product;\nengine build: from_checkpoint, best of 3)\n"
    )

    for r in results:
        notes = []
        for peer, c in r["checks"].items():
            if c.mismatches:
                notes.append(f"{peer}: {c.mismatches} of {c.rows} rows DISAGREE ({c.first})")
                missed.append(f"{name} {shape_of(r)}: {peer} disagrees")
            elif c.near_ties:
                notes.append(f"{peer}: {c.near_ties} near-ties excused")
        print(
            f"check {shape_of(r)}: "
            + ("; ".join(notes) if notes else "every peer returns the same selections on every row")
        )
    print()

    print_table(
        [
            "K x D x M",
            "route",
            "NumPy",
            "NumPy elementwise",
            "faiss 1t",
            "route_batch",
            "NumPy 1t",
            "NumPy 2t wall",
            "faiss 1t",
            "faiss 2t wall",
            "sklearn 1t",
        ],
        [
            [shape_of(r)]
            + [fmt_time(r["per_call"][c]) for c in ("route", "numpy", "numpy_ew", "faiss1")]
            + [
                fmt_time(r["batch"][c])
                for c in ("batch", "numpy1", "numpy2", "faiss1", "faiss2", "sklearn1")
            ]
            for r in results
        ],
    )
    print(
        f"\n(route columns: per call, one query; route_batch columns: per batch of {BATCH} rows)\n"
    )

    rows = []
    for r in results:
        k, d, _ = r["shape"]
        targets = TARGETS.get(name, {}).get((k, d), {}) if DTYPE == np.float32 else {}
        cells = [shape_of(r)]
        for col, ours, peer in [
            ("route/numpy", "route", "numpy"),
            ("route/numpy_ew", "route", "numpy_ew"),
            ("route/faiss1", "route", "faiss1"),
        ]:
            ratio = r["per_call"][peer] / r["per_call"][ours]
            cells.append(fmt_ratio(ratio, targets.get(col)))
            if col in targets and ratio < targets[col][0]:
                missed.append(f"{name} {shape_of(r)} {col} {ratio:.2f}x < {targets[col][0]:g}x")
        for col in ("numpy1", "numpy2", "faiss1", "faiss2", "sklearn1"):
            # Two threads only by the wall clock, so ours by the wall clock too.
            times = r["batch_wall"] if col.endswith("2") else r["batch"]
            ratio = times[col] / times["batch"]
            cells.append(fmt_ratio(ratio, targets.get(f"batch/{col}")))
            t = targets.get(f"batch/{col}")
            if t and ratio < t[0]:
                missed.append(f"{name} {shape_of(r)} batch/{col} {ratio:.2f}x < {t[0]:g}x")
        rows.append(cells)
    print_table(
        [
            "K x D x M",
            "route vs NumPy",
            "vs NumPy elementwise",
            "vs faiss 1t",
            "route_batch vs NumPy 1t",
            "vs NumPy 2t",
            "vs faiss 1t",
            "vs faiss 2t",
            "vs sklearn 1t",
        ],
        rows,
    )
    batch_kernel, call_kernel = faiss_kernels()
    print(
        "\n(ratio = peer time / our time: above 1x we are faster; targets in brackets;\n"
        f"two-thread ratios by the wall clock on both sides;\nfaiss route_batch: {batch_kernel};"
        f"\nfaiss route: {call_kernel})"
    )

    if baseline is not None:
        print()
        base_rows = []
        for r in results:
            old = baseline.get(data_key(name), {}).get(shape_of(r))
            if not old:
                continue
            new_b, old_b = r["batch"]["batch"], old["batch"]["batch"]
            new_r, old_r = r["per_call"]["route"], old["per_call"]["route"]
            limit = ADVERSARIAL_LIMIT if name in ("adversarial", "packed") else None
            verdict = ""
            if limit is not None:
                verdict = f" (<= {limit}x {'ok' if new_b / old_b <= limit else 'MISS'})"
                if new_b / old_b > limit:
                    missed.append(
                        f"{name} {shape_of(r)} route_batch {new_b / old_b:.2f}x the baseline's time"
                    )
            old_build = old.get("build", float("nan"))
            base_rows.append(
                [
                    shape_of(r),
                    fmt_time(old_b),
                    fmt_time(new_b),
                    f"{new_b / old_b:.2f}x{verdict}",
                    fmt_time(old_r),
                    fmt_time(new_r),
                    f"{new_r / old_r:.2f}x",
                    fmt_time(old_build),
                    fmt_time(r["build_seconds"]),
                    f"{r['build_seconds'] / old_build:.2f}x",
                ]
            )
        if base_rows:
            print_table(
                [
                    "K x D x M",
                    "route_batch baseline",
                    "route_batch now",
                    "now / baseline",
                    "route baseline",
                    "route now",
                    "now / baseline",
                    "build baseline",
                    "build now",
                    "now / baseline",
                ],
                base_rows,
            )
            print("\n(time ratios: below 1x this build is faster than the baseline build)")
    elif name in ("adversarial", "packed"):
        print(
            f"(target: route_batch here at most {ADVERSARIAL_LIMIT}x the exact scan's time; "
            "compare with --baseline FILE saved from an exact-scan build)"
        )
    return missed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--survivors", type=Path, help="path of the skarvel_survivors tool")
    parser.add_argument("--save", type=Path, help="write this run's times as JSON")
    parser.add_argument("--baseline", type=Path, help="JSON from --save of an earlier build")
    parser.add_argument("--rounds", type=int, default=3, help="timed rounds per case (3)")
    parser.add_argument(
        "--clock",
        choices=("cpu", "wall"),
        default="cpu",
        help="one-thread cases by the thread's CPU time (default) or by the "
        "wall clock; two-thread cases always by the wall clock",
    )
    parser.add_argument(
        "--dtype",
        choices=("float32", "float64"),
        default="float32",
        help="engine and data precision (targets are for float32; faiss works on float32 copies)",
    )
    parser.add_argument("--sizes", help="comma-separated KxDxM, e.g. 16x384x8 (default: all)")
    parser.add_argument(
        "--data",
        choices=sorted(DATA_SETS),
        action="append",
        help="data set(s) to run (default: both)",
    )
    args = parser.parse_args()
    global DTYPE
    DTYPE = np.float64 if args.dtype == "float64" else np.float32
    sizes = (
        [tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")]
        if args.sizes
        else SIZES
    )
    baseline = json.loads(args.baseline.read_text()) if args.baseline else None

    removed = os.environ.get(_REMOVED_MARK)
    print(f"cpu        {cpu_description()}")
    print(f"cores      {core_count()}")
    print(
        f"python     {platform.python_version()}, numpy {np.__version__}, faiss "
        f"{faiss.__version__}, scikit-learn {sklearn.__version__}, threadpoolctl "
        f"{threadpoolctl.__version__}, skarvel_core_ext {sk.__version__}"
    )
    print(f"load       {load_text()} (1, 5, 15 min load average at the start)")
    print(f"seed       {SEED}")
    shapes = ", ".join("x".join(map(str, s)) for s in sizes)
    print(
        f"sizes      K x D x M = {shapes}; {args.dtype}; "
        f"batches of {BATCH} rows; route per call cycles over {PER_CALL_QUERIES} rows; "
        f"cost_bias {COST_BIAS}"
    )
    env_note = (
        f"removed {removed} from this process"
        if removed
        else "no OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE set"
    )
    print(f"env        {env_note}")
    for i, line in enumerate(blas_lines()):
        print(f"{'blas' if i == 0 else '':<10} {line}")
    batch_kernel, call_kernel = faiss_kernels()
    print(f"faiss      IndexFlatL2.search, batches of {BATCH} rows: {batch_kernel};")
    print(f"           one row: {call_kernel}")
    survivors_tool = args.survivors if args.survivors and args.survivors.is_file() else None
    print(
        "survivors  "
        + (
            f"from {survivors_tool.name}"
            if survivors_tool
            else "unavailable: skarvel_survivors was not built"
        )
    )
    print(
        f"timing     best of at least {args.rounds} interleaved rounds per batch case and "
        f"{args.rounds + 2} per per-call case (more, up to 5x, while a group is under 2 s);"
    )
    print(
        "           "
        + (
            "one-thread cases by the CPU time of the calling thread (robust to "
            "other processes), two-thread cases by the wall clock"
            if args.clock == "cpu"
            else "every case by the wall clock"
        )
    )
    start = time.perf_counter()

    missed: list[str] = []
    saved: dict = {}
    for name in args.data or list(DATA_SETS):
        # One generator per data set and size: a size's data never depends on which other
        # sizes run.
        results = [
            run_shape(
                name,
                k,
                d,
                m,
                np.random.default_rng([SEED, list(DATA_SETS).index(name), k, d, m]),
                survivors_tool,
                args.rounds,
                args.clock == "cpu",
            )
            for k, d, m in sizes
        ]
        missed += report(name, results, baseline)
        saved[data_key(name)] = {
            "x".join(map(str, r["shape"])): {
                "per_call": r["per_call"],
                "batch": r["batch"],
                "build": r["build_seconds"],
            }
            for r in results
        }
    if args.save:
        args.save.write_text(json.dumps(saved, indent=1))
    print(
        f"\ntotal run time {time.perf_counter() - start:.0f} s; load average at the end "
        f"{load_text()}"
    )
    if missed:
        print("targets missed or disagreements:\n  " + "\n  ".join(missed))
    disagreements = [m for m in missed if "disagree" in m]
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
