"""``skarvel rename-model``: a checkpoint with a model renamed."""

from __future__ import annotations

import argparse

from skarvel.cli import _edits, options
from skarvel.errors import InputError

DESCRIPTION = "Write a checkpoint in which model OLD is called NEW; nothing else changes."


def add_arguments(n: argparse.ArgumentParser) -> None:
    options.router_argument(n)
    n.add_argument("old", metavar="OLD", help="the model's id")
    n.add_argument("new", metavar="NEW", help="its new id")
    _edits.output_argument(n)


def run(args: argparse.Namespace) -> int:
    from skarvel.cli._common import load_checkpoint
    from skarvel.cli.status import SUCCESS
    from skarvel.edit import rename_model

    _edits.check_output(args.out)
    cp = load_checkpoint(args.router)
    try:
        new = rename_model(cp, args.old, args.new, source=args.router)
    except InputError:
        raise
    except ValueError as exc:
        raise InputError("NEW", str(exc)) from None
    _edits.write(new, args.out)
    print(f"renamed {args.old} -> {args.new}\nwrote {args.out}")
    return SUCCESS
