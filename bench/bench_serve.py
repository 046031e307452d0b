"""The service under load on loopback: `skarvel serve` against wrk, pinned to cores of its own.

    make bench-serve            (or: python bench/bench_serve.py [--workers 1,2] [--rounds 3])

Builds a 128 x 1024 x 16 checkpoint and a static embedder (5,000 made-up words x 1024) in
a temporary folder, starts the service and a fake upstream on 127.0.0.1, and measures
POST /v1/route at concurrency 32 with

  single, JSON numbers            one 1024-wide embedding as a JSON array
  single, base64 float32          the same as base64 of little-endian float32
  batch 64, JSON numbers          64 rows as JSON arrays (rows/s)
  batch 64, raw float32, columns  64 rows as an application/octet-stream body, the
                                  answer in columns
  text, ~20 words                 one text through the static embedder (one worker)

on 1 and 2 workers, each worker pinned to a core of its own and wrk (two threads) to two
other cores, and reports requests/s, p50/p99, the workers' CPU time per request (user +
system from /proc/PID/stat over the run / requests answered) and the 1-minute load
average at each run's start: the machine may be busy with other work, so every figure is
the median of --rounds runs. --tree NAME=FOLDER serves another version of the package in
rounds alternating with this one, for before/after tables. Last, the gateway: POST
/v1/chat/completions one request at a time, against the same request sent straight to
the fake upstream, and the time to the first byte of a streamed answer.

Every run is bounded in seconds.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from dataclasses import asdict, dataclass
from pathlib import Path

import numpy as np

from skarvel.checkpoint import build_checkpoint, model_entry
from skarvel.checkpoint_file import write_checkpoint

ROOT = Path(__file__).resolve().parent.parent
N_CLUSTERS, DIM, N_MODELS = 128, 1024, 16
EMBEDDER = "bench/static-1024"
WORDS = [f"word{i}" for i in range(5000)]


def make_files(folder: Path, seed: int = 7) -> tuple[Path, Path]:
    rng = np.random.default_rng(seed)
    centers = rng.normal(size=(N_CLUSTERS, DIM))
    centers /= np.linalg.norm(centers, axis=1, keepdims=True)
    models = [
        model_entry(f"bench/m{j:02d}", 0.2 + j, 0.6 + 2 * j, rng.uniform(0.05, 0.6, N_CLUSTERS))
        for j in range(N_MODELS)
    ]
    cp = folder / "router.msgpack"
    write_checkpoint(build_checkpoint(centers, models, embedding_model=EMBEDDER), cp)

    from tokenizers import Tokenizer, pre_tokenizers
    from tokenizers import models as tok_models

    mdir = folder / "static-1024"
    mdir.mkdir()
    vocab = {"[UNK]": 0, **{w: i + 1 for i, w in enumerate(WORDS)}}
    tok = Tokenizer(tok_models.WordLevel(vocab, unk_token="[UNK]"))
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    tok.save(str(mdir / "tokenizer.json"))
    matrix = rng.normal(size=(len(vocab), DIM)).astype(np.float32)
    head = json.dumps(
        {
            "embeddings": {
                "dtype": "F32",
                "shape": list(matrix.shape),
                "data_offsets": [0, matrix.nbytes],
            }
        }
    ).encode()
    (mdir / "model.safetensors").write_bytes(struct.pack("<Q", len(head)) + head + matrix.tobytes())
    (mdir / "config.json").write_text(json.dumps({"normalize": True}))
    return cp, mdir


def start(
    cmd: list[str], pattern: str, log: Path, env: dict[str, str] | None = None
) -> tuple[subprocess.Popen[bytes], int]:
    with open(log, "wb") as out:
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        m = re.search(pattern, log.read_text(errors="replace"))
        if m:
            return proc, int(m.group(1))
        time.sleep(0.05)
    proc.kill()
    raise SystemExit(f"error: {cmd[2:4]} did not start:\n{log.read_text(errors='replace')}")


def wait_ready(port: int, workers: int) -> None:
    """Until /readyz answers 200 (from every worker, as far as a few tries can tell)."""
    deadline, ok = time.monotonic() + 60, 0
    while ok < 4 * workers and time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/readyz", timeout=2) as r:
                ok += r.status == 200
        except OSError:
            time.sleep(0.1)
    if ok < 4 * workers:
        raise SystemExit("error: the service did not become ready")


# --- the clients -----------------------------------------------------------------------------

WRK_SCRIPT = """
local n = %d
local bodies = {}
for i = 0, n - 1 do
  local f = io.open("body" .. i .. ".bin", "rb"); bodies[i + 1] = f:read("*a"); f:close()
