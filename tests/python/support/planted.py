"""A tiny evaluation set with planted structure, shared by the skarvel package's tests.

Four topics in 16 dimensions, 60 prompts each. Outcomes are exact fractions per topic
(no sampling noise): "t/cheap" is nearly as good as the best on the easy topics 0 and 1
and poor on 2 and 3; "t/special" wins topics 2 and 3; "t/general" is dear and good
everywhere, best on the easy topics.
"""

from __future__ import annotations

import numpy as np

DIM = 16
PER_TOPIC = 60
EASY, HARD = (0, 1), (2, 3)
PRICES = {"t/cheap": (0.1, 0.1), "t/special": (1.0, 1.0), "t/general": (10.0, 10.0)}
# Share of correct answers per topic, per model (columns follow PRICES).
P_CORRECT = np.array(
    [
        [0.90, 0.60, 0.98],
        [0.90, 0.60, 0.98],
        [0.20, 0.95, 0.80],
        [0.20, 0.95, 0.80],
    ]
)


def centres(seed: int = 7) -> np.ndarray:
    c = np.random.default_rng(seed).normal(size=(len(P_CORRECT), DIM))
    return c / np.linalg.norm(c, axis=1, keepdims=True)


def planted_set(
    seed: int = 1, per_topic: int = PER_TOPIC
) -> tuple[np.ndarray, np.ndarray, list[str]]:
    """(embeddings (N, D) float32 with random lengths, outcomes (N, 3), model ids)."""
    rng = np.random.default_rng(seed)
    c = centres()
    topic = np.repeat(np.arange(len(c)), per_topic)
    x = c[topic] + rng.normal(scale=0.03, size=(len(topic), DIM))
    x *= rng.uniform(0.5, 3.0, size=(len(topic), 1))
    y = np.zeros((len(topic), len(PRICES)))
    for t in range(len(c)):
        rows = np.flatnonzero(topic == t)
        for j in range(len(PRICES)):
            good = rng.permutation(rows)[: round(P_CORRECT[t, j] * len(rows))]
            y[good, j] = 1.0
    order = rng.permutation(len(topic))
    return x[order].astype(np.float32), y[order], list(PRICES)


def write_prices_json(path, prices=None) -> None:
    import json

    doc = {m: {"input": i, "output": o} for m, (i, o) in (prices or PRICES).items()}
    path.write_text(json.dumps(doc))


def write_eval_files(folder):
    """The planted set (15 prompts a topic) as set.npz, as emb.npy + scores.csv, and its
    prices as prices.json in ``folder``; returns (embeddings, outcomes, model ids)."""
    x, y, ids = planted_set(per_topic=15)
    np.savez(folder / "set.npz", embeddings=x, outcomes=y, model_ids=np.array(ids))
    np.save(folder / "emb.npy", x)
    rows = [f"{i},{m},{y[i, j]:g}" for i in range(len(x)) for j, m in enumerate(ids)]
    (folder / "scores.csv").write_text("prompt_index,model_id,score\n" + "\n".join(rows))
    write_prices_json(folder / "prices.json")
    return x, y, ids


def round_robin_checkpoint(x, y, ids):
    """A checkpoint of 4 unit-axis centres whose error rates count prompt i in cluster
    i % 4: valid, cheap, and independent of how the prompts would route."""
    import skarvel

    return skarvel.checkpoint_from_sums(
        np.eye(4, x.shape[1]),
        *skarvel.cluster_outcome_sums(np.arange(len(x)) % 4, y, 4),
        ids,
        PRICES,
        embedding_model="e",
        prior_strength=10,
    )


def fitted_checkpoint(x, y, ids, *, prior_strength, cost_bias_range):
    """A checkpoint on the planted centres (l2), error rates from the prompts each centre
    is nearest to; returns it with (sums, counts, cluster sizes)."""
    import skarvel

    k_ids, _ = skarvel.assign_clusters(centres(), skarvel.normalize_rows(x, "l2"))
    sums, counts = skarvel.cluster_outcome_sums(k_ids, y, 4)
    sizes = np.bincount(k_ids, minlength=4)
    cp = skarvel.checkpoint_from_sums(
        centres(),
        sums,
        counts,
        ids,
        PRICES,
        embedding_model="e",
        prior_strength=prior_strength,
        clustering={"normalization": "l2"},
        cost_bias_range=cost_bias_range,
        metrics={"cluster_sizes": sizes.tolist()},
    )
    return cp, (sums, counts, sizes)
