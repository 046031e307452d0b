"""The skarvel command against hostile inputs, options and output paths.

Every case runs the command in a child process with a timeout and checks the outcome a
user relies on: exit status 2, one line "error: FILE: problem" (or "--option: problem")
on stderr, and every file in the folder exactly as it was. Device nodes are made inside
the test folder (as root), so a regression can never replace a node of the system.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import resource
import signal
import stat
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import skarvel
import skarvel_core_ext as sk
from support.checkpoints import msgpack_bytes
from support.planted import PRICES, planted_set, round_robin_checkpoint, write_eval_files

TIMEOUT = 120
ROOT = os.geteuid() == 0


def child_env() -> dict[str, str]:
    """The environment of a child that imports the same skarvel as this process, from
    whatever folder it runs in."""
    path = [str(Path(skarvel.__file__).resolve().parents[1])]
    path += [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(path)}


def run(ws: Path, *argv: str, **kwargs) -> subprocess.CompletedProcess:
    kwargs.setdefault("capture_output", "stdout" not in kwargs)
    if "stdout" in kwargs:
        kwargs["stderr"] = subprocess.PIPE
    return subprocess.run(
        [sys.executable, "-m", "skarvel.cli", *argv],
        cwd=ws,
        env=child_env(),
        text=True,
        timeout=TIMEOUT,
        check=False,
        **kwargs,
    )


def snapshot(ws: Path) -> dict[str, object]:
    out: dict[str, object] = {}
    for p in sorted(ws.rglob("*")):
        st = p.lstat()
        if stat.S_ISREG(st.st_mode):
            out[str(p.relative_to(ws))] = p.read_bytes()
        else:
            out[str(p.relative_to(ws))] = (stat.S_IFMT(st.st_mode), st.st_rdev)
    return out


@pytest.fixture
def ws(tmp_path: Path) -> Path:
    """A valid tiny set (.npz, .npy + CSV), its prices, a checkpoint and an old output."""
    x, y, ids = write_eval_files(tmp_path)
    cp = round_robin_checkpoint(x, y, ids)
    skarvel.write_checkpoint(cp, tmp_path / "cp.json")
    (tmp_path / "out.json").write_text("old output\n")
    return tmp_path


def _npy_claiming(shape: tuple[int, ...]) -> bytes:
    header = f"{{'descr': '<f8', 'fortran_order': False, 'shape': {shape!r}, }}"
    header += " " * (-(len(header) + 11) % 64) + "\n"
    return b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode() + bytes(64)


def _huge_npy(ws: Path) -> None:
    (ws / "huge.npy").write_bytes(_npy_claiming((10**7, 10**6)))


def _huge_npz(ws: Path) -> None:
    import zipfile

    with zipfile.ZipFile(ws / "huge.npz", "w") as zf:
        zf.writestr("embeddings.npy", _npy_claiming((10**7, 10**6)))


def _set(ws: Path, name: str = "set.npz", **arrays) -> None:
    x, y, ids = planted_set(per_topic=15)
    np.savez(ws / name, **{"embeddings": x, "outcomes": y, "model_ids": np.array(ids), **arrays})


def _prices(ws: Path, text: str, name: str = "prices.json") -> None:
    (ws / name).write_text(text)


def _price_of_cheap(value: str) -> str:
    doc = {m: {"input": i, "output": o} for m, (i, o) in PRICES.items()}
    return json.dumps(doc).replace('"input": 0.1', f'"input": {value}', 1)


def _parquet_index(ws: Path) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    pq.write_table(
        pa.table({"prompt_index": [3.7], "model_id": ["t/cheap"], "score": [1.0]}),
        ws / "idx.parquet",
    )


def _fifo(ws: Path) -> None:
    os.mkfifo(ws / "fifo")


def _one_prompt(ws: Path) -> None:
    x, _, ids = planted_set(per_topic=15)
    np.savez(ws / "one.npz", embeddings=x[:1], outcomes=np.ones((1, 3)), model_ids=np.array(ids))


def _no_setup(ws: Path) -> None:
    pass


TRAIN = ["train", "--prices", "prices.json", "--embedding-model", "e", "--no-progress"]


def _with_prices(path: str) -> list[str]:
    return [
        "train",
        "--data",
        "set.npz",
        "--prices",
        path,
        "--embedding-model",
        "e",
        "-o",
        "o.json",
    ]


TRAIN_SET = [*TRAIN, "--data", "set.npz", "--clusters", "2"]
LONG = ["--embeddings", "emb.npy", "--scores", "scores.csv"]

# id: (setup, argv, culprit the line starts with, words it contains)
CASES: dict[str, tuple] = {
    # An output never replaces an input or another output.
    "output-is-data": (_no_setup, [*TRAIN_SET, "-o", "set.npz"], "--output", "same file as --data"),
    "output-is-scores": (
        _no_setup,
        [*TRAIN, *LONG, "--clusters", "2", "-o", "scores.csv"],
        "--output",
        "same file as --scores",
    ),
    "output-is-embeddings": (
        _no_setup,
        [*TRAIN, *LONG, "--clusters", "2", "-o", "emb.npy"],
        "--output",
        "same file as --embeddings",
    ),
    "output-is-prices": (
        _no_setup,
        [*TRAIN_SET, "-o", "prices.json"],
        "--output",
        "same file as --prices",
    ),
    "output-is-data-through-link": (
        lambda ws: os.symlink("set.npz", ws / "link.npz"),
        [*TRAIN_SET, "-o", "link.npz"],
        "--output",
        "same file as --data",
    ),
    "output-is-data-through-dotdot": (
        lambda ws: (ws / "sub").mkdir(),
        [*TRAIN_SET, "-o", "sub/../set.npz"],
        "--output",
        "same file as --data",
    ),
    "report-is-output": (
        _no_setup,
        [*TRAIN_SET, "-o", "out.json", "--report", "out.json"],
        "--report",
        "same file as --output",
    ),
    "plot-is-report": (
        _no_setup,
        [*TRAIN_SET, "-o", "cp2.json", "--report", "r.json", "--plot", "r.json"],
        "--plot",
        "same file as --report",
    ),
    "evaluate-report-is-checkpoint": (
        _no_setup,
        ["evaluate", "cp.json", "--data", "set.npz", "--report", "cp.json"],
        "--report",
        "same file as the checkpoint",
    ),
    "add-model-output-is-checkpoint": (
        _no_setup,
        ["add-model", "cp.json", "--data", "set.npz", "--prices", "prices.json", "-o", "cp.json"],
        "--output",
        "--in-place",
    ),
    "output-is-fifo": (_fifo, [*TRAIN_SET, "-o", "fifo"], "fifo", "is a FIFO"),
    "report-folder-unwritable": (
        _no_setup,
        [*TRAIN_SET, "-o", "out.json", "--report", "/sys/report.json"],
        "/sys/report.json",
        "permission denied",
    ),
    # Inputs that used to end in a traceback.
    "npy-as-data": (_no_setup, [*TRAIN, "--data", "emb.npy", "-o", "o.json"], "emb.npy", ".npy"),
    "npy-header-claims-terabytes": (
        _huge_npy,
        [*TRAIN, "--embeddings", "huge.npy", "--scores", "scores.csv", "-o", "o.json"],
        "huge.npy",
        "the header claims shape (10000000, 1000000)",
    ),
    "npz-header-claims-terabytes": (
        _huge_npz,
        [*TRAIN, "--data", "huge.npz", "-o", "o.json"],
        "huge.npz (embeddings)",
        "the header claims shape",
    ),
    "prices-dev-zero": (
        _no_setup,
        _with_prices("/dev/zero"),
        "/dev/zero",
        "not a regular file",
    ),
    "scores-dev-zero": (
        _no_setup,
        [*TRAIN, "--embeddings", "emb.npy", "--scores", "/dev/zero", "-o", "o.json"],
        "/dev/zero",
        "not a regular file",
    ),
    "embeddings-1e300-without-normalisation": (
        lambda ws: _set(ws, embeddings=planted_set(per_topic=15)[0].astype(np.float64) * 1e300),
        [*TRAIN_SET, "--normalization", "none", "-o", "o.json"],
        "set.npz",
        "too large for float32 without normalisation",
    ),
    "embeddings-nan-row": (
        lambda ws: _set(ws, embeddings=np.where(np.arange(60)[:, None] == 5, np.nan, 1.0)),
        [*TRAIN_SET, "-o", "o.json"],
        "set.npz",
        "embeddings: NaN or infinite values in row 5",
    ),
    "price-1e39": (
        lambda ws: _prices(ws, _price_of_cheap("1e39")),
        [*TRAIN_SET, "-o", "o.json"],
        "prices.json",
        "above the largest price",
    ),
    "price-400-digits": (
        lambda ws: _prices(ws, _price_of_cheap("9" * 400)),
        [*TRAIN_SET, "-o", "o.json"],
        "prices.json",
        "above the largest price",
    ),
    **{
        f"option{opt}={value}": (_no_setup, [*TRAIN_SET, "-o", "o.json", opt, value], opt, words)
        for opt, value, words in [
            ("--prior-strength", "nan", "finite number >= 0"),
            ("--prior-strength", "inf", "finite number >= 0"),
            ("--prior-strength", "-1", "finite number >= 0"),
            ("--seed", "-1", "integer in [0, 4294967295]"),
            ("--max-iter", "-1", "integer >= 1"),
            ("--max-iter", "0", "integer >= 1"),
            ("--n-init", "-2", "integer >= 1"),
            ("--n-init", "0", "integer >= 1"),
            ("--threshold", "nan", "finite number in [0, 1]"),
            ("--plot-size", "100000x100000", "10,000 pixels"),
        ]
    },
    # Every command that takes --seed refuses the same seeds the same way.
    **{
        f"{argv[0]}--seed={seed}": (
            _no_setup,
            [*argv, "--seed", seed],
            "--seed",
            "integer in [0, 4294967295]",
        )
        for argv in (
            ["calibrate", "cp.json", "--data", "set.npz", "--max-price", "1", "--no-progress"],
            ["evaluate", "cp.json", "--data", "set.npz"],
        )
        for seed in ("-1", "4294967296")
    },
    "option--cost-bias-range=nan-1": (
        _no_setup,
        [*TRAIN_SET, "-o", "o.json", "--cost-bias-range", "nan", "1"],
        "--cost-bias-range",
        "finite number",
    ),
    "checkpoint-with-nan-centres": (
        lambda ws: (ws / "nan.msgpack").write_bytes(msgpack_bytes(centers=[[math.nan] * 16] * 2)),
        ["evaluate", "nan.msgpack", "--data", "set.npz"],
        "nan.msgpack",
        "cluster centres hold NaN",
    ),
    # Results that used to be silently wrong.
    "parquet-prompt-index-3.7": (
        _parquet_index,
        [*TRAIN, "--embeddings", "emb.npy", "--scores", "idx.parquet", "-o", "o.json"],
        "idx.parquet",
        "prompt_index 3.7 (row 0) is not an integer",
    ),
    "one-prompt-with-report": (
        _one_prompt,
        [*TRAIN, "--data", "one.npz", "--clusters", "1", "-o", "o.json", "--report", "r.json"],
        "--report",
        "the held-out split is empty",
    ),
    "sweep-beyond-training-split": (
        _no_setup,
        [*TRAIN, "--data", "set.npz", "--sweep", "4,8,4000", "-o", "o.json"],
        "--sweep",
        "k = 4,000 above the 48 prompts of the training split",
    ),
    "model-ids-bytes-not-utf8": (
        lambda ws: _set(ws, model_ids=np.array([b"t/cheap", b"t/\xffspecial", b"t/general"])),
        [*TRAIN_SET, "-o", "o.json"],
        "set.npz",
        "is not UTF-8 text",
    ),
    # Messages a user can act on.
    "csv-as-embeddings": (
        _no_setup,
        [*TRAIN, "--embeddings", "scores.csv", "--scores", "scores.csv", "-o", "o.json"],
        "scores.csv",
        "not a NumPy .npy file",
    ),
    "yaml-prices": (
        lambda ws: _prices(ws, "t/cheap:\n  input: 1\n  output: 2\n", "prices.yaml"),
        _with_prices("prices.yaml"),
        "prices.yaml",
        "YAML is not read",
    ),
    "yaml-in-json-prices": (
        lambda ws: _prices(ws, "t/cheap:\n  input: 1\n  output: 2\n"),
        [*TRAIN_SET, "-o", "o.json"],
        "prices.json",
        "price lists are JSON, or TOML",
    ),
    "csv-score-1.5": (
        lambda ws: (ws / "bad.csv").write_text("prompt_index,model_id,score\n0,t/a,1\n3,t/a,1.5\n"),
        [*TRAIN, "--embeddings", "emb.npy", "--scores", "bad.csv", "-o", "o.json"],
        "bad.csv",
        "score 1.5 (row 3) is outside [0, 1]",
    ),
    "npz-outcome-1.5": (
        lambda ws: _set(ws, outcomes=np.full((60, 3), 1.5)),
        [*TRAIN_SET, "-o", "o.json"],
        "set.npz",
        "outcome 1.5 of model 't/cheap' at row 0 is outside [0, 1]",
    ),
    "toml-dotted-key": (
        lambda ws: _prices(ws, "[acme.large]\ninput = 1\noutput = 2\n", "prices.toml"),
        _with_prices("prices.toml"),
        "prices.toml",
        '["acme.large"]',
    ),
    "fewer-prompts-than-clusters": (
        _no_setup,
        [*TRAIN, "--data", "set.npz", "--clusters", "50", "-o", "o.json"],
        "set.npz",
        "training split (48 of 60",
    ),
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_refused_with_one_line_and_nothing_written(ws, case):
    setup, argv, culprit, words = CASES[case]
    setup(ws)
    if culprit.startswith("/sys/") and not os.path.isdir("/sys"):
        pytest.skip("no sysfs: no folder that refuses new files even to root")
    before = snapshot(ws)
    done = run(ws, *argv)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr.count("\n") == 1 and done.stderr.startswith(f"error: {culprit}: ")
    assert words in done.stderr
    assert "allow_pickle" not in done.stderr and "np.float64" not in done.stderr
    assert snapshot(ws) == before


def _device(ws: Path, name: str, major: int, minor: int) -> Path:
    if not ROOT:
        pytest.skip("making a device node needs root")
    path = ws / name
    os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(major, minor))
    return path


def test_full_device_is_one_line(ws):
    _device(ws, "full", 1, 7)  # a copy of /dev/full: every write fails with ENOSPC
    before = snapshot(ws)
    done = run(ws, *TRAIN_SET, "-o", "full")
    assert (
        done.returncode == 2
        and done.stderr == "error: full: cannot write (no space left on the device)\n"
    )
    assert snapshot(ws) == before


def test_file_size_limit_keeps_the_old_file(ws):
    """A write that fails half-way (here: the file size limit, as a full disk would) leaves
    the old file and no temporary file behind."""

    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

    before = snapshot(ws)
    done = run(ws, *TRAIN_SET, "-o", "out.json", preexec_fn=limit)
    assert done.returncode == 2 and done.stderr.count("\n") == 1
    assert done.stderr.startswith("error: out.json: cannot write (file too large")
    assert snapshot(ws) == before


def test_sigterm_during_the_final_write_cleans_up(ws):
    """SIGTERM arriving while the output is synced ends the command like Ctrl-C: the
    temporary file is removed and the old file stays."""
    script = (
        "import os, signal, sys\n"
        "real = os.fsync\n"
        "def fsync(fd):\n"
        "    os.kill(os.getpid(), signal.SIGTERM)\n"
        "    return real(fd)\n"
        "os.fsync = fsync\n"
        "from skarvel.cli import main\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )
    before = snapshot(ws)
    done = subprocess.run(
        [sys.executable, "-c", script, *TRAIN_SET, "-o", "out.json"],
        cwd=ws,
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        check=False,
    )
    assert (done.returncode, done.stderr) == (128 + signal.SIGTERM, "terminated\n")
    assert snapshot(ws) == before


def test_outputs_follow_links_and_write_devices_and_pipes_in_place(ws):
    os.symlink("target.json", ws / "link.json")
    dev_null = _device(ws, "null", 1, 3)
    read_end, write_end = os.pipe()  # what `--report >(gzip > r.gz)` hands the command
    received: list[bytes] = []
    with os.fdopen(read_end, "rb") as pipe:
        # Read while the command runs: a report larger than the pipe's buffer must flow.
        reader = threading.Thread(target=lambda: received.append(pipe.read()))
        reader.start()
        try:
            done = run(
                ws,
                *TRAIN_SET,
                "-o",
                "link.json",
                "--report",
                f"/dev/fd/{write_end}",
                "--plot",
                "null",
                pass_fds=(write_end,),
            )
        finally:
            os.close(write_end)
            reader.join(TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert (ws / "link.json").is_symlink() and os.readlink(ws / "link.json") == "target.json"
    assert json.loads((ws / "target.json").read_text())["version"] == "2.0"
    assert stat.S_ISCHR(dev_null.lstat().st_mode)
    assert json.loads(received[0])["evaluation"]["n_prompts"] == 12


def _train_with_prices_from(ws: Path, kind: str, content: bytes) -> subprocess.CompletedProcess:
    """`skarvel train --prices P` where P is a pipe (what `<(cat prices.toml)` gives) or a
    named FIFO, fed by a thread while the command runs. The writer never outlives the
    command: a FIFO is opened without blocking (retried until the command opens it), and
    closing the test's ends of the pipe ends a write the command no longer reads."""
    done = threading.Event()
    if kind == "pipe":
        read_end, write_end = os.pipe()
        name, keep = f"/dev/fd/{read_end}", (read_end,)
    else:
        os.mkfifo(ws / "prices.toml")
        name, keep = str(ws / "prices.toml"), ()

    def feed() -> None:
        fd = write_end if kind == "pipe" else -1
        while fd < 0 and not done.is_set():
            try:
                fd = os.open(name, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # ENXIO: no reader yet
                done.wait(0.01)
        if fd < 0:
            return
        os.set_blocking(fd, True)
        with contextlib.suppress(BrokenPipeError), os.fdopen(fd, "wb") as f:
            f.write(content)

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        argv = [*TRAIN_SET[:2], name, *TRAIN_SET[3:], "-o", "p.json"]
        return run(ws, *argv, pass_fds=keep)
    finally:
        done.set()
        for fd in keep:
            os.close(fd)
        writer.join(TIMEOUT)


@pytest.mark.parametrize("kind", ["pipe", "fifo"])
@pytest.mark.parametrize("too_large", [False, True], ids=["small", "past-the-cap"])
def test_prices_read_through_a_pipe_or_fifo(ws, kind, too_large):
    """Small price lists read through pipes and FIFOs; the size cap holds there too (and
    devices stay refused: /dev/zero never ends, see CASES)."""
    from skarvel.inputs import MAX_PRICES_BYTES

    lines = [f'["{m}"]\ninput = {i}\noutput = {o}\n' for m, (i, o) in PRICES.items()]
    toml = "\n".join(lines).encode() + (b"#" * MAX_PRICES_BYTES if too_large else b"")
    done = _train_with_prices_from(ws, kind, toml)
    if too_large:
        assert done.returncode == 2 and done.stderr.count("\n") == 1
        assert "too large for a price list" in done.stderr
        assert not (ws / "p.json").exists()
    else:
        assert done.returncode == 0, done.stderr
        assert list(skarvel.Router.load(ws / "p.json").model_ids) == list(PRICES)


def test_dev_stdout_redirected_to_a_file_keeps_what_was_printed(ws):
    """/dev/stdout names the descriptor the command already holds: the report lands at
    its place in the stream, before the summary, instead of replacing the file."""
    with open(ws / "stdout.txt", "wb") as out:
        out.write(b"earlier line\n")
        out.flush()
        done = run(ws, *TRAIN_SET, "-o", "cp2.json", "--report", "/dev/stdout", stdout=out)
    assert done.returncode == 0, done.stderr
    text = (ws / "stdout.txt").read_text()
    assert text.startswith("earlier line\n{")
    assert text.rstrip().endswith("wrote /dev/stdout")


def test_add_model_in_place_replaces_the_checkpoint(ws):
    (ws / "new.csv").write_text("prompt_index,model_id,score\n0,t/new,1\n1,t/new,0\n")
    (ws / "new.json").write_text(json.dumps({"t/new": {"input": 0.5, "output": 1.5}}))
    argv = ["add-model", "cp.json", "--embeddings", "emb.npy", "--scores", "new.csv"]
    done = run(ws, *argv, "--prices", "new.json", "--in-place")
    assert done.returncode == 0, done.stderr
    models = sk.load_checkpoint(str(ws / "cp.json")).models
    assert [m.model_id for m in models] == [*PRICES, "t/new"]


def test_report_of_a_checkpoint_with_an_infinite_price_writes_null(ws):
    doc = json.loads((ws / "cp.json").read_text())
    doc["models"][0]["cost_per_1m_input_tokens"] = 1e39  # infinite in single precision
    (ws / "cp.json").write_text(json.dumps(doc))
    done = run(ws, "evaluate", "cp.json", "--data", "set.npz", "--report", "r.json")
    assert done.returncode == 0, done.stderr
    models = json.loads((ws / "r.json").read_text())["evaluation"]["single_models"]
    assert models[0]["price"] is None and models[1]["price"] == 1.0


def test_version_help_and_exit_status_are_documented(ws):
    from importlib.metadata import version

    done = run(ws, "--version")
    assert (done.returncode, done.stdout) == (0, f"skarvel {version('skarvel-core-ext')}\n")
    helps = run(ws, "train", "--help").stdout
    assert "3 an optional package is missing" in " ".join(helps.split())
    for words in ("k values tried by --clusters auto", "share of the prompts held out"):
        assert words in " ".join(helps.split())
    assert "seed of the held-out split" in helps


def test_default_sweep_says_which_k_it_leaves_out(ws):
    done = run(ws, *TRAIN, "--data", "set.npz", "-o", "cp2.json")
    assert done.returncode == 0, done.stderr
    assert "sweep: left out k = 64, 128, 256 (above the 48 prompts of the training" in done.stdout
