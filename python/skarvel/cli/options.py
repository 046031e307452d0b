"""The options that several commands take, each defined once here: the seed, the
evaluation set (--data, --embeddings/--scores, --prompts/--embedder), the held-out split,
the report, the router argument and the output.

Parsers of numbers refuse what the library would refuse later (NaN, out-of-range seeds)
with one line naming the option, before anything is read.
"""

from __future__ import annotations

import argparse
import math
from collections.abc import Callable
from typing import Any

from skarvel.defaults import (
    DEFAULT_PLOT_SIZE,
    DEFAULT_PRIOR_STRENGTH,
    DEFAULT_TEST_FRACTION,
)

# numpy.random and scikit-learn take seeds in [0, 2**32).
MAX_SEED = 2**32 - 1
# Larger plots cost gigabytes in the renderer for no use.
PLOT_SIDE = (100, 10_000)


def _number(text: str, kind: Callable[[str], Any]) -> Any:
    try:
        return kind(text)
    except (ValueError, OverflowError):
        what = "an integer" if kind is int else "a number"
        raise argparse.ArgumentTypeError(f"expected {what}, got '{text}'") from None


def int_in(low: int, high: int | None = None) -> Callable[[str], int]:
    """An argparse type: an integer >= ``low`` (and <= ``high``)."""

    def parse(text: str) -> int:
        v = _number(text, int)
        if v < low or (high is not None and v > high):
            rule = f">= {low}" if high is None else f"in [{low}, {high}]"
            raise argparse.ArgumentTypeError(f"must be an integer {rule}, got {text}")
        return int(v)

    return parse


def float_in(
    low: float, high: float | None = None, *, high_open: bool = False
) -> Callable[[str], float]:
    """An argparse type: a finite number >= ``low`` (and <= or < ``high``)."""

    def parse(text: str) -> float:
        v = _number(text, float)
        ok = math.isfinite(v) and v >= low
        if high is not None:
            ok = ok and (v < high if high_open else v <= high)
        if not ok:
            if high is None:
                rule = f">= {low:g}"
            else:
                rule = f"in [{low:g}, {high:g}{')' if high_open else ']'}"
            raise argparse.ArgumentTypeError(f"must be a finite number {rule}, got {text}")
        return float(v)

    return parse


def plot_size(text: str) -> tuple[int, int]:
    """An argparse type: WIDTHxHEIGHT in pixels, each side within ``PLOT_SIDE``."""
    lo, hi = PLOT_SIDE
    try:
        w, h = (int(v) for v in text.lower().split("x"))
        if not (lo <= w <= hi and lo <= h <= hi):
            raise ValueError
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected WIDTHxHEIGHT, each side from {lo} to {hi:,} pixels, got '{text}'"
        ) from None
    return w, h


def seed_option(p: argparse.ArgumentParser, default: int, what: str) -> None:
    """--seed, an integer NumPy and scikit-learn accept."""
    p.add_argument(
        "--seed", type=int_in(0, MAX_SEED), default=default, help=f"{what} (default {default})"
    )


def split_options(p: argparse.ArgumentParser, purpose: str) -> None:
    """--test-fraction and --seed: the held-out split, the same rule in every command."""
    from skarvel.defaults import DEFAULT_SEED

    p.add_argument(
        "--test-fraction",
        type=float_in(0.0, 1.0, high_open=True),
        default=DEFAULT_TEST_FRACTION,
        help=f"share of the prompts held out {purpose} (default {DEFAULT_TEST_FRACTION:g})",
    )
    seed_option(p, DEFAULT_SEED, "seed of the held-out split and of k-means")


def prior_option(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--prior-strength",
        type=float_in(0.0),
        default=DEFAULT_PRIOR_STRENGTH,
        help=f"shrinkage strength s in pseudo-prompts (default {DEFAULT_PRIOR_STRENGTH:g})",
    )


def prices_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--prices", required=True, metavar="FILE", help="JSON or TOML price list")


def no_progress_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--no-progress", action="store_true", help="no progress bars on stderr")


