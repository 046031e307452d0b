"""``skarvel train``: a checkpoint from an evaluation set, judged on its held-out split."""

from __future__ import annotations

import argparse
import math
from collections.abc import Callable

from skarvel.cli import options
from skarvel.defaults import (
    DEFAULT_DTYPE,
    DEFAULT_FIT_ON,
    DEFAULT_NORMALIZATION,
    DEFAULT_REMEMBER,
    DEFAULT_SLAB_COUNTS,
    DEFAULT_SLABS,
    DEFAULT_SWEEP,
    DEFAULT_THREADS,
    DTYPES,
    FIT_ON,
    MAX_CELLS,
    NORMALIZATIONS,
    REMEMBER_SIMILARITY,
)
from skarvel.errors import InputError

DESCRIPTION = (
    "Train a checkpoint from an evaluation set: cluster the prompts' embeddings, rate every "
    "model per cluster, calibrate the cost-bias range, and judge the result on the held-out "
    "split."
)


def _auto_or[Number: (int, float)](
    cast: Callable[[str], Number], ok: Callable[[Number], bool], expected: str
) -> Callable[[str], Number | str]:
    """An option's parser: "auto", or a number ``cast`` reads and ``ok`` accepts; anything
    else is refused as "expected {expected}, got '{text}'"."""

    def parse(text: str) -> Number | str:
        if text == "auto":
            return text
        try:
            value = cast(text)
        except ValueError:
            value = None
        if value is None or not ok(value):
            raise argparse.ArgumentTypeError(f"expected {expected}, got '{text}'")
        return value

    return parse


_clusters = _auto_or(int, lambda k: k >= 1, "a positive integer or 'auto'")
_smoothing = _auto_or(float, lambda v: math.isfinite(v) and v >= 0, "'auto' or a number >= 0")
_remember = _auto_or(int, lambda n: n >= 0, "'auto' or an integer >= 0")
_slabs = _auto_or(int, lambda q: 1 <= q <= MAX_CELLS, f"'auto' or an integer from 1 to {MAX_CELLS}")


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


def add_arguments(t: argparse.ArgumentParser) -> None:
    options.data_options(t)
    options.prices_option(t)
    t.add_argument(
        "--embedding-model",
        help="name of the embedding model that made --data/--embeddings (with --prompts "
        "the embedder's name is recorded)",
    )
    options.output_option(t, ".json, or .msgpack/.bin for MessagePack")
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
    t.add_argument(
        "--slabs",
        type=_slabs,
        default=DEFAULT_SLABS,
        metavar="Q",
        help=(
            "cross the k clusters with Q slabs along the direction in which the models' "
            "outcomes differ (k x Q centres; each cell's error rates are each model's linear "
            "trend along it plus its cluster's correction), or 'auto' to choose Q from "
            f"{','.join(map(str, DEFAULT_SLAB_COUNTS))} by cross-validation "
            f"(default {DEFAULT_SLABS}: the clusters alone)"
        ),
    )
    t.add_argument(
        "--remember",
        type=_remember,
        default=DEFAULT_REMEMBER,
        metavar="N",
        help=(
            "give up to N training prompts whose outcomes their cluster does not foretell "
            "a cell of their own, which only their near-duplicates reach (cosine similarity "
            f"{REMEMBER_SIMILARITY:g} or more), or 'auto': as many as fit under "
            f"{MAX_CELLS} centres when cross-validation says it helps (default "
            f"{DEFAULT_REMEMBER}; 0: none; l2 normalisation only)"
        ),
    )
    t.add_argument("--normalization", choices=NORMALIZATIONS, default=DEFAULT_NORMALIZATION)
    t.add_argument("--dtype", choices=DTYPES, default=DEFAULT_DTYPE)
    options.prior_option(t)
    options.split_options(t, "to judge the checkpoint and choose k")
    t.add_argument(
        "--max-iter", type=options.int_in(1), help="k-means iterations (default by estimator)"
    )
    t.add_argument(
        "--n-init",
        type=options.int_in(1),
        help="k-means starts (default 3 for KMeans, 1 for MiniBatchKMeans)",
    )
    t.add_argument(
        "--cost-bias-range",
        type=options.float_in(0.0),
        nargs=2,
        metavar=("MIN", "MAX"),
        help="cost weights at cost_bias 0 and 1, 0 <= MIN <= MAX (default: 0 and calibrated)",
    )
    t.add_argument(
        "--threads",
        type=options.int_in(1),
        default=DEFAULT_THREADS,
        help=f"threads for k-means and silhouette (default {DEFAULT_THREADS})",
    )
    t.add_argument(
        "--fit-on",
        choices=FIT_ON,
        default=DEFAULT_FIT_ON,
        help=f"rows the written checkpoint is fitted on after judging (default {DEFAULT_FIT_ON})",
    )
    options.report_options(t)


def _check_options(args: argparse.Namespace) -> None:
    """What the options alone get wrong, before any file is read."""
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
            "(declare another with the URI's name option)",
        )


def run(args: argparse.Namespace) -> int:
    from skarvel._io import check_outputs, write_files
    from skarvel._progress import bars
    from skarvel.checkpoint_file import checkpoint_bytes
    from skarvel.cli._common import input_files, read_dataset
    from skarvel.cli.status import SUCCESS
    from skarvel.inputs import check_prices, load_prices
    from skarvel.report import describe_training, format_report, json_text
    from skarvel.train import TrainSettings, split_indices, train

    check_outputs(
        {"--output": args.output, "--report": args.report, "--plot": args.plot},
        input_files(args),
    )
    _check_options(args)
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
        slabs=args.slabs,
        remember=args.remember,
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
    return SUCCESS
