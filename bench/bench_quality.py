"""Routing quality on real labelled prompts: default training against simple routers.

    make bench-quality REALDATA=folder [BENCH_QUALITY_ARGS="--clusters 16 --json out.json"]
    python bench/bench_quality.py --data folder [options]

The folder holds one table (``.parquet`` or ``.csv``) with a text column (``--text-column``,
default "prompt"; not used for routing), an optional group column (``--group-column``,
default "subject") and one column of outcomes in [0, 1] per model, and an ``.npy`` of
embeddings row for row (``--embeddings``; by default the one ``.npy`` whose name starts
with the table's). Prices: ``--prices`` (a JSON or TOML price list, as ``skarvel train``
reads) or ``--price MODEL=IN/OUT``; "mixtral" ($0.60 / $0.60) and "gpt4" ($10 / $30) have
defaults. Two models are compared (``--models CHEAP,DEAR`` picks them when there are more).

Every router is judged by the same construction (``skarvel.figures``) on the held-out fold
of a seeded k-fold cross-validation (``--folds 5``, ``--seed 0``), with the same folds and
embeddings for all:

- ``skarvel``: ``skarvel.train.train`` with its default settings (plus any ``--clusters``
  or ``--setting NAME=VALUE``; ``--variant NAME:SETTING=VALUE,...`` adds rows), its points
  the steps of the exact curve on the held-out fold;
- random: a seeded uniform score per prompt;
- k-nearest prompts (k = 50 and 200, cosine): the mean outcome of each model over the
  prompt's k nearest training prompts;
- logistic regression on the embedding, one per model (scikit-learn);
- the group label: the mean outcome of each model over the training prompts of the
  prompt's group (the overall mean for a group not in the training fold).

A baseline's score is the predicted gain of the dearer model; its points are every
distinct score threshold. A second table groups the folds by the group column
(``GroupKFold``: every test fold holds groups no training fold saw). ``--json`` saves every
figure of every fold.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
import sys
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from machine import cpu_model
from skarvel import figures
from skarvel.curve import exact_curve
from skarvel.errors import InputError
from skarvel.inputs import EvaluationSet, Prices, load_prices
from skarvel.train import TrainSettings, train

DEFAULT_PRICES: Prices = {"mixtral": (0.6, 0.6), "gpt4": (10.0, 30.0)}
KNN_K = (50, 200)
# Cosine similarities are computed this many test rows at a time.
KNN_BLOCK = 2048


class BenchError(Exception):
    """A problem with the inputs or options, printed as one line."""


# --- data ----------------------------------------------------------------------------


@dataclasses.dataclass
class RoutingData:
    """Embeddings (N, D), outcomes (N, 2) cheap then dear, the two model ids and prices
    (USD per 1M tokens, mean of input and output), and the group of every row (or None)."""

    name: str
    x: np.ndarray
    y: np.ndarray
    model_ids: tuple[str, str]
    prices: Prices
    groups: np.ndarray | None
    dropped: int

    @property
    def price(self) -> tuple[float, float]:
        return tuple(sum(self.prices[m]) / 2 for m in self.model_ids)  # type: ignore[return-value]


def _read_table(path: Path) -> dict[str, np.ndarray]:
    if path.suffix == ".parquet":
        import pyarrow.parquet as pq

        table = pq.read_table(path)
    else:
        import pyarrow.csv as pcsv

        table = pcsv.read_csv(path)
    return {name: table.column(name).to_numpy(zero_copy_only=False) for name in table.column_names}


def _find(folder: Path, given: str | None, pattern: str, what: str) -> Path:
    if given:
        path = Path(given) if os.sep in given else folder / given
        if not path.is_file():
            raise BenchError(f"{path}: no such {what}")
        return path
    found = sorted(folder.glob(pattern))
    if len(found) != 1:
        names = ", ".join(p.name for p in found) or "none"
        raise BenchError(f"{folder}: need exactly one {what} ({pattern}), found {names}")
    return found[0]


def _price_options(options: Sequence[str]) -> Prices:
    out: Prices = {}
    for opt in options:
        model, _, pair = opt.partition("=")
        try:
            i, o = (float(v) for v in pair.split("/"))
        except ValueError:
            raise BenchError(
                f"--price {opt}: expected MODEL=INPUT/OUTPUT, e.g. gpt4=10/30"
            ) from None
        out[model] = (i, o)
    return out


def load_routing_data(args: argparse.Namespace) -> RoutingData:
    """The folder's table and embeddings, checked, with two models chosen."""
    folder = Path(args.data)
    if not folder.is_dir():
        raise BenchError(f"{folder}: not a folder")
    tables = [p for p in sorted(folder.iterdir()) if p.suffix in (".parquet", ".csv")]
    if args.table:
        table_path = _find(folder, args.table, "*", "table")
    elif len(tables) == 1:
        table_path = tables[0]
    else:
        names = ", ".join(p.name for p in tables) or "none"
        raise BenchError(
            f"{folder}: need exactly one .parquet or .csv table (--table), found {names}"
        )
    emb_path = _find(folder, args.embeddings, f"{table_path.stem}*.npy", "embeddings .npy")
    cols = _read_table(table_path)
    x = np.load(emb_path, mmap_mode="r")
    n = len(next(iter(cols.values()))) if cols else 0
    if x.ndim != 2 or x.shape[0] != n:
        raise BenchError(
            f"{emb_path.name}: shape {x.shape} does not match the {n} rows of {table_path.name}"
        )
    groups = None
    if args.group_column in cols:
        groups = np.asarray(cols[args.group_column]).astype(str)
    skip = {args.text_column, args.group_column}
    numeric = [
        c
        for c, v in cols.items()
        if c not in skip and np.issubdtype(np.asarray(v).dtype, np.number)
    ]
    models = args.models.split(",") if args.models else numeric
    for m in models:
        if m not in cols:
            raise BenchError(f"{table_path.name}: no column '{m}' (columns: {', '.join(cols)})")
    if len(models) != 2:
        raise BenchError(
            f"{table_path.name}: the simple routers compare two models; found "
            f"{len(models)} outcome columns ({', '.join(models)}): pick two with --models"
        )
    y = np.column_stack([np.asarray(cols[m], dtype=np.float64) for m in models])
    known = np.isfinite(y)
    if (known & ((y < 0) | (y > 1))).any():
        raise BenchError(f"{table_path.name}: outcomes outside [0, 1] in {', '.join(models)}")
    prices = dict(DEFAULT_PRICES)
    if args.prices:
        prices.update(load_prices(args.prices))
    prices.update(_price_options(args.price))
    for m in models:
        if m not in prices:
            raise BenchError(f"no price for model '{m}' (--prices FILE or --price {m}=IN/OUT)")
    mean_price = {m: sum(prices[m]) / 2 for m in models}
    models.sort(key=lambda m: mean_price[m])
    y = np.column_stack([np.asarray(cols[m], dtype=np.float64) for m in models])
    keep = np.isfinite(y).all(axis=1)
    xk = np.ascontiguousarray(x[keep], dtype=np.float32)
    return RoutingData(
        name=table_path.name,
        x=xk,
        y=y[keep],
        model_ids=(models[0], models[1]),
        prices={m: prices[m] for m in models},
        groups=None if groups is None else groups[keep],
        dropped=int((~keep).sum()),
    )


