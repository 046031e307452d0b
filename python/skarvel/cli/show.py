"""``skarvel show``: what a checkpoint holds, and its traffic at three cost biases."""

from __future__ import annotations

import argparse

from skarvel.cli import options

DESCRIPTION = (
    "Show what ROUTER holds (its models, prices, clusters, embedding model and cost-bias "
    "range) and which models it picks at three cost biases."
)


def add_arguments(s: argparse.ArgumentParser) -> None:
    options.router_argument(s)
    s.add_argument("--json", action="store_true", help="print the summary as JSON")


def run(args: argparse.Namespace) -> int:
    import json

    from skarvel.cli._common import load_checkpoint
    from skarvel.cli.status import SUCCESS
    from skarvel.edit import format_summary, show_summary

    summary = show_summary(load_checkpoint(args.router))
    if args.json:
        print(json.dumps({"checkpoint": args.router, **summary}, indent=2, allow_nan=False))
    else:
        print(format_summary(summary))
    return SUCCESS
