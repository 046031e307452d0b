"""``skarvel add-model``: a model appended to a checkpoint without re-clustering."""

from __future__ import annotations

import argparse

from skarvel.cli import options
from skarvel.errors import InputError

DESCRIPTION = (
    "Append a model to a checkpoint without re-clustering: its outcomes on labelled prompts "
    "are pooled per cluster of the checkpoint and shrunk towards its overall rate."
)


def add_arguments(a: argparse.ArgumentParser) -> None:
    options.router_argument(
        a,
        "the checkpoint to extend (left unchanged unless --in-place)",
        dest="checkpoint",
        metavar="checkpoint",
    )
    options.data_options(a, "the new model's outcomes on labelled prompts")
    options.prices_option(a)
    a.add_argument("--model", help="model id in the data (default: its only model)")
    out = a.add_mutually_exclusive_group(required=True)
    options.output_option(out, "the extended checkpoint", required=False)
    out.add_argument(
        "--in-place",
        action="store_true",
        help="replace CHECKPOINT itself (atomically) instead of writing --output",
    )
    options.prior_option(a)


def run(args: argparse.Namespace) -> int:
    import numpy as np

    from skarvel._io import check_outputs, write_files
    from skarvel.checkpoint_file import checkpoint_bytes
    from skarvel.cli._common import embedding_source, input_files, load_checkpoint, read_dataset
    from skarvel.cli.status import SUCCESS
    from skarvel.edit import add_model
    from skarvel.inputs import load_prices

    output = args.checkpoint if args.in_place else args.output
    check_outputs(
        {"--output": output},
        input_files(args, checkpoint=None if args.in_place else args.checkpoint),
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
    return SUCCESS
