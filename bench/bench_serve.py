"""The service under load on loopback: `skarvel serve` against a bounded asyncio client.

    make bench-serve            (or: python bench/bench_serve.py [--workers 1] [--seconds 8])

Builds a 128 x 1024 x 16 checkpoint and a static embedder (5,000 made-up words x 1024) in
a temporary folder, starts the service and a fake upstream on 127.0.0.1, and measures:

  route single      POST /v1/route, one 1024-wide embedding, concurrency 32
  route batch       POST /v1/route, 64 rows per request, concurrency 32 (rows/s)
  route text        POST /v1/route, one ~20-word text through the static embedder
  gateway           POST /v1/chat/completions without streaming, one request at a time,
                    against the same request sent straight to the fake upstream
  first chunk       the same with "stream": true: time to the first byte of the body

Every scenario is bounded in requests and in seconds. The client keeps one request in
flight per connection on HTTP/1.1 keep-alive and reads Content-Length or chunked bodies;
it shares the machine's cores with the service, so figures are a floor.
"""

from __future__ import annotations

import argparse
import asyncio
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
import urllib.request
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


def start(cmd: list[str], pattern: str, log: Path) -> tuple[subprocess.Popen[bytes], int]:
    with open(log, "wb") as out:
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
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
  local f = io.open("body" .. i .. ".json", "rb"); bodies[i + 1] = f:read("*a"); f:close()
end
local i = 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  i = i %% n + 1
  return wrk.format(nil, "/v1/route", nil, bodies[i])
