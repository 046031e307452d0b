"""Checkpoint files as this package writes them: MessagePack or JSON by the file's name,
written by the output rule of ``skarvel._io``."""

from __future__ import annotations

import os

import skarvel_core_ext as sk
from skarvel._io import atomic_write


def is_msgpack_path(path: str | os.PathLike[str]) -> bool:
    """Whether a checkpoint file of this name is MessagePack: names ending in ".msgpack" or
    ".bin", byte for byte (".MSGPACK" and "x.msgpack.json" are JSON).

    The one rule of the package's writers; it is the extension's rule for reading
    (``load_checkpoint``), and tests/python/test_checkpoint.py checks that both agree.
    """
    name = os.fspath(path)
    return name.endswith((".msgpack", ".bin"))


def checkpoint_bytes(checkpoint: sk.SkarvelCheckpoint, path: str | os.PathLike[str]) -> bytes:
    """The checkpoint as the file ``path`` holds it: MessagePack or JSON by the rule of
    loading."""
    if is_msgpack_path(path):
        return bytes(checkpoint.to_msgpack_bytes())
    return checkpoint.to_json_string().encode()


def write_checkpoint(checkpoint: sk.SkarvelCheckpoint, path: str | os.PathLike[str]) -> None:
    """Writes a checkpoint, as MessagePack or JSON by the same rule as loading: a regular
    file atomically (temporary file, sync, rename), a device or pipe in place, a FIFO
    refused (``skarvel._io``). Raises ``skarvel.errors.WriteError`` (an OSError) when the
    file cannot be written; the old file is then left as it was."""
    atomic_write(path, checkpoint_bytes(checkpoint, path))
