"""What spend accounting and the LiteLLM hook add to an answer, on loopback.

    python bench/bench_spend.py [--requests 400] [--part gateway|litellm|all]

gateway   `skarvel serve` with spend accounting on and off ([spend] enabled = false), and
          the fake upstream asked directly: the time of a whole answer, non-streamed and
          streamed, one request at a time, the three targets taking turns request by
          request so that they share the machine's load alike.
litellm   LiteLLM's proxy (.venv-litellm) without callbacks, and a second one with
          skarvel.integrations.litellm routing requests to "skarvel" (the same static
          embedder and 128 x 1024 x 16 checkpoint as bench_serve.py), in front of the fake
          upstream, taking turns the same way.

Each figure is p50 / p99 in milliseconds over --requests answers after a warm-up.
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import httpx
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_serve import DIM, EMBEDDER, WORDS, make_files, start, wait_ready

ROOT = Path(__file__).resolve().parent.parent
MASTER = "sk-bench-master-0123456789abcdef0123456789abcdef"
LITELLM = Path(os.environ.get("SKARVEL_LITELLM_VENV", ROOT / ".venv-litellm")) / "bin/litellm"


def pct(values: list[float], q: float) -> float:
    return float(np.percentile(np.array(values) * 1000, q))


def turns(targets: dict[str, Callable[[int], None]], n: int, warm: int) -> dict[str, list[float]]:
    """Each target's answer times (s), the targets taking turns request by request."""
    times: dict[str, list[float]] = {name: [] for name in targets}
    for i in range(warm + n):
        for name, call in targets.items():
            t0 = time.perf_counter()
            call(i)
            if i >= warm:
                times[name].append(time.perf_counter() - t0)
    return times


def stop(proc: subprocess.Popen[bytes] | None) -> None:
    if proc is not None and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()


def chat_call(
    http: httpx.Client, url: str, model: str, texts: list[str], stream: bool
) -> Callable[[int], None]:
    def call(i: int) -> None:
        body = {"model": model, "messages": [{"role": "user", "content": texts[i % len(texts)]}]}
        if stream:
            body["stream"] = True
            with http.stream("POST", url, json=body) as r:
                r.read()
                assert r.status_code == 200, r.status_code
            return
        r = http.post(url, json=body)
        assert r.status_code == 200, r.text
        if model == "skarvel":  # routed: by the gateway or the hook
            assert r.headers.get("x-skarvel-model", "").startswith("bench/"), r.headers

    return call


def serve(tmp: Path, cp: Path, config: Path, name: str) -> tuple[subprocess.Popen[bytes], int]:
    proc, port = start(
        [
            sys.executable,
            "-m",
            "skarvel.cli",
            "serve",
            str(cp),
            "--port",
            "0",
            "--config",
            str(config),
            "--log-level",
            "warning",
            "--watch-interval",
            "0",
        ],
        r'"msg":"listening".*?"port":(\d+)',
        tmp / f"{name}.log",
    )
    wait_ready(port, 1)
    return proc, port


def gateway_part(tmp: Path, cp: Path, mdir: Path, fport: int, texts: list[str], n: int) -> None:
    url = f"http://127.0.0.1:{fport}/v1"
    ups = "".join(
        f'[upstreams."bench/m{j:02d}"]\nbase_url = "{url}"\nmodel = "m{j:02d}"\n' for j in range(16)
    )
    head = f'[embedder]\nkind = "static"\npath = "{mdir}"\nname = "{EMBEDDER}"\n\n'
    (tmp / "on.toml").write_text(head + ups)
    (tmp / "off.toml").write_text(head + "[spend]\nenabled = false\n\n" + ups)
    on = off = None
    try:
        on, on_port = serve(tmp, cp, tmp / "on.toml", "on")
        off, off_port = serve(tmp, cp, tmp / "off.toml", "off")
        with httpx.Client(timeout=30) as http:
            rows = []
            for stream in (False, True):
                got = turns(
                    {
                        "upstream": chat_call(
                            http,
                            f"http://127.0.0.1:{fport}/v1/chat/completions",
                            "m00",
                            texts,
                            stream,
                        ),
                        "spend on": chat_call(
                            http,
                            f"http://127.0.0.1:{on_port}/v1/chat/completions",
                            "skarvel",
                            texts,
                            stream,
                        ),
                        "spend off": chat_call(
                            http,
                            f"http://127.0.0.1:{off_port}/v1/chat/completions",
                            "skarvel",
                            texts,
                            stream,
                        ),
                    },
                    n,
                    50,
                )
                base50, base99 = pct(got["upstream"], 50), pct(got["upstream"], 99)
                for name in ("spend off", "spend on"):
                    p50, p99 = pct(got[name], 50), pct(got[name], 99)
                    rows.append(
                        (
                            ("streamed" if stream else "non-streamed"),
                            name,
                            p50,
                            p99,
                            p50 - base50,
                            p99 - base99,
                        )
                    )
        print("\ngateway: whole answer, ms (added = minus the upstream asked directly)")
        print(
            f"{'answer':<14}{'gateway':<11}{'p50':>8}{'p99':>8}{'added p50':>11}{'added p99':>11}"
        )
        for kind, name, p50, p99, a50, a99 in rows:
            print(f"{kind:<14}{name:<11}{p50:8.3f}{p99:8.3f}{a50:11.3f}{a99:11.3f}")
    finally:
        stop(on)
        stop(off)


