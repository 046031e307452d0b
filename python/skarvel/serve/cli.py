"""``skarvel serve ROUTER``: the command that starts the service.

Everything is checked before the server starts (checkpoint, settings file, API-key
variables, the embedder against the checkpoint), so a bad start ends with one
``error: ...`` line and exit status 2. The server is uvicorn; this module imports it
only when the command runs.
"""

from __future__ import annotations

import argparse
import asyncio
import ipaddress
import logging
import os
import signal
import socket
import sys
from typing import Any

from skarvel.serve import config as c


def add_serve_parser(sub: argparse._SubParsersAction[Any]) -> None:
    """Adds the ``serve`` command to the ``skarvel`` command line."""
    s = sub.add_parser(
        "serve",
        help="serve a checkpoint: decisions over HTTP and an OpenAI-compatible gateway",
        description="Serve ROUTER (a checkpoint file) over HTTP. Needs the serve extra: "
        "pip install 'skarvel-core-ext[serve]'.",
    )
    s.add_argument("router", metavar="ROUTER", help="the checkpoint (.json, .msgpack or .bin)")
    s.add_argument(
        "--config", metavar="FILE.toml", help="embedder, gateway and upstreams (see README)"
    )
    s.add_argument("--host", default=c.DEFAULT_HOST, help=f"address (default {c.DEFAULT_HOST})")
    s.add_argument(
        "--port",
        type=int,
        default=c.DEFAULT_PORT,
        help=f"0 = any free port (default {c.DEFAULT_PORT})",
    )
    s.add_argument("--workers", type=int, default=c.DEFAULT_WORKERS, help="worker processes")
    point = s.add_mutually_exclusive_group()
    point.add_argument(
        "--cost-bias", type=float, help="default cost bias in [0, 1] (default: the router's)"
    )
    point.add_argument(
        "--max-price",
        type=float,
        metavar="USD",
        help="default operating point: the best quality at most this mean price per 1M "
        "tokens (a mix of two cost biases when that is better than one)",
    )
    point.add_argument(
        "--min-quality", type=float, help="default operating point: the cheapest reaching it"
    )
    point.add_argument(
        "--quality-share",
        type=float,
        help="default operating point: the cheapest reaching this share of the best single "
        "model's quality",
    )
    s.add_argument(
        "--budget-usd-per-day",
        type=float,
        metavar="USD",
        help="steer the default operating point along the checkpoint's curve so that "
        "spend keeps to this many dollars per rolling 24 hours (with --workers N, each "
        "worker steers on 1/N)",
    )
    s.add_argument(
        "--budget-usd-per-hour",
        type=float,
        metavar="USD",
        help="the same per rolling hour (with both, the tighter one steers)",
    )
    s.add_argument(
        "--budget-state",
        metavar="FILE.json",
        help="where the spend so far is kept across restarts (default: ROUTER.budget.json)",
    )
    s.add_argument(
        "--allow-embedder-mismatch",
        action="store_true",
        help="serve even when the embedder's name or width differs from the one the "
        "checkpoint was trained with (decisions are then meaningless unless you know better)",
    )
    s.add_argument(
        "--max-body-bytes", type=int, default=c.DEFAULT_MAX_BODY_BYTES, help="request size limit"
    )
    s.add_argument(
        "--max-header-bytes",
        type=int,
        default=c.DEFAULT_MAX_HEADER_BYTES,
        help="request line and headers; larger heads are answered 431",
    )
    s.add_argument(
        "--max-headers",
        type=int,
        default=c.DEFAULT_MAX_HEADERS,
        help="header lines per request; more are answered 431",
    )
    s.add_argument(
        "--max-upstream-bytes",
        type=int,
        default=c.DEFAULT_MAX_UPSTREAM_BYTES,
        help="size of an upstream's non-streamed answer; larger ones are answered 502",
    )
    s.add_argument(
        "--max-batch", type=int, default=c.DEFAULT_MAX_BATCH, help="rows or texts per request"
    )
    s.add_argument(
        "--max-concurrency",
        type=int,
        default=c.DEFAULT_MAX_CONCURRENCY,
        help="requests served at once per worker; more are answered 503",
    )
    s.add_argument(
        "--client-timeout",
        type=float,
        default=c.DEFAULT_CLIENT_TIMEOUT,
        help="seconds a client may take to send a request head, and its body; idle "
        "connections close after it",
    )
    s.add_argument(
        "--upstream-timeout",
        type=float,
        default=c.DEFAULT_UPSTREAM_TIMEOUT,
        help="seconds an upstream may stay silent",
    )
    s.add_argument(
        "--upstream-connect-timeout", type=float, default=c.DEFAULT_UPSTREAM_CONNECT_TIMEOUT
    )
    s.add_argument(
        "--shutdown-timeout",
        type=float,
        default=c.DEFAULT_SHUTDOWN_TIMEOUT,
        help="on SIGTERM, seconds to let requests in flight finish",
    )
    s.add_argument(
        "--watch-interval",
        type=float,
        default=c.DEFAULT_WATCH_INTERVAL,
        help="seconds between checks of the checkpoint file for a replacement (0 = off)",
    )
    s.add_argument(
        "--admin-token-env",
        default=c.DEFAULT_ADMIN_TOKEN_ENV,
        metavar="VAR",
        help="environment variable holding the admin token; unset = admin endpoints off",
    )
    s.add_argument("--log-level", default="info", choices=("debug", "info", "warning", "error"))


