"""``skarvel calibrate``: the cost bias that meets a price or quality target.

    skarvel calibrate ROUTER [--data FILE.npz | --embeddings F --scores F]
                      (--max-price X | --min-quality Q | --quality-share S) [--json OUT]

Without labelled data the target is met on the checkpoint's own expected curve (recorded
cluster sizes, stored error rates); with data, on the curve measured on those prompts,
with bootstrap intervals.
"""

from __future__ import annotations

import argparse
import json
import math
from typing import Any

from skarvel.cli import options
from skarvel.defaults import DEFAULT_BOOTSTRAP_SEED
from skarvel.errors import InputError

DESCRIPTION = (
    "Find the cost bias that meets a price or quality target: on the checkpoint's own "
    "expected curve, or with labelled prompts on the curve measured on them, with "
    "bootstrap intervals."
)

TARGETS = (
    ("--max-price", "max_price", "USD per 1M tokens: the best quality at most this price"),
    ("--min-quality", "min_quality", "the cheapest step whose quality reaches this"),
    (
        "--quality-share",
        "quality_share",
        "the cheapest step reaching this share of the best single model's quality",
    ),
)


def add_arguments(c: argparse.ArgumentParser) -> None:
    options.router_argument(c, "the checkpoint")
    options.data_options(c, "labelled prompts (optional; without them the checkpoint's own curve)")
    g = c.add_mutually_exclusive_group(required=True)
    for flag, _name, text in TARGETS:
        g.add_argument(flag, type=float, metavar="X", help=text)
    c.add_argument("--json", metavar="OUT.json", help="write the operating point as JSON")
    options.seed_option(c, DEFAULT_BOOTSTRAP_SEED, "bootstrap seed")
    options.no_progress_option(c)


def _target(args: argparse.Namespace) -> tuple[str, str, float]:
    for flag, name, _text in TARGETS:
        value = getattr(args, name)
        if value is not None:
            if not math.isfinite(value) or value < 0:
                raise InputError(flag, f"must be a finite number >= 0, got {value}")
            return flag, name, float(value)
    raise InputError("calibrate", "give one of --max-price, --min-quality, --quality-share")


def run(args: argparse.Namespace) -> int:
    from skarvel._io import check_outputs, write_files
    from skarvel.cli._common import check_width, load_checkpoint, read_dataset
    from skarvel.cli.status import SUCCESS
    from skarvel.curve import exact_curve
    from skarvel.evaluate import align_outcomes
    from skarvel.tradeoff import operating_point

    inputs = {"the checkpoint": args.router}
    inputs.update({f"--{o}": getattr(args, o) for o in ("data", "embeddings", "scores", "prompts")})
    check_outputs({"--json": args.json}, inputs)
    flag, name, value = _target(args)
    cp = load_checkpoint(args.router)
    if args.data or args.embeddings or args.scores or args.prompts or args.embedder:
        data = read_dataset(args, cp)
        check_width(data, cp, args)
        y = align_outcomes(data.outcomes, data.model_ids, cp, data.source)
        curve = exact_curve(cp, data.embeddings, y, random_state=args.seed)
        basis = f"measured on {curve.n_prompts} prompts of {data.source}"
    else:
        curve = exact_curve(cp)
        sizes = cp.metrics.cluster_sizes
        weights = "recorded cluster sizes" if sizes else "clusters weighed equally"
        basis = f"expected from the checkpoint ({weights}, stored error rates)"
    try:
        op = operating_point(curve, **{name: value})
    except ValueError as exc:
        raise InputError(flag, str(exc)) from None
    lo, hi = op.cost_bias_interval
    if op.is_mix:
        how = (
            f"{op.target}: a mix, {100 * (1 - op.mix_share):.1f}% of prompts at cost_bias "
            f"{op.cost_bias:.9g} (its step runs from {lo:.9g} to {hi:.9g}) and "
            f"{100 * op.mix_share:.1f}% at cost_bias {op.mix_cost_bias:.9g}, each prompt "
            "always the same way"
        )
    else:
        how = f"{op.target}: cost_bias {op.cost_bias:.9g} (its step runs from {lo:.9g} to {hi:.9g})"
    lines = [
        how,
        f"  price ${op.price:.4f} per 1M tokens{_interval(op.price_interval, '.4f')}, "
        f"quality {op.quality:.4f}{_interval(op.quality_interval, '.4f')}; {basis}",
    ]
    doc: dict[str, Any] = {
        "router": args.router,
        "target": op.target,
        "cost_bias": op.cost_bias,
        "cost_bias_interval": list(op.cost_bias_interval),
        "price": op.price,
        "quality": op.quality,
        "price_interval": _pair(op.price_interval),
        "quality_interval": _pair(op.quality_interval),
        "basis": basis,
        "best_single_model": curve.model_ids[curve.best_model],
        "best_single_quality": curve.best_quality,
        "mix": {"cost_bias": op.mix_cost_bias, "share": op.mix_share} if op.is_mix else None,
    }
    if args.json:
        write_files([(args.json, json.dumps(doc, indent=2, allow_nan=False) + "\n")])
        lines.append(f"wrote {args.json}")
    print("\n".join(lines))
    return SUCCESS


def _interval(pair: tuple[float, float] | None, fmt: str) -> str:
    if pair is None or math.isnan(pair[0]) or math.isnan(pair[1]):
        return ""
    return f" ({format(pair[0], fmt)} .. {format(pair[1], fmt)})"


def _pair(pair: tuple[float, float] | None) -> list[float] | None:
    if pair is None or math.isnan(pair[0]) or math.isnan(pair[1]):
        return None
    return [pair[0], pair[1]]
