"""A fake OpenAI-compatible upstream on loopback, for the service's tests, demo and benchmark.

It answers ``/v1/chat/completions``, ``/v1/completions`` and ``/v1/embeddings`` under any
path prefix, records every request, and behaves per upstream model name as told through
``modes``: "ok" (the default), "500", "400", "drop" (closes the connection unanswered),
"stream_drop" (streams one chunk, then breaks the chunked body off), "gate" (after the
first chunk, or before a non-streamed answer, waits until ``gate`` is set), "echo_key"
(a 401 whose message repeats the Authorization header), "echo_key_200" (a 200 answer, or
a stream, that repeats it; in the stream split across two chunks), "429" and "503" (busy,
with ``retry_after[model]`` as Retry-After when given), "429_once" (busy once, then "ok"),
"big" and "big_chunked" (a 200 answer of ``big_bytes`` bytes, with a Content-Length or
chunked), "silent" (streams one chunk, then says nothing until the client closes the
connection, which sets ``closed_early``), "no_usage" (an answer, or a stream, without
usage). The next ``embed_failures`` embedding requests are answered 500.

Answers report ``usage`` (a stream when asked through ``stream_options.include_usage``, in
a last chunk without choices, as OpenAI does): 1 and 3 tokens, or ``usage_tokens(body)``
when set; every usage sent is kept in ``usages`` as (model, prompt, completion).

    python tests/python/support/fake_upstream.py --port 0 --dim 384   (prints "port N" when ready)
"""

from __future__ import annotations

import argparse
import hashlib
import json
import select
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

import numpy as np


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024
    fake: FakeUpstream

    def handle_error(self, request: Any, client_address: Any) -> None:
        # Clients that reset a connection (the gateway dropping a failed upstream's
        # connection) are part of the tests; anything else is reported as usual.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: _Server

    def log_message(self, format: str, *args: Any) -> None:  # quiet
        pass

    def setup(self) -> None:
        super().setup()
        # Headers and body go out in separate writes; without this, Nagle's algorithm and
        # the client's delayed ACK add some 40 ms to every answer.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def _send(self, status: int, doc: Any, headers: dict[str, str] | None = None) -> None:
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def _wait_for_close(self, fake: FakeUpstream) -> None:
        """Says nothing until the client closes the connection (or ``gate_timeout``)."""
        deadline = time.monotonic() + fake.gate_timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.connection], [], [], 0.05)
            if ready and not self.connection.recv(1, socket.MSG_PEEK):
                fake.closed_early.set()
                self.close_connection = True
                return

    def _chunk(self, data: bytes) -> None:
        self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
        self.wfile.flush()

    def _drop(self) -> None:
        self.close_connection = True
        self.connection.shutdown(socket.SHUT_RDWR)

    def do_POST(self) -> None:
        fake = self.server.fake
        raw = self.rfile.read(int(self.headers.get("content-length", "0")))
        try:
            body = json.loads(raw)
        except ValueError:
            self._send(400, {"error": {"message": "bad json", "type": "invalid_request_error"}})
            return
        with fake.lock:
            fake.requests.append(
                {
                    "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body,
                }
            )
        if self.path.endswith("/embeddings"):
            with fake.lock:
                fail = fake.embed_failures > 0
                fake.embed_failures -= fail
            if fail:
                self._send(500, {"error": {"message": "busy", "type": "server_error"}})
                return
            texts = body["input"] if isinstance(body["input"], list) else [body["input"]]
            data = [
                {"object": "embedding", "index": i, "embedding": fake.vector(t).tolist()}
                for i, t in enumerate(texts)
            ]
            self._send(200, {"object": "list", "data": data, "model": body.get("model")})
            return
        model = str(body.get("model"))
        mode = fake.modes.get(model, "ok")
        if mode == "500":
            self._send(500, {"error": {"message": "upstream exploded", "type": "server_error"}})
            return
        if mode == "400":
            self._send(400, {"error": {"message": "bad request upstream", "type": "invalid"}})
            return
        if mode == "echo_key":
            echo = f"bad key {self.headers.get('authorization')}"
            self._send(401, {"error": {"message": echo, "type": "invalid_request_error"}})
            return
        if mode in ("429", "503", "429_once"):
            if mode == "429_once":
                fake.modes[model] = "ok"
            status = 503 if mode == "503" else 429
            wait = fake.retry_after.get(model)
            err = {"message": f"slow down ({status})", "type": "requests", "code": "rate_limited"}
            self._send(status, {"error": err}, {} if wait is None else {"retry-after": wait})
            return
        if mode in ("big", "big_chunked"):
            body = json.dumps({"id": "fake", "pad": "x" * fake.big_bytes}).encode()
            self.send_response(200)
            self.send_header("content-type", "application/json")
            if mode == "big":
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            self.send_header("transfer-encoding", "chunked")
            self.end_headers()
            try:
                for i in range(0, len(body), 16384):
                    self._chunk(body[i : i + 16384])
                self._chunk(b"")
            except OSError:
                self.close_connection = True
            return
        if mode == "drop":
            self._drop()
            return
        chat = self.path.endswith("/chat/completions")
        auth = str(self.headers.get("authorization"))
        if mode == "echo_key_200":
            echo = f"your key is {auth}."
            if not body.get("stream"):
                msg = {"role": "assistant", "content": echo}
                self._send(200, {"id": "fake", "choices": [{"index": 0, "message": msg}]})
                return
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.send_header("transfer-encoding", "chunked")
            self.end_headers()
            event = b"data: " + json.dumps({"id": "fake", "echo": echo}).encode() + b"\n\n"
            cut = event.index(auth.encode()) + len(auth) // 2  # the key split in two chunks
            self._chunk(event[:cut])
            time.sleep(0.05)
            self._chunk(event[cut:])
            self._chunk(b"data: [DONE]\n\n")
            self._chunk(b"")
            return
        usage = fake.usage_of(model, body) if mode != "no_usage" else None
        if body.get("stream"):
            options = body.get("stream_options")
            with_usage = isinstance(options, dict) and options.get("include_usage") is True
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.send_header("transfer-encoding", "chunked")
            self.end_headers()
            for i, part in enumerate(fake.parts):
                delta = {"delta": {"content": part}} if chat else {"text": part}
                chunk = {"id": "fake", "model": model, "choices": [{"index": 0, **delta}]}
                if with_usage:
                    chunk["usage"] = None
                self._chunk(b"data: " + json.dumps(chunk).encode() + b"\n\n")
                if i == 0 and mode == "stream_drop":
                    self._drop()
                    return
                if i == 0 and mode == "gate":
                    fake.gate_timed_out |= not fake.gate.wait(fake.gate_timeout)
                if i == 0 and mode == "silent":
                    self._wait_for_close(fake)
                    if fake.closed_early.is_set():
                        return
            if with_usage and usage is not None:
                last = {"id": "fake", "model": model, "choices": [], "usage": usage}
                self._chunk(b"data: " + json.dumps(last).encode() + b"\n\n")
                fake.keep(model, usage)
            self._chunk(b"data: [DONE]\n\n")
            self._chunk(b"")
            return
        if mode == "gate":
            fake.gate_timed_out |= not fake.gate.wait(fake.gate_timeout)
        text = "".join(fake.parts)
        choice = {"message": {"role": "assistant", "content": text}} if chat else {"text": text}
        answer = {
            "id": "fake",
            "object": "chat.completion" if chat else "text_completion",
            "model": model,
            "choices": [{"index": 0, "finish_reason": "stop", **choice}],
        }
        if usage is not None:
            answer["usage"] = usage
            fake.keep(model, usage)
        self._send(200, answer)