end
local i = 0
wrk.method = "POST"
%s
request = function()
  i = i %% n + 1
  return wrk.format(nil, "%s", nil, bodies[i])
end
"""


def _ms(value: str, unit: str) -> float:
    return float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]


def wrk(
    port: int,
    bodies: list[bytes],
    headers: dict[str, str],
    path: str,
    seconds: float,
    folder: Path,
    cores: list[int],
) -> tuple[float, float, float, int, int]:
    """wrk (one thread per core of ``cores``, 32 connections) cycling over ``bodies``.

    Returns requests/s, p50 and p99 in ms, the request count, and failures (non-2xx
    answers and socket errors).
    """
    for i, body in enumerate(bodies):
        (folder / f"body{i}.bin").write_bytes(body)
    lines = "\n".join(f'wrk.headers["{k}"] = "{v}"' for k, v in headers.items())
    (folder / "bodies.lua").write_text(WRK_SCRIPT % (len(bodies), lines, path))
    threads = max(1, len(cores))
    cmd = [*pinned(cores), "wrk", f"-t{threads}", "-c32", f"-d{seconds:g}s", "--timeout", "10s"]
    cmd += ["--latency", "-s", "bodies.lua", f"http://127.0.0.1:{port}"]
    out = subprocess.run(
        cmd, cwd=folder, capture_output=True, text=True, timeout=seconds + 60, check=True
    ).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))  # type: ignore[union-attr]
    count = int(re.search(r"(\d+) requests in", out).group(1))  # type: ignore[union-attr]
    p50, p99 = (
        _ms(*re.search(rf"\b{q}%\s+([\d.]+)(us|ms|s)\b", out).groups())  # type: ignore[union-attr]
        for q in (50, 99)
    )
    bad = sum(int(n) for n in re.findall(r"Non-2xx or 3xx responses: (\d+)", out))
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    bad += sum(int(n) for n in errors.groups()) if errors else 0
    return rate, p50, p99, count, bad


# --- pinning and the workers' CPU time --------------------------------------------------------

CLK_TCK = os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else 100


def pinned(cores: list[int]) -> list[str]:
    """The command prefix that runs a program on ``cores`` (nothing without taskset)."""
    if not cores or shutil.which("taskset") is None:
        return []
    return ["taskset", "-c", ",".join(map(str, cores))]


def children(pid: int) -> list[int]:
    out: list[int] = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        text = (task / "children").read_text().split()
        out += [int(c) for c in text]
    return out


def worker_pids(main: int, workers: int) -> list[int]:
    """The processes that serve: the main one alone, or its spawned workers."""
    if workers == 1:
        return [main]
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        found = []
        for c in children(main):
            try:
                cmdline = Path(f"/proc/{c}/cmdline").read_bytes()
            except OSError:
                continue
            if b"spawn_main" in cmdline and b"resource_tracker" not in cmdline:
                found.append(c)
        if len(found) == workers:
            return sorted(found)
        time.sleep(0.1)
    raise SystemExit(f"error: expected {workers} worker processes under {main}")


def pin(pid: int, core: int) -> None:
    """Pins every thread of ``pid`` to ``core``."""
    if shutil.which("taskset") is None:
        return
    subprocess.run(
        ["taskset", "-a", "-p", "-c", str(core), str(pid)], check=True, capture_output=True
    )


def cpu_seconds(pids: list[int]) -> float:
    """User + system CPU time of ``pids`` so far (fields 14 and 15 of /proc/PID/stat)."""
    total = 0
    for pid in pids:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / CLK_TCK


def loadavg() -> float:
    return float(Path("/proc/loadavg").read_text().split()[0])


def request_bytes(path: str, body: bytes, port: int) -> bytes:
    return (
        f"POST {path} HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\ncontent-type: application/json\r\n"
        f"content-length: {len(body)}\r\n\r\n"
    ).encode() + body


async def read_response(
    reader: asyncio.StreamReader, first_byte: bool = False
) -> tuple[int, float]:
    """Reads one response; returns its status and the time its body began (perf_counter)."""
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    lower = head.lower()
    m = re.search(rb"content-length: *(\d+)", lower)
    if m:
        await reader.readexactly(int(m.group(1)))
        return status, time.perf_counter()
    started = 0.0
    while True:  # chunked
        size = int((await reader.readuntil(b"\r\n")).strip(), 16)
        if not started:
            started = time.perf_counter()
        await reader.readexactly(size + 2)
        if size == 0:
            return status, started


async def sequential(
    port: int, path: str, body: bytes, n: int, seconds: float
) -> tuple[list[float], list[float]]:
    """One request at a time: total latencies and times to the first body byte."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    wire = request_bytes(path, body, port)
    total: list[float] = []
    first: list[float] = []
    deadline = time.perf_counter() + seconds
    try:
        for _ in range(n):
            if time.perf_counter() > deadline:
                break
            t0 = time.perf_counter()
            writer.write(wire)
            status, began = await read_response(reader)
            if status != 200:
                raise SystemExit(f"error: {path} answered {status}")
            total.append(time.perf_counter() - t0)
            first.append(began - t0)
    finally:
        writer.close()
    return total, first


