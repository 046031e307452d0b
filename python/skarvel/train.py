"""Training a checkpoint from an evaluation set, and choosing the number of clusters.

Steps: normalise the embeddings, cluster them with scikit-learn (``KMeans`` with "lloyd",
or ``MiniBatchKMeans`` above ``MINIBATCH_ABOVE`` rows), assign every training prompt to a
cluster with the engine (so error rates describe exactly the clusters routing uses),
estimate per-cluster error rates with shrinkage (``skarvel.stats``), calibrate the
cost-bias range and record the metrics.
"""

from __future__ import annotations

import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

import skarvel_core_ext as sk
from skarvel._deps import require
from skarvel.checkpoint import assign_clusters, checkpoint_from_sums
from skarvel.errors import InputError
from skarvel.evaluate import DEFAULT_THRESHOLD, Progress, _no_progress, evaluate
from skarvel.inputs import Dataset, Prices, prepared_embeddings
from skarvel.stats import DEFAULT_PRIOR_STRENGTH, cluster_outcome_sums, shrunk_error_rates

# Above this many training rows MiniBatchKMeans replaces KMeans: on 2 cores KMeans
# (lloyd) takes about half a minute for 50,000 x 384 at k = 64, MiniBatchKMeans seconds.
MINIBATCH_ABOVE = 50_000
MINIBATCH_BATCH_SIZE = 4096
DEFAULT_SWEEP = (4, 8, 16, 32, 64)
DEFAULT_TEST_FRACTION = 0.2
DEFAULT_SEED = 42
# MiniBatchKMeans starts from k-means++ on a sample; more starts barely changed the
# inertia on 200,000 x 384 (42619 with 3, 42619 with 1) and doubled its time.
DEFAULT_N_INIT = {"KMeans": 3, "MiniBatchKMeans": 1}
DEFAULT_MAX_ITER = {"KMeans": 300, "MiniBatchKMeans": 100}
# Silhouette is quadratic in the rows: above this it is computed on a seeded sample.
SILHOUETTE_SAMPLE = 5_000
# scikit-learn's OpenMP and BLAS threads busy-wait; on a small machine shared with other
# work that made k-means up to ten times slower than one thread, so one is the default.
DEFAULT_THREADS = 1
# At cost_bias 1 the cheapest model should be chosen for at least this share of prompts.
CALIBRATION_SHARE = 0.9


@dataclass
class TrainSettings:
    """Every setting of a training run (the command line's options)."""

    n_clusters: int | str = "auto"
    sweep: Sequence[int] = DEFAULT_SWEEP
    normalization: str = "l2"
    dtype: str = "float32"
    prior_strength: float = DEFAULT_PRIOR_STRENGTH
    test_fraction: float = DEFAULT_TEST_FRACTION
    seed: int = DEFAULT_SEED
    max_iter: int | None = None
    n_init: int | None = None
    minibatch_above: int = MINIBATCH_ABOVE
    cost_bias_range: tuple[float, float] | None = None
    calibration_share: float = CALIBRATION_SHARE
    threshold: float = DEFAULT_THRESHOLD
    threads: int = DEFAULT_THREADS


@dataclass
class TrainResult:
    """The trained checkpoint, its held-out evaluation, the k sweep and what was used."""

    checkpoint: sk.SkarvelCheckpoint
    evaluation: dict[str, Any] | None
    sweep: list[dict[str, Any]] | None
    used: dict[str, Any] = field(default_factory=dict)


def split_indices(n: int, test_fraction: float, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """Seeded split of ``range(n)`` into (training rows, held-out rows), each sorted."""
    if not 0.0 <= test_fraction < 1.0:
        raise ValueError(f"test fraction must be in [0, 1), got {test_fraction}")
    perm = np.random.default_rng(seed).permutation(n)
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
            random_state=settings.seed,
        )
        algorithm = est.algorithm
    else:
        est = cluster.MiniBatchKMeans(
            n_clusters=k,
            batch_size=MINIBATCH_BATCH_SIZE,
            n_init=n_init,
            max_iter=max_iter,
            random_state=settings.seed,
        )
        algorithm = type(est).__name__  # MiniBatchKMeans has no algorithm parameter
    est.fit(x)
    clustering = {
        "random_state": int(settings.seed),
        "max_iter": int(max_iter),
        "n_init": int(n_init),
        "algorithm": algorithm,
        "normalization": settings.normalization,
    }
    return np.asarray(est.cluster_centers_), clustering


