"""The package's one rule for writing output files (skarvel._io)."""

from __future__ import annotations

import errno
import os
import stat
import threading

import pytest

from skarvel import _io
from skarvel.errors import InputError, WriteError


def test_replace_syncs_file_and_folder_keeps_the_mode_and_never_flips_the_umask(
    tmp_path, monkeypatch
):
    target = tmp_path / "out.json"
    target.write_text("old")
    target.chmod(0o640)
    synced: list[int] = []
    real_fsync = os.fsync
    monkeypatch.setattr(
        os, "fsync", lambda fd: (synced.append(os.fstat(fd).st_mode), real_fsync(fd))[1]
    )

    def no_umask(*_args):
        raise AssertionError("os.umask changes the whole process's umask: not thread-safe")

    monkeypatch.setattr(os, "umask", no_umask)
    _io.atomic_write(target, "new")
    assert target.read_text() == "new" and stat.S_IMODE(target.stat().st_mode) == 0o640
    assert [stat.S_IFMT(m) for m in synced] == [stat.S_IFREG, stat.S_IFDIR]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.json"]


def test_new_files_get_the_mode_open_would_give_from_many_threads(tmp_path):
    umask = os.umask(0o022)
    os.umask(umask)
    threads = [
        threading.Thread(target=_io.atomic_write, args=(tmp_path / f"f{i}.json", str(i)))
        for i in range(8)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(8):
        path = tmp_path / f"f{i}.json"
        assert path.read_text() == str(i)
        assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~umask


def test_a_later_output_failing_leaves_every_output_as_it_was(tmp_path, monkeypatch):
    first, second = tmp_path / "cp.json", tmp_path / "report.json"
    first.write_text("old checkpoint")
    calls = []
    real = _io._write_all

    def write_all(fd, data):
        calls.append(data)
        if len(calls) == 2:
            raise OSError(errno.ENOSPC, "No space left on device")
        real(fd, data)

    monkeypatch.setattr(_io, "_write_all", write_all)
    with pytest.raises(WriteError, match=r"^.*report\.json: cannot write \(no space left"):
        _io.write_files([(first, "new checkpoint"), (second, "report")])
    assert first.read_text() == "old checkpoint"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cp.json"]


def test_check_outputs_resolves_links_dotdot_and_hard_links(tmp_path):
    (tmp_path / "data.npz").write_bytes(b"x")
    (tmp_path / "sub").mkdir()
    os.symlink("data.npz", tmp_path / "soft")
    os.link(tmp_path / "data.npz", tmp_path / "hard")
    os.symlink("new.json", tmp_path / "dangling")
    inputs = {"--data": tmp_path / "data.npz"}
    for name in ("soft", "hard", "sub/../data.npz"):
        with pytest.raises(InputError, match="same file as --data"):
            _io.check_outputs({"--output": tmp_path / name}, inputs)
    with pytest.raises(InputError, match=r"--report: .* same file as --output"):
        _io.check_outputs(
            {"--output": tmp_path / "dangling", "--report": tmp_path / "new.json"}, {}
        )
    _io.check_outputs({"--output": tmp_path / "a.json", "--report": tmp_path / "b.json"}, inputs)
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "dangling",
        "data.npz",
        "hard",
        "soft",
        "sub",
    ]


@pytest.mark.parametrize(
    ("name", "problem"),
    [("missing/out.json", "folder '.*missing' does not exist"), ("sub", "is a folder")],
)
def test_check_outputs_refuses_unwritable_locations(tmp_path, name, problem):
    (tmp_path / "sub").mkdir()
    with pytest.raises(WriteError, match=problem):
        _io.check_outputs({"--output": tmp_path / name}, {})


def test_a_writable_file_in_a_folder_that_refuses_new_files_is_rewritten_in_place(
    tmp_path, monkeypatch
):
    target = tmp_path / "cp.json"
    target.write_text("old content, longer than the new")
    real_open = os.open

    def no_new_files(path, flags, *args):
        if flags & os.O_CREAT:
            raise PermissionError(errno.EACCES, "Permission denied", path)
        return real_open(path, flags, *args)

    monkeypatch.setattr(os, "open", no_new_files)
    _io.atomic_write(target, "new")
    assert target.read_text() == "new"
    with pytest.raises(WriteError, match=r"other\.json: cannot write \(permission denied\)"):
        _io.atomic_write(tmp_path / "other.json", "x")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cp.json"]