def pct(values: list[float], q: float) -> float:
    return float(np.percentile(np.asarray(values), q)) * 1000


def b64(a: np.ndarray) -> str:
    return base64.b64encode(np.ascontiguousarray(a, dtype="<f4").tobytes()).decode()


def scenarios(rng: np.random.Generator) -> list[Scenario]:
    """The /v1/route scenarios: name, bodies, headers, path, rows per request."""
    js = {"Content-Type": "application/json"}
    single = [rng.normal(size=DIM).round(6) for _ in range(64)]
    batch = [rng.normal(size=(64, DIM)).round(6) for _ in range(8)]
    return [
        Scenario(
            "single, JSON numbers",
            [json.dumps({"embedding": v.tolist()}).encode() for v in single],
            js,
        ),
        Scenario(
            "single, base64 float32",
            [json.dumps({"embedding": b64(v)}).encode() for v in single],
            js,
        ),
        Scenario(
            "batch 64, JSON numbers",
            [json.dumps({"embeddings": b.tolist()}).encode() for b in batch],
            js,
            rows=64,
        ),
        Scenario(
            "batch 64, raw float32, columns",
            [b.astype("<f4").tobytes() for b in batch],
            {"Content-Type": "application/octet-stream", "X-Embedding-Shape": f"64,{DIM}"},
            path="/v1/route?format=columns",
            rows=64,
        ),
        Scenario(
            "text, ~20 words",
            [json.dumps({"input": " ".join(rng.choice(WORDS, 20))}).encode() for _ in range(64)],
            js,
            max_workers=1,
        ),
    ]


@dataclass
class Scenario:
    name: str
    bodies: list[bytes]
    headers: dict[str, str]
    path: str = "/v1/route"
    rows: int = 1
    max_workers: int = 1 << 30


@dataclass
class Run:
    rate: float  # requests/s
    p50: float
    p99: float
    cpu_us: float  # worker CPU per request
    load: float  # 1-minute load average at the start of the run
    count: int
    bad: int


def probe(port: int, sc: Scenario) -> str | None:
    """None when the service answers the scenario's first body with 200, else why not."""
    req = urllib.request.Request(
        f"http://127.0.0.1:{port}{sc.path}", data=sc.bodies[0], headers=sc.headers, method="POST"
    )
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            r.read()
            return None
    except urllib.error.HTTPError as exc:
        return f"{exc.code}"
    except OSError as exc:
        return str(exc)


def serve_cmd(cp: Path, config: Path, workers: int) -> list[str]:
    return [
        sys.executable,
        "-m",
        "skarvel.cli",
        "serve",
        str(cp),
        "--port",
        "0",
        "--config",
        str(config),
        "--workers",
        str(workers),
        "--log-level",
        "warning",
        "--watch-interval",
        "0",
    ]