def report_options(p: argparse.ArgumentParser) -> None:
    """--threshold, --report, --plot, --plot-size and --no-progress."""
    from skarvel.defaults import DEFAULT_THRESHOLD

    p.add_argument(
        "--threshold",
        type=float_in(0.0, 1.0),
        default=DEFAULT_THRESHOLD,
        help=f"oracle: outcome a model must reach (default {DEFAULT_THRESHOLD:g}; 0.5 for graded)",
    )
    p.add_argument(
        "--report",
        metavar="FILE.json",
        help="write the evaluation as JSON (non-finite numbers as null)",
    )
    p.add_argument("--plot", metavar="FILE.png", help="write the cost-quality plot")
    p.add_argument(
        "--plot-size",
        type=plot_size,
        default=DEFAULT_PLOT_SIZE,
        metavar="WxH",
        help=f"plot size in pixels (default {DEFAULT_PLOT_SIZE[0]}x{DEFAULT_PLOT_SIZE[1]}, "
        f"at most {PLOT_SIDE[1]}x{PLOT_SIDE[1]})",
    )
    no_progress_option(p)


def router_argument(
    p: argparse.ArgumentParser,
    help_text: str = "the checkpoint (.json, .msgpack or .bin)",
    *,
    dest: str = "router",
    metavar: str = "ROUTER",
) -> None:
    """The checkpoint a command reads, as its first positional argument."""
    p.add_argument(dest, metavar=metavar, help=help_text)


def output_option(
    p: argparse.ArgumentParser | Any,
    help_text: str,
    *,
    metavar: str = "CHECKPOINT",
    long: bool = True,
    required: bool = True,
    dest: str = "output",
) -> None:
    """-o (and --output when ``long``): the file a command writes."""
    flags = ("-o", "--output") if long else ("-o",)
    p.add_argument(*flags, dest=dest, required=required, metavar=metavar, help=help_text)


def text_options(p: argparse.ArgumentParser | Any, *, prompts: bool = True) -> None:
    """--prompts (when ``prompts``), --embedder, --text-column, --embeddings-cache."""
    from skarvel.prompts import DEFAULT_TEXT_COLUMN

    if prompts:
        p.add_argument(
            "--prompts",
            metavar="FILE",
            help="prompt texts with their scores (CSV, Parquet or JSON Lines; wide: a text "
            "column and one score column per model id; long: prompt_id, model_id, score "
            "and the text); embedded with --embedder",
        )
    p.add_argument(
        "--embedder",
        metavar="URI",
        help="the embedder, e.g. onnx:Xenova/all-MiniLM-L6-v2?max_length=256, "
        "static:DIR, openai:URL#MODEL (see README); for a checkpoint's prompts the "
        "default is the model the checkpoint names, when it can be loaded",
    )
    p.add_argument(
        "--text-column",
        default=DEFAULT_TEXT_COLUMN,
        metavar="NAME",
        help=f"the column holding the texts (default {DEFAULT_TEXT_COLUMN})",
    )
    p.add_argument(
        "--embeddings-cache",
        metavar="DIR",
        help="keep embedded texts here, keyed by the embedder and the texts",
    )


def data_options(p: argparse.ArgumentParser, what: str = "evaluation set") -> None:
    """--data, or --embeddings with --scores, or --prompts with --embedder."""
    g = p.add_argument_group(
        f"{what} (either --data, or --embeddings with --scores, or --prompts with --embedder)"
    )
    g.add_argument("--data", metavar="FILE.npz", help="arrays embeddings, outcomes, model_ids")
    g.add_argument("--embeddings", metavar="FILE.npy", help="(N, D) prompt embeddings")
    g.add_argument(
        "--scores",
        metavar="FILE",
        help="CSV or Parquet with prompt_index, model_id, score (True/False read as 1/0)",
    )
    text_options(g)


class DeprecatedAlias(argparse.Action):
    """An old spelling of an option: stores into the new option's place and says, on
    stderr, which spelling to use instead."""

    def __init__(self, option_strings: list[str], dest: str, **kwargs: Any) -> None:
        self.replacement = kwargs.pop("replacement")
        super().__init__(option_strings, dest, **kwargs)

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: Any,
        option_string: str | None = None,
    ) -> None:
        import sys

        print(
            f"warning: {option_string} is deprecated; use {self.replacement}",
            file=sys.stderr,
        )
        setattr(namespace, self.dest, values)


def deprecated_alias(
    p: argparse.ArgumentParser, old: str, new: str, dest: str, **kwargs: Any
) -> None:
    """Accepts ``old`` as a deprecated spelling of ``new`` (same ``dest``)."""
    p.add_argument(
        old,
        dest=dest,
        action=DeprecatedAlias,
        replacement=new,
        help=f"deprecated spelling of {new}",
        **kwargs,
    )
