"""Routing demo: load the example checkpoint, build an engine, route a few prompts.

    make demo        (or: python examples/demo.py after `make install`)

The "prompts" are embeddings: noisy copies of some cluster centres, standing in for what
an embedding model would return for real prompts on those topics.
"""

from __future__ import annotations

import pathlib
import time

import numpy as np

import skarvel_core_ext as sk
from make_checkpoint import CLUSTER_TOPICS, SEED

HERE = pathlib.Path(__file__).resolve().parent
BIASES = (0.0, 0.5, 1.0)


def rule(title: str) -> None:
    print(f"\n{title}\n{'-' * len(title)}")


def short(model_id: str) -> str:
    return model_id.split("/", 1)[-1]


def noisy_copies(
    centers: np.ndarray, clusters: list[int], rng: np.random.Generator, noise: float = 0.035
) -> np.ndarray:
    """Unit vectors near the given centres, as float32 like an embedding model returns."""
    x = centers[clusters] + rng.normal(scale=noise, size=(len(clusters), centers.shape[1]))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.astype(np.float32)


def main() -> None:
    print(f"skarvel_core_ext {sk.__version__}: {sk.__doc__}")

    checkpoint = sk.load_checkpoint(str(HERE / "checkpoint.msgpack"))
    from_json = sk.load_checkpoint(str(HERE / "checkpoint.json"))
    assert checkpoint.to_json_string() == from_json.to_json_string()
    checkpoint.validate()  # MessagePack readers leave validation to the caller

    rule("Checkpoint")
    print("files        examples/checkpoint.msgpack and examples/checkpoint.json (identical)")
    print(
        f"clusters     {checkpoint.n_clusters} x {checkpoint.feature_dim} dims, "
        f"{checkpoint.dtype}, embedding model {checkpoint.embedding_model}"
    )
    print(
        f"trained on   {checkpoint.metrics.n_samples} prompts, "
        f"silhouette {checkpoint.silhouette_score:.3f}"
    )
    print(
        f"cost bias    {checkpoint.routing.cost_bias_min:g} (quality first) .. "
        f"{checkpoint.routing.cost_bias_max:g} (cost weighs most)"
    )

    rule("Models (USD per 1M tokens)")
    width = max(len(m.model_id) for m in checkpoint.models)
    print(f"{'model':<{width}}  {'input':>7} {'output':>7} {'average':>8}  mean error")
    for m in checkpoint.models:
        print(
            f"{m.model_id:<{width}}  {m.cost_per_1m_input_tokens:7.3f} "
            f"{m.cost_per_1m_output_tokens:7.2f} {m.cost_per_1m_tokens():8.3f}  "
            f"{np.mean(m.error_rates):10.3f}"
        )

    engine = sk.Skarvel32.from_checkpoint(checkpoint)
    # Not the checkpoint's own seed: that stream produced the centres themselves.
    rng = np.random.default_rng(SEED + 1)
    clusters = [0, 3, 6, 8, 9, 11]
    prompts = noisy_copies(checkpoint.cluster_centers, clusters, rng)

    def table(title: str, models: list[str]) -> None:
        rule(title)
        print(
            f"{'prompt about':<20} {'cluster':>7} {'dist':>6}   "
            + "".join(f"{f'cost_bias={b:g}':<26}" for b in BIASES)
        )
        for topic, embedding in zip((CLUSTER_TOPICS[c] for c in clusters), prompts, strict=True):
            results = [engine.route(embedding, cost_bias=b, models=models) for b in BIASES]
            first = results[0]
            print(
                f"{topic:<20} {first.cluster_id:>7} {first.cluster_distance:6.3f}   "
                + "".join(f"{short(r.selected_model):<26}" for r in results)
            )

    table("Routing decisions, all models", [])
    allowed = ["openai/gpt-4o", "openai/gpt-4o-mini", "anthropic/claude-3.5-haiku"]
    table(f"Restricted to {', '.join(short(m) for m in allowed)}", allowed)

    result = engine.route(prompts[2], cost_bias=0.5)
    print(f"\nOne result in full: {result!r}")
    print(f"  selected     {result.selected_model}")
    print(f"  alternatives {', '.join(result.alternatives)}")

    rule("route_batch: 10,000 prompts spread over all topics")
    batch = noisy_copies(
        checkpoint.cluster_centers, list(rng.integers(0, checkpoint.n_clusters, 10_000)), rng
    )
    for bias in BIASES:
        start = time.perf_counter()
        results = engine.route_batch(batch, cost_bias=bias)
        elapsed = time.perf_counter() - start
        picks: dict[str, int] = {}
        for r in results:
            picks[r.selected_model] = picks.get(r.selected_model, 0) + 1
        share = ", ".join(
            f"{short(m)} {100 * n / len(results):.0f}%"
            for m, n in sorted(picks.items(), key=lambda kv: -kv[1])
        )
        print(f"cost_bias={bias:<3g}  {1e6 * elapsed / len(results):5.2f} us/prompt   {share}")


if __name__ == "__main__":
    main()