def stop(proc: subprocess.Popen[bytes] | None) -> None:
    if proc is None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def gateway_runs(
    port: int, fport: int, seconds: float, n: int
) -> dict[str, tuple[list[float], list[float]]]:
    chat = json.dumps(
        {"model": "skarvel", "messages": [{"role": "user", "content": "word1 word2 word3"}]}
    ).encode()
    direct = json.dumps(
        {"model": "m00", "messages": [{"role": "user", "content": "word1 word2 word3"}]}
    ).encode()
    asyncio.run(sequential(fport, "/v1/chat/completions", direct, 100, 5))
    asyncio.run(sequential(port, "/v1/chat/completions", chat, 100, 5))
    d_tot, _ = asyncio.run(sequential(fport, "/v1/chat/completions", direct, n, seconds))
    g_tot, _ = asyncio.run(sequential(port, "/v1/chat/completions", chat, n, seconds))
    stream_d = json.dumps(json.loads(direct) | {"stream": True}).encode()
    stream_g = json.dumps(json.loads(chat) | {"stream": True}).encode()
    _, d_first = asyncio.run(sequential(fport, "/v1/chat/completions", stream_d, n, seconds))
    _, g_first = asyncio.run(sequential(port, "/v1/chat/completions", stream_g, n, seconds))
    return {"": (d_tot, g_tot), "first chunk ": (d_first, g_first)}


def choose_cores(given: str, workers: int) -> tuple[list[int], list[int]]:
    """Cores for the workers (one each) and two for the load generator."""
    if given:
        cores = [int(c) for c in given.split(",")]
    else:
        # The highest-numbered cores: builds and other jobs tend to start on the low ones.
        cores = sorted(os.sched_getaffinity(0))[-(workers + 2) :]
    if len(cores) < workers + 2:
        return [], []  # too few cores to keep them apart: nothing is pinned
    return cores[:workers], cores[workers : workers + 2]


def main() -> None:
    ap = argparse.ArgumentParser(description="the service under load on loopback")
    ap.add_argument("--workers", default="1,2", help="worker counts to measure (default 1,2)")
    ap.add_argument("--seconds", type=float, default=5.0, help="length of each measured run")
    ap.add_argument("--rounds", type=int, default=3, help="runs per figure (the median is shown)")
    ap.add_argument(
        "--cores",
        default="",
        help="cores to pin to: one per worker, then two for the load generator "
        "(default: the highest-numbered ones)",
    )
    ap.add_argument(
        "--tree",
        action="append",
        default=[],
        metavar="NAME=FOLDER",
        help="also serve the skarvel package found in FOLDER (a checkout's python/ folder), "
        "in rounds alternating with the installed one, to compare two versions",
    )
    ap.add_argument("--json", type=Path, help="also write every run's figures here")
    ap.add_argument("--no-gateway", action="store_true", help="skip the gateway's figures")
    args = ap.parse_args()
    if shutil.which("wrk") is None:
        raise SystemExit("error: bench-serve needs wrk (Debian's package 'wrk')")
    counts = [int(w) for w in args.workers.split(",")]
    trees: list[tuple[str, str | None]] = [("this", None)]
    for t in args.tree:
        name, _, folder = t.partition("=")
        trees.append((name, str(Path(folder).resolve())))
    try:
        import uvloop

        uvloop.install()
    except ImportError:
        pass

    runs: dict[tuple[str, int, str], list[Run]] = {}
    refused: dict[tuple[str, int, str], str] = {}
    gateway: dict[str, dict[str, tuple[list[float], list[float]]]] = {}
    plan: dict[int, tuple[list[int], list[int]]] = {w: choose_cores(args.cores, w) for w in counts}
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        cp, mdir = make_files(tmp)
        fake, fport = start(
            [
                sys.executable,
                str(ROOT / "tests/python/support/fake_upstream.py"),
                "--port",
                "0",
                "--dim",
                str(DIM),
            ],
            r"port (\d+)",
            tmp / "fake.log",
        )
        config = tmp / "serve.toml"
        config.write_text(
            f'[embedder]\nkind = "static"\npath = "{mdir}"\nname = "{EMBEDDER}"\n\n'
            f'[upstreams."bench/m00"]\nbase_url = "http://127.0.0.1:{fport}/v1"\nmodel = "m00"\n'
        )
        table = scenarios(np.random.default_rng(3))
        try:
            for rnd in range(args.rounds):
                for tree, folder in trees:
                    for w in counts:
                        wcores, ccores = plan[w]
                        env = dict(os.environ)
                        if folder is not None:
                            env["PYTHONPATH"] = folder
                        svc = None
                        try:
                            svc, port = start(
                                pinned(wcores) + serve_cmd(cp, config, w),
                                r'"msg":"listening".*?"port":(\d+)',
                                tmp / "service.log",
                                env,
                            )
                            wait_ready(port, w)
                            pids = worker_pids(svc.pid, w)
                            for pid, core in zip(pids, wcores, strict=False):
                                pin(pid, core)
                            for sc in table:
                                if w > sc.max_workers:
                                    continue
                                key = (tree, w, sc.name)
                                why = probe(port, sc)
                                if why is not None:
                                    refused[key] = why
                                    continue
                                wrk(port, sc.bodies, sc.headers, sc.path, 1.0, tmp, ccores)
                                load, c0 = loadavg(), cpu_seconds(pids)
                                got = wrk(
                                    port, sc.bodies, sc.headers, sc.path, args.seconds, tmp, ccores
                                )
                                cpu = cpu_seconds(pids) - c0
                                rate, p50, p99, count, bad = got
                                per = cpu / max(count, 1) * 1e6
                                runs.setdefault(key, []).append(
                                    Run(rate, p50, p99, per, load, count, bad)
                                )
                                print(
                                    f"round {rnd + 1} {tree} {w}w {sc.name}: {rate * sc.rows:,.0f}"
                                    f" {'rows' if sc.rows > 1 else 'req'}/s, {per:.0f} us CPU/req,"
                                    f" load {load:.1f}",
                                    file=sys.stderr,
                                )
                            if rnd == 0 and w == 1 and not args.no_gateway:
                                n = 2000
                                gateway[tree] = gateway_runs(port, fport, args.seconds, n)
                        finally:
                            stop(svc)
        finally:
            stop(fake)
    report(counts, plan, trees, table, runs, refused, gateway)
    if args.json is not None:
        args.json.write_text(
            json.dumps(
                [
                    {"tree": t, "workers": w, "scenario": n, **asdict(r)}
                    for (t, w, n), rs in runs.items()
                    for r in rs
                ],
                indent=1,
            )
        )