def proxy(
    tmp: Path, name: str, config: str, env: dict[str, str]
) -> tuple[subprocess.Popen[bytes], int]:
    import socket

    (tmp / f"{name}.yaml").write_text(config)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    log = tmp / f"{name}.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen(
            [
                str(LITELLM),
                "--config",
                str(tmp / f"{name}.yaml"),
                "--host",
                "127.0.0.1",
                "--port",
                str(port),
            ],
            stdout=out,
            stderr=subprocess.STDOUT,
            env=env,
            cwd=tmp,
        )
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(
                f"error: LiteLLM's proxy did not start:\n{log.read_text(errors='replace')}"
            )
        try:
            if (
                httpx.get(f"http://127.0.0.1:{port}/health/liveliness", timeout=1).status_code
                == 200
            ):
                return proc, port
        except httpx.HTTPError:
            pass
        time.sleep(0.2)
    proc.kill()
    raise SystemExit("error: LiteLLM's proxy did not start in 120 s")


def litellm_part(tmp: Path, cp: Path, mdir: Path, fport: int, texts: list[str], n: int) -> None:
    import skarvel
    import skarvel_core_ext as sk

    if not LITELLM.exists():
        raise SystemExit(f"error: {LITELLM} is missing (scripts/setup-litellm-venv.sh makes it)")
    pkgs = tmp / "pkgs"
    pkgs.mkdir()
    (pkgs / "skarvel").symlink_to(Path(skarvel.__file__).parent)
    (pkgs / Path(sk.__file__).name).symlink_to(Path(sk.__file__))
    models = "".join(f'"bench/m{j:02d}" = "m"\n' for j in range(16))
    (tmp / "skarvel.toml").write_text(
        f'checkpoint = "{cp}"\nmodel_name = "skarvel"\ncost_bias = 0.5\n'
        f'[embedder]\nkind = "static"\npath = "{mdir}"\nname = "{EMBEDDER}"\n[models]\n{models}'
    )
    listing = (
        "model_list:\n  - model_name: m\n    litellm_params:\n      model: openai/m00\n"
        f"      api_base: http://127.0.0.1:{fport}/v1\n      api_key: sk-fake\n"
    )
    general = f"general_settings:\n  master_key: {MASTER}\n"
    hook = "litellm_settings:\n  callbacks: skarvel.integrations.litellm.handler\n"
    env = dict(
        os.environ,
        PYTHONPATH=str(pkgs),
        SKARVEL_LITELLM_CONFIG=str(tmp / "skarvel.toml"),
        LITELLM_LOCAL_MODEL_COST_MAP="True",
        HF_HUB_OFFLINE="1",
        LITELLM_LOG="ERROR",
    )
    plain = hooked = None
    try:
        plain, plain_port = proxy(tmp, "plain", listing + general, env)
        hooked, hooked_port = proxy(tmp, "hooked", listing + hook + general, env)
        with httpx.Client(timeout=30, headers={"authorization": f"Bearer {MASTER}"}) as http:
            got = turns(
                {
                    "upstream": chat_call(
                        http, f"http://127.0.0.1:{fport}/v1/chat/completions", "m00", texts, False
                    ),
                    "proxy": chat_call(
                        http,
                        f"http://127.0.0.1:{plain_port}/v1/chat/completions",
                        "m",
                        texts,
                        False,
                    ),
                    "proxy + hook": chat_call(
                        http,
                        f"http://127.0.0.1:{hooked_port}/v1/chat/completions",
                        "skarvel",
                        texts,
                        False,
                    ),
                },
                n,
                50,
            )
        print("\nLiteLLM's proxy: whole non-streamed answer, ms")
        print(f"{'target':<14}{'p50':>8}{'p99':>8}")
        for name, values in got.items():
            print(f"{name:<14}{pct(values, 50):8.3f}{pct(values, 99):8.3f}")
        print(
            f"hook added: p50 {pct(got['proxy + hook'], 50) - pct(got['proxy'], 50):.3f} ms, "
            f"p99 {pct(got['proxy + hook'], 99) - pct(got['proxy'], 99):.3f} ms"
        )
    finally:
        stop(plain)
        stop(hooked)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--requests", type=int, default=400)
    ap.add_argument("--part", choices=("gateway", "litellm", "all"), default="all")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as name:
        tmp = Path(name)
        cp, mdir = make_files(tmp)
        rng = np.random.default_rng(3)
        texts = [" ".join(rng.choice(WORDS, 20)) for _ in range(64)]
        fake, fport = start(
            [
                sys.executable,
                str(ROOT / "tests/python/fake_upstream.py"),
                "--port",
                "0",
                "--dim",
                str(DIM),
            ],
            r"port (\d+)",
            tmp / "fake.log",
        )
        try:
            if args.part in ("gateway", "all"):
                gateway_part(tmp, cp, mdir, fport, texts, args.requests)
            if args.part in ("litellm", "all"):
                litellm_part(tmp, cp, mdir, fport, texts, args.requests)
        finally:
            stop(fake)


if __name__ == "__main__":
    main()
