"""The evaluation report: terminal table, JSON file and PNG plot."""

from __future__ import annotations

import io
import itertools
import json
import math
from typing import Any

from skarvel._deps import require
from skarvel.defaults import DEFAULT_PLOT_SIZE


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
    if used.get("slabs", 1) > 1:
        out.append(
            f"  centres: {used['kmeans_clusters']} k-means clusters x {used['slabs']} slabs along "
            "the direction in which the models' outcomes differ (error rates: each model's "
            "linear trend along it plus its cluster's correction)"
        )
    if used.get("remembered"):
        out.append(
            f"  remembered prompts: {used['remembered']} cells of their own beside the "
            f"{used['cells']}, each reached only by its prompt's near-duplicates"
        )
    smoothing = used.get("smoothing")
    if smoothing is not None:
        cv = used.get("cross_validation") or {}
        extended = cv.get("extended_sweep") or []
        grown = (
            f"; the sweep's largest k won, so it was extended to k = "
            f"{', '.join(map(str, extended))}"
            if extended
            else ""
        )
        out.append(
            f"  error rates pooled over neighbouring clusters: smoothing {smoothing:g} of the "
            f"data's spread (bandwidth {used.get('bandwidth', 0.0):.4g}){grown}"
        )
    breaks = used.get("breakpoints")
    if breaks is not None:
        shown = ", ".join(f"{b:.7g}" for b in breaks[:MAX_LISTED_BREAKPOINTS])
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
        folds = max((r.get("folds") or 0) for r in sweep)
        out.append(
            f"Choosing k, the smoothing, the slabs and remembering ({folds}-fold "
            "cross-validation over the training split: mean area of each fold's measured "
            "curve over the price between the cheapest and the dearest model, +- its "
            "standard error; the best mean wins)"
        )
        out.append(
            f"{'k':>5} {'slabs':>5} {'smoothing':>9} {'remembered':>10} {'area':>7} {'+-se':>7}"
        )
        for r in sweep:
            mark = "  <- chosen" if r.get("chosen") else ""
            out.append(
                f"{r['n_clusters']:>5} {r.get('slabs', 1):>5} {r.get('smoothing', 0.0):>9.3g} "
                f"{r.get('remembered', 0):>10} "
                f"{_f(r['area'], '7.4f')} {_f(r.get('area_se'), '7.4f')}{mark}"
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
    curve = evaluation.get("exact_curve")
    if curve is not None:
        out.append("")
        out.extend(_curve_lines(curve))
    out.append("")
    out.append(
        "Baselines (each model on the prompts it was evaluated on; the router on the prompts "
        "whose chosen model was: see 'left')"
    )
    name_width = max(36, *(len(m) for m in models))
    for m in evaluation["single_models"]:
        left = m.get("left_out", evaluation["n_prompts"] - m["evaluated"])
        out.append(
            f"  {m['model_id']:<{name_width}} quality {_f(m['quality'], '.4f')}  "
            f"price {m['price']:.3f}  ({m['evaluated']} prompts evaluated, {left} left out)"
        )
    o = evaluation["oracle"]
    out.append(
        f"  {'oracle (threshold ' + format(evaluation['threshold'], 'g') + ')':<{name_width}} "
        f"quality {_f(o['quality'], '.4f')}  price {_f(o['price'], '.3f')}"
    )
    exact = ""
    if evaluation.get("exact_area") is not None:
        se = evaluation.get("exact_area_se")
        exact = f"; exact curve {evaluation['exact_area']:.4f}" + (
            f" +- {se:.4f}" if se is not None else ""
        )
    out.append(
        f"  area: router {_f(evaluation['area'], '.4f')} on the grid{exact}; "
        f"random mix at matched cost {_f(evaluation['random_mix_area'], '.4f')} on the grid"
    )
    figures = evaluation.get("figures")
    if figures is not None:
        out.append("")
        out.extend(_figure_lines(figures))
    h = evaluation["headline"]
    out.append("")
    out.append("Headline")
    if "quality_share" in h:
        out.append(f"  {_lead_line(h)}")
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


def _lead_line(h: dict[str, Any]) -> str:
    """The headline's first line: the price at a share of the best model's quality."""
    share = f"{100 * h['quality_share']:g}% of the best single model's quality"
    target = f"(quality {_f(h['quality_at_share'], '.4f')})"
    if h["price_at_quality_share"] is None:
        return f"price at {share} {target}: not reached"
    return (
        f"price at {share} {target}: {h['price_at_quality_share']:.3f}, "
        f"saving {_pct(h['price_saved_at_quality_share'])} against {h['best_model']}"
    )


def _figure_lines(figures: dict[str, Any]) -> list[str]:
    """APGR, CPT, hull area and the prices at shares of the best quality."""
    basis = figures.get("basis", "exact curve")
    out = [
        f"Figures compared across routers ({basis} plus the all-cheapest and all-dearest "
        f"ends, {figures['points']} points joined by straight lines)"
    ]
    if figures["apgr"] is not None:
        cpts = ", ".join(f"CPT({100 * float(f):g}%) {_pct(v)}" for f, v in figures["cpt"].items())
        out.append(
            f"  APGR {figures['apgr']:.4f} (random 0.5); {cpts} of prompts to the dearer model"
        )
    out.append(
        f"  hull area {_f(figures['hull_area'], '.4f')} (quality over price scaled to cheapest "
        f"0 .. dearest 1; the two ends alone {_f(figures['random_hull_area'], '.4f')})"
    )
    for share, v in figures["price_at_quality_share"].items():
        at = f"  price at {100 * float(share):g}% of the best quality ({_f(v['quality'], '.4f')}):"
        if v["price"] is None:
            out.append(f"{at} not reached")
        else:
            out.append(f"{at} {v['price']:.3f} (saves {_pct(v['price_saved'])})")
    return out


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


def _dollars(v: float, _pos: object = None) -> str:
    """A price tick: "$0.2", "$1", "$20"."""
    if v >= 1:
        return f"${v:,.0f}" if v == round(v) else f"${v:,.1f}"
    return f"${v:.3g}"


def _upper_hull(points: list[tuple[float, float]]) -> list[tuple[float, float]]:
    """The best quality any random mix of the points reaches at each price: the upper
    concave envelope of (price, quality), from the cheapest point to the best one."""
    pts = sorted(set(points))
    hull: list[tuple[float, float]] = []
    for p in pts:
        while len(hull) >= 2:
            (x1, y1), (x2, y2) = hull[-2], hull[-1]
            if (x2 - x1) * (p[1] - y1) - (y2 - y1) * (p[0] - x1) >= 0:
                hull.pop()
            else:
                break
        hull.append(p)
    top = max(range(len(hull)), key=lambda i: (hull[i][1], -hull[i][0]))
    return hull[: top + 1]


def _segment(a: tuple[float, float], b: tuple[float, float], n: int = 24) -> tuple[Any, Any]:
    """Points of the straight segment a-b (straight in price and quality, so it bends on
    the log-price axis)."""
    import numpy as np

    t = np.linspace(0.0, 1.0, n)
    return a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])