end
"""


def _ms(value: str, unit: str) -> float:
    return float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]


def wrk(
    port: int, bodies: list[bytes], seconds: float, folder: Path
) -> tuple[float, float, float, int, int]:
    """wrk (one thread, 32 connections) on /v1/route cycling over ``bodies``.

    Returns requests/s, p50 and p99 in ms, the request count, and failures (non-2xx
    answers and socket errors).
    """
    for i, body in enumerate(bodies):
        (folder / f"body{i}.json").write_bytes(body)
    (folder / "bodies.lua").write_text(WRK_SCRIPT % len(bodies))
    cmd = ["wrk", "-t1", "-c32", f"-d{seconds:g}s", "--timeout", "10s", "--latency"]
    cmd += ["-s", "bodies.lua", f"http://127.0.0.1:{port}"]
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


async def load(
    port: int, bodies: list[bytes], path: str, concurrency: int, limit: int, seconds: float
) -> tuple[list[float], float, int]:
    """Latencies (s) of up to ``limit`` requests in up to ``seconds``; wall time; failures."""
    latencies: list[float] = []
    failures = 0
    sent = 0
    deadline = time.perf_counter() + seconds
    wires = [request_bytes(path, b, port) for b in bodies]

    async def conn() -> None:
        nonlocal sent, failures
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            while sent < limit and time.perf_counter() < deadline:
                wire = wires[sent % len(wires)]
                sent += 1
                t0 = time.perf_counter()
                writer.write(wire)
                status, _ = await read_response(reader)
                latencies.append(time.perf_counter() - t0)
                failures += status != 200
        finally:
            writer.close()

    t0 = time.perf_counter()
    await asyncio.gather(*(conn() for _ in range(concurrency)))
    return latencies, time.perf_counter() - t0, failures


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


def main() -> None:
    ap = argparse.ArgumentParser(description="the service under load on loopback")
    ap.add_argument("--workers", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=8.0, help="limit per scenario")
    ap.add_argument("--requests", type=int, default=40000, help="limit per scenario")
    ap.add_argument(
        "--client",
        choices=("auto", "wrk", "python"),
        default="auto",
        help="load generator for the /v1/route scenarios (auto: wrk when installed)",
    )
    args = ap.parse_args()
    use_wrk = args.client == "wrk" or (args.client == "auto" and shutil.which("wrk") is not None)
    try:
        import uvloop

        uvloop.install()
    except ImportError:
        pass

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
        (tmp / "serve.toml").write_text(
            f'[embedder]\nkind = "static"\npath = "{mdir}"\nname = "{EMBEDDER}"\n\n'
            f'[upstreams."bench/m00"]\nbase_url = "http://127.0.0.1:{fport}/v1"\nmodel = "m00"\n'
        )
        svc = None
        try:
            svc, port = start(
                [
                    sys.executable,
                    "-m",
                    "skarvel.cli",
                    "serve",
                    str(cp),
                    "--port",
                    "0",
                    "--config",
                    str(tmp / "serve.toml"),
                    "--workers",
                    str(args.workers),
                    "--log-level",
                    "warning",
                    "--watch-interval",
                    "0",
                ],
                r'"msg":"listening".*?"port":(\d+)',
                tmp / "service.log",
            )
            wait_ready(port, args.workers)
            rng = np.random.default_rng(3)
            singles = [
                json.dumps({"embedding": rng.normal(size=DIM).round(6).tolist()}).encode()
                for _ in range(64)
            ]
            batches = [
                json.dumps({"embeddings": rng.normal(size=(64, DIM)).round(6).tolist()}).encode()
                for _ in range(8)
            ]
            texts = [
                json.dumps({"input": " ".join(rng.choice(WORDS, 20))}).encode() for _ in range(64)
            ]
            rows = []

            def run(name: str, bodies: list[bytes], per: int, limit: int) -> None:
                if use_wrk:
                    wrk(port, bodies, 1.0, tmp)  # warm-up
                    got = wrk(port, bodies, args.seconds, tmp)
                    rate, p50, p99, count, bad = got[0] * per, got[1], got[2], got[3], got[4]
                    unit = "rows" if per > 1 else "req"
                    rows.append((name, f"{rate:,.0f} {unit}/s", p50, p99, count, bad))
                    return
                asyncio.run(load(port, bodies, "/v1/route", 32, 500, 5))  # warm-up
                lat, wall, bad = asyncio.run(
                    load(port, bodies, "/v1/route", 32, limit, args.seconds)
                )
                rate = len(lat) * per / wall
                rows.append(
                    (
                        name,
                        f"{rate:,.0f} {'rows' if per > 1 else 'req'}/s",
                        pct(lat, 50),
                        pct(lat, 99),
                        len(lat),
                        bad,
                    )
                )

            run("route single (c=32)", singles, 1, args.requests)
            run("route batch 64 rows (c=32)", batches, 64, args.requests // 20)
            run("route text (c=32)", texts, 1, args.requests)

            chat = json.dumps(
                {"model": "skarvel", "messages": [{"role": "user", "content": "word1 word2 word3"}]}
            ).encode()
            direct = json.dumps(
                {"model": "m00", "messages": [{"role": "user", "content": "word1 word2 word3"}]}
            ).encode()
            n = min(2000, args.requests)
            asyncio.run(sequential(fport, "/v1/chat/completions", direct, 100, 5))
            asyncio.run(sequential(port, "/v1/chat/completions", chat, 100, 5))
            d_tot, _ = asyncio.run(
                sequential(fport, "/v1/chat/completions", direct, n, args.seconds)
            )
            g_tot, _ = asyncio.run(sequential(port, "/v1/chat/completions", chat, n, args.seconds))
            stream_d = json.loads(direct) | {"stream": True}
            stream_g = json.loads(chat) | {"stream": True}
            _, d_first = asyncio.run(
                sequential(
                    fport, "/v1/chat/completions", json.dumps(stream_d).encode(), n, args.seconds
                )
            )
            _, g_first = asyncio.run(
                sequential(
                    port, "/v1/chat/completions", json.dumps(stream_g).encode(), n, args.seconds
                )
            )
        finally:
            for proc in (svc, fake):
                if proc is None:
                    continue
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(15)
                except subprocess.TimeoutExpired:
                    proc.kill()

    print(f"load generator for /v1/route: {'wrk' if use_wrk else 'the built-in asyncio client'}")
    report(args.workers, rows, {"": (d_tot, g_tot), "first chunk ": (d_first, g_first)})


def report(
    workers: int,
    rows: list[tuple[str, str, float, float, int, int]],
    gateway: dict[str, tuple[list[float], list[float]]],
) -> None:
    cores = os.cpu_count()
    load = os.getloadavg()[0]
    print(f"skarvel serve on 127.0.0.1, {workers} worker(s), {cores} cores shared with the client")
    print(f"load average {load:.1f} at the end of the run")
    print(f"checkpoint {N_CLUSTERS} clusters x {DIM} dims x {N_MODELS} models\n")
    cols = ("scenario", "throughput", "p50 ms", "p99 ms", "requests", "failed")
    print("| " + " | ".join(cols) + " |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, rate, p50, p99, count, bad in rows:
        print(f"| {name} | {rate} | {p50:.2f} | {p99:.2f} | {count} | {bad} |")
    print("\n| gateway, one request at a time | p50 ms | p99 ms |\n|---|---:|---:|")
    for what, (direct, through) in gateway.items():
        d50, d99, g50, g99 = pct(direct, 50), pct(direct, 99), pct(through, 50), pct(through, 99)
        label = what or "answer "
        print(f"| {label}straight from the upstream | {d50:.3f} | {d99:.3f} |")
        print(f"| {label}through the gateway | {g50:.3f} | {g99:.3f} |")
        print(f"| {label}added by the gateway | {g50 - d50:.3f} | {g99 - d99:.3f} |")


if __name__ == "__main__":
    main()
