"""``skarvel remove-model``: a checkpoint without a model."""

from __future__ import annotations

import argparse

from skarvel.cli import _edits, options

DESCRIPTION = (
    "Write a checkpoint without MODEL; the cost-bias range is recalibrated when training "
    "calibrated it."
)


def add_arguments(r: argparse.ArgumentParser) -> None:
    options.router_argument(r)
    r.add_argument("model", metavar="MODEL", help="the model's id")
    _edits.output_argument(r)
    _edits.range_arguments(r)


def run(args: argparse.Namespace) -> int:
    from skarvel.cli._common import load_checkpoint
    from skarvel.cli.status import SUCCESS
    from skarvel.edit import remove_model

    _edits.check_output(args.out)
    cp = load_checkpoint(args.router)
    new = remove_model(cp, args.model, recalibrate=args.recalibrate, source=args.router)
    _edits.write(new, args.out)
    print(
        f"removed {args.model} ({len(new.models)} models left)\n"
        f"{_edits.range_note(cp, new, args.recalibrate)}\nwrote {args.out}"
    )
    return SUCCESS