def calibrate_cost_bias(
    error_rates: Any, prices: Any, cluster_sizes: Any, share: float = CALIBRATION_SHARE
) -> float:
    """The cost weight at which the cheapest model wins clusters holding ``share`` of the
    prompts, computed as the engine scores (single precision), plus a small margin.

    ``error_rates`` (K, M), ``prices`` (M,) and ``cluster_sizes`` (K,). Returns 1.0 when all
    models cost the same or the cheapest model already wins at weight 0.
    """
    e = np.asarray(error_rates, dtype=np.float32)
    c = np.asarray(prices, dtype=np.float32)
    sizes = np.asarray(cluster_sizes, dtype=np.float64)
    span = np.float32(c.max() - c.min())
    if span <= 0 or sizes.sum() == 0:
        return 1.0
    norm = (c - c.min()) / span
    cheap = norm == 0
    e_cheap = e[:, cheap].min(axis=1)
    others = ~cheap
    # The cheapest wins a cluster once n * w + e > e_cheap for every dearer model.
    need = ((e_cheap[:, None] - e[:, others]) / norm[others]).max(axis=1).astype(np.float64)
    order = np.argsort(need, kind="stable")
    covered = np.cumsum(sizes[order]) / sizes.sum()
    weight = float(need[order][np.searchsorted(covered, share - 1e-12)])
    if weight <= 0:
        return 1.0
    return float(np.float32(weight * 1.02 + 1e-4))