def _positive(args: argparse.Namespace) -> None:
    from skarvel.errors import InputError

    for name in (
        "workers",
        "max_body_bytes",
        "max_header_bytes",
        "max_headers",
        "max_upstream_bytes",
        "max_batch",
        "max_concurrency",
    ):
        if getattr(args, name) < 1:
            raise InputError(f"--{name.replace('_', '-')}", "must be at least 1")
    for name in ("client_timeout", "upstream_timeout", "upstream_connect_timeout"):
        if not getattr(args, name) > 0:
            raise InputError(f"--{name.replace('_', '-')}", "must be a positive number of seconds")
    if args.cost_bias is not None and not 0 <= args.cost_bias <= 1:
        raise InputError("--cost-bias", f"must be in [0, 1], got {args.cost_bias:g}")
    for name in ("budget_usd_per_day", "budget_usd_per_hour"):
        value = getattr(args, name)
        if value is not None and not (value > 0 and value < float("inf")):
            raise InputError(f"--{name.replace('_', '-')}", "must be a positive number of USD")
    if not 0 <= args.port <= 65535:
        raise InputError("--port", "must be between 0 and 65535")
    if args.watch_interval < 0 or args.shutdown_timeout < 0:
        raise InputError("--watch-interval/--shutdown-timeout", "must not be negative")


def settings(args: argparse.Namespace) -> c.ServeConfig:
    return c.ServeConfig(
        checkpoint=os.path.abspath(args.router),
        config_file=None if args.config is None else os.path.abspath(args.config),
        cost_bias=args.cost_bias,
        target=next(
            (
                (name, float(getattr(args, name)))
                for name in ("max_price", "min_quality", "quality_share")
                if getattr(args, name) is not None
            ),
            None,
        ),
        max_body_bytes=args.max_body_bytes,
        max_header_bytes=args.max_header_bytes,
        max_headers=args.max_headers,
        max_upstream_bytes=args.max_upstream_bytes,
        max_batch=args.max_batch,
        max_concurrency=args.max_concurrency,
        client_timeout=args.client_timeout,
        upstream_connect_timeout=args.upstream_connect_timeout,
        upstream_timeout=args.upstream_timeout,
        watch_interval=args.watch_interval,
        admin_token_env=args.admin_token_env,
        allow_embedder_mismatch=args.allow_embedder_mismatch,
        log_level=args.log_level,
        budget_usd_per_day=args.budget_usd_per_day,
        budget_usd_per_hour=args.budget_usd_per_hour,
        budget_state_file=_budget_state(args),
        workers=args.workers,
    )


def _budget_state(args: argparse.Namespace) -> str | None:
    if args.budget_usd_per_day is None and args.budget_usd_per_hour is None:
        return None
    return os.path.abspath(str(args.budget_state or args.router + ".budget.json"))


async def _precheck(cfg: c.ServeConfig) -> None:
    from skarvel.embedders import EmbedderError, mismatch
    from skarvel.errors import InputError
    from skarvel.serve import loaded as loaded_checkpoints
    from skarvel.serve.batching import service_embedder

    files = c.read_file_config(cfg.config_file)
    try:
        loaded = loaded_checkpoints.load(cfg.checkpoint, cfg.cost_bias, cfg.target)
    except OSError as exc:
        raise InputError(cfg.checkpoint, f"cannot read the checkpoint ({exc.strerror})") from None
    except (ValueError, RuntimeError, IndexError, OverflowError) as exc:
        raise InputError(cfg.checkpoint, str(exc).splitlines()[0]) from None
    if files.spend_baseline is not None and files.spend_baseline not in loaded.model_ids:
        raise InputError(
            cfg.config_file or "--config",
            f"spend.baseline '{files.spend_baseline}' is not a model of the checkpoint",
        )
    if cfg.budget_state_file is not None:
        if not files.upstreams or not files.spend_enabled:
            raise InputError(
                "--budget-usd-per-day/--budget-usd-per-hour",
                "a budget needs [upstreams] in --config and spend counted (spend.enabled)",
            )
        folder = os.path.dirname(cfg.budget_state_file)
        if not os.access(folder, os.W_OK):
            raise InputError(cfg.budget_state_file, "the budget state cannot be written here")
    missing = sorted(set(files.upstreams) - set(loaded.model_ids))
    if missing:
        raise InputError(
            cfg.config_file or "--config",
            f"upstreams for models the checkpoint does not have: {', '.join(missing)}",
        )
    try:
        emb, why_none = await service_embedder(files.embedder, loaded.embedding_model)
    except EmbedderError as exc:
        raise InputError(cfg.config_file or "--config", f"embedder: {exc}") from None
    if emb is None:
        if files.upstreams:
            raise InputError(
                cfg.config_file or "--config",
                "the gateway needs an [embedder] (the checkpoint's model "
                f"'{loaded.embedding_model}' cannot be loaded: {why_none})",
            )
        return
    try:
        problem = mismatch(emb, loaded.embedding_model, loaded.dim)
    finally:
        await emb.aclose()
    if problem is not None and not cfg.allow_embedder_mismatch:
        raise InputError(
            cfg.checkpoint, f"{problem} (start with --allow-embedder-mismatch to serve anyway)"
        )