class _Labels:
    """Places text labels next to points so that no label covers another label or any
    marked point: each label tries offsets around its point, nearest first, and takes the
    first free spot inside the axes (or, when none is free, the one that covers least)."""

    OFFSETS = tuple(
        (dx, dy)
        for dist in (0, 1, 2, 3)
        for dy in (4 + 10 * dist, -14 - 10 * dist)
        for dx in (6, -6, 6 + 30 * dist, -6 - 30 * dist)
    )

    def __init__(self, ax: Any, points: list[tuple[float, float]]) -> None:
        self.ax = ax
        self.renderer = ax.figure.canvas.get_renderer()
        pix = ax.transData.transform(points) if points else []
        # A box of +-5 pixels around every marked point stays free of text.
        self.taken = [(x - 5, y - 5, x + 5, y + 5) for x, y in pix]
        frame = ax.get_window_extent(self.renderer)
        self.frame = (frame.x0, frame.y0, frame.x1, frame.y1)

    def _cost(self, box: tuple[float, float, float, float]) -> float:
        f = self.frame
        outside = box[0] < f[0] or box[1] < f[1] or box[2] > f[2] or box[3] > f[3]
        covered = sum(_area(box, other) for other in self.taken)
        return covered + (1e9 if outside else 0.0)

    def add(self, text: str, xy: tuple[float, float], **style: Any) -> None:
        best: tuple[float, tuple[int, int], tuple[float, float, float, float]] | None = None
        for dx, dy in dict.fromkeys(self.OFFSETS):
            t = self._text(text, xy, dx, dy, False, style)
            bb = t.get_window_extent(self.renderer)
            box = (bb.x0 - 1, bb.y0 - 1, bb.x1 + 1, bb.y1 + 1)
            cost = self._cost(box)
            t.remove()
            if best is None or cost < best[0]:
                best = (cost, (dx, dy), box)
            if cost == 0:
                break
        assert best is not None
        dx, dy = best[1]
        # A label away from its point is tied to it by a thin line.
        self._text(text, xy, dx, dy, abs(dx) > 6 or dy > 4 or dy < -14, style)
        self.taken.append(best[2])

    def _text(
        self, text: str, xy: tuple[float, float], dx: int, dy: int, line: bool, style: Any
    ) -> Any:
        return self.ax.annotate(
            text,
            xy,
            textcoords="offset points",
            xytext=(dx, dy),
            ha="left" if dx >= 0 else "right",
            arrowprops={"arrowstyle": "-", "color": "0.5", "lw": 0.6} if line else None,
            **style,
        )


