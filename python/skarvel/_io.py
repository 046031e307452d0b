"""Writing output files: one rule for every command and function of the package.

What a path names decides how it is written, as the extension's own writers do:

- a regular file, or nothing yet: symbolic links are followed to the name they point at;
  the bytes go to a temporary file in that folder, which is synced to disk, given the old
  file's mode (a new file gets 0666 less the umask, as ``open()`` gives it), renamed over
  the target, and the folder is synced. Readers see the old file or the whole new one.
  If the folder refuses the temporary file while the file itself is writable, the file is
  rewritten in place, with its new size reserved first so that a full disk leaves the old
  content;
- a character or block device (``/dev/null``, a terminal behind ``/dev/stdout``) or an
  anonymous pipe (``>(gzip > r.gz)``, a piped ``/dev/stdout``): the bytes are written in
  place;
- a named FIFO or a socket: refused.

``write_files`` writes several outputs all or nothing as far as a file system allows: each
file's temporary copy is written and synced first, and only when every one is complete
are they renamed into place (with SIGINT and SIGTERM held back meanwhile), then the
streams are written. ``check_outputs`` refuses, before any work, outputs that name an input
or each other, or that could not be written.
"""

from __future__ import annotations

import errno
import itertools
import os
import re
import signal
import stat
import sys
import threading
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

from skarvel.errors import InputError, WriteError

PathLike = str | os.PathLike[str]

_counter = itertools.count()
_pipe_device: int | None = None
_HELD_SIGNALS = {signal.SIGINT, signal.SIGTERM}


def _problem(exc: OSError) -> str:
    return {
        errno.ENOENT: "no such folder",
        errno.EISDIR: "is a folder",
        errno.ENOTDIR: "a part of the path is not a folder",
        errno.ELOOP: "too many levels of symbolic links",
        errno.EACCES: "permission denied",
        errno.EPERM: "permission denied",
        errno.EROFS: "read-only file system",
        errno.ENOSPC: "no space left on the device",
        errno.EDQUOT: "disk quota exceeded",
        errno.EFBIG: "file too large for this process or file system",
    }.get(exc.errno or 0, exc.strerror or str(exc))


def _is_anonymous_pipe(st: os.stat_result) -> bool:
    """Anonymous pipes live on the kernel's pipe file system, which has one device number."""
    global _pipe_device
    if not stat.S_ISFIFO(st.st_mode):
        return False
    if _pipe_device is None:
        r, w = os.pipe()
        try:
            _pipe_device = os.fstat(r).st_dev
        finally:
            os.close(r)
            os.close(w)
    return st.st_dev == _pipe_device


_FIFO = "is a FIFO or socket; write to a file, a device or a pipe"


def _refused(st: os.stat_result) -> bool:
    """Named FIFOs and sockets get no output: a FIFO's reader would get a partial file
    whenever the writer fails, and either may block forever."""
    return stat.S_ISSOCK(st.st_mode) or (stat.S_ISFIFO(st.st_mode) and not _is_anonymous_pipe(st))


@dataclass(frozen=True)
class _Target:
    path: str  # as given, for messages
    stream: bool  # written in place (device or pipe) rather than replaced
    name: str  # the file that gets replaced: links followed
    exists: bool
    mode: int  # permission bits to give the new file (existing files only)
    uid: int
    gid: int
    fd: int = -1  # an open descriptor of this process the path names (/dev/stdout)


def _final_name(path: str) -> str:
    """The name a regular file at ``path`` has or will get: the last component's links are
    followed, whether or not anything exists at their end (folders resolve themselves)."""
    name = path
    for _ in range(41):
        try:
            st = os.lstat(name)
        except FileNotFoundError:
            return name
        if not stat.S_ISLNK(st.st_mode):
            return name
        to = os.readlink(name)
        name = to if to.startswith("/") else os.path.join(os.path.dirname(name) or ".", to)
    raise WriteError(path, "too many levels of symbolic links")


_OWN_FD = re.compile(r"/dev/(stdout|stderr|fd/(\d+))|/proc/(self|thread-self|\d+)/fd/(\d+)")


def _own_descriptor(path: str) -> int | None:
    """The descriptor ``path`` names when it is one this process already holds open
    (``/dev/stdout``, ``/dev/fd/3``, ``/proc/self/fd/1``). Such a path is written through
    that descriptor, at its offset: opening it anew would truncate or replace a file that
    stdout is redirected to, losing what was printed before."""
    m = _OWN_FD.fullmatch(path)
    if m is None:
        return None
    if m[1] in ("stdout", "stderr"):
        fd = 1 if m[1] == "stdout" else 2
    elif m[2] is not None:
        fd = int(m[2])
    else:
        if m[3] not in ("self", "thread-self", str(os.getpid())):
            return None
        fd = int(m[4])
    try:
        os.fstat(fd)
    except OSError:
        return None
    return fd


