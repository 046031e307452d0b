"""The ``skarvel`` command: train, add-model, evaluate.

Every bad input or option ends the command with one line ``error: <file or option>:
<problem>`` on stderr and exit status 2, before any output file is written; a missing
optional package gives exit status 3. Outputs never replace an input or each other, and
are written only when every one of them is ready (``skarvel._io``).
"""

from __future__ import annotations

import argparse
import math
import re
import signal
import sys
import threading
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import Any, NoReturn

import numpy as np

import skarvel_core_ext as sk
from skarvel import _cli_edit
from skarvel._cli_common import (
    check_width,
    data_options,
    embedding_source,
    load_checkpoint,
    read_dataset,
)
from skarvel._deps import MissingExtraError
from skarvel._io import check_outputs, write_files
from skarvel._progress import bars
from skarvel.checkpoint_file import checkpoint_bytes
from skarvel.defaults import (
    DEFAULT_DTYPE,
    DEFAULT_FIT_ON,
    DEFAULT_NORMALIZATION,
    DEFAULT_PLOT_SIZE,
    DEFAULT_PRIOR_STRENGTH,
    DEFAULT_SEED,
    DEFAULT_SWEEP,
    DEFAULT_TEST_FRACTION,
    DEFAULT_THREADS,
    DEFAULT_THRESHOLD,
    DTYPES,
    FIT_ON,
    NORMALIZATIONS,
)
from skarvel.errors import InputError, WriteError
from skarvel.serve.cli import add_serve_parser, cmd_serve
from skarvel.train import split_indices

EXIT_BAD_INPUT = 2
EXIT_MISSING_EXTRA = 3
# numpy.random and scikit-learn take seeds in [0, 2**32).
MAX_SEED = 2**32 - 1
# Larger plots cost gigabytes in the renderer for no use.
PLOT_SIDE = (100, 10_000)

EPILOG = """\
exit status: 0 done; 2 a bad input, option or output (one line "error: FILE: problem"
or "error: --option: problem" on stderr, nothing written); 3 an optional package is
missing (install the extra: pip install 'skarvel-core-ext[train]'); 130 interrupted;
143 terminated (SIGTERM). Outputs are complete or absent: a file is written to a
temporary file beside it and renamed, a device or pipe (/dev/stdout) gets the bytes in
place, and no output may name an input or another output."""


class _Parser(argparse.ArgumentParser):
    """argparse with the command's one-line error convention."""

    def error(self, message: str) -> NoReturn:
        message = re.sub(r"^argument ([^:]+): ", r"\1: ", message)
        self.exit(EXIT_BAD_INPUT, f"error: {message}\n")


def _number(text: str, kind: Callable[[str], Any]) -> Any:
    try:
        return kind(text)
    except (ValueError, OverflowError):
        what = "an integer" if kind is int else "a number"
        raise argparse.ArgumentTypeError(f"expected {what}, got '{text}'") from None


def _int_in(low: int, high: int | None = None) -> Callable[[str], int]:
    def parse(text: str) -> int:
        v = _number(text, int)
        if v < low or (high is not None and v > high):
            rule = f">= {low}" if high is None else f"in [{low}, {high}]"
            raise argparse.ArgumentTypeError(f"must be an integer {rule}, got {text}")
        return int(v)

    return parse


def _float_in(
    low: float, high: float | None = None, *, high_open: bool = False
) -> Callable[[str], float]:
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


def _clusters(text: str) -> int | str:
    if text == "auto":
        return text
    try:
        k = int(text)
    except ValueError:
        k = 0
    if k < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer or 'auto', got '{text}'")
    return k


def _smoothing(text: str) -> float | str:
    if text == "auto":
        return text
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected 'auto' or a number >= 0, got '{text}'"
        ) from None
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"expected 'auto' or a number >= 0, got '{text}'")
    return value


def _sweep(text: str) -> tuple[int, ...]:
    try:
        ks = tuple(int(v) for v in text.split(","))
        if min(ks) < 1:
            raise ValueError
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected positive integers separated by commas, got '{text}'"
        ) from None
    return ks


def _plot_size(text: str) -> tuple[int, int]:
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


def _split_options(p: argparse.ArgumentParser, purpose: str) -> None:
    p.add_argument(
        "--test-fraction",
        type=_float_in(0.0, 1.0, high_open=True),
        default=DEFAULT_TEST_FRACTION,
        help=f"share of the prompts held out {purpose} (default {DEFAULT_TEST_FRACTION:g})",
    )
    p.add_argument(
        "--seed",
        type=_int_in(0, MAX_SEED),
        default=DEFAULT_SEED,
        help=f"seed of the held-out split and of k-means (default {DEFAULT_SEED})",
    )