class FakeUpstream:
    """The fake server, run in a daemon thread on 127.0.0.1 (port 0 = any free port)."""

    def __init__(self, port: int = 0, dim: int = 16, centers: np.ndarray | None = None) -> None:
        self.requests: list[dict[str, Any]] = []
        self.modes: dict[str, str] = {}
        self.embed_failures = 0
        self.parts = ["Hello", " from", " upstream"]
        self.gate = threading.Event()
        self.gate_timeout = 10.0
        self.gate_timed_out = False
        self.closed_early = threading.Event()
        self.retry_after: dict[str, str] = {}
        self.big_bytes = 1 << 20
        self.usage_tokens: Any = None
        self.usages: list[tuple[str, int, int]] = []
        self.lock = threading.Lock()
        self.dim = dim
        self.centers = centers
        self._server = _Server(("127.0.0.1", port), _Handler)
        self._server.fake = self
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def vector(self, text: str) -> np.ndarray:
        """A fixed vector per text (near one of ``centers`` when given)."""
        seed = int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "little")
        rng = np.random.default_rng(seed)
        if self.centers is None:
            return rng.normal(size=self.dim).astype(np.float32)
        base = self.centers[rng.integers(len(self.centers))]
        return (base + rng.normal(scale=0.02, size=base.shape)).astype(np.float32)

    def usage_of(self, model: str, body: Any) -> dict[str, int]:
        p, c = (1, 3) if self.usage_tokens is None else self.usage_tokens(body)
        return {"prompt_tokens": p, "completion_tokens": c, "total_tokens": p + c}

    def keep(self, model: str, usage: dict[str, int]) -> None:
        with self.lock:
            self.usages.append((model, usage["prompt_tokens"], usage["completion_tokens"]))

    def reset(self) -> None:
        with self.lock:
            self.requests.clear()
            self.usages.clear()
        self.usage_tokens = None
        self.modes.clear()
        self.embed_failures = 0
        self.gate.clear()
        self.gate_timed_out = False
        self.closed_early.clear()
        self.retry_after.clear()

    def models_called(self) -> list[str]:
        with self.lock:
            return [
                r["body"]["model"] for r in self.requests if not r["path"].endswith("/embeddings")
            ]

    def __enter__(self) -> FakeUpstream:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.gate.set()
        self._server.shutdown()
        self._server.server_close()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--centers", help="a checkpoint whose centres the embeddings stay near")
    args = ap.parse_args()
    centers = None
    if args.centers:
        import skarvel_core_ext as sk

        centers = np.asarray(sk.load_checkpoint(args.centers).cluster_centers, dtype=np.float64)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with FakeUpstream(args.port, args.dim, centers) as fake:
        print(f"port {fake.port}", flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    sys.exit(main())
