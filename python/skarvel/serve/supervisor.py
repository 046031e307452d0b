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
"""

from __future__ import annotations

import logging
import os
import signal
import socket

from uvicorn import Config
from uvicorn.supervisors import Multiprocess

from skarvel.serve.logs import event

BACKLOG = 2048


def reserve(info: tuple[int, tuple[object, ...]]) -> socket.socket:
    """The main process's socket for ``--workers`` above 1: bound, not listening."""
    family, address = info
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(address)
    return sock


class ReloadingMultiprocess(Multiprocess):
    def __init__(self, config: Config, sockets: list[socket.socket]) -> None:
        self._reserved = sockets[0]
        self._handed_out: list[socket.socket] = []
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

    def init_processes(self) -> None:
        super().init_processes()
        self._close_handed_out()

    def keep_subprocess_alive(self) -> None:
        super().keep_subprocess_alive()
        self._close_handed_out()

    def restart_all(self) -> None:
        super().restart_all()
        self._close_handed_out()

    def handle_ttin(self) -> None:
        super().handle_ttin()
        self._close_handed_out()

    def handle_hup(self) -> None:
        for process in self.processes:
            pid = process.pid
            # A worker still starting has no handler yet (SIGHUP would end it); its own
            # start reads the file anyway.
            if pid is not None and process.is_ready(timeout=1):
                os.kill(pid, signal.SIGHUP)
            else:
                event(logging.INFO, "SIGHUP not passed to a worker still starting", pid=pid)