def _prior_option(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--prior-strength",
        type=_float_in(0.0),
        default=DEFAULT_PRIOR_STRENGTH,
        help=f"shrinkage strength s in pseudo-prompts (default {DEFAULT_PRIOR_STRENGTH:g})",
    )


def _report_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--threshold",
        type=_float_in(0.0, 1.0),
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
        type=_plot_size,
        default=DEFAULT_PLOT_SIZE,
        metavar="WxH",
        help=f"plot size in pixels (default {DEFAULT_PLOT_SIZE[0]}x{DEFAULT_PLOT_SIZE[1]}, "
        f"at most {PLOT_SIDE[1]}x{PLOT_SIDE[1]})",
    )
    p.add_argument("--no-progress", action="store_true", help="no progress bars on stderr")


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("skarvel-core-ext")
    except PackageNotFoundError:
        return str(sk.__version__)


def _parser() -> argparse.ArgumentParser:
    ap = _Parser(
        prog="skarvel",
        description="Train, extend and judge routers for skarvel_core_ext.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    ap.add_argument("--version", action="version", version=f"skarvel {_version()}")
    sub = ap.add_subparsers(dest="command", required=True)

    def command(name: str, help_text: str) -> argparse.ArgumentParser:
        return sub.add_parser(
            name,
            help=help_text,
            description=help_text,
            epilog=EPILOG,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )

    t = command("train", "train a checkpoint from an evaluation set")
    data_options(t)
    t.add_argument("--prices", required=True, metavar="FILE", help="JSON or TOML price list")
    t.add_argument(
        "--embedding-model",
        help="name of the embedding model that made --data/--embeddings (with --prompts "
        "the embedder's name is recorded)",
    )
    t.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="CHECKPOINT",
        help=".json, or .msgpack/.bin for MessagePack",
    )
    t.add_argument(
        "--clusters",
        type=_clusters,
        default="auto",
        help="k, or 'auto' to choose on held-out data (default auto)",
    )
    t.add_argument(
        "--sweep",
        type=_sweep,
        metavar="K,K,...",
        help=(
            "k values tried by --clusters auto (default "
            f"{','.join(map(str, DEFAULT_SWEEP))}, leaving out those above the training "
            "split's prompts; values you give must all fit)"
        ),
    )
    t.add_argument(
        "--smoothing",
        type=_smoothing,
        default="auto",
        metavar="S",
        help=(
            "pool neighbouring clusters' outcomes within S times the data's spread, or 'auto' "
            "to choose S with k by cross-validation (default auto; 0: no pooling)"
        ),
    )
    t.add_argument("--normalization", choices=NORMALIZATIONS, default=DEFAULT_NORMALIZATION)
    t.add_argument("--dtype", choices=DTYPES, default=DEFAULT_DTYPE)
    _prior_option(t)
    _split_options(t, "to judge the checkpoint and choose k")
    t.add_argument("--max-iter", type=_int_in(1), help="k-means iterations (default by estimator)")
    t.add_argument(
        "--n-init",
        type=_int_in(1),
        help="k-means starts (default 3 for KMeans, 1 for MiniBatchKMeans)",
    )
    t.add_argument(
        "--cost-bias-range",
        type=_float_in(0.0),
        nargs=2,
        metavar=("MIN", "MAX"),
        help="cost weights at cost_bias 0 and 1, 0 <= MIN <= MAX (default: 0 and calibrated)",
    )
    t.add_argument(
        "--threads",
        type=_int_in(1),
        default=DEFAULT_THREADS,
        help=f"threads for k-means and silhouette (default {DEFAULT_THREADS})",
    )
    t.add_argument(
        "--fit-on",
        choices=FIT_ON,
        default=DEFAULT_FIT_ON,
        help=f"rows the written checkpoint is fitted on after judging (default {DEFAULT_FIT_ON})",
    )
    _report_options(t)

    a = command("add-model", "append a model to a checkpoint without re-clustering")
    a.add_argument("checkpoint", help="the checkpoint to extend (left unchanged unless --in-place)")
    data_options(a, "the new model's outcomes on labelled prompts")
    a.add_argument("--prices", required=True, metavar="FILE", help="JSON or TOML price list")
    a.add_argument("--model", help="model id in the data (default: its only model)")
    out = a.add_mutually_exclusive_group(required=True)
    out.add_argument("-o", "--output", metavar="CHECKPOINT", help="the extended checkpoint")
    out.add_argument(
        "--in-place",
        action="store_true",
        help="replace CHECKPOINT itself (atomically) instead of writing --output",
    )
    _prior_option(a)

    e = command("evaluate", "judge a checkpoint on an evaluation set")
    e.add_argument("checkpoint", help="the checkpoint to judge")
    data_options(e)
    e.add_argument(
        "--held-out",
        action="store_true",
        help="use only the held-out split of training (same --test-fraction, --seed)",
    )
    _split_options(e, "by training (with --held-out)")
    _report_options(e)
    _cli_edit.add_parsers(sub)
    from skarvel._cli_calibrate import add_calibrate_parser

    add_calibrate_parser(sub)
    add_serve_parser(sub)
    from skarvel._cli_embed import add_embed_parser

    add_embed_parser(sub)
    return ap