# --- routers: each returns (prices, qualities) of its points on the test fold ----------

Points = tuple[np.ndarray, np.ndarray]
Router = Callable[
    ["RoutingData", np.ndarray, np.ndarray, int], tuple[Points, float, float, dict[str, Any]]
]


def _score_router(
    fit: Callable[[np.ndarray, np.ndarray, np.ndarray | None, int], Any],
    score: Callable[[Any, np.ndarray, np.ndarray | None], np.ndarray],
) -> Router:
    def run(
        data: RoutingData, tr: np.ndarray, te: np.ndarray, seed: int
    ) -> tuple[Points, float, float, dict[str, Any]]:
        g = data.groups
        t0 = time.perf_counter()
        model = fit(data.x[tr], data.y[tr], None if g is None else g[tr], seed)
        t1 = time.perf_counter()
        s = score(model, data.x[te], None if g is None else g[te])
        t2 = time.perf_counter()
        share, quality = figures.score_points(s, data.y[te, 0], data.y[te, 1])
        lo, hi = data.price
        return (lo + share * (hi - lo), quality), t1 - t0, t2 - t1, {}

    return run


def _random() -> Router:
    return _score_router(
        lambda x, y, g, seed: np.random.default_rng(seed),
        lambda rng, x, g: rng.random(len(x)),
    )


def _unit(x: np.ndarray) -> np.ndarray:
    norm = np.linalg.norm(x, axis=1, keepdims=True)
    return x / np.where(norm > 0, norm, 1.0)


