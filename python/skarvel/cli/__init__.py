"""The ``skarvel`` command: a registry of subcommands, one module each.

Every command module has ``add_arguments(parser)`` and ``run(args) -> int`` (an exit
status of ``skarvel.cli.status``); ``COMMANDS`` maps each name to its module and a one-line
summary, and a module is imported only when its command runs (or its help is asked for),
so ``skarvel --help`` imports none of them. Options several commands take are defined once
in ``skarvel.cli.options``.

Every bad input or option ends the command with one line ``error: <file or option>:
<problem>`` on stderr and exit status 2, before any output file is written; a missing
optional package gives exit status 3. Outputs never replace an input or each other, and
are written only when every one of them is ready (``skarvel._io``).
"""

from __future__ import annotations

import argparse
import importlib
import re
import signal
import sys
import textwrap
import threading
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from types import ModuleType
from typing import Any, NoReturn

from skarvel.cli import status
from skarvel.cli.status import EPILOG


@dataclass(frozen=True)
class Command:
    module: str  # the module that defines add_arguments and run
    summary: str  # one line, for `skarvel --help`


COMMANDS: dict[str, Command] = {
    "train": Command("skarvel.cli.train", "train a checkpoint from an evaluation set"),
    "add-model": Command(
        "skarvel.cli.add_model", "append a model to a checkpoint without re-clustering"
    ),
    "evaluate": Command("skarvel.cli.evaluate", "judge a checkpoint on an evaluation set"),
    "show": Command(
        "skarvel.cli.show", "what a checkpoint holds, and its traffic at 3 cost biases"
    ),
    "set-price": Command("skarvel.cli.set_price", "write a checkpoint with a model's new prices"),
    "remove-model": Command("skarvel.cli.remove_model", "write a checkpoint without a model"),
    "rename-model": Command("skarvel.cli.rename_model", "write a checkpoint with a model renamed"),
    "calibrate": Command(
        "skarvel.cli.calibrate", "find the cost bias for a price or quality target"
    ),
    "serve": Command(
        "skarvel.cli.serve",
        "serve a checkpoint: decisions over HTTP and an OpenAI-compatible gateway",
    ),
    "embed": Command(
        "skarvel.cli.embed", "embed the texts of a table once, for reuse with --embeddings"
    ),
}


class _Parser(argparse.ArgumentParser):
    """argparse with the command's one-line error convention."""

    def error(self, message: str) -> NoReturn:
        message = re.sub(r"^argument ([^:]+): ", r"\1: ", message)
        self.exit(status.BAD_INPUT, f"error: {message}\n")


class _HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """Descriptions and epilogs as written; every option's default, unless its help
    already says it."""

    def _get_help_string(self, action: argparse.Action) -> str | None:
        text = action.help or ""
        shown = action.default not in (None, False, argparse.SUPPRESS)
        if shown and action.option_strings and "default" not in text and action.nargs != 0:
            text += " (default %(default)s)" if text else "default %(default)s"
        return text


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("skarvel-core-ext")
    except PackageNotFoundError:
        import skarvel_core_ext as sk

        return str(sk.__version__)


def command_module(name: str) -> ModuleType:
    """The module of the command ``name``, imported on first use."""
    return importlib.import_module(COMMANDS[name].module)


def _named_command(argv: Sequence[str] | None) -> str | None:
    """The command ``argv`` names, if any: its first word that is a command's name."""
    words = sys.argv[1:] if argv is None else argv
    return next((w for w in words if w in COMMANDS), None)


def _parser(argv: Sequence[str] | None = None, *, every: bool = True) -> argparse.ArgumentParser:
    """The parser of the command line: with ``every`` all commands' options, else only
    those of the command ``argv`` names (the others list their summary)."""
    ap = _Parser(
        prog="skarvel",
        description="Train, extend and judge routers for skarvel_core_ext.",
        epilog=EPILOG,
        formatter_class=_HelpFormatter,
    )
    ap.add_argument("--version", action="version", version=f"skarvel {_version()}")
    sub = ap.add_subparsers(dest="command", required=True)
    chosen = None if every else _named_command(argv)
    for name, command in COMMANDS.items():
        p = sub.add_parser(
            name,
            help=command.summary,
            description=command.summary,
            epilog=EPILOG,
            formatter_class=_HelpFormatter,
        )
        if every or name == chosen:
            module = command_module(name)
            p.description = getattr(module, "DESCRIPTION", command.summary)
            module.add_arguments(p)  # which may word its own description (serve does)
            # Descriptions are prose, wrapped here; the epilog is laid out by hand.
            p.description = textwrap.fill(
                p.description or command.summary, width=88, break_on_hyphens=False
            )
    return ap


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised like Ctrl-C so that every cleanup on the way (temporary files
    above all) runs."""


def _on_sigterm(signum: int, frame: object) -> None:
    raise Terminated


@contextmanager
def _sigterm_raises() -> Iterator[None]:
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGTERM, _on_sigterm)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status."""
    from skarvel._deps import MissingExtraError
    from skarvel.errors import InputError, WriteError

    args = _parser(argv, every=False).parse_args(argv)
    run: Any = command_module(args.command).run
    try:
        with _sigterm_raises():
            code = int(run(args))
    except (InputError, WriteError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return status.BAD_INPUT
    except MissingExtraError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return status.MISSING_EXTRA
    except Terminated:
        print("terminated", file=sys.stderr)
        return status.TERMINATED
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return status.INTERRUPTED
    except BrokenPipeError:
        # The reader of stdout went away (e.g. `| head`); outputs were written atomically.
        sys.stdout = None  # nothing left to flush at exit
        return status.BROKEN_PIPE
    return code