def _inputs(args: argparse.Namespace, *, checkpoint: bool = False) -> dict[str, str | None]:
    found: dict[str, str | None] = {"the checkpoint": args.checkpoint} if checkpoint else {}
    for option in ("data", "embeddings", "scores", "prompts", "prices"):
        found[f"--{option}"] = getattr(args, option, None)
    return found


def cmd_train(args: argparse.Namespace) -> None:
    from skarvel.inputs import check_prices, load_prices
    from skarvel.report import describe_training, format_report, json_text
    from skarvel.train import TrainSettings, train

    check_outputs(
        {"--output": args.output, "--report": args.report, "--plot": args.plot}, _inputs(args)
    )
    if args.cost_bias_range and args.cost_bias_range[0] > args.cost_bias_range[1]:
        lo, hi = args.cost_bias_range
        raise InputError("--cost-bias-range", f"MIN ({lo:g}) must not exceed MAX ({hi:g})")
    if args.test_fraction == 0.0:
        for option, given in (("--report", args.report), ("--plot", args.plot)):
            if given:
                raise InputError(option, "needs a held-out split (--test-fraction > 0)")
    if args.prompts is None and not args.embedding_model:
        raise InputError("--embedding-model", "required with --data or --embeddings")
    if args.prompts is not None and args.embedding_model:
        raise InputError(
            "--embedding-model",
            "is for --data/--embeddings; with --prompts the embedder's name is recorded "
            "(declare another with the spec's name option)",
        )
    data = read_dataset(args)
    embedding_model = data.embedding_model or args.embedding_model
    prices = load_prices(args.prices)
    check_prices(data.model_ids, prices, args.prices, data.source)
    n_train, n_test = (len(r) for r in split_indices(data.n_prompts, args.test_fraction, args.seed))
    if n_test == 0:
        for option, given in (("--report", args.report), ("--plot", args.plot)):
            if given:
                raise InputError(
                    option,
                    f"the held-out split is empty ({data.n_prompts:,} prompt(s) x "
                    f"--test-fraction {args.test_fraction:g} rounds to none); nothing to judge",
                )
    sweep = args.sweep or DEFAULT_SWEEP
    skipped = [k for k in sweep if k > n_train]
    if args.clusters == "auto" and args.sweep and skipped:
        raise InputError(
            "--sweep",
            f"k = {', '.join(f'{k:,}' for k in skipped)} above the {n_train:,} prompts of the "
            f"training split ({data.n_prompts:,} less --test-fraction {args.test_fraction:g})",
        )
    settings = TrainSettings(
        n_clusters=args.clusters,
        sweep=sweep,
        extend_sweep=not args.sweep,
        smoothing=args.smoothing,
        normalization=args.normalization,
        dtype=args.dtype,
        prior_strength=args.prior_strength,
        test_fraction=args.test_fraction,
        random_state=args.seed,
        max_iter=args.max_iter,
        n_init=args.n_init,
        cost_bias_range=tuple(args.cost_bias_range) if args.cost_bias_range else None,
        threshold=args.threshold,
        threads=args.threads,
        fit_on=args.fit_on,
    )
    result = train(data, prices, embedding_model, settings, bars(not args.no_progress))
    cp, used = result.checkpoint, result.used
    how = "given" if args.cost_bias_range else "calibrated"
    text = describe_training(cp, used, how)
    if args.clusters == "auto" and skipped:
        text.append(
            f"sweep: left out k = {', '.join(map(str, skipped))} (above the {n_train} "
            "prompts of the training split)"
        )
    outputs: list[tuple[str, bytes | str]] = [(args.output, checkpoint_bytes(cp, args.output))]
    if result.evaluation is not None:
        from skarvel.report import render_plot

        text += ["", f"Held-out judgement ({used['judged']}):"]
        text += [format_report(result.evaluation, result.sweep)]
        if args.report:
            doc = {"settings": used, "sweep": result.sweep, "evaluation": result.evaluation}
            outputs.append((args.report, json_text(doc)))
        if args.plot:
            outputs.append((args.plot, render_plot(result.evaluation, args.plot_size)))
    # Everything is computed before the first file is written, and written before the
    # report is printed, so a closed stdout cannot cost the user the checkpoint.
    write_files(outputs)
    text.append("")
    text += [f"wrote {path}" for path, _ in outputs]
    print("\n".join(text))