def _target(path: PathLike) -> _Target:
    """What writing ``path`` will do; refuses what cannot be written there."""
    text = os.fspath(path)
    if "\0" in text:
        raise WriteError(text, "embedded null byte")
    own = _own_descriptor(text)
    if own is not None:
        return _Target(text, True, text, True, 0, -1, -1, own)
    # Opening what is there (following links) without creating, truncating or waiting for
    # a FIFO's reader tells its kind from the node itself.
    try:
        fd = os.open(text, os.O_WRONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK)
    except FileNotFoundError:
        name = _final_name(text)
        if os.path.basename(name) == "":
            raise WriteError(text, "is a folder") from None
        folder = os.path.dirname(name) or "."
        if not os.path.isdir(folder):
            raise WriteError(text, f"folder '{folder}' does not exist") from None
        return _Target(text, False, name, False, 0, -1, -1)
    except OSError as exc:
        if exc.errno == errno.ENXIO:  # a FIFO without a reader, or a socket
            raise WriteError(text, _FIFO, exc.errno) from None
        raise WriteError(text, f"cannot write ({_problem(exc)})", exc.errno) from None
    try:
        st = os.fstat(fd)
    finally:
        os.close(fd)
    if _refused(st):
        raise WriteError(text, _FIFO)
    if not stat.S_ISREG(st.st_mode):
        return _Target(text, True, text, True, 0, -1, -1)
    mode = stat.S_IMODE(st.st_mode)
    return _Target(text, False, _final_name(text), True, mode, st.st_uid, st.st_gid)


def _temp_name(name: str) -> str:
    folder, base = os.path.split(name)
    # Hidden, tied to the target's name for whoever finds one left by a crash, unique by
    # process and counter (O_EXCL settles any remaining collision).
    return os.path.join(folder, f".{base[:160]}.{os.getpid()}-{next(_counter)}.tmp")


def _create_temp(target: _Target) -> tuple[int, str] | None:
    """Creates the temporary file, or returns None when the folder refuses it but the
    existing file can be rewritten in place."""
    for _ in range(100):
        temp = _temp_name(target.name)
        try:
            # 0666: the umask (and a default ACL of the folder) decide, as for open().
            return os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666), temp
        except FileExistsError:
            continue
        except OSError as exc:
            if target.exists and exc.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
                if exc.errno != errno.EROFS and os.access(target.name, os.W_OK):
                    return None
            raise WriteError(target.path, f"cannot write ({_problem(exc)})", exc.errno) from None
    raise WriteError(target.path, "cannot create a temporary file beside it")


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        if n <= 0:
            raise OSError(errno.EIO, "short write")
        view = view[n:]


