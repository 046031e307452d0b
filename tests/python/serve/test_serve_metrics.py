"""`skarvel serve --workers 2`: one scrape of /metrics counts every worker, whichever
worker answers it; a swapped checkpoint's old identity is gone from it; a worker killed
and replaced keeps its counts and leaves no gauges behind, workers stopped cleanly write
the counts they held; the run's metric files live in a private folder of the run's own."""

from __future__ import annotations

import os
import re
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest

from support.fake_upstream import FakeUpstream
from test_serve import (
    DIM,
    TIMEOUT,
    start,
    write_checkpoint_file,
    write_config,
    write_static_model,
)

httpx = pytest.importorskip("httpx")

ROUTED = 'skarvel_requests_total{endpoint="/v1/route",status="200"}'


def scrape(url: str) -> tuple[str, dict[str, float]]:
    """(the answering worker's request-id prefix, sample -> value), on a new connection."""
    r = httpx.get(f"{url}/metrics", timeout=TIMEOUT)
    assert r.status_code == 200
    samples = {}
    for line in r.text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            samples[name] = float(value)
    return r.headers["x-request-id"][:16], samples


def pids_in(samples: dict[str, float], metric: str) -> set[str]:
    """The pid labels of a per-worker gauge's samples."""
    found = (re.search(r'pid="(\d+)"', k) for k in samples if k.startswith(metric))
    return {m.group(1) for m in found if m}


def wait_until(done: Any, seconds: float = 30) -> bool:
    end = time.monotonic() + seconds
    while not done() and time.monotonic() < end:
        time.sleep(0.05)
    return bool(done())


@pytest.fixture(scope="module")
def world(tmp_path_factory: pytest.TempPathFactory) -> Any:
    """Settings whose upstreams let the budget run (it exports a gauge per worker)."""
    tmp = tmp_path_factory.mktemp("metrics")
    write_static_model(tmp / "tiny-static")
    with FakeUpstream(dim=DIM) as fake:
        write_config(tmp / "serve.toml", fake.url, tmp / "tiny-static")
        yield tmp


def test_workers_count_in_every_scrape_and_a_dead_worker_keeps_its_counts(
    world: Any, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # A folder named by the environment, holding another run's counts: never read.
    stale = tmp_path / "stale"
    stale.mkdir()
    earlier = "from skarvel.serve.metrics import Metrics; Metrics().requests.inc(1000, "
    earlier += "endpoint='/v1/route', status='200')"
    env = dict(os.environ, PROMETHEUS_MULTIPROC_DIR=str(stale))
    subprocess.run([sys.executable, "-c", earlier], env=env, check=True, timeout=60)
    assert list(stale.glob("counter_*.db"))
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    monkeypatch.setenv("PROMETHEUS_MULTIPROC_DIR", str(stale))
    monkeypatch.setenv("TMPDIR", str(tmpdir))
    checkpoint = tmp_path / "router.json"
    write_checkpoint_file(checkpoint, seed=0)
    s = start(
        tmp_path,
        checkpoint,
        *("--workers", "2", "--watch-interval", "0", "--config", str(world / "serve.toml")),
        *("--budget-usd-per-hour", "5", "--budget-state", str(tmp_path / "budget.json")),
    )
    try:
        assert wait_until(lambda: s.logs().count('"msg":"serving"') == 2)
        folders = list(tmpdir.glob("skarvel-metrics-*"))
        assert len(folders) == 1 and stat.S_IMODE(folders[0].stat().st_mode) == 0o700
        folder = folders[0]

        # Requests on new connections until both workers have answered some.
        answered_by: dict[str, int] = {}
        sent = 0
        while (len(answered_by) < 2 or sent < 20) and sent < 400:
            r = httpx.post(f"{s.url}/v1/route", json={"embedding": [0.5] * DIM}, timeout=TIMEOUT)
            assert r.status_code == 200
            worker = r.headers["x-request-id"][:16]
            answered_by[worker] = answered_by.get(worker, 0) + 1
            sent += 1
        assert len(answered_by) == 2, answered_by

        def counted(samples: dict[str, float]) -> bool:
            decisions = [v for k, v in samples.items() if k.startswith("skarvel_decisions_total{")]
            return samples.get(ROUTED) == sent and sum(decisions) == sent

        def scrapes_by_both() -> list[dict[str, float]]:
            """Scrapes on new connections until each worker has answered one, each after
            the other worker's counts are in and the last one after both workers' gauges
            are (each worker writes its own every second)."""
            seen: dict[str, dict[str, float]] = {}
            for _ in range(300):
                worker, samples = scrape(s.url)
                seen[worker] = samples
                in_ = len(seen) == 2 and all(counted(v) for v in seen.values())
                if in_ and len(pids_in(samples, "skarvel_budget_usd{")) == 2:
                    return [*seen.values(), samples]
                time.sleep(0.02)
            raise AssertionError(f"scrapes answered by {len(seen)} worker(s), not all counts in")

        *by_worker, last = scrapes_by_both()
        for samples in by_worker:
            assert samples[ROUTED] == sent
            decisions = [v for k, v in samples.items() if k.startswith("skarvel_decisions_total{")]
            assert sum(decisions) == sent
            assert sum(1 for k in samples if k.startswith("skarvel_checkpoint_info{")) == 1
        live = pids_in(last, "skarvel_budget_usd{")
        assert len(live) == 2

        # A checkpoint swapped in by both workers: one identity shown, the new one.
        def identities(samples: dict[str, float]) -> list[str]:
            return [k for k in samples if k.startswith("skarvel_checkpoint_info{")]

        (before,) = identities(last)
        write_checkpoint_file(checkpoint, seed=1)
        s.proc.send_signal(signal.SIGHUP)
        assert wait_until(lambda: s.logs().count("checkpoint swapped in") == 2)
        for samples in scrapes_by_both():
            assert len(identities(samples)) == 1 and identities(samples) != [before]
        assert "Warning" not in s.logs()  # e.g. the library's, on clearing labels

        # A worker killed: its counts stay in the sum, its gauges go with it.
        dead = sorted(live)[0]
        os.kill(int(dead), signal.SIGKILL)
        assert wait_until(lambda: s.logs().count('"msg":"serving"') == 3)
        assert (folder / f"counter_{dead}.db").exists()
        assert not list(folder.glob(f"gauge_*_{dead}.db"))
        *by_worker, last = scrapes_by_both()
        assert all(samples[ROUTED] == sent for samples in by_worker)
        now = pids_in(last, "skarvel_budget")
        assert dead not in now and len(now) == 2

        # Workers stopped with SIGTERM right after answering (and replaced): their clean
        # stop writes the counts they still held (written once a second otherwise).
        for _ in range(20):
            r = httpx.post(f"{s.url}/v1/route", json={"embedding": [0.5] * DIM}, timeout=TIMEOUT)
            assert r.status_code == 200
            sent += 1
        for pid in now:
            os.kill(int(pid), signal.SIGTERM)
        assert wait_until(lambda: s.logs().count('"msg":"serving"') == 5)
        assert wait_until(lambda: counted(scrape(s.url)[1]), seconds=5)
    finally:
        s.stop()
    assert s.proc.returncode == 0
    assert not list(tmpdir.glob("skarvel-metrics-*"))  # removed at exit
    assert list(stale.glob("counter_*.db"))  # the other run's folder is left as it was
