"""The evaluation report: terminal table, JSON file and PNG plot."""

from __future__ import annotations

import io
import json
import os
from typing import Any

from skarvel._deps import require
from skarvel._io import atomic_write

DEFAULT_SIZE = (1200, 800)


def _short(model_id: str) -> str:
    return model_id.split("/", 1)[-1]


def _f(v: float | None, fmt: str) -> str:
    return "n/a" if v is None else format(v, fmt)


def _pct(v: float | None) -> str:
    return "n/a" if v is None else f"{100 * v:.1f}%"


def describe_training(checkpoint: Any, used: dict[str, Any], how: str) -> list[str]:
    """What a training run wrote and what it judged, as lines of text.

    ``checkpoint`` is the checkpoint written, ``used`` the record of ``train``, ``how`` says
    whether the cost-bias range was "given" or "calibrated".
    """
    cp = checkpoint
    silhouette = cp.metrics.silhouette_score
    lo, hi = used["cost_bias_range"]
    c = used["clustering"]
    out = [
        f"checkpoint: {cp.n_clusters} clusters x {cp.feature_dim} dims ({cp.dtype}, "
        f"{used['estimator']}, {used['threads']} thread(s), n_init {c['n_init']}, max_iter "
        f"{c['max_iter']}, normalization {c['normalization']}), fitted on {used['n_rows']} "
        f"prompts ({used['fitted_on']})",
        f"  cost-bias range {lo:g} .. {hi:g} ({how}); silhouette "
        f"{'n/a' if silhouette is None else format(silhouette, '.3f')}",
    ]
    breaks = used.get("breakpoints")
    if breaks is not None:
        shown = ", ".join(f"{b:.4g}" for b in breaks[:MAX_LISTED_BREAKPOINTS])
        more = f", ... ({len(breaks)} in all)" if len(breaks) > MAX_LISTED_BREAKPOINTS else ""
        out.append(
            f"  exact curve over the training distribution: {used['n_steps']} steps; "
            f"breakpoints at cost_bias {shown or 'none'}{more}"
        )
    need = used.get("labelled_prompts_for_a_new_model")
    if need is not None:
        out.append(
            f"  a model added later needs {need['per_cluster']} labelled prompts per cluster "
            f"for error rates within +-{need['precision']:g} (one standard error): "
            f"{need['at_training_mix_smallest_cluster']} at the training mix for the smallest "
            f"cluster, {need['at_training_mix_median_cluster']} for the median one"
        )
    judged = used.get("judged")
    out.append(f"  judged: {judged}" if judged else "  not judged (no held-out split)")
    return out


# Breakpoints listed in the training note; the JSON report holds all of them.
MAX_LISTED_BREAKPOINTS = 12


def format_report(evaluation: dict[str, Any], sweep: list[dict[str, Any]] | None = None) -> str:
    """The report as text: sweep table (if any), curve, baselines and headline figures."""
    out: list[str] = []
    if sweep:
        out.append(
            "Choosing k (held-out area of the exact curve, +- its bootstrap standard error; "
            "the smallest k within one standard error of the best wins)"
        )
        out.append(
            f"{'k':>5} {'area':>7} {'+-se':>7} {'q@0':>7} {'price@0':>9} {'q@1':>7} {'price@1':>9}"
        )
        for r in sweep:
            mark = "  <- chosen" if r.get("chosen") else ""
            out.append(
                f"{r['n_clusters']:>5} {_f(r['area'], '7.4f')} {_f(r.get('area_se'), '7.4f')} "
                f"{_f(r['quality_at_0'], '7.4f')} "
                f"{_f(r['price_at_0'], '9.3f')} {_f(r['quality_at_1'], '7.4f')} "
                f"{_f(r['price_at_1'], '9.3f')}{mark}"
            )
        out.append("")
    models = [m["model_id"] for m in evaluation["single_models"]]
    lo, hi = evaluation["cost_bias_range"]
    out.append(
        f"Router on {evaluation['n_prompts']} prompts (cost-bias range {lo:g} .. {hi:g}; "
        "price = USD per 1M tokens; shares in %)"
    )
    head = f"{'bias':>5} {'weight':>7} {'quality':>8} {'price':>8} {'mix':>7} {'left':>5}  "
    out.append(head + " ".join(f"{_short(m)[:9]:>9}" for m in models))
    for r in evaluation["grid"]:
        shares = " ".join(f"{100 * r['shares'][m]:9.1f}" for m in models)
        out.append(
            f"{r['cost_bias']:5.2f} {r['cost_weight']:7.3f} {_f(r['quality'], '8.4f')} "
            f"{_f(r['price'], '8.3f')} {_f(r['random_mix_quality'], '7.4f')} "
            f"{r['left_out']:5d}  {shares}"
        )
    curve = evaluation.get("exact_curve")
    if curve is not None:
        out.append("")
        out.extend(_curve_lines(curve))
    out.append("")
    out.append("Baselines")
    for m in evaluation["single_models"]:
        out.append(
            f"  {m['model_id']:<36} quality {_f(m['quality'], '.4f')}  price {m['price']:.3f}"
            f"  ({m['evaluated']} prompts evaluated)"
        )
    o = evaluation["oracle"]
    out.append(
        f"  {'oracle (threshold ' + format(evaluation['threshold'], 'g') + ')':<36} "
        f"quality {_f(o['quality'], '.4f')}  price {_f(o['price'], '.3f')}"
    )
    out.append(
        f"  area: router {_f(evaluation['area'], '.4f')}, "
        f"random mix at matched cost {_f(evaluation['random_mix_area'], '.4f')}"
    )
    h = evaluation["headline"]
    out.append("")
    out.append("Headline")
    saved = h["price_saved_at_best_quality"]
    out.append(
        f"  best single model {h['best_model']} (quality {h['best_quality']:.4f}, "
        f"price {h['best_price']:.3f}); cheapest {h['cheapest_model']}"
    )
    basis = h.get("price_saved_basis", "grid")
    if saved is None:
        out.append("  price saved at the best single model's quality: not reached")
    else:
        out.append(
            f"  price saved at the best single model's quality: {_pct(saved)} "
            f"(price {h['price_at_best_quality']:.3f}; {basis})"
        )
        mix = h.get("mix")
        if mix is not None:
            lo, hi = mix["cost_biases"]
            out.append(
                f"    by a random mix: {100 * mix['weight']:.1f}% of prompts at cost_bias "
                f"{hi:.6g}, the rest at {lo:.6g}"
            )
    gaps = ", ".join(f"{_pct(v)} at cost_bias {b}" for b, v in h["gap_recovered"].items())
    out.append(f"  quality gap (cheapest -> best) recovered: {gaps}")
    return "\n".join(out)


