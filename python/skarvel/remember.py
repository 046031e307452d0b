"""Remembered prompts: cells of their own for training prompts whose outcomes their
cluster does not foretell, placed so that only a near-duplicate of the prompt reaches them.

Evaluation sets repeat themselves, and so does traffic: the same question asked again,
a template filled in with one word changed. When a model got a prompt wrong, it very
likely gets its near-duplicate wrong too, and a cluster's rate (a mean over dozens of
different prompts) cannot say so. A remembered prompt is one more centre whose rates are
the prompt's own outcomes, with the rates of the cell it lies in worth ``strength``
prompts on top (so one prompt's luck does not decide alone).

Placing it: for unit-length rows (the "l2" normalisation) and a centre ``a u`` with ``u``
the prompt's unit direction and ``a`` >= 1,

    |q - a u|^2 = 1 + a^2 - 2 a (q . u),

so a unit query reaches it before its own cell's centre (at distance ``D``) exactly when
``q . u`` exceeds ``(1 + a^2 - D^2) / (2 a)``. Choosing ``a = s + sqrt(s^2 - 1 + D^2)``
puts that bound at the cosine similarity ``s`` for queries as far from their cell's
centre as the prompt is from its own: the remembered cell takes its near-duplicates and
leaves every other prompt where it was. The engine routes it unchanged, and the
checkpoint is an ordinary one with more centres.

Which prompts: those whose outcomes differ most from their cell's rates (the others would
not change a decision), at most ``budget``; near-duplicates among them share one cell.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from skarvel.engines import assign_clusters


@dataclass(frozen=True)
class Remembered:
    """Cells for remembered prompts: ``centers`` (R, d) and each model's share of right
    answers ``correct`` (R, M); ``prompts`` (R,) counts the training prompts behind each."""

    centers: np.ndarray
    correct: np.ndarray
    prompts: np.ndarray

    @property
    def n_cells(self) -> int:
        return int(self.centers.shape[0])


def _empty(d: int, m: int) -> Remembered:
    return Remembered(np.zeros((0, d)), np.zeros((0, m)), np.zeros(0, dtype=np.int64))


def remembered_cells(
    x: np.ndarray,
    outcomes: np.ndarray,
    centers: np.ndarray,
    correct: np.ndarray,
    ids: np.ndarray,
    budget: int,
    similarity: float,
    strength: float,
    dtype: str,
) -> Remembered:
    """At most ``budget`` remembered cells for unit-length training rows ``x`` (N, d) with
    ``outcomes`` (N, M; NaN where not evaluated), given the checkpoint's ``centers`` (K, d),
    their shares of right answers ``correct`` (K, M) and each row's cell ``ids`` (N,), as
    the engine assigns them. ``similarity`` is the cosine
    similarity from which a query counts as a near-duplicate, in (0, 1); ``strength`` what
    the cell's own rates are worth, in prompts."""
    n, d = x.shape
    m = outcomes.shape[1]
    if budget <= 0 or n == 0 or centers.shape[0] == 0:
        return _empty(d, m)
    y = np.asarray(outcomes, dtype=np.float64)
    seen = ~np.isnan(y)
    base = np.asarray(correct, dtype=np.float64)[ids]
    surprise = np.where(seen, np.abs(np.where(seen, y, 0.0) - base), 0.0).sum(axis=1)
    order = np.argsort(-surprise, kind="stable")
    order = order[surprise[order] > 0][:budget]
    if order.size == 0:
        return _empty(d, m)
    rows = np.asarray(x[order], dtype=np.float64)
    groups = _near_duplicate_groups(rows, similarity)
    n_groups = int(groups.max()) + 1
    direction = np.zeros((n_groups, d))
    np.add.at(direction, groups, rows)
    norm = np.linalg.norm(direction, axis=1)
    sums = np.zeros((n_groups, m))
    counts = np.zeros((n_groups, m))
    cell = np.zeros((n_groups, m))
    np.add.at(sums, groups, np.where(seen[order], y[order], 0.0))
    np.add.at(counts, groups, seen[order].astype(np.float64))
    np.add.at(cell, groups, base[order])
    prompts = np.bincount(groups, minlength=n_groups)
    cell /= prompts[:, None]
    keep = norm > 0
    u = direction[keep] / norm[keep, None]
    _, dist = assign_clusters(centers, u, dtype)
    d2 = dist * dist
    # A prompt already as close to its cell's centre as a near-duplicate would be is held
    # by that cell: a centre of its own could never be reached.
    reachable = d2 > 1.0 - similarity * similarity
    scale = similarity + np.sqrt(np.maximum(similarity * similarity - 1.0 + d2, 0.0))
    shares = (sums[keep] + strength * cell[keep]) / (counts[keep] + strength)
    return Remembered(
        (scale[:, None] * u)[reachable],
        np.clip(shares[reachable], 0.0, 1.0),
        prompts[keep][reachable],
    )


def _near_duplicate_groups(rows: np.ndarray, similarity: float) -> np.ndarray:
    """Group numbers for unit ``rows``: each row in turn, if not yet grouped, starts a group
    with every ungrouped row at least ``similarity`` like it."""
    n = rows.shape[0]
    groups = np.full(n, -1, dtype=np.int64)
    next_group = 0
    block = 1024
    for start in range(0, n, block):
        sims = rows[start : start + block] @ rows.T
        for i in range(start, min(start + block, n)):
            if groups[i] >= 0:
                continue
            members = (sims[i - start] >= similarity) & (groups < 0)
            members[i] = True
            groups[members] = next_group
            next_group += 1
    return groups