def _area(a: tuple[float, ...], b: tuple[float, ...]) -> float:
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    return w * h if w > 0 and h > 0 else 0.0


def render_plot(evaluation: dict[str, Any], size: tuple[int, int] = DEFAULT_PLOT_SIZE) -> bytes:
    """The cost-quality plot as PNG bytes of ``size`` pixels: the exact step curve (one
    point per step) with the hull that random mixes of steps reach, the cost-bias grid as
    a display, the single models and the oracle, the price saved at the best model's
    quality drawn as a gap, and the prompts left out."""
    require("matplotlib", "plotting")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    dpi = 100
    fig = Figure(figsize=(size[0] / dpi, size[1] / dpi), dpi=dpi)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    grid = [(r["price"], r["quality"], r) for r in evaluation["grid"] if r["quality"] is not None]
    singles = [m for m in evaluation["single_models"] if m["quality"] is not None]
    # Every point drawn, so that the price axis spans them and labels avoid them.
    marked = _plot_curve(ax, evaluation.get("exact_curve"))
    marked += _plot_grid(ax, evaluation, grid)
    marked += _plot_baselines(ax, evaluation, singles)
    _price_axis(ax, marked)
    _plot_saving(ax, evaluation["headline"])
    _titles(ax, evaluation)
    _legend_below(fig, ax)
    # Labels are placed last, on the final layout, where their sizes in pixels are known.
    labels = _Labels(ax, marked)
    for p, q, r in grid:
        if r["cost_bias"] in (0.0, 0.5, 1.0):
            labels.add(f"cost_bias {r['cost_bias']:g}", (p, q), fontsize=9, color="tab:blue")
    for m in singles:
        labels.add(_short(m["model_id"]), (m["price"], m["quality"]), fontsize=9)
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=dpi)
    return buf.getvalue()


Point = tuple[float, float]


def _plot_curve(ax: Any, curve: dict[str, Any] | None) -> list[Point]:
    """The exact curve's steps and the hull of their random mixes."""
    steps = [
        (s["price"], s["quality"])
        for s in (curve["steps"] if curve else [])
        if s["price"] is not None and s["quality"] is not None
    ]
    if not steps:
        return []
    ax.plot(
        [p for p, _ in steps],
        [q for _, q in steps],
        ".",
        color="tab:blue",
        markersize=4,
        label=f"router: the {len(steps)} steps of the exact curve",
        zorder=3,
    )
    for i, (a, b) in enumerate(itertools.pairwise(_upper_hull(steps))):
        xs, ys = _segment(a, b)
        ax.plot(
            xs,
            ys,
            "-",
            color="tab:blue",
            lw=1.5,
            zorder=2,
            label="best random mix of two steps" if i == 0 else None,
        )
    return steps


