"""Makes the reference vectors the ONNX embedder is compared with (run once, by hand).

sentence-transformers and torch are never dependencies of this project; this script runs
in a throwaway environment of its own (torch builds exist for other Python versions)::

    python3.11 -m venv st-venv
    st-venv/bin/pip install torch==2.13.0 sentence-transformers
    st-venv/bin/python tests/python/skarvel/data/minilm/make_reference.py

It writes ``prompts.json`` (the 20 prompts, several longer than the model's 256-token
limit), ``reference.npy`` (their 20 x 384 float32 vectors from
sentence-transformers/all-MiniLM-L6-v2) and ``speed.json`` (sentence-transformers' prompts
per second on 1 and 2 threads over ``speed_prompts()``, for bench/bench_embed.py).
"""

from __future__ import annotations

import json
import platform
import random
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
MODEL = "sentence-transformers/all-MiniLM-L6-v2"

_WORDS = (
    "route model prompt cost quality cluster embedding token answer question python "
    "matrix server latency budget summary translate poem invoice refund weather rocket "
    "garden recipe physics history proof lemma database index query cache kernel thread"
).split()


def prompts() -> list[str]:
    """The fixed prompts: short, mixed scripts and punctuation, and five long ones."""
    short = [
        "What is the capital of Norway?",
        "Write a haiku about a lighthouse in winter.",
        "Explain the difference between TCP and UDP in two sentences.",
        "def fib(n): return n if n < 2 else fib(n-1) + fib(n-2)  # make this faster",
        "Translate 'good morning, how are you?' into French and German.",
        "Summarise the causes of the First World War.",
        "¿Cuál es la mejor manera de aprender a programar?",
        "Прокомментируй этот код, пожалуйста.",
        "日本の首都はどこですか？",  # noqa: RUF001 - Japanese punctuation on purpose
        "SELECT name, COUNT(*) FROM orders GROUP BY name HAVING COUNT(*) > 10;",
        "Is 2**61 - 1 a prime number? Show your reasoning.",
        "A",
        "   leading and trailing spaces   ",
        "Emoji test 🚀🔥 and accents: café, naïve, Zürich.",
        "Give me three names for a bakery that sells only croissants.",
    ]
    rng = random.Random(26)
    long = [
        " ".join(rng.choice(_WORDS) for _ in range(n)) + "." for n in (300, 420, 600, 900, 1500)
    ]
    return short + long


def speed_prompts(n: int = 512) -> list[str]:
    """Prompts of 10 to 60 words for throughput figures (the same in the benchmark)."""
    rng = random.Random(7)
    return [" ".join(rng.choice(_WORDS) for _ in range(rng.randint(10, 60))) for _ in range(n)]


def main() -> None:
    import numpy as np
    import sentence_transformers
    import torch
    from sentence_transformers import SentenceTransformer

    model = SentenceTransformer(MODEL, device="cpu")
    texts = prompts()
    ref = model.encode(texts, batch_size=32, convert_to_numpy=True, normalize_embeddings=False)
    ref = np.asarray(ref, dtype=np.float32)
    assert ref.shape == (20, 384), ref.shape
    lengths = [len(model.tokenizer(t)["input_ids"]) for t in texts]
    (HERE / "prompts.json").write_text(
        json.dumps(texts, ensure_ascii=False, indent=1) + "\n", encoding="utf-8"
    )
    np.save(HERE / "reference.npy", ref)
    speed: dict[str, object] = {
        "model": MODEL,
        "sentence_transformers": sentence_transformers.__version__,
        "torch": torch.__version__,
        "python": platform.python_version(),
        "batch_size": 32,
        "prompts_per_second": {},
    }
    bench = speed_prompts()
    for threads in (1, 2):
        torch.set_num_threads(threads)
        model.encode(bench[:64], batch_size=32)
        best = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            model.encode(bench, batch_size=32)
            best = min(best, time.perf_counter() - t0)
        speed["prompts_per_second"][str(threads)] = round(len(bench) / best, 1)  # type: ignore[index]
    (HERE / "speed.json").write_text(json.dumps(speed, indent=1) + "\n", encoding="utf-8")
    print(f"token lengths: {lengths}", file=sys.stderr)
    print(json.dumps(speed), file=sys.stderr)


if __name__ == "__main__":
    main()