def _knn(k: int) -> Router:
    def fit(x: np.ndarray, y: np.ndarray, g: Any, seed: int) -> tuple[np.ndarray, np.ndarray]:
        return _unit(x), y[:, 1] - y[:, 0]

    def score(model: tuple[np.ndarray, np.ndarray], x: np.ndarray, g: Any) -> np.ndarray:
        train_x, gain = model
        kk = min(k, len(train_x))
        out = np.empty(len(x))
        q = _unit(x)
        for a in range(0, len(q), KNN_BLOCK):
            sim = q[a : a + KNN_BLOCK] @ train_x.T
            near = np.argpartition(-sim, kk - 1, axis=1)[:, :kk]
            out[a : a + KNN_BLOCK] = gain[near].mean(axis=1)
        return out

    return _score_router(fit, score)


def _logistic() -> Router:
    from sklearn.linear_model import LogisticRegression

    def fit(x: np.ndarray, y: np.ndarray, g: Any, seed: int) -> list[Any]:
        out: list[Any] = []
        for j in range(2):
            labels = y[:, j] >= 0.5
            if labels.all() or not labels.any():
                out.append(float(labels.mean()))
            else:
                out.append(LogisticRegression(max_iter=2000).fit(x, labels))
        return out

    def score(models: list[Any], x: np.ndarray, g: Any) -> np.ndarray:
        p = [
            np.full(len(x), m) if isinstance(m, float) else m.predict_proba(x)[:, 1] for m in models
        ]
        return p[1] - p[0]

    return _score_router(fit, score)


def _group_label() -> Router:
    def fit(
        x: np.ndarray, y: np.ndarray, g: np.ndarray | None, seed: int
    ) -> tuple[dict[str, float], float]:
        assert g is not None
        gain = y[:, 1] - y[:, 0]
        return {str(v): float(gain[g == v].mean()) for v in np.unique(g)}, float(gain.mean())

    def score(
        model: tuple[dict[str, float], float], x: np.ndarray, g: np.ndarray | None
    ) -> np.ndarray:
        assert g is not None
        by_group, overall = model
        return np.array([by_group.get(str(v), overall) for v in g])

    return _score_router(fit, score)


def _skarvel(settings: dict[str, Any], embedding_model: str) -> Router:
    def run(
        data: RoutingData, tr: np.ndarray, te: np.ndarray, seed: int
    ) -> tuple[Points, float, float, dict[str, Any]]:
        train_set = EvaluationSet(data.x[tr], data.y[tr], list(data.model_ids), data.name)
        t0 = time.perf_counter()
        result = train(train_set, data.prices, embedding_model, TrainSettings(**settings))
        t1 = time.perf_counter()
        curve = exact_curve(result.checkpoint, data.x[te], data.y[te], n_bootstrap=0)
        t2 = time.perf_counter()
        price = np.array([s.price for s in curve.steps])
        quality = np.array([s.quality for s in curve.steps])
        cells = result.used.get("cells", result.checkpoint.n_clusters)
        shape = {
            "n_clusters": result.checkpoint.n_clusters,
            "kmeans_clusters": result.used.get("kmeans_clusters", cells),
            "slabs": result.used.get("slabs", 1),
            "remembered": result.used.get("remembered", 0),
            "smoothing": result.used.get("smoothing"),
        }
        return (price, quality), t1 - t0, t2 - t1, shape

    return run


# --- settings from the command line ---------------------------------------------------


def _value(text: str) -> Any:
    if "," in text:
        return tuple(_value(v) for v in text.split(",") if v)
    for cast in (int, float):
        try:
            return cast(text)
        except ValueError:
            pass
    return text


def parse_settings(pairs: Sequence[str]) -> dict[str, Any]:
    """NAME=VALUE pairs as ``TrainSettings`` keyword arguments (a comma makes a tuple)."""
    known = {f.name for f in dataclasses.fields(TrainSettings)}
    out: dict[str, Any] = {}
    for pair in pairs:
        name, sep, text = pair.partition("=")
        name = name.strip().replace("-", "_")
        if name == "clusters":
            name = "n_clusters"
        if not sep or name not in known:
            raise BenchError(
                f"setting '{pair}': expected NAME=VALUE with NAME one of {', '.join(sorted(known))}"
            )
        out[name] = _value(text.strip())
    return out


