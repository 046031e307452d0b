"""The main process of ``skarvel serve --workers N``: uvicorn's supervisor, but ``SIGHUP``
reloads the checkpoint inside every worker instead of restarting them.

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

from uvicorn.supervisors import Multiprocess

from skarvel.serve.logs import event


class ReloadingMultiprocess(Multiprocess):
    def handle_hup(self) -> None:
        for process in self.processes:
            pid = process.pid
            # A worker still starting has no handler yet (SIGHUP would end it); its own
            # start reads the file anyway.
            if pid is not None and process.is_ready(timeout=1):
                os.kill(pid, signal.SIGHUP)
            else:
                event(logging.INFO, "SIGHUP not passed to a worker still starting", pid=pid)
