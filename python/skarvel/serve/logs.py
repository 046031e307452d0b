"""Structured logs: one JSON object per line on stderr, with the request id when there is one.

Log lines carry only what the service chose to write (paths, statuses, model ids, timings,
error texts of its own); request bodies, headers and keys are never logged.
"""

from __future__ import annotations

import contextvars
import json
import logging
import sys
import time
from typing import Any

request_id: contextvars.ContextVar[str | None] = contextvars.ContextVar("request_id", default=None)

log = logging.getLogger("skarvel.serve")


class JsonFormatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        doc: dict[str, Any] = {
            "ts": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(record.created))
            + f".{int(record.msecs):03d}Z",
            "level": record.levelname.lower(),
            "logger": record.name,
            "msg": record.getMessage(),
        }
        rid = request_id.get()
        if rid is not None:
            doc["request_id"] = rid
        fields = getattr(record, "fields", None)
        if isinstance(fields, dict):
            doc.update(fields)
        if record.exc_info and record.exc_info[0] is not None:
            doc["exception"] = record.exc_info[0].__name__
            doc["traceback"] = self.formatException(record.exc_info)
        return json.dumps(doc, separators=(",", ":"), default=str)


def setup_logging(level: str = "info") -> None:
    """Sends every logger (ours and the server's) to stderr as JSON lines."""
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(JsonFormatter())
    root = logging.getLogger()
    for h in list(root.handlers):
        root.removeHandler(h)
    root.addHandler(handler)
    root.setLevel(level.upper())
    for name in ("uvicorn", "uvicorn.error"):
        lg = logging.getLogger(name)
        lg.handlers.clear()
        lg.propagate = True
    # The service writes its own access line (with the request id and the decision).
    access = logging.getLogger("uvicorn.access")
    access.handlers.clear()
    access.propagate = False
    # The HTTP client's own logs would print upstream URLs.
    logging.getLogger("aiohttp").setLevel(logging.WARNING)


def event(level: int, msg: str, *, exc_info: bool = False, **fields: Any) -> None:
    log.log(level, msg, exc_info=exc_info, extra={"fields": fields})
