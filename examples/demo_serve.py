"""Serving demo: `skarvel serve` on the example checkpoint, with a fake upstream.

    make demo-serve     (or: python examples/demo_serve.py after `make install`)

Starts a fake OpenAI-compatible upstream on 127.0.0.1 (it also answers /v1/embeddings,
standing in for the checkpoint's embedding model), starts the service in front of it,
routes a text prompt, chats through the official OpenAI client, swaps in a retrained
checkpoint, reads the metrics, and stops both. Files go to build/demo-serve/.
"""

from __future__ import annotations

import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import skarvel_core_ext as sk
from skarvel.checkpoint_file import write_checkpoint
from skarvel.serve import openai_client, route

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "build" / "demo-serve"


def rule(title: str) -> None:
    print(f"\n{title}\n{'-' * len(title)}")


def start(
    cmd: list[str], pattern: str, log: Path, env: dict[str, str]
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
    raise SystemExit(f"error: could not start {cmd[1]}; see {log}")


def wait_ready(url: str) -> None:
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(url + "/readyz", timeout=1) as r:
                if r.status == 200:
                    return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("error: the service did not become ready")


def retrained(path: Path, out: Path) -> None:
    """A stand-in for a retrained checkpoint: the same centres, gpt-4o-mini more accurate."""
    doc = json.loads(sk.load_checkpoint(str(path)).to_json_string())
    for m in doc["models"]:
        if m["model_id"] == "openai/gpt-4o-mini":
            m["error_rates"] = [max(0.0, e - 0.15) for e in m["error_rates"]]
    write_checkpoint(sk.SkarvelCheckpoint.from_json_string(json.dumps(doc)), out)


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    checkpoint = OUT / "router.msgpack"
    shutil.copyfile(ROOT / "examples" / "checkpoint.msgpack", checkpoint)
    cp = sk.load_checkpoint(str(checkpoint))
    env = dict(
        os.environ, DEMO_UPSTREAM_KEY="demo-key-not-real", SKARVEL_ADMIN_TOKEN=secrets.token_hex(16)
    )

    fake, fport = start(
        [
            sys.executable,
            str(ROOT / "tests/python/support/fake_upstream.py"),
            "--port",
            "0",
            "--dim",
            str(cp.feature_dim),
            "--centers",
            str(checkpoint),
        ],
        r"port (\d+)",
        OUT / "fake-upstream.log",
        env,
    )
    upstream = f"http://127.0.0.1:{fport}"
    lines = [
        "[embedder]",
        'kind = "openai"',
        f'base_url = "{upstream}/v1"',
        f'model = "{cp.embedding_model}"',
        "",
    ]
    for m in cp.models:
        lines += [
            f'[upstreams."{m.model_id}"]',
            f'base_url = "{upstream}/{m.provider()}/v1"',
            f'model = "{m.model_name()}"',
            'api_key_env = "DEMO_UPSTREAM_KEY"',
            "",
        ]
    (OUT / "serve.toml").write_text("\n".join(lines))
    svc = None
    try:
        svc, port = start(
            [
                sys.executable,
                "-m",
                "skarvel.cli",
                "serve",
                str(checkpoint),
                "--port",
                "0",
                "--config",
                str(OUT / "serve.toml"),
                "--watch-interval",
                "0",
            ],
            r'"msg":"listening".*?"port":(\d+)',
            OUT / "service.log",
            env,
        )
        url = f"http://127.0.0.1:{port}"
        wait_ready(url)
        rule(f"skarvel serve {checkpoint.relative_to(ROOT)} on {url}")
        print(f"upstreams    {len(cp.models)} models, all answered by the fake at {upstream}")
        print(f"embedder     {cp.embedding_model} (the fake's /v1/embeddings)")

        rule("POST /v1/route with text")
        prompt = "Write a haiku about binary search"
        for bias in (0.0, 1.0):
            d = route(url, input=prompt, cost_bias=bias)
            dec = d["decision"]
            print(
                f"cost_bias {bias:g}: {dec['selected_model']:<32} cluster {dec['cluster_id']:>2}  "
                f"quality {dec['expected_quality']:.3f}  ${dec['price']:g}/1M tokens"
            )

        rule("The OpenAI client, pointed at the service")
        client = openai_client(url)
        for name in ("skarvel", "skarvel:cost_bias=1"):
            raw = client.chat.completions.with_raw_response.create(
                model=name, messages=[{"role": "user", "content": prompt}]
            )
            reply = raw.parse()
            print(
                f"model={name!r:<24} -> x-skarvel-model {raw.headers['x-skarvel-model']:<32} "
                f"answer {reply.choices[0].message.content!r}"
            )
        stream = client.chat.completions.create(
            model="skarvel", stream=True, messages=[{"role": "user", "content": prompt}]
        )
        print("streamed:", [c.choices[0].delta.content for c in stream])

        rule("Hot swap: a retrained checkpoint replaces the file, then POST /admin/reload")
        auth = {"authorization": f"Bearer {env['SKARVEL_ADMIN_TOKEN']}"}

        def admin(path: str, method: str = "GET") -> dict:
            req = urllib.request.Request(url + path, method=method, headers=auth)
            with urllib.request.urlopen(req, timeout=30) as r:
                return json.loads(r.read())

        before = admin("/admin/status")["checkpoint"]["sha256"][:12]
        retrained(checkpoint, OUT / "router-retrained.msgpack")
        os.replace(OUT / "router-retrained.msgpack", checkpoint)
        result = admin("/admin/reload", "POST")
        after = result["checkpoint"]["sha256"][:12]
        print(f"checkpoint {before} -> {after} (ok: {result['reload']['ok']})")
        d = route(url, input=prompt, cost_bias=0.0)["decision"]
        print(f"cost_bias 0: {d['selected_model']} now (quality {d['expected_quality']:.3f})")

        rule("GET /metrics (a few lines)")
        with urllib.request.urlopen(url + "/metrics", timeout=10) as r:
            text = r.read().decode()
        for line in text.splitlines():
            if line.startswith(
                ("skarvel_decisions_total", "skarvel_reloads_total", "skarvel_requests_total")
            ):
                print(line)
    finally:
        for name, proc in (("service", svc), ("fake upstream", fake)):
            if proc is None:
                continue
            proc.send_signal(signal.SIGTERM)
            try:
                code = proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                code = proc.wait(30)
            print(f"stopped the {name} (exit status {code})")
    print(f"\nlogs: {(OUT / 'service.log').relative_to(ROOT)} (JSON lines)")


if __name__ == "__main__":
    main()