def cmd_add_model(args: argparse.Namespace) -> None:
    from skarvel.edit import add_model
    from skarvel.inputs import load_prices

    output = args.checkpoint if args.in_place else args.output
    check_outputs(
        {"--output": output},
        _inputs(args, checkpoint=not args.in_place),
        hints={"the checkpoint": " (--in-place replaces the checkpoint on purpose)"},
    )
    cp = load_checkpoint(args.checkpoint)
    data = read_dataset(args, cp)
    prices = load_prices(args.prices)
    if args.model is None:
        if len(data.model_ids) != 1:
            raise InputError(
                data.source, f"holds {len(data.model_ids)} models; choose one with --model"
            )
        model_id = data.model_ids[0]
    elif args.model not in data.model_ids:
        raise InputError(data.source, f"unknown model id '{args.model}'")
    else:
        model_id = args.model
    if model_id not in prices:
        raise InputError(args.prices, f"no price for model '{model_id}'")
    column = data.outcomes[:, data.model_ids.index(model_id)]
    new = add_model(
        cp,
        data.embeddings,
        column,
        model_id,
        prices[model_id],
        args.prior_strength,
        source=embedding_source(args),
    )
    write_files([(output, checkpoint_bytes(new, output))])
    rates = np.asarray(new.models[-1].error_rates)
    print(
        f"added {model_id} ({int((~np.isnan(column)).sum())} evaluated prompts; error rate "
        f"{rates.min():.3f} .. {rates.max():.3f} over {new.n_clusters} clusters) -> {output}"
    )


def cmd_evaluate(args: argparse.Namespace) -> None:
    from skarvel.evaluate import align_outcomes, evaluate
    from skarvel.inputs import prepared_embeddings
    from skarvel.report import format_report, json_text, render_plot

    check_outputs({"--report": args.report, "--plot": args.plot}, _inputs(args, checkpoint=True))
    if args.held_out and args.test_fraction == 0.0:
        raise InputError("--test-fraction", "must be in (0, 1) with --held-out, got 0")
    cp = load_checkpoint(args.checkpoint)
    data = read_dataset(args, cp)
    check_width(data, cp, args)
    y = align_outcomes(data.outcomes, data.model_ids, cp, data.source)
    x = prepared_embeddings(
        data.embeddings, cp.clustering.normalization, cp.dtype, embedding_source(args)
    )
    if args.held_out:
        _, rows = split_indices(data.n_prompts, args.test_fraction, args.seed)
        x, y = x[rows], y[rows]
    if x.shape[0] == 0:
        raise InputError(data.source, "no prompts to evaluate")
    evaluation = evaluate(
        cp,
        x,
        y,
        threshold=args.threshold,
        normalized=True,
        progress=bars(not args.no_progress),
    )
    outputs: list[tuple[str, bytes | str]] = []
    if args.report:
        doc = {"checkpoint": args.checkpoint, "evaluation": evaluation}
        outputs.append((args.report, json_text(doc)))
    if args.plot:
        outputs.append((args.plot, render_plot(evaluation, args.plot_size)))
    write_files(outputs)
    print("\n".join([format_report(evaluation), *(f"wrote {p}" for p, _ in outputs)]))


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
    args = _parser().parse_args(argv)
    from skarvel._cli_calibrate import cmd_calibrate

    run = {"train": cmd_train, "add-model": cmd_add_model, "evaluate": cmd_evaluate}
    run.update(_cli_edit.COMMANDS)
    run["calibrate"] = cmd_calibrate
    run["serve"] = cmd_serve
    from skarvel._cli_embed import cmd_embed

    run["embed"] = cmd_embed
    try:
        with _sigterm_raises():
            run[args.command](args)
    except (InputError, WriteError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except MissingExtraError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return EXIT_MISSING_EXTRA
    except Terminated:
        print("terminated", file=sys.stderr)
        return 128 + signal.SIGTERM
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of stdout went away (e.g. `| head`); outputs were written atomically.
        sys.stdout = None  # nothing left to flush at exit
        return 141
    return 0


if __name__ == "__main__":
    sys.exit(main())
