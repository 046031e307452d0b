"""The ``skarvel`` command: train, add-model, evaluate.

Every bad input ends the command with one line ``error: <file>: <problem>`` on stderr and
exit status 2, before any output file is written; outputs are written atomically.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

import skarvel_core_ext as sk
from skarvel import _cli_edit
from skarvel._deps import MissingExtraError
from skarvel._io import atomic_write
from skarvel._progress import bars
from skarvel.checkpoint import NORMALIZATIONS, write_checkpoint
from skarvel.errors import InputError
from skarvel.serve.cli import add_serve_parser, cmd_serve


def _data_options(p: argparse.ArgumentParser, what: str = "evaluation set") -> None:
    g = p.add_argument_group(f"{what} (either --data, or --embeddings with --scores)")
    g.add_argument("--data", metavar="FILE.npz", help="arrays embeddings, outcomes, model_ids")
    g.add_argument("--embeddings", metavar="FILE.npy", help="(N, D) prompt embeddings")
    g.add_argument(
        "--scores", metavar="FILE", help="CSV or Parquet with prompt_index, model_id, score"
    )


def _report_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--threshold",
        type=float,
        default=1.0,
        help="oracle: outcome a model must reach (default 1.0; 0.5 for graded)",
    )
    p.add_argument("--report", metavar="FILE.json", help="write the evaluation as JSON")
    p.add_argument("--plot", metavar="FILE.png", help="write the cost-quality plot")
    p.add_argument(
        "--plot-size",
        default="1200x800",
        metavar="WxH",
        help="plot size in pixels (default 1200x800)",
    )
    p.add_argument("--no-progress", action="store_true", help="no progress bars on stderr")


def _parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog="skarvel", description="Train, extend and judge routers for skarvel_core_ext."
    )
    sub = ap.add_subparsers(dest="command", required=True)

    t = sub.add_parser("train", help="train a checkpoint from an evaluation set")
    _data_options(t)
    t.add_argument("--prices", required=True, metavar="FILE", help="JSON or TOML price list")
    t.add_argument("--embedding-model", required=True, help="name of the embedding model")
    t.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="CHECKPOINT",
        help=".json, or .msgpack/.bin for MessagePack",
    )
    t.add_argument("--clusters", default="auto", help="k, or 'auto' to choose on held-out data")
    t.add_argument("--sweep", default="4,8,16,32,64", help="k values tried by --clusters auto")
    t.add_argument("--normalization", choices=NORMALIZATIONS, default="l2")
    t.add_argument("--dtype", choices=("float32", "float64"), default="float32")
    t.add_argument(
        "--prior-strength",
        type=float,
        default=10.0,
        help="shrinkage strength s in pseudo-prompts (default 10)",
    )
    t.add_argument("--test-fraction", type=float, default=0.2)
    t.add_argument("--seed", type=int, default=42)
    t.add_argument("--max-iter", type=int, help="k-means iterations (default by estimator)")
    t.add_argument(
        "--n-init", type=int, help="k-means starts (default 3 for KMeans, 1 for MiniBatchKMeans)"
    )
    t.add_argument(
        "--cost-bias-range",
        type=float,
        nargs=2,
        metavar=("MIN", "MAX"),
        help="cost weights at cost_bias 0 and 1 (default: 0 and calibrated)",
    )
    t.add_argument(
        "--threads", type=int, default=1, help="threads for k-means and silhouette (default 1)"
    )
    _report_options(t)

    a = sub.add_parser("add-model", help="append a model to a checkpoint without re-clustering")
    a.add_argument("checkpoint", help="the checkpoint to extend (left unchanged)")
    _data_options(a, "the new model's outcomes on labelled prompts")
    a.add_argument("--prices", required=True, metavar="FILE", help="JSON or TOML price list")
    a.add_argument("--model", help="model id in the data (default: its only model)")
    a.add_argument("-o", "--output", required=True, metavar="CHECKPOINT")
    a.add_argument("--prior-strength", type=float, default=10.0)

    e = sub.add_parser("evaluate", help="judge a checkpoint on an evaluation set")
    e.add_argument("checkpoint", help="the checkpoint to judge")
    _data_options(e)
    e.add_argument(
        "--held-out",
        action="store_true",
        help="use only the held-out split of training (same --test-fraction, --seed)",
    )
    e.add_argument("--test-fraction", type=float, default=0.2)
    e.add_argument("--seed", type=int, default=42)
    _report_options(e)
    _cli_edit.add_parsers(sub)
    add_serve_parser(sub)
    return ap


def _check_output(path: str | None) -> None:
    if path is None:
        return
    folder = Path(path).parent
    if not folder.is_dir():
        raise InputError(path, f"folder '{folder}' does not exist")
    if Path(path).is_dir():
        raise InputError(path, "is a folder")


def _plot_size(text: str) -> tuple[int, int]:
    try:
        w, h = (int(v) for v in text.lower().split("x"))
        if w < 100 or h < 100:
            raise ValueError
    except ValueError:
        raise InputError(
            "--plot-size", f"expected WIDTHxHEIGHT of at least 100x100, got '{text}'"
        ) from None
    return w, h


def _load_checkpoint(path: str) -> sk.SkarvelCheckpoint:
    if not os.path.isfile(path):
        raise InputError(path, "no such file")
    try:
        cp = sk.load_checkpoint(path)
        cp.validate()
    except (RuntimeError, ValueError, IndexError, OverflowError) as exc:
        raise InputError(path, f"not a valid checkpoint ({exc})") from None
    return cp


def _dataset(args: argparse.Namespace) -> Any:
    from skarvel.inputs import load_dataset

    show = bars(not getattr(args, "no_progress", False))
    for _ in show([0], f"reading {args.data or args.scores}"):
        data = load_dataset(args.data, args.embeddings, args.scores)
    return data


def _emb_source(args: argparse.Namespace) -> str:
    return args.data or args.embeddings


def cmd_train(args: argparse.Namespace) -> None:
    from skarvel.inputs import check_prices, load_prices
    from skarvel.report import format_report
    from skarvel.train import TrainSettings, train

    for path in (args.output, args.report, args.plot):
        _check_output(path)
    size = _plot_size(args.plot_size)
    if args.clusters == "auto":
        k: int | str = "auto"
    else:
        try:
            k = int(args.clusters)
            if k < 1:
                raise ValueError
        except ValueError:
            raise InputError(
                "--clusters", f"expected a positive integer or 'auto', got '{args.clusters}'"
            ) from None
    try:
        sweep = [int(v) for v in args.sweep.split(",")]
        if not sweep or min(sweep) < 1:
            raise ValueError
    except ValueError:
        raise InputError(
            "--sweep", f"expected positive integers separated by commas, got '{args.sweep}'"
        ) from None
    if not 0.0 <= args.test_fraction < 1.0:
        raise InputError("--test-fraction", f"must be in [0, 1), got {args.test_fraction}")
    if args.test_fraction == 0.0:
        for option, given in (("--report", args.report), ("--plot", args.plot)):
            if given:
                raise InputError(option, "needs a held-out split (--test-fraction > 0)")
    if args.threads < 1:
        raise InputError("--threads", f"must be >= 1, got {args.threads}")
    if args.prior_strength < 0:
        raise InputError("--prior-strength", f"must be >= 0, got {args.prior_strength}")
    data = _dataset(args)
    prices = load_prices(args.prices)
    check_prices(data.model_ids, prices, args.prices, data.source)
    settings = TrainSettings(
        n_clusters=k,
        sweep=sweep,
        normalization=args.normalization,
        dtype=args.dtype,
        prior_strength=args.prior_strength,
        test_fraction=args.test_fraction,
        seed=args.seed,
        max_iter=args.max_iter,
        n_init=args.n_init,
        cost_bias_range=tuple(args.cost_bias_range) if args.cost_bias_range else None,
        threshold=args.threshold,
        threads=args.threads,
    )
    result = train(data, prices, args.embedding_model, settings, bars(not args.no_progress))
    cp, used = result.checkpoint, result.used
    silhouette = cp.metrics.silhouette_score
    lo, hi = used["cost_bias_range"]
    how = "given" if args.cost_bias_range else "calibrated"
    text = [
        (
            f"trained {cp.n_clusters} clusters x {cp.feature_dim} dims ({cp.dtype}, "
            f"{used['estimator']}, {used['threads']} thread(s), "
            f"n_init {used['clustering']['n_init']}, max_iter "
            f"{used['clustering']['max_iter']}, normalization {args.normalization}) on "
            f"{used['n_rows']} prompts ({used['fitted_on']}); held out {used['n_held_out']}"
        ),
        (
            f"cost-bias range {lo:g} .. {hi:g} ({how}); silhouette "
            f"{'n/a' if silhouette is None else format(silhouette, '.3f')}"
        ),
    ]
    outputs: list[tuple[str, bytes | str]] = []
    if result.evaluation is not None:
        from skarvel.report import render_plot

        text += ["", format_report(result.evaluation, result.sweep)]
        if args.report:
            doc = {"settings": used, "sweep": result.sweep, "evaluation": result.evaluation}
            outputs.append((args.report, json.dumps(doc, indent=2, allow_nan=False) + "\n"))
        if args.plot:
            outputs.append((args.plot, render_plot(result.evaluation, size)))
    # Everything is computed before the first file is written, and written before the
    # report is printed, so a closed stdout cannot cost the user the checkpoint.
    write_checkpoint(cp, args.output)
    for path, payload in outputs:
        atomic_write(path, payload)
    text.append("")
    text += [f"wrote {path}" for path in (args.output, *(p for p, _ in outputs))]
    print("\n".join(text))


def cmd_add_model(args: argparse.Namespace) -> None:
    from skarvel.add_model import add_model
    from skarvel.inputs import load_prices

    _check_output(args.output)
    cp = _load_checkpoint(args.checkpoint)
    data = _dataset(args)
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
        source=_emb_source(args),
    )
    write_checkpoint(new, args.output)
    rates = np.asarray(new.models[-1].error_rates)
    print(
        f"added {model_id} ({int((~np.isnan(column)).sum())} evaluated prompts; error rate "
        f"{rates.min():.3f} .. {rates.max():.3f} over {new.n_clusters} clusters) -> "
        f"{args.output}"
    )


def cmd_evaluate(args: argparse.Namespace) -> None:
    from skarvel.evaluate import align_outcomes, evaluate
    from skarvel.report import format_report, render_plot
    from skarvel.train import split_indices

    for path in (args.report, args.plot):
        _check_output(path)
    size = _plot_size(args.plot_size)
    cp = _load_checkpoint(args.checkpoint)
    data = _dataset(args)
    if data.embeddings.shape[1] != cp.feature_dim:
        raise InputError(
            _emb_source(args),
            f"shape mismatch: embeddings have "
            f"{data.embeddings.shape[1]} columns, the checkpoint {cp.feature_dim}",
        )
    y = align_outcomes(data.outcomes, data.model_ids, cp, data.source)
    x = data.embeddings
    if args.held_out:
        if not 0.0 < args.test_fraction < 1.0:
            raise InputError("--test-fraction", f"must be in (0, 1), got {args.test_fraction}")
        _, rows = split_indices(data.n_prompts, args.test_fraction, args.seed)
        x, y = x[rows], y[rows]
    if x.shape[0] == 0:
        raise InputError(data.source, "no prompts to evaluate")
    evaluation = evaluate(cp, x, y, threshold=args.threshold, progress=bars(not args.no_progress))
    outputs: list[tuple[str, bytes | str]] = []
    if args.report:
        doc = {"checkpoint": args.checkpoint, "evaluation": evaluation}
        outputs.append((args.report, json.dumps(doc, indent=2, allow_nan=False) + "\n"))
    if args.plot:
        outputs.append((args.plot, render_plot(evaluation, size)))
    for path, payload in outputs:
        atomic_write(path, payload)
    print("\n".join([format_report(evaluation), *(f"wrote {p}" for p, _ in outputs)]))


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    run = {"train": cmd_train, "add-model": cmd_add_model, "evaluate": cmd_evaluate}
    run.update(_cli_edit.COMMANDS)
    run["serve"] = cmd_serve
    try:
        run[args.command](args)
    except InputError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    except MissingExtraError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 3
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of stdout went away (e.g. `| head`); outputs were written atomically.
        sys.stdout = None  # type: ignore[assignment]  # nothing left to flush at exit
        return 141
    return 0


if __name__ == "__main__":
    sys.exit(main())