def _loopback(host: str) -> bool:
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _exit_cleanly(signum: int, frame: object) -> None:
    raise SystemExit(0)


def cmd_serve(args: argparse.Namespace) -> None:
    """Checks everything, binds the socket, runs the server until SIGTERM or SIGINT."""
    from skarvel._deps import MissingExtraError
    from skarvel.errors import InputError

    # A folder named by the environment is not this run's: one worker keeps its metrics
    # in memory, several get a folder of their own (supervisor.metrics_folder). Dropped
    # before prometheus_client is imported, which reads it then.
    os.environ.pop("PROMETHEUS_MULTIPROC_DIR", None)
    try:
        import prometheus_client  # noqa: F401
        import uvicorn

        from skarvel.serve.supervisor import (
            BACKLOG,
            ReloadingMultiprocess,
            metrics_folder,
            reserve,
        )
    except ImportError as exc:
        raise MissingExtraError(
            f"skarvel serve needs the package '{exc.name or 'uvicorn'}' "
            "(install the serve extra: pip install 'skarvel-core-ext[serve]')"
        ) from exc
    from skarvel.serve.app import config_to_env
    from skarvel.serve.logs import event, setup_logging
    from skarvel.serve.protocol import PATH as LIMITED_PROTOCOL
    from skarvel.serve.state import CONFIG_ENV

    _positive(args)
    cfg = settings(args)
    setup_logging(cfg.log_level)
    asyncio.run(_precheck(cfg))
    os.environ[CONFIG_ENV] = config_to_env(cfg)
    try:
        info = socket.getaddrinfo(args.host, args.port, type=socket.SOCK_STREAM)[0]
        if args.workers > 1:
            # Each worker listens on a socket of its own (see supervisor.py).
            sock = reserve((info[0], info[4]))
        else:
            sock = socket.socket(info[0], socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(info[4])
            sock.listen(BACKLOG)
    except OSError as exc:
        raise InputError(
            f"--host/--port {args.host}:{args.port}", exc.strerror or str(exc)
        ) from None
    sock.set_inheritable(True)
    host, port = sock.getsockname()[:2]
    server_cfg = uvicorn.Config(
        "skarvel.serve.app:app_from_environment",
        factory=True,
        http=LIMITED_PROTOCOL,
        host=host,
        port=port,
        workers=args.workers,
        log_config=None,
        access_log=False,
        timeout_graceful_shutdown=args.shutdown_timeout,
        lifespan="on",
        server_header=False,
        # The service reads no forwarding headers (the admin endpoints' loopback check
        # must see the real peer), and the middleware would cost every request.
        proxy_headers=False,
    )
    # The server finishes the requests in flight on SIGTERM, then raises the signal again
    # once its own handler is gone; ending with status 0 there marks a clean shutdown.
    signal.signal(signal.SIGTERM, _exit_cleanly)
    if not _loopback(host):
        event(
            logging.WARNING,
            "listening beyond loopback: the service checks no client keys, so put an "
            "authenticating gateway in front of it",
            host=host,
        )
    # Always written, whatever the log level: scripts read the port from this line.
    level = max(logging.INFO, logging.getLogger().getEffectiveLevel())
    event(level, "listening", host=host, port=port, workers=args.workers)
    server = uvicorn.Server(server_cfg)
    if args.workers > 1:
        # Set before the workers start, so each one's metrics go to the run's folder.
        with metrics_folder() as folder:
            ReloadingMultiprocess(server_cfg, sockets=[sock], metrics=folder).run()
        return
    server.run(sockets=[sock])
    if not server.started:
        print("error: the service did not start; see the log lines above", file=sys.stderr)
        raise SystemExit(2)
