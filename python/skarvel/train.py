"""Training a checkpoint from an evaluation set, and choosing the number of clusters.

Steps: normalise the embeddings, cluster them with scikit-learn (``KMeans`` with "lloyd",
or ``MiniBatchKMeans`` above ``MINIBATCH_ABOVE`` rows), assign every training prompt to a
cluster with the engine (so error rates describe exactly the clusters routing uses),
estimate per-cluster error rates with shrinkage (``skarvel.stats``), give the prompts
whose outcomes their cluster does not foretell cells of their own when that helps
(``skarvel.remember``), calibrate the cost-bias range and record the metrics.
"""

from __future__ import annotations

import math
import time
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

import skarvel_core_ext as sk
from skarvel import defaults
from skarvel._deps import require
from skarvel._progress import Progress, no_progress
from skarvel.checkpoint import build_checkpoint, model_entry
from skarvel.curve import checkpoint_curve
from skarvel.engines import assign_clusters, engine_for
from skarvel.errors import InputError
from skarvel.evaluate import (
    evaluate,
)
from skarvel.inputs import EvaluationSet, Prices, prepared_embeddings
from skarvel.remember import Remembered, remembered_cells
from skarvel.scoring import cluster_scores, model_prices, picks
from skarvel.slabs import Slabs, additive_correct_rates, gain_trend, slabs_for, without
from skarvel.stats import cluster_outcome_sums, error_rates

# Above this many training rows MiniBatchKMeans replaces KMeans: on 2 cores KMeans
# (lloyd) takes about half a minute for 50,000 x 384 at k = 64, MiniBatchKMeans seconds.
MINIBATCH_ABOVE = 50_000
MINIBATCH_BATCH_SIZE = 4096
# MiniBatchKMeans starts from k-means++ on a sample; more starts barely changed the
# inertia on 200,000 x 384 (42619 with 3, 42619 with 1) and doubled its time.
DEFAULT_N_INIT = {"KMeans": 3, "MiniBatchKMeans": 1}
DEFAULT_MAX_ITER = {"KMeans": 300, "MiniBatchKMeans": 100}
# Silhouette is quadratic in the rows: above this it is computed on a seeded sample.
SILHOUETTE_SAMPLE = 5_000
# Rows the data's spread (the unit of the smoothing bandwidth) is measured on.
SPREAD_SAMPLE = 20_000
# The sweep is extended (k doubling) no further than this.
MAX_EXTENDED_K = 4096
# Standard error of a cluster's error rate that a new model's labelled set should reach.
NEW_MODEL_PRECISION = 0.05


@dataclass
class TrainSettings:
    """Every setting of a training run (the command line's options)."""

    n_clusters: int | str = "auto"
    sweep: Sequence[int] = defaults.DEFAULT_SWEEP
    # Past the sweep's largest k while it keeps winning (not for a sweep given by hand).
    extend_sweep: bool = True
    # Pooling of neighbouring clusters' outcomes, as a share of the data's spread: a number,
    # or "auto" to choose one of ``bandwidths`` with k.
    smoothing: float | str = "auto"
    bandwidths: Sequence[float] = defaults.DEFAULT_BANDWIDTHS
    # Slabs along the models' learned gain direction crossed with the clusters
    # (skarvel.slabs): a number (1: the clusters alone), or "auto" to choose one of
    # ``slab_counts`` with k and the smoothing.
    slabs: int | str = defaults.DEFAULT_SLABS
    slab_counts: Sequence[int] = defaults.DEFAULT_SLAB_COUNTS
    # Remembered prompts (skarvel.remember): at most this many (0: none), or "auto" to
    # remember as many as fit beside the cells when cross-validation says it helps.
    # Only with the "l2" normalisation.
    remember: int | str = defaults.DEFAULT_REMEMBER
    remember_similarity: float = defaults.REMEMBER_SIMILARITY
    cv_folds: int = defaults.DEFAULT_CV_FOLDS
    normalization: str = defaults.DEFAULT_NORMALIZATION
    dtype: str = defaults.DEFAULT_DTYPE
    prior_strength: float = defaults.DEFAULT_PRIOR_STRENGTH
    test_fraction: float = defaults.DEFAULT_TEST_FRACTION
    random_state: int = defaults.DEFAULT_SEED
    max_iter: int | None = None
    n_init: int | None = None
    minibatch_above: int = MINIBATCH_ABOVE
    cost_bias_range: tuple[float, float] | None = None
    threshold: float = defaults.DEFAULT_THRESHOLD
    threads: int = defaults.DEFAULT_THREADS
    fit_on: str = defaults.DEFAULT_FIT_ON


@dataclass
class TrainResult:
    """The trained checkpoint, its held-out evaluation, the k sweep and what was used."""

    checkpoint: sk.SkarvelCheckpoint
    evaluation: dict[str, Any] | None
    sweep: list[dict[str, Any]] | None
    used: dict[str, Any] = field(default_factory=dict)


