"""The checkpoint commands of ``skarvel``: show, set-price, remove-model, rename-model.

Each editing command reads ROUTER, writes the edited checkpoint to ``-o`` (atomically, in
the format its name says) and never touches ROUTER unless ``-o`` names it. Bad input ends
the command with ``error: <file or option>: <problem>`` and exit status 2 (``InputError``,
handled by ``skarvel.cli.main``) before anything is written.
"""

from __future__ import annotations

import argparse
import json
import math
from collections.abc import Callable
from typing import Any

import skarvel_core_ext as sk
from skarvel._io import check_outputs, write_files
from skarvel.checkpoint_file import checkpoint_bytes
from skarvel.errors import InputError


def _router_argument(p: argparse.ArgumentParser) -> None:
    p.add_argument("router", metavar="ROUTER", help="the checkpoint (.json, .msgpack or .bin)")


def _output_argument(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "-o",
        dest="out",
        required=True,
        metavar="CHECKPOINT",
        help="the new checkpoint (.json, or .msgpack/.bin for MessagePack); ROUTER is only "
        "replaced when this names it",
    )


def _range_arguments(p: argparse.ArgumentParser) -> None:
    g = p.add_mutually_exclusive_group()
    g.add_argument(
        "--recalibrate",
        dest="recalibrate",
        action="store_const",
        const=True,
        help="recompute the cost-bias range by the training rule even if it was set by hand",
    )
    g.add_argument(
        "--keep-range",
        dest="recalibrate",
        action="store_const",
        const=False,
        help="keep the cost-bias range even if training calibrated it",
    )


def add_parsers(sub: Any) -> None:
    """Adds the four commands to the ``skarvel`` subcommand parsers ``sub``."""
    s = sub.add_parser("show", help="what a checkpoint holds, and its traffic at 3 cost biases")
    _router_argument(s)
    s.add_argument("--json", action="store_true", help="print the summary as JSON")

    p = sub.add_parser("set-price", help="write a checkpoint with a model's new prices")
    _router_argument(p)
    p.add_argument("model", metavar="MODEL", help="the model's id")
    p.add_argument("--input", type=float, metavar="X", help="price per 1M input tokens")
    p.add_argument("--output", type=float, metavar="Y", help="price per 1M output tokens")
    _output_argument(p)
    _range_arguments(p)

    r = sub.add_parser("remove-model", help="write a checkpoint without a model")
    _router_argument(r)
    r.add_argument("model", metavar="MODEL", help="the model's id")
    _output_argument(r)
    _range_arguments(r)

    n = sub.add_parser("rename-model", help="write a checkpoint with a model renamed")
    _router_argument(n)
    n.add_argument("old", metavar="OLD", help="the model's id")
    n.add_argument("new", metavar="NEW", help="its new id")
    _output_argument(n)


def _read(path: str) -> sk.SkarvelCheckpoint:
    from skarvel.router import read_checkpoint

    try:
        return read_checkpoint(path)
    except IsADirectoryError:
        raise InputError(path, "is a folder") from None
    except FileNotFoundError:
        raise InputError(path, "no such file") from None


def _check_output(path: str) -> None:
    # -o may name ROUTER: that is how a checkpoint is edited in place.
    check_outputs({"-o": path}, {})


def _write(checkpoint: sk.SkarvelCheckpoint, path: str) -> None:
    write_files([(path, checkpoint_bytes(checkpoint, path))])


def _price(value: float | None, option: str) -> float | None:
    from skarvel.edit import FLOAT32_MAX

    if value is not None and not (math.isfinite(value) and 0 <= value <= FLOAT32_MAX):
        raise InputError(option, f"must be a finite number >= 0, got {value}")
    return value


def _range_note(old: sk.SkarvelCheckpoint, new: sk.SkarvelCheckpoint, forced: bool | None) -> str:
    from skarvel.edit import range_is_calibrated

    before = f"{old.routing.cost_bias_min:g} .. {old.routing.cost_bias_max:g}"
    after = f"{new.routing.cost_bias_min:g} .. {new.routing.cost_bias_max:g}"
    if forced is False:
        why = "kept (--keep-range)"
    elif forced is True:
        why = "recalibrated (--recalibrate)"
    elif range_is_calibrated(old):
        why = "recalibrated by the training rule"
    elif old.metrics.cluster_sizes is None:
        why = "kept: the checkpoint records no cluster sizes to recalibrate with"
    else:
        why = "kept: not the calibrated range, so set by hand or moved by add-model; "
        why += "--recalibrate recomputes it"
    return f"cost-bias range {before} -> {after} ({why})"


def cmd_show(args: argparse.Namespace) -> None:
    """``skarvel show ROUTER [--json]``."""
    from skarvel.edit import format_summary, show_summary

    summary = show_summary(_read(args.router))
    if args.json:
        print(json.dumps({"checkpoint": args.router, **summary}, indent=2, allow_nan=False))
    else:
        print(format_summary(summary))


def cmd_set_price(args: argparse.Namespace) -> None:
    """``skarvel set-price ROUTER MODEL --input X --output Y -o OUT``."""
    from skarvel.edit import set_price

    if args.input is None and args.output is None:
        raise InputError("set-price", "give --input, --output or both")
    _check_output(args.out)
    cp = _read(args.router)
    new = set_price(
        cp,
        args.model,
        _price(args.input, "--input"),
        _price(args.output, "--output"),
        recalibrate=args.recalibrate,
        source=args.router,
    )
    _write(new, args.out)
    j = [m.model_id for m in cp.models].index(args.model)
    a, b = cp.models[j], new.models[j]
    print(
        f"{args.model}: input {a.cost_per_1m_input_tokens:g} -> {b.cost_per_1m_input_tokens:g}, "
        f"output {a.cost_per_1m_output_tokens:g} -> {b.cost_per_1m_output_tokens:g} per 1M "
        f"tokens\n{_range_note(cp, new, args.recalibrate)}\nwrote {args.out}"
    )


def cmd_remove_model(args: argparse.Namespace) -> None:
    """``skarvel remove-model ROUTER MODEL -o OUT``."""
    from skarvel.edit import remove_model

    _check_output(args.out)
    cp = _read(args.router)
    new = remove_model(cp, args.model, recalibrate=args.recalibrate, source=args.router)
    _write(new, args.out)
    print(
        f"removed {args.model} ({len(new.models)} models left)\n"
        f"{_range_note(cp, new, args.recalibrate)}\nwrote {args.out}"
    )


def cmd_rename_model(args: argparse.Namespace) -> None:
    """``skarvel rename-model ROUTER OLD NEW -o OUT``."""
    from skarvel.edit import rename_model

    _check_output(args.out)
    cp = _read(args.router)
    try:
        new = rename_model(cp, args.old, args.new, source=args.router)
    except InputError:
        raise
    except ValueError as exc:
        raise InputError("NEW", str(exc)) from None
    _write(new, args.out)
    print(f"renamed {args.old} -> {args.new}\nwrote {args.out}")


COMMANDS: dict[str, Callable[[argparse.Namespace], None]] = {
    "show": cmd_show,
    "set-price": cmd_set_price,
    "remove-model": cmd_remove_model,
    "rename-model": cmd_rename_model,
}