def _fsync_folder(folder: str) -> None:
    # The content is in place by now; a failure here has nothing left to undo.
    try:
        fd = os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _rewrite_in_place(target: _Target, data: bytes) -> None:
    """Rewrites a regular file whose folder refuses a temporary file. A crash part-way can
    leave a mix, but a full disk or quota must not cost the old content: the new size is
    reserved before the first byte changes."""
    fd = os.open(target.name, os.O_WRONLY | os.O_CLOEXEC | os.O_NOCTTY)
    try:
        old_size = os.fstat(fd).st_size
        try:
            if data:
                os.posix_fallocate(fd, 0, len(data))
        except OSError:
            if os.fstat(fd).st_size != old_size:
                os.ftruncate(fd, old_size)
            raise
        _write_all(fd, data)
        os.ftruncate(fd, len(data))
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_stream(target: _Target, data: bytes) -> None:
    if target.fd >= 0:
        for stream in (sys.stdout, sys.stderr):
            if stream is not None and not stream.closed:
                try:
                    if stream.fileno() == target.fd:
                        stream.flush()
                except (OSError, ValueError):
                    pass
        fd = os.dup(target.fd)
        try:
            _write_all(fd, data)
        finally:
            os.close(fd)
        return
    fd = os.open(target.path, os.O_WRONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        if _refused(os.fstat(fd)):
            raise WriteError(target.path, _FIFO)
        # Non-blocking only kept the open from waiting; a pipe to a slow reader (gzip)
        # takes a large payload in turns.
        os.set_blocking(fd, True)
        _write_all(fd, data)
    finally:
        os.close(fd)


@dataclass
class _Staged:
    target: _Target
    data: bytes
    in_place: bool = False  # a regular file whose folder refused the temporary file
    fd: int = -1
    temp: str | None = None


def _discard(staged: Sequence[_Staged]) -> None:
    for s in staged:
        if s.fd >= 0:
            try:
                os.close(s.fd)
            except OSError:
                pass
            s.fd = -1
        if s.temp is not None:
            try:
                os.unlink(s.temp)
            except FileNotFoundError:
                pass
            s.temp = None


def _stage(s: _Staged) -> None:
    """Writes the temporary copy of one regular file and syncs it."""
    t = s.target
    created = _create_temp(t)
    if created is None:
        s.in_place = True
        return
    s.fd, s.temp = created
    try:
        if t.exists:
            os.fchmod(s.fd, t.mode)
            st = os.fstat(s.fd)
            if (st.st_uid, st.st_gid) != (t.uid, t.gid):
                try:  # only privileged writers may hand a file to its old owner
                    os.fchown(s.fd, t.uid, t.gid)
                except OSError:
                    pass
        _write_all(s.fd, s.data)
        os.fsync(s.fd)
        fd, s.fd = s.fd, -1
        os.close(fd)
    except OSError as exc:
        raise WriteError(t.path, f"cannot write ({_problem(exc)})", exc.errno) from None


def _commit(s: _Staged) -> None:
    t = s.target
    try:
        if t.stream:
            _write_stream(t, s.data)
        elif s.in_place:
            _rewrite_in_place(t, s.data)
        elif s.temp is not None:
            os.replace(s.temp, t.name)
            s.temp = None
            _fsync_folder(os.path.dirname(t.name))
    except OSError as exc:
        if isinstance(exc, WriteError):
            raise
        raise WriteError(t.path, f"cannot write ({_problem(exc)})", exc.errno) from None


def _hold_signals() -> set[int | signal.Signals] | None:
    if threading.current_thread() is not threading.main_thread():
        return None
    return signal.pthread_sigmask(signal.SIG_BLOCK, _HELD_SIGNALS)


def write_files(items: Sequence[tuple[PathLike, bytes | str]]) -> None:
    """Writes every ``(path, data)``: temporary copies first, then all renamed into place,
    then the in-place writes (streams, and files whose folder refuses a temporary file).

    On any failure (including SIGINT or SIGTERM turned into an exception) before the
    renames, every temporary file is removed and every target is left as it was. Raises
    ``WriteError`` (an ``OSError``) naming the path and the problem.
    """
    staged = [
        _Staged(_target(path), data.encode() if isinstance(data, str) else bytes(data))
        for path, data in items
    ]
    try:
        for s in staged:
            if not s.target.stream:
                _stage(s)
        held = _hold_signals()
        try:
            for s in staged:
                if s.temp is not None:
                    _commit(s)
        finally:
            if held is not None:
                signal.pthread_sigmask(signal.SIG_SETMASK, held)
        for s in staged:
            if s.target.stream or s.in_place:
                _commit(s)
    finally:
        _discard(staged)


def atomic_write(path: PathLike, data: bytes | str) -> None:
    """Writes ``data`` to ``path`` by the rule of this module; on any failure the path is
    left as it was."""
    write_files([(path, data)])


def _identity(path: PathLike) -> tuple[object, bool]:
    """What ``path`` names, followed through links and ``..``: an existing node by device
    and inode (hard links included), anything else by its resolved name; and whether
    writing it replaces a file (False for devices and pipes, which take bytes in place)."""
    try:
        st = os.stat(path)
    except OSError:
        return ("name", os.path.realpath(path)), True
    return ("node", st.st_dev, st.st_ino), stat.S_ISREG(st.st_mode)


def check_outputs(
    outputs: Mapping[str, PathLike | None],
    inputs: Mapping[str, PathLike | None],
    *,
    hints: Mapping[str, str] | None = None,
) -> None:
    """Refuses, before any work, outputs that would replace an input or another output,
    and outputs that could not be written (missing folder, a folder, a FIFO, a folder
    that refuses new files).

    ``outputs`` and ``inputs`` map option names (used in messages) to paths; None entries
    are skipped. ``hints`` adds a sentence to the message for an input (e.g. the flag that
    asks for in-place replacement). A device or pipe may be named by several outputs.
    Raises ``InputError`` for a clash and ``WriteError`` for an unwritable output.
    """
    seen: list[tuple[str, str, object]] = []
    for option, path in inputs.items():
        if path is not None:
            seen.append((option, os.fspath(path), _identity(path)[0]))
    n_inputs = len(seen)
    for option, path in outputs.items():
        if path is None:
            continue
        key, replaces = _identity(path)
        for k, (other, other_path, other_key) in enumerate(seen):
            if key != other_key or (k >= n_inputs and not replaces):
                continue
            if k < n_inputs:
                hint = (hints or {}).get(other, "")
                raise InputError(
                    option,
                    f"'{os.fspath(path)}' is the same file as {other} '{other_path}'; "
                    f"an output never replaces an input{hint}",
                )
            raise InputError(
                option,
                f"'{os.fspath(path)}' is the same file as {other} '{other_path}'; "
                "give each output its own name",
            )
        seen.append((option, os.fspath(path), key))
    for path in outputs.values():
        if path is None:
            continue
        target = _target(path)
        if target.stream:
            continue
        created = _create_temp(target)
        if created is not None:
            os.close(created[0])
            os.unlink(created[1])
