"""What the editing commands (set-price, remove-model, rename-model) share.

Each reads ROUTER, writes the edited checkpoint to ``-o`` (atomically, in the format its
name says) and never touches ROUTER unless ``-o`` names it.
"""

from __future__ import annotations

import argparse

import skarvel_core_ext as sk
from skarvel.cli import options


def output_argument(p: argparse.ArgumentParser) -> None:
    # -o alone: set-price's --output was once its output price (still accepted, deprecated).
    options.output_option(
        p,
        "the new checkpoint (.json, or .msgpack/.bin for MessagePack); ROUTER is only "
        "replaced when this names it",
        long=False,
        dest="out",
    )


def range_arguments(p: argparse.ArgumentParser) -> None:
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


def check_output(path: str) -> None:
    from skarvel._io import check_outputs

    # -o may name ROUTER: that is how a checkpoint is edited in place.
    check_outputs({"-o": path}, {})


def write(checkpoint: sk.SkarvelCheckpoint, path: str) -> None:
    from skarvel._io import write_files
    from skarvel.checkpoint_file import checkpoint_bytes

    write_files([(path, checkpoint_bytes(checkpoint, path))])


def range_note(old: sk.SkarvelCheckpoint, new: sk.SkarvelCheckpoint, forced: bool | None) -> str:
    """How an edit moved the cost-bias range, and why."""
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