def report(
    counts: list[int],
    plan: dict[int, tuple[list[int], list[int]]],
    trees: list[tuple[str, str | None]],
    table: list[Scenario],
    runs: dict[tuple[str, int, str], list[Run]],
    refused: dict[tuple[str, int, str], str],
    gateway: dict[str, dict[str, tuple[list[float], list[float]]]],
) -> None:
    print(
        f"skarvel serve on 127.0.0.1; checkpoint {N_CLUSTERS} clusters x {DIM} dims x "
        f"{N_MODELS} models; wrk, 32 connections"
    )
    for w in counts:
        wc, cc = plan[w]
        where = f"workers on cores {wc}, wrk on cores {cc}" if wc else "nothing pinned"
        print(f"{w} worker(s): {where}")
    print(
        "figures: the median of the rounds; CPU = user + system time of the worker "
        "processes / requests answered; load = 1-minute load average at each run's start\n"
    )
    cols = (
        "version",
        "scenario",
        "workers",
        "throughput",
        "p50 ms",
        "p99 ms",
        "CPU us/req",
        "failed",
        "load",
    )
    print("| " + " | ".join(cols) + " |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---|")
    for tree, _ in trees:
        for sc in table:
            for w in counts:
                key = (tree, w, sc.name)
                if key in refused:
                    print(f"| {tree} | {sc.name} | {w} | refused ({refused[key]}) | | | | | |")
                    continue
                rs = runs.get(key)
                if not rs:
                    continue
                med = {
                    f: float(np.median([getattr(r, f) for r in rs]))
                    for f in ("rate", "p50", "p99", "cpu_us")
                }
                unit = "rows/s" if sc.rows > 1 else "req/s"
                loads = "/".join(f"{r.load:.1f}" for r in rs)
                print(
                    f"| {tree} | {sc.name} | {w} | {med['rate'] * sc.rows:,.0f} {unit} | "
                    f"{med['p50']:.2f} | {med['p99']:.2f} | {med['cpu_us']:.0f} | "
                    f"{sum(r.bad for r in rs)} | {loads} |"
                )
    for tree, g in gateway.items():
        print(f"\n| gateway ({tree}), one request at a time | p50 ms | p99 ms |\n|---|---:|---:|")
        for what, (direct, through) in g.items():
            d50, d99 = pct(direct, 50), pct(direct, 99)
            g50, g99 = pct(through, 50), pct(through, 99)
            label = what or "answer "
            print(f"| {label}straight from the upstream | {d50:.3f} | {d99:.3f} |")
            print(f"| {label}through the gateway | {g50:.3f} | {g99:.3f} |")
            print(f"| {label}added by the gateway | {g50 - d50:.3f} | {g99 - d99:.3f} |")


if __name__ == "__main__":
    main()