def split_indices(n: int, test_fraction: float, random_state: int) -> tuple[np.ndarray, np.ndarray]:
    """Seeded split of ``range(n)`` into (training rows, held-out rows), each sorted."""
    if not 0.0 <= test_fraction < 1.0:
        raise ValueError(f"test fraction must be in [0, 1), got {test_fraction}")
    perm = np.random.default_rng(random_state).permutation(n)
    n_test = round(n * test_fraction)
    return np.sort(perm[n_test:]), np.sort(perm[:n_test])


def estimator_name(n_rows: int, minibatch_above: int = MINIBATCH_ABOVE) -> str:
    """The scikit-learn estimator used for ``n_rows`` training rows."""
    return "MiniBatchKMeans" if n_rows > minibatch_above else "KMeans"


def fit_centers(
    x: np.ndarray, k: int, settings: TrainSettings
) -> tuple[np.ndarray, dict[str, Any]]:
    """k-means on normalised rows; returns (centres, the clustering settings recorded)."""
    cluster = require("sklearn.cluster", "training")
    name = estimator_name(x.shape[0], settings.minibatch_above)
    n_init = settings.n_init or DEFAULT_N_INIT[name]
    max_iter = settings.max_iter or DEFAULT_MAX_ITER[name]
    if name == "KMeans":
        est = cluster.KMeans(
            n_clusters=k,
            algorithm="lloyd",
            n_init=n_init,
            max_iter=max_iter,
            random_state=settings.random_state,
        )
        algorithm = est.algorithm
    else:
        est = cluster.MiniBatchKMeans(
            n_clusters=k,
            batch_size=MINIBATCH_BATCH_SIZE,
            n_init=n_init,
            max_iter=max_iter,
            random_state=settings.random_state,
        )
        algorithm = type(est).__name__  # MiniBatchKMeans has no algorithm parameter
    est.fit(x)
    clustering = {
        "random_state": int(settings.random_state),
        "max_iter": int(max_iter),
        "n_init": int(n_init),
        "algorithm": algorithm,
        "normalization": settings.normalization,
    }
    return np.asarray(est.cluster_centers_), clustering


def calibrate_cost_bias(error_rates: Any, prices: Any) -> float:
    """The cost weight at cost_bias 1: the smallest single-precision weight at which the
    engine picks a cheapest model in every cluster, so that cost biases 0 to 1 span every
    decision from the best-quality one to all-cheap.

    Whether a weight makes every cluster all-cheap is asked of the engine itself (its own
    scores at cost_bias 1 of a probe with that range); the answer is monotone in the
    weight (the cheapest models' scores do not move, every other score only grows), so
    the weight is found by bisection over single-precision values from an estimate in
    exact arithmetic. ``error_rates`` (K, M); ``prices`` (M, 2): each model's input and
    output price, as the checkpoint stores them (the engine's cost is their mean in single
    precision). Returns 1.0 when all models cost the same or the cheapest model already
    wins everywhere at weight 0.
    """
    e = np.asarray(error_rates, dtype=np.float32)
    pairs = np.asarray(prices, dtype=np.float64).reshape(-1, 2)
    models = [
        model_entry(f"m/{j}", pairs[j, 0], pairs[j, 1], e[:, j].tolist()) for j in range(e.shape[1])
    ]
    k = e.shape[0]
    if k == 0 or not models:
        return 1.0
    probe = build_checkpoint(np.zeros((k, 1)), models, embedding_model="calibrate")
    p = model_prices(probe)
    if not np.isfinite(p).all() or p.min() == p.max():
        return 1.0
    clusters = np.arange(k, dtype=np.int32)
    cheap = p == p.min()

    def engine(weight: float) -> Any:
        cp = build_checkpoint(
            np.zeros((k, 1)), models, embedding_model="calibrate", cost_bias_range=(0.0, weight)
        )
        return engine_for(cp)

    def all_cheap(bits: int) -> bool:
        weight = float(np.array([bits], np.uint32).view(np.float32)[0])
        return bool(cheap[picks(cluster_scores(engine(weight), clusters, np.ones(k)))].all())

    if all_cheap(0):
        return 1.0
    # The estimate: where each dearer model's exact line meets the cluster's cheapest rate.
    e64 = e.astype(np.float64)
    norm = (p - p.min()) / (p.max() - p.min())
    need = (e64[:, cheap].min(axis=1)[:, None] - e64[:, ~cheap]) / norm[~cheap][None, :]
    start = np.float32(max(float(need.max()), 2.0**-126))
    hi = int(np.array([start], np.float32).view(np.uint32)[0])
    lo = 0
    step = 1
    while not all_cheap(hi):  # rounding can need a little more than the exact line
        lo, hi = hi, min(hi + step, 0x7F7FFFFF)
        step *= 2
        if lo == 0x7F7FFFFF:
            raise RuntimeError("no cost weight makes the cheapest model win in every cluster")
    while hi - lo > 1:  # all_cheap(lo) is false or lo is 0, all_cheap(hi) is true
        mid = (lo + hi) // 2
        if all_cheap(mid):
            hi = mid
        else:
            lo = mid
    return float(np.array([hi], np.uint32).view(np.float32)[0])


