"""Builds the example checkpoint shipped beside this script, reproducibly.

    python examples/make_checkpoint.py

writes examples/checkpoint.json and examples/checkpoint.msgpack: 12 clusters of
384-dimensional, L2-normalised centres (the size of a small sentence-embedding model) and
6 candidate models with list prices per million tokens and per-cluster error rates. The
numbers are synthetic but shaped like real ones: stronger models err less everywhere,
some topics are harder for everyone, and each model has its own strengths.
"""

from __future__ import annotations

import json
import pathlib

import numpy as np

import skarvel_core_ext as sk

SEED = 20240611
DIM = 384
HERE = pathlib.Path(__file__).resolve().parent

# What the prompts of each cluster were about; the checkpoint itself only numbers them.
CLUSTER_TOPICS = [
    "code generation",
    "debugging",
    "math word problems",
    "creative writing",
    "summarisation",
    "translation",
    "contract questions",
    "medical questions",
    "small talk",
    "JSON extraction",
    "SQL",
    "logic puzzles",
]

# model id: (USD per 1M input tokens, per 1M output tokens, overall error level)
MODELS = {
    "openai/gpt-4o": (2.50, 10.00, 0.10),
    "openai/gpt-4o-mini": (0.15, 0.60, 0.22),
    "anthropic/claude-3.5-sonnet": (3.00, 15.00, 0.09),
    "anthropic/claude-3.5-haiku": (0.80, 4.00, 0.18),
    "google/gemini-1.5-flash": (0.075, 0.30, 0.25),
    "meta-llama/llama-3.1-70b-instruct": (0.88, 0.88, 0.20),
}

# How hard each topic is for every model (added to each model's own level).
DIFFICULTY = [0.06, 0.10, 0.14, 0.02, -0.04, 0.00, 0.12, 0.15, -0.07, -0.02, 0.05, 0.18]


def build_document() -> dict:
    rng = np.random.default_rng(SEED)
    centers = rng.normal(size=(len(CLUSTER_TOPICS), DIM))
    centers /= np.linalg.norm(centers, axis=1, keepdims=True)

    models = []
    for model_id, (cost_in, cost_out, level) in MODELS.items():
        # Each model's own strengths and weaknesses per topic.
        quirks = rng.normal(scale=0.04, size=len(CLUSTER_TOPICS))
        rates = np.clip(level + np.array(DIFFICULTY) + quirks, 0.01, 0.95)
        models.append(
            {
                "model_id": model_id,
                "cost_per_1m_input_tokens": cost_in,
                "cost_per_1m_output_tokens": cost_out,
                "error_rates": rates.round(3).tolist(),
            }
        )

    sizes = rng.multinomial(48_000, rng.dirichlet(np.full(len(CLUSTER_TOPICS), 8.0)))
    return {
        "version": "2.0",
        "embedding": {
            "model": "sentence-transformers/all-MiniLM-L12-v2",
            "dtype": "float32",
            "trust_remote_code": False,
        },
        "clustering": {
            "n_clusters": len(CLUSTER_TOPICS),
            "random_state": SEED,
            "max_iter": 300,
            "n_init": 10,
            "algorithm": "lloyd",
            "normalization": "l2",
        },
        # Cost weight 0 at cost_bias 0 and 0.25 at cost_bias 1: the full price span then
        # counts as much as 25 points of error rate.
        "routing": {"cost_bias_min": 0.0, "cost_bias_max": 0.25},
        "models": models,
        "metrics": {
            "n_samples": int(sizes.sum()),
            "cluster_sizes": sizes.tolist(),
            "silhouette_score": 0.082,
            "inertia": 31_415.9,
        },
        "cluster_centers": centers.tolist(),
    }


def main() -> None:
    checkpoint = sk.SkarvelCheckpoint.from_json_string(json.dumps(build_document()))
    checkpoint.to_json_file(str(HERE / "checkpoint.json"))
    checkpoint.to_msgpack_file(str(HERE / "checkpoint.msgpack"))
    for name in ("checkpoint.json", "checkpoint.msgpack"):
        print(f"wrote examples/{name} ({(HERE / name).stat().st_size / 1024:.0f} KiB)")


if __name__ == "__main__":
    main()
