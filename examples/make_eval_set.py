"""Generates a synthetic evaluation set for `skarvel train`, reproducibly.

    python examples/make_eval_set.py OUT_DIR        (make demo-train does this for you)

writes into OUT_DIR:
  eval.npz          6,000 prompts: embeddings (384 dims), outcomes (0/1, NaN where a model
                    was not run) of five models, model_ids
  test.npz          2,000 more prompts from the same topics, for `skarvel evaluate`, also
                    scored for the sixth model
  prices.toml       the five models' prices (USD per 1M input and output tokens)
  new_model.npy     400 prompts labelled for a sixth model, for `skarvel add-model` ...
  new_model.csv     ... as a long table (prompt_index, model_id, score)
  new_prices.json   the sixth model's price

Prompts are embeddings around topic centres, with random lengths (as unnormalised model
outputs have). Strengths depend on the topic: a cheap model is as good as the best on easy
topics, a code specialist wins two topics, an expensive generalist is strong everywhere,
and the sixth model is a maths specialist.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

import numpy as np

SEED = 20261216
DIM = 384
N_TRAIN, N_TEST, N_NEW = 6000, 2000, 400
NOT_RUN = 0.08  # share of (prompt, model) pairs without an outcome

TOPICS = [
    # name, share of prompts, easy?
    ("small talk", 0.16, True),
    ("summarisation", 0.14, True),
    ("translation", 0.10, True),
    ("code generation", 0.14, False),
    ("SQL", 0.10, False),
    ("math word problems", 0.12, False),
    ("contract questions", 0.12, False),
    ("logic puzzles", 0.12, False),
]

# model id: (input price, output price) per 1M tokens
PRICES = {
    "budget/flash-lite": (0.075, 0.30),
    "budget/mini": (0.15, 0.60),
    "coder/specialist-32b": (0.90, 0.90),
    "mid/balanced": (0.80, 4.00),
    "frontier/generalist": (3.00, 15.00),
}
NEW_MODEL = "math/prover"
NEW_PRICE = (1.20, 4.80)

# Probability of a correct answer per topic (rows follow TOPICS).
P_CORRECT = {
    "budget/flash-lite": [0.93, 0.91, 0.90, 0.42, 0.45, 0.30, 0.38, 0.25],
    "budget/mini": [0.92, 0.90, 0.89, 0.58, 0.60, 0.48, 0.55, 0.40],
    "coder/specialist-32b": [0.80, 0.75, 0.70, 0.95, 0.94, 0.60, 0.50, 0.55],
    "mid/balanced": [0.90, 0.88, 0.86, 0.75, 0.74, 0.68, 0.74, 0.62],
    "frontier/generalist": [0.93, 0.92, 0.91, 0.86, 0.85, 0.84, 0.90, 0.80],
}
NEW_P_CORRECT = [0.80, 0.75, 0.70, 0.70, 0.72, 0.96, 0.60, 0.94]


def topic_centres(rng: np.random.Generator) -> np.ndarray:
    c = rng.normal(size=(len(TOPICS), DIM))
    return c / np.linalg.norm(c, axis=1, keepdims=True)


def prompts(rng: np.random.Generator, centres: np.ndarray, n: int) -> tuple[np.ndarray, np.ndarray]:
    """(embeddings, topic of each prompt): noisy points around the topic centres."""
    shares = np.array([t[1] for t in TOPICS])
    topic = rng.choice(len(TOPICS), size=n, p=shares / shares.sum())
    x = centres[topic] + rng.normal(scale=0.02, size=(n, DIM))
    x *= rng.uniform(0.5, 2.0, size=(n, 1))  # embedding models do not all return unit vectors
    return x.astype(np.float32), topic


def outcomes(rng: np.random.Generator, topic: np.ndarray, table: list[list[float]]) -> np.ndarray:
    p = np.array(table).T[topic]  # (n, models)
    y = (rng.random(p.shape) < p).astype(np.float64)
    y[rng.random(p.shape) < NOT_RUN] = np.nan
    return y


def main(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(SEED)
    centres = topic_centres(rng)
    ids = list(PRICES)
    table = [P_CORRECT[m] for m in ids]
    # The test set also scores the sixth model, so a checkpoint with it added can be judged.
    for name, n, models in (("eval.npz", N_TRAIN, ids), ("test.npz", N_TEST, [*ids, NEW_MODEL])):
        x, topic = prompts(rng, centres, n)
        y = outcomes(rng, topic, table + [NEW_P_CORRECT] * (len(models) - len(ids)))
        np.savez(out / name, embeddings=x, outcomes=y, model_ids=np.array(models))
    lines = [f'["{m}"]\ninput = {i}\noutput = {o}\n' for m, (i, o) in PRICES.items()]
    (out / "prices.toml").write_text("\n".join(lines))

    x, topic = prompts(rng, centres, N_NEW)
    y = outcomes(rng, topic, [NEW_P_CORRECT])[:, 0]
    np.save(out / "new_model.npy", x)
    rows = ["prompt_index,model_id,score"]
    rows += [f"{i},{NEW_MODEL},{int(v)}" for i, v in enumerate(y) if not np.isnan(v)]
    (out / "new_model.csv").write_text("\n".join(rows) + "\n")
    (out / "new_prices.json").write_text(
        json.dumps({NEW_MODEL: {"input": NEW_PRICE[0], "output": NEW_PRICE[1]}}, indent=2) + "\n"
    )
    print(
        f"wrote {out}/: eval.npz ({N_TRAIN} prompts x {len(ids)} models), test.npz "
        f"({N_TEST}), prices.toml, new_model.npy + new_model.csv ({N_NEW} prompts for "
        f"{NEW_MODEL}), new_prices.json"
    )


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    main(Path(sys.argv[1]))