def _cluster_stats(
    x: np.ndarray, outcomes: np.ndarray, centers: np.ndarray, k: int, dtype: str
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    ids, dist = assign_clusters(centers, x, dtype)
    sums, counts = cluster_outcome_sums(ids, outcomes, k)
    return ids, dist, sums, counts


def fit_checkpoint(
    x: np.ndarray,
    data: EvaluationSet,
    prices: Prices,
    k: int,
    settings: TrainSettings,
    embedding_model: str,
    progress: Progress = no_progress,
    bandwidth: float = 0.0,
    slabs: int = 1,
    remember: int = 0,
) -> tuple[sk.SkarvelCheckpoint, dict[str, Any]]:
    """Fits a checkpoint with ``k`` clusters on normalised rows ``x`` (outcomes from ``data``),
    pooling neighbouring clusters' outcomes within ``bandwidth`` (absolute distance). With
    ``slabs`` above 1 the clusters are crossed with that many slabs along the models' gain
    direction (``skarvel.slabs``; k * slabs centres, additive rates); models that do not
    differ along any direction get the clusters alone. Up to ``remember`` training prompts
    get cells of their own after those (``skarvel.remember``; "l2" normalisation only).

    Returns the checkpoint and a record of what was done (estimator, times, calibration).
    """
    if x.shape[0] < k:
        raise InputError(data.source, f"fewer prompts ({x.shape[0]}) than clusters ({k})")
    used: dict[str, Any] = {"n_clusters": k, "n_rows": int(x.shape[0])}
    limits = require("threadpoolctl", "training").threadpool_limits
    t0 = time.perf_counter()
    trend = None
    if slabs > 1:
        with limits(settings.threads):
            trend = gain_trend(x, data.outcomes)
    # With slabs, the clusters are of the rows with the trend's direction taken out: the
    # slabs already tell prompts apart along it.
    rows = x if trend is None else without(x, trend.direction)
    for _ in progress([0], f"k-means, k={k}, {x.shape[0]} rows"):
        with limits(settings.threads):
            centers, clustering = fit_centers(rows, k, settings)
    t1 = time.perf_counter()
    crossed: Slabs | None = None
    if trend is not None:
        crossed = slabs_for(centers, trend, x, slabs)
        centers = crossed.cell_centers()
    n_cells = centers.shape[0]
    for _ in progress([0], "assigning with the engine"):
        ids, dist, sums, counts = _cluster_stats(x, data.outcomes, centers, n_cells, settings.dtype)
    sizes = np.bincount(ids, minlength=n_cells)
    price_pairs = np.array([prices[m] for m in data.model_ids], dtype=np.float64)
    if crossed is not None:
        correct = additive_correct_rates(
            crossed, x, data.outcomes, ids // slabs, settings.prior_strength, bandwidth
        )
        rates = 1.0 - correct
        used.update(n_clusters=n_cells, kmeans_clusters=k, slabs=slabs)
    else:
        rates = error_rates(centers, sums, counts, settings.prior_strength, bandwidth)
        used["slabs"] = 1
    used["cells"] = n_cells
    kept = _remembered(x, data.outcomes, centers, rates, ids, remember, settings)
    used["remembered"] = kept.n_cells
    if kept.n_cells:
        centers = np.vstack([centers, kept.centers])
        rates = np.vstack([rates, 1.0 - kept.correct])
        n_cells = centers.shape[0]
        ids, dist, sums, counts = _cluster_stats(x, data.outcomes, centers, n_cells, settings.dtype)
        sizes = np.bincount(ids, minlength=n_cells)
    if settings.cost_bias_range is not None:
        bias_range = settings.cost_bias_range
    else:
        bias_range = (0.0, calibrate_cost_bias(rates, price_pairs))
    t2 = time.perf_counter()
    silhouette = None
    for _ in progress([0], "silhouette"):
        with limits(settings.threads):
            silhouette = _silhouette(x, ids, settings.random_state)
    t3 = time.perf_counter()
    metrics = {
        "n_samples": int(x.shape[0]),
        "cluster_sizes": [int(s) for s in sizes],
        "silhouette_score": silhouette,
        "inertia": float(np.sum(dist**2)),
    }
    checkpoint = build_checkpoint(
        centers,
        [
            model_entry(m, prices[m][0], prices[m][1], rates[:, j])
            for j, m in enumerate(data.model_ids)
        ],
        embedding_model=embedding_model,
        dtype=settings.dtype,
        clustering=clustering,
        cost_bias_range=bias_range,
        metrics=metrics,
    )
    used.update(
        estimator=estimator_name(x.shape[0], settings.minibatch_above),
        threads=settings.threads,
        clustering=clustering,
        cost_bias_range=list(bias_range),
        seconds={
            "k-means": round(t1 - t0, 3),
            "assign and error rates": round(t2 - t1, 3),
            "silhouette": round(t3 - t2, 3),
        },
    )
    return checkpoint, used


def _remembered(
    x: np.ndarray,
    outcomes: np.ndarray,
    centers: np.ndarray,
    rates: np.ndarray,
    ids: np.ndarray,
    budget: int,
    settings: TrainSettings,
) -> Remembered:
    """``remembered_cells`` for a checkpoint's centres and error rates, or none where they
    do not apply (no budget, or rows that are not unit-length)."""
    if settings.normalization != "l2":
        budget = 0
    return remembered_cells(
        x,
        outcomes,
        centers,
        1.0 - rates,
        ids,
        budget,
        settings.remember_similarity,
        defaults.REMEMBER_STRENGTH,
        settings.dtype,
    )


def _silhouette(x: np.ndarray, ids: np.ndarray, random_state: int) -> float | None:
    metrics = require("sklearn.metrics", "training")
    n_labels = len(np.unique(ids))
    if n_labels < 2 or n_labels >= x.shape[0]:
        return None
    sample = SILHOUETTE_SAMPLE if x.shape[0] > SILHOUETTE_SAMPLE else None
    try:
        return float(
            metrics.silhouette_score(x, ids, sample_size=sample, random_state=random_state)
        )
    except ValueError:  # a sample that happens to hold a single cluster
        return None


def data_spread(x: np.ndarray) -> float:
    """The root mean squared distance of the rows from their mean: the scale in which
    smoothing bandwidths are given (1 for the usual unit-length embeddings less their mean
    direction), so that one setting means the same for any normalisation."""
    if x.shape[0] == 0:
        return 1.0
    if x.shape[0] > SPREAD_SAMPLE:  # a scale, not a statistic: a seeded sample is plenty
        x = x[np.sort(np.random.default_rng(0).choice(x.shape[0], SPREAD_SAMPLE, replace=False))]
    centred = x.astype(np.float64) - x.mean(axis=0, dtype=np.float64)
    spread = float(np.sqrt((centred * centred).sum(axis=1).mean()))
    return spread if spread > 0 else 1.0


def _probe_range(rates: np.ndarray, prices: np.ndarray) -> tuple[float, float]:
    """A cost-bias range wide enough that cost_bias 1 is all-cheap in every cluster, from
    exact arithmetic with a margin (for judging a fit, where the exact end of the range
    does not matter: every curve gets the all-cheap end point anyway)."""
    p = prices.mean(axis=1)
    if not np.isfinite(p).all() or p.max() <= p.min():
        return (0.0, 1.0)
    norm = (p - p.min()) / (p.max() - p.min())
    cheap = p == p.min()
    need = (rates[:, cheap].min(axis=1)[:, None] - rates[:, ~cheap]) / norm[~cheap][None, :]
    return (0.0, float(max(need.max(), 0.0) * 2.0 + 1e-3))


def linear_area_of(curve: Any) -> float | None:
    """The judging criterion of a measured curve: ``figures.linear_area`` of its steps
    with the all-cheap and all-dear end points, on the same price interval for every
    number of clusters (None when no model has a quality)."""
    from skarvel.figures import end_points, linear_area, tradeoff_curve

    try:
        cheap, dear, _ = end_points(curve.single_quality, curve.prices)
    except ValueError:
        return None
    tc = tradeoff_curve(
        [st.price for st in curve.steps], [st.quality for st in curve.steps], cheap, dear
    )
    return linear_area(tc)


def cv_folds_for(n_rows: int, settings: TrainSettings) -> int:
    """Folds of the cross-validation for ``n_rows`` training rows: ``cv_folds``, or 2 above
    twice ``minibatch_above`` rows, where every fold is large enough to judge by and the
    fits dominate the time."""
    folds = settings.cv_folds if n_rows <= 2 * settings.minibatch_above else 2
    return max(2, min(folds, n_rows))


def _fold_centers(
    rows: np.ndarray,
    k: int,
    settings: TrainSettings,
    fine: tuple[np.ndarray, np.ndarray] | None,
    cluster: Any,
) -> np.ndarray:
    """A fold's k centres. Many rows: the fold's finest clustering is fitted on the rows
    and each coarser one on its centres (weighted by their rows, ``fine``), which is close
    to k-means on the rows at a small share of the cost."""
    if rows.shape[0] > settings.minibatch_above and fine is not None and fine[0].shape[0] > k:
        coarse = cluster.KMeans(n_clusters=k, n_init=1, random_state=settings.random_state).fit(
            fine[0], sample_weight=fine[1]
        )
        return np.asarray(coarse.cluster_centers_)
    centers, _ = fit_centers(rows, k, settings)
    return centers


def held_out_area(
    rates: np.ndarray,
    held_ids: np.ndarray,
    held_outcomes: np.ndarray,
    price_pairs: np.ndarray,
    dtype: str,
) -> float | None:
    """``linear_area_of`` the curve that clusters with these error rates measure on held-out
    rows (their cluster ids and outcomes)."""
    from skarvel.curve import curve_from_cluster_sums

    # Only the clusters the held-out rows reach move the measured curve, and the curve
    # needs no centres: judge those clusters' rates alone.
    h_s, h_n = cluster_outcome_sums(held_ids, held_outcomes, rates.shape[0])
    h_p = np.bincount(held_ids, minlength=rates.shape[0]).astype(np.float64)
    reached = h_p > 0
    h_s, h_n, h_p, rates = h_s[reached], h_n[reached], h_p[reached], rates[reached]
    cp = build_checkpoint(
        np.zeros((rates.shape[0], 1)),
        [
            model_entry(f"m/{j}", price_pairs[j, 0], price_pairs[j, 1], rates[:, j])
            for j in range(rates.shape[1])
        ],
        embedding_model="judge",
        dtype=dtype,
        cost_bias_range=_probe_range(rates, price_pairs),
    )
    return linear_area_of(curve_from_cluster_sums(cp, h_s, h_n, h_p, verify=False))


Key = tuple[int, float, int, int]  # (k, bandwidth, slabs, remembered prompts at most)


@dataclass(frozen=True)
class FoldFit:
    """One fold's fit in the cross-validation: its rows (``fit``, ``held``), the centres
    routing would use and their error rates, and both sets of rows' cells."""

    fit: np.ndarray
    held: np.ndarray
    cells: np.ndarray
    rates: np.ndarray
    fit_ids: np.ndarray
    held_ids: np.ndarray


def remembering_areas(
    x: np.ndarray,
    outcomes: np.ndarray,
    price_pairs: np.ndarray,
    fits: Sequence[FoldFit],
    budget: int,
    settings: TrainSettings,
) -> list[float | None]:
    """The criterion of each fold's fit with up to ``budget`` of its training prompts
    remembered: the same centres and folds as without, so the two are paired."""
    out: list[float | None] = []
    for f in fits:
        kept = _remembered(x[f.fit], outcomes[f.fit], f.cells, f.rates, f.fit_ids, budget, settings)
        cells, rates, held_ids = f.cells, f.rates, f.held_ids
        if kept.n_cells:
            cells = np.vstack([cells, kept.centers])
            rates = np.vstack([rates, 1.0 - kept.correct])
            held_ids, _ = assign_clusters(cells, x[f.held], settings.dtype)
        out.append(held_out_area(rates, held_ids, outcomes[f.held], price_pairs, settings.dtype))
    return out


def cross_validated_sweep(
    x: np.ndarray,
    outcomes: np.ndarray,
    price_pairs: np.ndarray,
    ks: Sequence[int],
    bandwidths: Sequence[float],
    settings: TrainSettings,
    progress: Progress = no_progress,
    slab_counts: Sequence[int] = (1,),
    fits: dict[tuple[int, float, int], list[FoldFit]] | None = None,
) -> dict[Key, list[float]]:
    """The criterion (``linear_area_of``) of every (k, bandwidth, slabs) on every fold of a
    seeded ``settings.cv_folds``-fold split of the rows: k-means on the other folds, rates
    pooled within each bandwidth (for slabs above 1, the clusters crossed with slabs along
    the gain direction those folds give, with additive rates), the exact curve measured on
    the fold. Bandwidths are absolute. Returns {(k, bandwidth, slabs, 0): [area per fold]}
    (folds where no area exists left out); ``fits``, when given, receives each judged fit
    by (k, bandwidth, slabs), for ``remembering_areas``."""
    n = x.shape[0]
    n_folds = cv_folds_for(n, settings)
    order = np.random.default_rng(settings.random_state).permutation(n)
    parts = np.array_split(order, n_folds)
    limits = require("threadpoolctl", "training").threadpool_limits
    # One k-means start per fold: the folds themselves average over the starts' noise.
    quick = TrainSettings(**{**settings.__dict__, "n_init": settings.n_init or 1})
    cluster = require("sklearn.cluster", "training")
    areas: dict[Key, list[float]] = {}
    tasks = [(f, k) for f in range(n_folds) for k in sorted(ks, reverse=True)]
    fine: tuple[np.ndarray, np.ndarray] | None = None
    trend: Any = None
    perp = x[:0]
    perp_centers: dict[int, np.ndarray] = {}
    perp_fine: tuple[np.ndarray, np.ndarray] | None = None
    last_fold = -1
    for f, k in progress(tasks, f"choosing k, {n_folds}-fold"):
        held = np.sort(parts[f])
        fit = np.sort(np.concatenate([parts[g] for g in range(n_folds) if g != f]))
        if f != last_fold:
            fine, last_fold = None, f
            perp_centers, perp_fine = {}, None
            if any(q > 1 for q in slab_counts):
                with limits(settings.threads):
                    trend = gain_trend(x[fit], outcomes[fit])
                if trend is not None:
                    perp = without(x[fit], trend.direction)
        if len(fit) < k:
            continue
        with limits(settings.threads):
            centers = _fold_centers(x[fit], k, quick, fine, cluster)
        ids_fit, _ = assign_clusters(centers, x[fit], settings.dtype)
        if k == max(kk for kk in ks if kk <= len(fit)):
            fine = (centers, np.bincount(ids_fit, minlength=k).astype(np.float64) + 1e-9)
        sums, counts = cluster_outcome_sums(ids_fit, outcomes[fit], k)
        if (counts.sum(axis=0) == 0).any():
            continue  # a model without outcomes on these folds: nothing to judge it by
        ids_held, _ = assign_clusters(centers, x[held], settings.dtype)

        def judge(
            rates: np.ndarray,
            held_ids: np.ndarray,
            key: tuple[int, float, int],
            cells: np.ndarray,
            fit_ids: np.ndarray,
            fit: np.ndarray = fit,
            held: np.ndarray = held,
        ) -> None:
            area = held_out_area(rates, held_ids, outcomes[held], price_pairs, settings.dtype)
            if area is not None:
                areas.setdefault((*key, 0), []).append(area)
                if fits is not None:
                    fold = FoldFit(fit, held, cells, rates, fit_ids, held_ids)
                    fits.setdefault(key, []).append(fold)

        for q in slab_counts:
            if q == 1:
                for h in bandwidths:
                    rates = error_rates(centers, sums, counts, settings.prior_strength, h)
                    judge(rates, ids_held, (k, float(h), 1), centers, ids_fit)
            elif trend is not None and k * q <= defaults.MAX_CELLS:
                if k not in perp_centers:
                    with limits(settings.threads):
                        perp_centers[k] = _fold_centers(perp, k, quick, perp_fine, cluster)
                crossed = slabs_for(perp_centers[k], trend, x[fit], q)
                clusters_fit, slabs_fit = crossed.assign(x[fit], settings.dtype)
                if perp_fine is None or perp_fine[0].shape[0] < k:
                    weights = np.bincount(clusters_fit, minlength=k).astype(np.float64) + 1e-9
                    perp_fine = (crossed.centers, weights)
                held_cells = crossed.cell_ids(x[held], settings.dtype)
                for h in bandwidths:
                    correct = additive_correct_rates(
                        crossed, x[fit], outcomes[fit], clusters_fit, settings.prior_strength, h
                    )
                    judge(
                        1.0 - correct,
                        held_cells,
                        (k, float(h), int(q)),
                        crossed.cell_centers(),
                        clusters_fit * q + slabs_fit,
                    )
    return areas


def _best(areas: Mapping[Key, list[float]]) -> Key:
    """The (k, bandwidth, slabs, remembered) of the best mean area (ties: nothing
    remembered, fewer centres, fewer clusters, less pooling)."""
    return max(
        areas,
        key=lambda kh: (float(np.mean(areas[kh])), -kh[3], -kh[0] * kh[2], -kh[0], -kh[1]),
    )


def _sweep_rows(
    areas: Mapping[Key, list[float]], chosen: Key, spread: float
) -> list[dict[str, Any]]:
    rows = []
    for key, v in sorted(areas.items()):
        k, h, q, r = key
        a = np.asarray(v)
        rows.append(
            {
                "n_clusters": k,
                "slabs": q,
                "smoothing": round(h / spread, 6),
                "bandwidth": h,
                "remembered": r,
                "area": float(a.mean()),
                "area_se": float(a.std(ddof=1) / np.sqrt(len(a))) if len(a) > 1 else None,
                "folds": len(a),
                "chosen": key == chosen,
            }
        )
    return rows


def remember_budget(settings: TrainSettings, cells: int) -> int:
    """How many prompts may be remembered beside ``cells`` centres: the given number, or
    with "auto" what fits under ``MAX_CELLS``; none without the "l2" normalisation."""
    if settings.normalization != "l2":
        return 0
    if settings.remember == "auto":
        return max(0, defaults.MAX_CELLS - cells)
    return int(settings.remember)


def choose_clusters(
    x: np.ndarray,
    outcomes: np.ndarray,
    price_pairs: np.ndarray,
    settings: TrainSettings,
    progress: Progress = no_progress,
) -> tuple[int, float, list[dict[str, Any]], dict[str, Any]]:
    """The number of clusters, the smoothing bandwidth and the slabs, by cross-validation
    over the rows ``x`` (``cross_validated_sweep``): the best mean area wins. A fixed
    ``n_clusters``, ``smoothing`` or ``slabs`` is kept and only the others are chosen.
    When the largest k of the sweep wins and
    ``extend_sweep`` is set, k doubles while it keeps winning and fits the folds. Returns
    (k, absolute bandwidth, the sweep's rows, notes); notes["slabs"] holds the slabs.

    With ``remember`` "auto" the chosen fit of every fold is judged once more with prompts
    remembered (``remember_budget``, ``remembering_areas``): they are remembered when that
    raises the mean area. notes["remember"] holds how many may be."""
    spread = data_spread(x)
    if settings.smoothing == "auto":
        bandwidths = [float(b) * spread for b in settings.bandwidths]
    else:
        bandwidths = [float(settings.smoothing) * spread]
    n_folds = cv_folds_for(x.shape[0], settings)
    fold_rows = x.shape[0] - -(-x.shape[0] // n_folds)  # the smallest set k-means sees
    if settings.n_clusters == "auto":
        ks = sorted({int(k) for k in settings.sweep if 1 <= int(k) <= fold_rows})
        if not ks:
            ks = [max(1, min(int(min(settings.sweep)), fold_rows))]
    else:
        ks = [int(settings.n_clusters)]
    qs = slab_counts_for(settings)

    def budget(key: Key) -> int:
        return remember_budget(settings, key[0] * key[2]) if settings.remember == "auto" else 0

    fits: dict[tuple[int, float, int], list[FoldFit]] = {}
    areas = cross_validated_sweep(
        x, outcomes, price_pairs, ks, bandwidths, settings, progress, slab_counts=qs, fits=fits
    )
    notes: dict[str, Any] = {
        "cv_folds": n_folds,
        "spread": spread,
        "extended": [],
        "slabs": 1,
        "remember": 0,
    }
    if not areas:  # nothing to judge by: the smallest k, no pooling
        return ks[0], 0.0, [], notes
    best = _best(areas)
    if settings.n_clusters == "auto" and settings.extend_sweep:
        while best[0] == max(key[0] for key in areas) and best[0] * 2 <= min(
            fold_rows // 4, MAX_EXTENDED_K
        ):
            k = best[0] * 2
            more = cross_validated_sweep(
                x, outcomes, price_pairs, [k], bandwidths, settings, progress, qs, fits
            )
            if not more:
                break
            areas = {**areas, **more}
            notes["extended"].append(k)
            best = _best(areas)
    if budget(best) and fits.get(best[:3]):
        found = remembering_areas(x, outcomes, price_pairs, fits[best[:3]], budget(best), settings)
        on = [a for a in found if a is not None]
        # Paired fold by fold: judged only when every fold has an area with it as without.
        if len(on) == len(found) and float(np.mean(on)) > float(np.mean(areas[best])):
            best = (*best[:3], budget(best))
            areas = {**areas, best: on}
    notes["slabs"] = best[2]
    notes["remember"] = best[3]
    return best[0], best[1], _sweep_rows(areas, best, spread), notes


def slab_counts_for(settings: TrainSettings) -> tuple[int, ...]:
    """The slab counts to choose from: the given one, or with "auto" ``slab_counts``."""
    if settings.slabs == "auto":
        return tuple(int(q) for q in settings.slab_counts)
    return (int(settings.slabs),)


def train(
    data: EvaluationSet,
    prices: Prices,
    embedding_model: str,
    settings: TrainSettings | None = None,
    progress: Progress = no_progress,
) -> TrainResult:
    """Trains a checkpoint and judges it on a seeded held-out split.

    The number of clusters (``n_clusters="auto"``: from ``sweep``, extended past its largest
    k while that wins) and how much neighbouring clusters' outcomes are pooled
    (``smoothing="auto"``: one of ``bandwidths``) are chosen by ``cv_folds``-fold
    cross-validation over the training split (``choose_clusters``): every candidate's
    measured exact curve on each fold, with the all-cheap and all-dear end points, is
    judged by its area over the price normalised between the cheapest and the dearest
    model, so every k is judged on the same interval. The chosen fit is then judged on
    the held-out rows of a fit on the training split, and the checkpoint written is
    refitted on all rows unless ``fit_on`` is "train-split". ``test_fraction`` 0 skips the
    held-out judgement (the cross-validation still runs on all rows). ``evaluation``
    describes the judged fit on the held-out rows; ``used`` says what was judged and what
    was written.
    """
    s = settings or TrainSettings()
    if s.fit_on not in defaults.FIT_ON:
        raise ValueError(f"fit_on must be one of {', '.join(defaults.FIT_ON)}, got '{s.fit_on}'")
    if s.smoothing != "auto" and not (
        isinstance(s.smoothing, (int, float)) and math.isfinite(s.smoothing) and s.smoothing >= 0
    ):
        raise ValueError(f"smoothing must be 'auto' or a number >= 0, got {s.smoothing!r}")
    if s.slabs != "auto" and not (isinstance(s.slabs, int) and s.slabs >= 1):
        raise ValueError(f"slabs must be 'auto' or an integer >= 1, got {s.slabs!r}")
    if s.remember != "auto" and not (
        isinstance(s.remember, int) and not isinstance(s.remember, bool) and s.remember >= 0
    ):
        raise ValueError(f"remember must be 'auto' or an integer >= 0, got {s.remember!r}")
    if not 0.0 < s.remember_similarity < 1.0:
        raise ValueError(
            f"remember_similarity must lie strictly between 0 and 1, got {s.remember_similarity!r}"
        )
    x = prepared_embeddings(data.embeddings, s.normalization, s.dtype, data.embeddings_source)
    train_rows, test_rows = split_indices(data.n_prompts, s.test_fraction, s.random_state)

    def too_few(k: int) -> InputError:
        held = f"; --test-fraction {s.test_fraction:g} holds out the rest" if len(test_rows) else ""
        return InputError(
            data.source,
            f"fewer prompts in the training split ({len(train_rows):,} of "
            f"{data.n_prompts:,}{held}) than clusters ({k:,})",
        )

    train_set, test_set = data.subset(train_rows), data.subset(test_rows)
    empty = ~(~np.isnan(train_set.outcomes)).any(axis=0)
    if empty.any():
        bad = data.model_ids[int(np.argmax(empty))]
        raise InputError(
            data.source, f"model '{bad}' has no evaluated prompt in the training split"
        )
    if s.n_clusters != "auto" and len(train_rows) < int(s.n_clusters):
        raise too_few(int(s.n_clusters))
    if s.n_clusters == "auto":
        if not any(1 <= int(k) <= len(train_rows) for k in s.sweep):
            raise too_few(min(int(k) for k in s.sweep))
    price_pairs = np.array([prices[m] for m in data.model_ids], dtype=np.float64)

    # What to choose: k and the pooling, unless both are given.
    sweep: list[dict[str, Any]] | None = None
    notes: dict[str, Any] = {}
    t = time.perf_counter()
    if "auto" in (s.n_clusters, s.smoothing, s.slabs, s.remember):
        k, bandwidth, sweep, notes = choose_clusters(
            x[train_rows], train_set.outcomes, price_pairs, s, progress
        )
        n_slabs = int(notes["slabs"])
        n_remember = int(notes["remember"])
    else:
        k = int(s.n_clusters)
        bandwidth = float(s.smoothing) * data_spread(x[train_rows])
        n_slabs = slab_counts_for(s)[0]
        n_remember = remember_budget(s, k * n_slabs)
    choosing = round(time.perf_counter() - t, 3)
    spread = notes.get("spread") or data_spread(x[train_rows])

    def written(
        split_fit: tuple[sk.SkarvelCheckpoint, dict[str, Any]] | None,
    ) -> tuple[sk.SkarvelCheckpoint, dict[str, Any]]:
        if split_fit is not None and (s.fit_on == "train-split" or len(test_rows) == 0):
            cp, used = split_fit
            used["fitted_on"] = "training split" if len(test_rows) else "all rows"
        else:
            cp, used = fit_checkpoint(
                x, data, prices, k, s, embedding_model, progress, bandwidth, n_slabs, n_remember
            )
            used["fitted_on"] = "all rows"
        curve = checkpoint_curve(cp, verify=False)
        used["breakpoints"] = list(curve.breakpoints)
        used["n_steps"] = len(curve.steps)
        used["smoothing"] = round(bandwidth / spread, 6)
        used["bandwidth"] = bandwidth
        used["seconds"]["choosing k"] = choosing
        if notes:
            used["cross_validation"] = {
                "folds": notes["cv_folds"],
                "extended_sweep": notes["extended"],
            }
        return cp, _with_split(used, train_rows, test_rows)

    evaluation = None
    split_fit = None
    if len(test_rows):
        split_fit = fit_checkpoint(
            x[train_rows],
            train_set,
            prices,
            k,
            s,
            embedding_model,
            progress,
            bandwidth,
            n_slabs,
            n_remember,
        )
        t = time.perf_counter()
        evaluation = evaluate(
            split_fit[0],
            x[test_rows],
            test_set.outcomes,
            threshold=s.threshold,
            normalized=True,
            progress=progress,
            random_state=s.random_state,
        )
        split_fit[1]["seconds"]["evaluation"] = round(time.perf_counter() - t, 3)
    else:
        if s.fit_on == "train-split":
            split_fit = None
    cp, used = written(split_fit)
    n_tried = len({r["n_clusters"] for r in sweep}) if sweep else 1
    used["judged"] = (
        _judged(k, len(train_rows), len(test_rows), n_tried) if len(test_rows) else None
    )
    if s.n_clusters == "auto":
        used["labelled_prompts_for_a_new_model"] = new_model_prompts(cp, used["cells"])
    return TrainResult(cp, evaluation, sweep, used)


def new_model_prompts(
    checkpoint: sk.SkarvelCheckpoint,
    cells: int | None = None,
    precision: float = NEW_MODEL_PRECISION,
) -> dict[str, Any]:
    """How many labelled prompts a model added later needs, for this checkpoint's clusters
    (its first ``cells`` ones when given: remembered prompts' cells, which hold a prompt
    or two each, are left out).

    A cluster's error rate is a mean of 0/1 outcomes: its standard error is at most
    sqrt(0.25 / n), so ``precision`` needs n = 0.25 / precision^2 prompts in the cluster.
    Drawn at the training mix of topics, the smallest cluster gets its n only when the set
    holds n / (its share) prompts; the median cluster needs n / (median share).
    """
    per_cluster = math.ceil(0.25 / precision**2)
    sizes = np.asarray(checkpoint.metrics.cluster_sizes or [1] * checkpoint.n_clusters, float)
    sizes = sizes[:cells]
    share = sizes / sizes.sum()
    positive = share[share > 0]
    return {
        "precision": precision,
        "per_cluster": per_cluster,
        "at_training_mix_smallest_cluster": math.ceil(per_cluster / positive.min()),
        "at_training_mix_median_cluster": math.ceil(per_cluster / float(np.median(positive))),
    }


def _judged(k: int, n_train: int, n_held_out: int, n_tried: int = 1) -> str:
    tried = f"{n_tried} values of k, each" if n_tried > 1 else f"k={k}"
    return (
        f"{tried} fitted on the training split ({n_train} rows), "
        f"judged on {n_held_out} held-out rows"
    )


def _with_split(
    used: dict[str, Any], train_rows: np.ndarray, test_rows: np.ndarray
) -> dict[str, Any]:
    used["n_train"] = len(train_rows)
    used["n_held_out"] = len(test_rows)
    return used
