"""The evaluation report: terminal table, JSON file and PNG plot."""

from __future__ import annotations

import io
import json
import math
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


def format_report(evaluation: dict[str, Any], sweep: list[dict[str, Any]] | None = None) -> str:
    """The report as text: sweep table (if any), curve, baselines and headline figures."""
    out: list[str] = []
    if sweep:
        out.append("Choosing k (held-out area of the cost-quality curve, largest wins)")
        out.append(f"{'k':>5} {'area':>7} {'q@0':>7} {'price@0':>9} {'q@1':>7} {'price@1':>9}")
        for r in sweep:
            mark = "  <- chosen" if r.get("chosen") else ""
            out.append(
                f"{r['n_clusters']:>5} {_f(r['area'], '7.4f')} {_f(r['quality_at_0'], '7.4f')} "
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
    # Each share column is as wide as its model's id: names are never cut.
    widths = [max(9, len(m)) for m in models]
    head = f"{'bias':>5} {'weight':>7} {'quality':>8} {'price':>8} {'mix':>7} {'left':>5}  "
    out.append(head + " ".join(f"{m:>{w}}" for m, w in zip(models, widths, strict=True)))
    for r in evaluation["grid"]:
        shares = " ".join(
            f"{100 * r['shares'][m]:{w}.1f}" for m, w in zip(models, widths, strict=True)
        )
        out.append(
            f"{r['cost_bias']:5.2f} {r['cost_weight']:7.3f} {_f(r['quality'], '8.4f')} "
            f"{_f(r['price'], '8.3f')} {_f(r['random_mix_quality'], '7.4f')} "
            f"{r['left_out']:5d}  {shares}"
        )
    out.append("")
    out.append("Baselines")
    name_width = max(36, *(len(m) for m in models))
    for m in evaluation["single_models"]:
        out.append(
            f"  {m['model_id']:<{name_width}} quality {_f(m['quality'], '.4f')}  "
            f"price {m['price']:.3f}"
            f"  ({m['evaluated']} prompts evaluated)"
        )
    o = evaluation["oracle"]
    out.append(
        f"  {'oracle (threshold ' + format(evaluation['threshold'], 'g') + ')':<{name_width}} "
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
    if saved is None:
        out.append("  price saved at the best single model's quality: not reached")
    else:
        out.append(
            f"  price saved at the best single model's quality: {_pct(saved)} "
            f"(price {h['price_at_best_quality']:.3f})"
        )
    gaps = ", ".join(f"{_pct(v)} at cost_bias {b}" for b, v in h["gap_recovered"].items())
    out.append(f"  quality gap (cheapest -> best) recovered: {gaps}")
    return "\n".join(out)


def _finite_or_null(obj: Any) -> Any:
    if isinstance(obj, float):
        return obj if math.isfinite(obj) else None
    if isinstance(obj, dict):
        return {k: _finite_or_null(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [_finite_or_null(v) for v in obj]
    return obj


def json_text(obj: Any) -> str:
    """``obj`` as indented JSON text; non-finite numbers (a price a checkpoint holds as
    infinity, say) become null, which every JSON reader accepts."""
    return json.dumps(_finite_or_null(obj), indent=2, allow_nan=False) + "\n"


def write_json(path: str | os.PathLike[str], obj: Any) -> None:
    """Writes ``obj`` as indented JSON (non-finite numbers as null), atomically."""
    atomic_write(path, json_text(obj))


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