def _curve_lines(curve: dict[str, Any]) -> list[str]:
    """The exact curve's steps: cost-bias interval, price, quality and their intervals."""
    steps = curve["steps"]
    conf = curve.get("confidence")
    ci = f", {100 * conf:g}% bootstrap intervals" if conf else ""
    out = [
        f"Exact curve: {len(steps)} steps, {len(curve['breakpoints'])} breakpoints in cost_bias "
        f"(price and quality of every step{ci})"
    ]
    out.append(
        f"{'cost_bias from':>16} {'to':>12} {'price':>8} {'interval':>17} "
        f"{'quality':>8} {'interval':>17}"
    )

    def iv(pair: list[float | None] | None, fmt: str) -> str:
        if pair is None or pair[0] is None or pair[1] is None:
            return f"{'':>17}"
        return f"{format(pair[0], fmt):>8}..{format(pair[1], fmt):<7}"

    for st in _thin(steps):
        lo, hi = st["cost_bias_interval"]
        out.append(
            f"{lo:16.9g} {hi:12.9g} {_f(st['price'], '8.3f')} {iv(st['price_interval'], '.3f')} "
            f"{_f(st['quality'], '8.4f')} {iv(st['quality_interval'], '.4f')}".rstrip()
        )
    return out


# Steps listed in the text report; the JSON report holds every step.
MAX_LISTED_STEPS = 24


def _thin(steps: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """At most ``MAX_LISTED_STEPS`` steps, evenly spaced, first and last included."""
    if len(steps) <= MAX_LISTED_STEPS:
        return steps
    idx = sorted(
        {round(i * (len(steps) - 1) / (MAX_LISTED_STEPS - 1)) for i in range(MAX_LISTED_STEPS)}
    )
    return [steps[i] for i in idx]


def write_json(path: str | os.PathLike[str], obj: Any) -> None:
    """Writes ``obj`` as indented JSON, atomically."""
    atomic_write(path, json.dumps(obj, indent=2, allow_nan=False) + "\n")


def render_plot(evaluation: dict[str, Any], size: tuple[int, int] = DEFAULT_SIZE) -> bytes:
    """The cost-quality curve with the baselines as points, as PNG bytes of ``size`` pixels."""
    require("matplotlib", "plotting")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    dpi = 100
    fig = Figure(figsize=(size[0] / dpi, size[1] / dpi), dpi=dpi)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    pts = [(r["price"], r["quality"], r) for r in evaluation["grid"] if r["quality"] is not None]
    ax.plot(
        [p for p, _, _ in pts],
        [q for _, q, _ in pts],
        "o-",
        color="tab:blue",
        label=f"router (area {_f(evaluation['area'], '.3f')})",
        zorder=3,
    )
    for p, q, r in pts:
        if r["cost_bias"] in (0.0, 0.5, 1.0):
            ax.annotate(
                f"cost_bias {r['cost_bias']:g}",
                (p, q),
                textcoords="offset points",
                xytext=(6, -12),
                fontsize=9,
                color="tab:blue",
            )
    mix = [
        (r["price"], r["random_mix_quality"])
        for r in evaluation["grid"]
        if r["random_mix_quality"] is not None and r["price"] is not None
    ]
    ax.plot(
        [p for p, _ in mix],
        [q for _, q in mix],
        "x",
        color="tab:gray",
        label="random mix at matched cost",
    )
    for m in evaluation["single_models"]:
        if m["quality"] is None:
            continue
        ax.plot(m["price"], m["quality"], "s", color="tab:orange", zorder=4)
        ax.annotate(
            _short(m["model_id"]),
            (m["price"], m["quality"]),
            textcoords="offset points",
            xytext=(6, 4),
            fontsize=9,
        )
    ax.plot([], [], "s", color="tab:orange", label="single models")
    o = evaluation["oracle"]
    if o["quality"] is not None:
        ax.plot(
            o["price"],
            o["quality"],
            "*",
            markersize=14,
            color="tab:green",
            label=f"oracle (threshold {evaluation['threshold']:g})",
        )
    ax.set_xscale("log")
    ax.set_xlabel("price: mean USD per 1M tokens of the chosen models (log scale)")
    ax.set_ylabel("quality: mean outcome of the chosen models")
    ax.set_title(f"Cost-quality curve on {evaluation['n_prompts']} prompts (up and left is better)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="lower right")
    fig.tight_layout()
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=dpi)
    return buf.getvalue()


def write_plot(
    path: str | os.PathLike[str], evaluation: dict[str, Any], size: tuple[int, int] = DEFAULT_SIZE
) -> None:
    """Renders the plot and writes it atomically."""
    atomic_write(path, render_plot(evaluation, size))