def _plot_grid(ax: Any, evaluation: dict[str, Any], grid: list[Any]) -> list[Point]:
    """The cost-bias grid and, at each grid point's price, the random mix of the cheapest
    and the best model."""
    ax.plot(
        [p for p, _, _ in grid],
        [q for _, q, _ in grid],
        "o",
        mfc="none",
        color="tab:blue",
        markersize=6,
        alpha=0.7,
        label="cost-bias grid (display)",
        zorder=3,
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
        label="cheapest or best model at random, matched cost",
    )
    return [(p, q) for p, q, _ in grid] + mix


def _plot_baselines(ax: Any, evaluation: dict[str, Any], singles: list[Any]) -> list[Point]:
    """The single models and the oracle."""
    for m in singles:
        ax.plot(m["price"], m["quality"], "s", color="tab:orange", zorder=4)
    ax.plot([], [], "s", color="tab:orange", label="single models")
    marked = [(m["price"], m["quality"]) for m in singles]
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
        marked.append((o["price"], o["quality"]))
    return marked


def _price_axis(ax: Any, marked: list[Point]) -> None:
    """A log price axis spanning every point, ticked at 1, 2 and 5 times powers of ten."""
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullFormatter

    ax.set_xscale("log")
    prices = [p for p, _ in marked if p is not None and p > 0]
    if not prices:
        return
    lo, hi = min(prices) / 1.4, max(prices) * 1.4
    ax.set_xlim(lo, hi)
    ticks = [m * 10.0**e for e in range(-4, 6) for m in (1, 2, 5) if lo <= m * 10.0**e <= hi]
    ax.xaxis.set_major_locator(FixedLocator(ticks))
    ax.xaxis.set_major_formatter(FuncFormatter(_dollars))
    ax.xaxis.set_minor_formatter(NullFormatter())


def _plot_saving(ax: Any, h: dict[str, Any]) -> None:
    """The price saved at the best model's quality, as an arrow from its price."""
    saved = h["price_saved_at_best_quality"]
    if saved is None or h["price_at_best_quality"] is None:
        return
    y = h["best_quality"]
    ax.annotate(
        "",
        xy=(h["price_at_best_quality"], y),
        xytext=(h["best_price"], y),
        arrowprops={"arrowstyle": "->", "color": "tab:red", "lw": 1.5},
        zorder=5,
    )
    ax.plot(
        [],
        [],
        "-",
        color="tab:red",
        label=f"price saved at the best model's quality: {_pct(saved)}",
    )


def _titles(ax: Any, evaluation: dict[str, Any]) -> None:
    """Axis labels, and a title saying how many prompts were left out."""
    ax.set_xlabel("price: mean USD per 1M tokens of the chosen models (log scale)")
    ax.set_ylabel("quality: mean outcome of the chosen models")
    left = [r["left_out"] for r in evaluation["grid"]]
    title = f"Cost-quality curve on {evaluation['n_prompts']} prompts (up and left is better)"
    if left and max(left) > 0:
        few, many = min(left), max(left)
        span = f"{few}" if few == many else f"{few} to {many}"
        title += f"\n{span} prompts left out per cost bias (the chosen model was not evaluated)"
    ax.set_title(title, fontsize=10)
    ax.grid(True, which="both", alpha=0.3)


def _legend_below(fig: Any, ax: Any) -> None:
    """The legend below the plot, so that it never covers a point or a label."""
    handles, names = ax.get_legend_handles_labels()
    legend = fig.legend(handles, names, loc="lower center", ncol=2, fontsize=8, frameon=False)
    height = legend.get_window_extent().height / fig.bbox.height
    fig.tight_layout(rect=(0.0, height, 1.0, 1.0))
