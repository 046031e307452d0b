"""``skarvel evaluate``: a checkpoint judged on an evaluation set."""

from __future__ import annotations

import argparse

from skarvel.cli import options
from skarvel.errors import InputError

DESCRIPTION = (
    "Judge a checkpoint on an evaluation set: quality and price at every cost bias, beside "
    "every single model, the oracle and random mixes, with bootstrap intervals."
)


def add_arguments(e: argparse.ArgumentParser) -> None:
    options.router_argument(e, "the checkpoint to judge", dest="checkpoint", metavar="checkpoint")
    options.data_options(e)
    e.add_argument(
        "--held-out",
        action="store_true",
        help="use only the held-out split of training (same --test-fraction, --seed)",
    )
    options.split_options(e, "by training (with --held-out)")
    options.report_options(e)


def run(args: argparse.Namespace) -> int:
    from skarvel._io import check_outputs, write_files
    from skarvel._progress import bars
    from skarvel.cli._common import (
        check_width,
        embedding_source,
        input_files,
        load_checkpoint,
        read_dataset,
    )
    from skarvel.cli.status import SUCCESS
    from skarvel.evaluate import align_outcomes, evaluate
    from skarvel.inputs import prepared_embeddings
    from skarvel.report import format_report, json_text, render_plot
    from skarvel.train import split_indices

    check_outputs(
        {"--report": args.report, "--plot": args.plot},
        input_files(args, checkpoint=args.checkpoint),
    )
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
    return SUCCESS