# --- the run --------------------------------------------------------------------------


def _folds(
    data: RoutingData, n_folds: int, seed: int, grouped: bool
) -> list[tuple[np.ndarray, np.ndarray]]:
    from sklearn.model_selection import GroupKFold, KFold

    n = len(data.x)
    if grouped:
        assert data.groups is not None
        splitter = GroupKFold(n_splits=n_folds, shuffle=True, random_state=seed)
        return list(splitter.split(np.zeros(n), groups=data.groups))
    return list(KFold(n_splits=n_folds, shuffle=True, random_state=seed).split(np.zeros(n)))


def judge(points: Points, data: RoutingData, te: np.ndarray) -> dict[str, Any]:
    """The figures of one router on one test fold."""
    q = data.y[te].mean(axis=0)
    lo, hi = data.price
    curve = figures.tradeoff_curve(points[0], points[1], (lo, float(q[0])), (hi, float(q[1])))
    best = (lo, float(q[0])) if q[0] >= q[1] else (hi, float(q[1]))
    return figures.summary(curve, best, n_models=2)


def run_table(
    data: RoutingData,
    routers: list[tuple[str, Router]],
    folds: list[tuple[np.ndarray, np.ndarray]],
    seed: int,
) -> dict[str, list[dict[str, Any]]]:
    out: dict[str, list[dict[str, Any]]] = {}
    for name, router in routers:
        rows = []
        for f, (tr, te) in enumerate(folds):
            points, fit_s, score_s, extra = router(data, tr, te, seed + f)
            rows.append(
                {
                    "fold": f,
                    "fit_seconds": fit_s,
                    "score_seconds": score_s,
                    **extra,
                    **judge(points, data, te),
                }
            )
        out[name] = rows
        print(f"  {name}: {_cell([r['apgr'] for r in rows])} APGR", file=sys.stderr, flush=True)
    return out


def _cell(values: Sequence[float | None], pct: bool = False) -> str:
    v = np.array([math.nan if x is None else x for x in values], dtype=np.float64)
    if np.isnan(v).all():
        return "n/a"
    scale = 100.0 if pct else 1.0
    mean, std = (
        scale * np.nanmean(v),
        scale * (np.nanstd(v, ddof=1) if np.isfinite(v).sum() > 1 else 0.0),
    )
    return f"{mean:.1f}% ± {std:.1f}" if pct else f"{mean:.3f} ± {std:.3f}"


def print_table(title: str, results: dict[str, list[dict[str, Any]]]) -> None:
    print(title)
    w = max(6, *(len(name) for name in results))
    head = (
        f"| {'router':<{w}} | {'APGR':^13} | {'CPT(50%)':^14} | {'CPT(80%)':^14} | "
        f"{'hull area':^13} | {'saved @95%':^14} | {'fit s':>6} | {'score s':>7} |"
    )
    print(head)
    print("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|")
    for name, rows in results.items():
        saved = [r["price_at_quality_share"]["0.95"]["price_saved"] for r in rows]
        print(
            f"| {name:<{w}} | {_cell([r['apgr'] for r in rows]):^13} | "
            f"{_cell([r['cpt']['0.5'] for r in rows], True):^14} | "
            f"{_cell([r['cpt']['0.8'] for r in rows], True):^14} | "
            f"{_cell([r['hull_area'] for r in rows]):^13} | {_cell(saved, True):^14} | "
            f"{np.mean([r['fit_seconds'] for r in rows]):6.2f} | "
            f"{np.mean([r['score_seconds'] for r in rows]):7.3f} |"
        )
    for name, rows in results.items():
        if "n_clusters" in rows[0]:
            ks = ", ".join(
                (
                    f"{r['kmeans_clusters']} x {r['slabs']}"
                    if r.get("slabs", 1) > 1
                    else str(r["kmeans_clusters"])
                )
                + (f" + {r['remembered']}" if r.get("remembered") else "")
                for r in rows
            )
            print(f"{name}: clusters (x slabs) + remembered prompts per fold {ks}")
    print()


