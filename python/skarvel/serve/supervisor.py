"""The main process of ``skarvel serve --workers N``: uvicorn's supervisor, but each worker
listens on a socket of its own, and ``SIGHUP`` reloads the checkpoint inside every worker
instead of restarting them.

With one listening socket shared by every worker, the worker that wakes first accepts
every connection waiting: a client that opens its connections at once (a pool, a load
balancer, wrk) lands them all on one worker while the others idle, and two workers
serve no more than one. Here the main process only reserves the address (bound with
``SO_REUSEPORT``, never listening) and hands each worker it starts a listening socket
of its own on that address, so the kernel spreads new connections over the workers;
the main process closes its copy once the worker has it, so a worker that dies takes
its socket (and its share of new connections) with it.

uvicorn answers ``SIGHUP`` by starting a new worker and stopping an old one, one by one;
connections the old worker held are cut, so requests fail around every reload. Each
worker already swaps checkpoints in place (its file watcher and its own ``SIGHUP``
handler, which requests in flight never notice), so the main process only passes the
signal on.

Metrics: the workers write their values to files in a folder made for this run (see
``metrics_folder``); when a worker is replaced or retired, its live gauges' files are
dropped (its counters stay counted), so ``/metrics`` never shows a dead worker's
in-flight requests or budget.
"""

from __future__ import annotations

import contextlib
import logging
import os
import shutil
import signal
import socket
import tempfile
from collections.abc import Iterator

from uvicorn import Config
from uvicorn.supervisors import Multiprocess

from skarvel.serve.logs import event

BACKLOG = 2048


@contextlib.contextmanager
def metrics_folder() -> Iterator[str]:
    """A private, empty folder for the workers' metric files, named to the workers in
    ``PROMETHEUS_MULTIPROC_DIR`` (whatever the variable said before: files another run
    left there would be counted as this run's), removed with its files at the end."""
    from skarvel.serve.metrics import FOLDER_ENV

    folder = tempfile.mkdtemp(prefix="skarvel-metrics-")  # mode 0700
    os.environ[FOLDER_ENV] = folder
    try:
        yield folder
    finally:
        os.environ.pop(FOLDER_ENV, None)
        shutil.rmtree(folder, ignore_errors=True)


def reserve(info: tuple[int, tuple[object, ...]]) -> socket.socket:
    """The main process's socket for ``--workers`` above 1: bound, not listening."""
    family, address = info
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(address)
    return sock


class ReloadingMultiprocess(Multiprocess):
    def __init__(
        self, config: Config, sockets: list[socket.socket], metrics: str | None = None
    ) -> None:
        self._reserved = sockets[0]
        self._handed_out: list[socket.socket] = []
        self._metrics = metrics
        super().__init__(config, sockets)

    # uvicorn reads ``self.sockets`` each time it starts a worker: each gets a new one.
    @property
    def sockets(self) -> list[socket.socket]:
        sock = socket.socket(self._reserved.family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        sock.bind(self._reserved.getsockname())
        sock.listen(BACKLOG)
        sock.set_inheritable(True)
        self._handed_out.append(sock)
        return [sock]

    @sockets.setter
    def sockets(self, value: list[socket.socket]) -> None:
        pass  # the reserved socket is kept in __init__

    def _close_handed_out(self) -> None:
        # A started worker holds its own descriptor (passed when it was spawned).
        for sock in self._handed_out:
            sock.close()
        self._handed_out.clear()

    def _pids(self) -> set[int]:
        return {p.pid for p in self.processes if p.pid is not None}

    def _forget_gone(self, before: set[int]) -> None:
        """Drops the live gauges of workers that are no longer ours (dead and replaced,
        or retired); their counters stay in the sum."""
        if self._metrics is None:
            return
        from prometheus_client import multiprocess

        for pid in before - self._pids():
            multiprocess.mark_process_dead(pid, self._metrics)  # type: ignore[no-untyped-call]

    def init_processes(self) -> None:
        super().init_processes()
        self._close_handed_out()

    def keep_subprocess_alive(self) -> None:
        before = self._pids()
        super().keep_subprocess_alive()
        self._close_handed_out()
        self._forget_gone(before)

    def restart_all(self) -> None:
        before = self._pids()
        super().restart_all()
        self._close_handed_out()
        self._forget_gone(before)

    def handle_ttin(self) -> None:
        super().handle_ttin()
        self._close_handed_out()

    def handle_ttou(self) -> None:
        before = self._pids()
        super().handle_ttou()
        self._forget_gone(before)

    def handle_hup(self) -> None:
        for process in self.processes:
            pid = process.pid
            # A worker still starting has no handler yet (SIGHUP would end it); its own
            # start reads the file anyway.
            if pid is not None and process.is_ready(timeout=1):
                os.kill(pid, signal.SIGHUP)
            else:
                event(logging.INFO, "SIGHUP not passed to a worker still starting", pid=pid)