def _cluster_stats(
    x: np.ndarray, outcomes: np.ndarray, centers: np.ndarray, k: int, dtype: str
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    ids, dist = assign_clusters(centers, x, dtype)
    sums, counts = cluster_outcome_sums(ids, outcomes, k)
    return ids, dist, sums, counts


def fit_checkpoint(
    x: np.ndarray,
    data: Dataset,
    prices: Prices,
    k: int,
    settings: TrainSettings,
    embedding_model: str,
    progress: Progress = _no_progress,
) -> tuple[sk.SkarvelCheckpoint, dict[str, Any]]:
    """Fits a checkpoint with ``k`` clusters on normalised rows ``x`` (outcomes from ``data``).

    Returns the checkpoint and a record of what was done (estimator, times, calibration).
    """
    if x.shape[0] < k:
        raise InputError(data.source, f"fewer prompts ({x.shape[0]}) than clusters ({k})")
    used: dict[str, Any] = {"n_clusters": k, "n_rows": int(x.shape[0])}
    limits = require("threadpoolctl", "training").threadpool_limits
    t0 = time.perf_counter()
    for _ in progress([0], f"k-means, k={k}, {x.shape[0]} rows"):
        with limits(settings.threads):
            centers, clustering = fit_centers(x, k, settings)
    t1 = time.perf_counter()
    for _ in progress([0], "assigning with the engine"):
        ids, dist, sums, counts = _cluster_stats(x, data.outcomes, centers, k, settings.dtype)
    sizes = np.bincount(ids, minlength=k)
    price_avg = np.array([(prices[m][0] + prices[m][1]) / 2 for m in data.model_ids])
    if settings.cost_bias_range is not None:
        bias_range = settings.cost_bias_range
    else:
        rates = shrunk_error_rates(sums, counts, settings.prior_strength)
        bias_range = (0.0, calibrate_cost_bias(rates, price_avg, sizes, settings.calibration_share))
    t2 = time.perf_counter()
    silhouette = None
    for _ in progress([0], "silhouette"):
        with limits(settings.threads):
            silhouette = _silhouette(x, ids, settings.seed)
    t3 = time.perf_counter()
    metrics = {
        "n_samples": int(x.shape[0]),
        "cluster_sizes": [int(s) for s in sizes],
        "silhouette_score": silhouette,
        "inertia": float(np.sum(dist**2)),
    }
    checkpoint = checkpoint_from_sums(
        centers,
        sums,
        counts,
        data.model_ids,
        prices,
        embedding_model=embedding_model,
        prior_strength=settings.prior_strength,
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


def _silhouette(x: np.ndarray, ids: np.ndarray, seed: int) -> float | None:
    metrics = require("sklearn.metrics", "training")
    n_labels = len(np.unique(ids))
    if n_labels < 2 or n_labels >= x.shape[0]:
        return None
    sample = SILHOUETTE_SAMPLE if x.shape[0] > SILHOUETTE_SAMPLE else None
    try:
        return float(metrics.silhouette_score(x, ids, sample_size=sample, random_state=seed))
    except ValueError:  # a sample that happens to hold a single cluster
        return None


def train(
    data: Dataset,
    prices: Prices,
    embedding_model: str,
    settings: TrainSettings | None = None,
    progress: Progress = _no_progress,
) -> TrainResult:
    """Trains a checkpoint and judges it on a seeded held-out split.

    With a fixed ``n_clusters`` the checkpoint is fitted on the training split and evaluated
    on the held-out rows. With ``n_clusters="auto"`` every k of ``sweep`` is fitted on the
    training split and evaluated on the held-out rows; the k with the largest area (ties to
    the smaller k) is refitted on all rows. ``test_fraction`` 0 skips the evaluation.
    """
    s = settings or TrainSettings()
    x = prepared_embeddings(data.embeddings, s.normalization, s.dtype, data.embeddings_source)
    train_rows, test_rows = split_indices(data.n_prompts, s.test_fraction, s.seed)

    def too_few(k: int) -> InputError:
        held = f"; --test-fraction {s.test_fraction:g} holds out the rest" if len(test_rows) else ""
        return InputError(
            data.source,
            f"fewer prompts in the training split ({len(train_rows):,} of "
            f"{data.n_prompts:,}{held}) than clusters ({k:,})",
        )

    train_set, test_set = data.subset(train_rows), data.subset(test_rows)
    for part, name in ((train_set, "training split"),):
        empty = ~(~np.isnan(part.outcomes)).any(axis=0)
        if empty.any():
            bad = data.model_ids[int(np.argmax(empty))]
            raise InputError(data.source, f"model '{bad}' has no evaluated prompt in the {name}")

    def judge(cp: sk.SkarvelCheckpoint) -> dict[str, Any] | None:
        if len(test_rows) == 0:
            return None
        return evaluate(
            cp,
            x[test_rows],
            test_set.outcomes,
            threshold=s.threshold,
            normalized=True,
            progress=progress,
        )

    if s.n_clusters != "auto":
        k = int(s.n_clusters)
        if len(train_rows) < k:
            raise too_few(k)
        cp, used = fit_checkpoint(x[train_rows], train_set, prices, k, s, embedding_model, progress)
        used["fitted_on"] = "training split"
        t = time.perf_counter()
        evaluation = judge(cp)
        used["seconds"]["evaluation"] = round(time.perf_counter() - t, 3)
        return TrainResult(cp, evaluation, None, _with_split(used, train_rows, test_rows))

    if len(test_rows) == 0:
        raise InputError("--clusters", "auto needs a held-out split (--test-fraction > 0)")
    candidates = sorted({int(k) for k in s.sweep if 1 <= int(k) <= len(train_rows)})
    if not candidates:
        raise too_few(min(s.sweep))
    sweep: list[dict[str, Any]] = []
    best: tuple[float, int, dict[str, Any]] | None = None
    for k in progress(candidates, "choosing k"):
        cp, _ = fit_checkpoint(x[train_rows], train_set, prices, k, s, embedding_model)
        ev = judge(cp)
        assert ev is not None
        area = ev["area"] if ev["area"] is not None else -np.inf
        row = {
            "n_clusters": k,
            "area": ev["area"],
            "quality_at_0": ev["grid"][0]["quality"],
            "price_at_0": ev["grid"][0]["price"],
            "quality_at_1": ev["grid"][-1]["quality"],
            "price_at_1": ev["grid"][-1]["price"],
            "silhouette_score": cp.metrics.silhouette_score,
        }
        sweep.append(row)
        if best is None or area > best[0] + 1e-12:
            best = (area, k, ev)
    assert best is not None
    _, k, evaluation = best
    for row in sweep:
        row["chosen"] = row["n_clusters"] == k
    cp, used = fit_checkpoint(x, data, prices, k, s, embedding_model, progress)
    used["fitted_on"] = "all rows; k chosen on the held-out split"
    return TrainResult(cp, evaluation, sweep, _with_split(used, train_rows, test_rows))


def _with_split(
    used: dict[str, Any], train_rows: np.ndarray, test_rows: np.ndarray
) -> dict[str, Any]:
    used["n_train"] = len(train_rows)
    used["n_held_out"] = len(test_rows)
    return used