def routers_for(args: argparse.Namespace, data: RoutingData) -> list[tuple[str, Router]]:
    base = parse_settings(args.setting + ([f"n_clusters={args.clusters}"] if args.clusters else []))
    label = "skarvel train defaults" + "".join(f", {k}={v}" for k, v in base.items())
    out: list[tuple[str, Router]] = [(label, _skarvel(base, args.embedding_model))]
    for variant in args.variant:
        name, _, rest = variant.partition(":")
        out.append(
            (
                f"skarvel {name}",
                _skarvel(
                    {**base, **parse_settings(rest.split(";") if rest else [])},
                    args.embedding_model,
                ),
            )
        )
    out.append(("random", _random()))
    out.extend((f"k-nearest prompts (cosine, k = {k})", _knn(k)) for k in KNN_K)
    out.append(("logistic regression, one per model", _logistic()))
    if data.groups is not None:
        out.append((f"the {args.group_column} label", _group_label()))
    only = {s.strip() for s in args.only.split(",")} if args.only else None
    return [r for r in out if only is None or any(o in r[0] for o in only)]


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    p.add_argument("--data", required=True, help="folder with the table and the embeddings")
    p.add_argument("--table", help="the table's file name (default: the folder's one table)")
    p.add_argument("--embeddings", help="the .npy file (default: TABLE-STEM*.npy)")
    p.add_argument("--text-column", default="prompt")
    p.add_argument("--group-column", default="subject")
    p.add_argument("--models", help="CHEAP,DEAR outcome columns (default: the numeric columns)")
    p.add_argument("--prices", help="JSON or TOML price list")
    p.add_argument("--price", action="append", default=[], metavar="MODEL=IN/OUT")
    p.add_argument("--embedding-model", default="sentence-transformers/all-MiniLM-L6-v2")
    p.add_argument("--folds", type=int, default=5)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--clusters", help="n_clusters for the skarvel row (default: training's)")
    p.add_argument(
        "--setting",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="a TrainSettings field for every skarvel row (a comma makes a tuple)",
    )
    p.add_argument(
        "--variant",
        action="append",
        default=[],
        metavar="NAME:NAME=VALUE;...",
        help="one more skarvel row with these settings, e.g. k16:n_clusters=16",
    )
    p.add_argument("--only", help="comma-separated parts of router names to run")
    p.add_argument(
        "--no-grouped", action="store_true", help="skip the table grouped by --group-column"
    )
    p.add_argument("--json", help="save every figure of every fold here")
    return p.parse_args(argv)


def main(argv: Sequence[str]) -> int:
    args = parse_args(argv)
    try:
        data = load_routing_data(args)
        routers = routers_for(args, data)
    except (BenchError, InputError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    cheap, dear = data.model_ids
    lo, hi = data.price
    q = data.y.mean(axis=0)
    groups = (
        "" if data.groups is None else f", {len(np.unique(data.groups))} {args.group_column} groups"
    )
    print(f"CPU {cpu_model()}, {os.cpu_count()} logical cores")
    print(
        f"{data.name}: {len(data.x):,} prompts x {data.x.shape[1]} dims{groups}"
        + (f" ({data.dropped} rows with a missing outcome dropped)" if data.dropped else "")
    )
    print(
        f"models: {cheap} (${lo:.2f}, quality {q[0]:.3f}) -> "
        f"{dear} (${hi:.2f}, quality {q[1]:.3f}); "
        f"{args.folds}-fold cross-validation, seed {args.seed}; mean ± std over the folds; "
        "seconds per fold: fit (skarvel: all of default training), score (skarvel: the exact "
        "curve on the held-out fold; the others: the score of every held-out prompt)"
    )
    print()
    out: dict[str, Any] = {
        "data": data.name,
        "models": list(data.model_ids),
        "prices": data.prices,
        "folds": args.folds,
        "seed": args.seed,
        "tables": {},
    }
    tables = [("random folds", False)]
    if data.groups is not None and not args.no_grouped:
        tables.append(
            (f"folds grouped by {args.group_column} (new groups in every test fold)", True)
        )
    try:
        for title, grouped in tables:
            print(f"running: {title}", file=sys.stderr, flush=True)
            folds = _folds(data, args.folds, args.seed, grouped)
            results = run_table(data, routers, folds, args.seed)
            out["tables"][title] = results
            print_table(f"{data.name}, {title}", results)
            if grouped and any(name.endswith(" label") for name in results):
                print(
                    f"(grouped: the {args.group_column} label has seen no test group, so it "
                    "scores every held-out prompt the same: a random mix)\n"
                )
        if args.json:
            Path(args.json).write_text(json.dumps(out, indent=1) + "\n")
            print(f"saved {args.json}")
    except (ValueError, TypeError, InputError, OSError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
