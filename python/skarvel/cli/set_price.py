"""``skarvel set-price``: a checkpoint with a model's new prices."""

from __future__ import annotations

import argparse
import math

from skarvel.cli import _edits, options
from skarvel.errors import InputError

DESCRIPTION = (
    "Write a checkpoint with MODEL's new prices per 1M input and output tokens; the "
    "cost-bias range is recalibrated when training calibrated it."
)


def add_arguments(p: argparse.ArgumentParser) -> None:
    options.router_argument(p)
    p.add_argument("model", metavar="MODEL", help="the model's id")
    p.add_argument("--input-price", type=float, metavar="X", help="price per 1M input tokens (USD)")
    p.add_argument(
        "--output-price", type=float, metavar="Y", help="price per 1M output tokens (USD)"
    )
    # The first spellings; --output read as a price where every other command reads a file.
    options.deprecated_alias(p, "--input", "--input-price", "input_price", type=float, metavar="X")
    options.deprecated_alias(
        p, "--output", "--output-price", "output_price", type=float, metavar="Y"
    )
    _edits.output_argument(p)
    _edits.range_arguments(p)


def _price(value: float | None, option: str) -> float | None:
    from skarvel.edit import FLOAT32_MAX

    if value is not None and not (math.isfinite(value) and 0 <= value <= FLOAT32_MAX):
        raise InputError(option, f"must be a finite number >= 0, got {value}")
    return value


def run(args: argparse.Namespace) -> int:
    from skarvel.cli._common import load_checkpoint
    from skarvel.cli.status import SUCCESS
    from skarvel.edit import set_price

    if args.input_price is None and args.output_price is None:
        raise InputError("set-price", "give --input-price, --output-price or both")
    _edits.check_output(args.out)
    cp = load_checkpoint(args.router)
    new = set_price(
        cp,
        args.model,
        _price(args.input_price, "--input-price"),
        _price(args.output_price, "--output-price"),
        recalibrate=args.recalibrate,
        source=args.router,
    )
    _edits.write(new, args.out)
    j = [m.model_id for m in cp.models].index(args.model)
    a, b = cp.models[j], new.models[j]
    print(
        f"{args.model}: input {a.cost_per_1m_input_tokens:g} -> {b.cost_per_1m_input_tokens:g}, "
        f"output {a.cost_per_1m_output_tokens:g} -> {b.cost_per_1m_output_tokens:g} per 1M "
        f"tokens\n{_edits.range_note(cp, new, args.recalibrate)}\nwrote {args.out}"
    )
    return SUCCESS
