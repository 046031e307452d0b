"""Checkpoints as this package reads and writes them: MessagePack or JSON by the file's
name, written by the output rule of ``skarvel._io``, read and checked by
``read_checkpoint``, the one reader every front end (the library, the commands, the
service, Ray's driver) goes through."""

from __future__ import annotations

import os
import stat

import numpy as np

import skarvel_core_ext as sk
from skarvel._io import atomic_write
from skarvel.errors import InputError

CheckpointSource = str | os.PathLike[str] | bytes | bytearray | memoryview


def is_msgpack_path(path: str | os.PathLike[str]) -> bool:
    """Whether a checkpoint file of this name is MessagePack: names ending in ".msgpack" or
    ".bin", byte for byte (".MSGPACK" and "x.msgpack.json" are JSON).

    The one rule of the package's writers; it is the extension's rule for reading
    (``load_checkpoint``), and tests/python/extension/test_checkpoint.py checks that both agree.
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


def read_checkpoint(source: CheckpointSource, *, name: str | None = None) -> sk.SkarvelCheckpoint:
    """Reads a checkpoint from a file or from bytes, validated, with finite cluster centres.

    A path is read once, as MessagePack or JSON by its name (``is_msgpack_path``). Bytes
    are read by the rule of ``name`` when it is given (the file they came from), else as
    JSON when they hold an object and as MessagePack otherwise.

    Raises FileNotFoundError or IsADirectoryError when a path names no file, and
    ``InputError`` (a ValueError) naming the file (``name``, or "bytes") when it cannot be
    read or holds no valid checkpoint.
    """
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
        label = "bytes" if name is None else name
        msgpack = data.lstrip()[:1] != b"{" if name is None else is_msgpack_path(name)
    else:
        label = os.fspath(source)
        if not isinstance(label, str):
            raise TypeError(f"path must be str or os.PathLike[str], got {type(label).__name__}")
        data = _file_bytes(label)
        msgpack = is_msgpack_path(label)
    checkpoint = _decode(data, msgpack, label)
    try:
        checkpoint.validate()
    except (RuntimeError, ValueError, IndexError, OverflowError) as exc:
        raise InputError(label, f"not a valid checkpoint ({exc})") from None
    # MessagePack can carry NaN centres, which no row is nearest to.
    if not np.isfinite(np.asarray(checkpoint.cluster_centers)).all():
        raise InputError(label, "not a valid checkpoint (cluster centres hold NaN or infinity)")
    return checkpoint


def _file_bytes(path: str) -> bytes:
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: no such file") from None
    except OSError as exc:
        raise InputError(path, f"cannot read the checkpoint ({exc.strerror})") from None
    if stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(f"{path}: is a folder, not a checkpoint file")
    # A device such as /dev/zero never ends, and a FIFO blocks.
    if not stat.S_ISREG(st.st_mode):
        raise InputError(path, "not a regular file (a device, FIFO or socket); give a file")
    try:
        with open(path, "rb") as f:
            return f.read()
    except MemoryError:
        raise InputError(path, "too large to load into memory") from None
    except OSError as exc:
        raise InputError(path, f"cannot read the checkpoint ({exc.strerror})") from None


def _decode(data: bytes, msgpack: bool, label: str) -> sk.SkarvelCheckpoint:
    if not data:
        raise InputError(label, "not a valid checkpoint (the file is empty)")
    try:
        if msgpack:
            return sk.SkarvelCheckpoint.from_msgpack_bytes(data)
        return sk.SkarvelCheckpoint.from_json_string(data.decode("utf-8"))
    except UnicodeDecodeError as exc:
        problem = f"not UTF-8 JSON text (byte {exc.start})"
    except MemoryError:
        raise InputError(label, "too large to load into memory") from None
    except (RuntimeError, ValueError, IndexError, OverflowError) as exc:
        problem = _decode_problem(str(exc), msgpack)
    raise InputError(label, f"not a valid checkpoint ({problem})")


def _decode_problem(detail: str, msgpack: bool) -> str:
    """What the decoder's terse message means for the file."""
    first = detail.splitlines()[0] if detail else "unreadable"
    if not msgpack:
        return first
    if "insufficient bytes" in detail:
        return "MessagePack that ends early: the file is truncated"
    if "bad cast" in detail or "invalid map" in detail:
        return (
            "MessagePack in which a value has the wrong type or a field is missing: a "
            "damaged file, or not a checkpoint"
        )
    return f"MessagePack: {first}"
