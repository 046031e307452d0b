"""Generates a small set of prompt texts with each model's scores, for `make demo-train`.

    python examples/make_prompt_set.py OUT_DIR

writes into OUT_DIR:
  prompts.csv        1,200 prompts (column "prompt") and one True/False score column per
                     model of examples/make_eval_set.py (empty where a model was not run)
  test_prompts.csv   400 more prompts from the same topics, also scored for the sixth model
  prices.toml        the five models' prices (USD per 1M input and output tokens)
  new_model.csv      300 prompts scored for the sixth model only, for `skarvel add-model`
  new_prices.json    the sixth model's price

Prompts are made from a few templates per topic with random fillers, so an embedding
model groups them by topic; the models' chances of a correct answer per topic are those
of make_eval_set.py.
"""

from __future__ import annotations

import csv
import json
import sys
from pathlib import Path

import numpy as np

from make_eval_set import NEW_MODEL, NEW_P_CORRECT, NEW_PRICE, NOT_RUN, P_CORRECT, PRICES, TOPICS

SEED = 20261231
N_TRAIN, N_TEST, N_NEW = 1200, 400, 300

FILL = [
    "the quarterly report",
    "my landlord",
    "a birthday party",
    "our new intern",
    "the API",
    "a red bicycle",
    "the museum",
    "an old friend",
    "the database",
    "my grandmother",
]
TEMPLATES = {
    "small talk": [
        "How was your weekend? I spent it with {f}.",
        "Tell me something nice about {f}.",
        "What do you think of {f}?",
        "Say hi to {f} for me!",
    ],
    "summarisation": [
        "Summarise this paragraph about {f} in two sentences.",
        "Give me the key points of the meeting notes on {f}.",
        "TL;DR of this long email about {f}, please.",
    ],
    "translation": [
        "Translate 'I will meet {f} tomorrow' into French.",
        "How do you say 'thank you, {f}' in Japanese?",
        "Translate this sentence about {f} into German and Spanish.",
    ],
    "code generation": [
        "Write a Python function that validates input from {f}.",
        "Implement a thread-safe LRU cache in Rust for {f}.",
        "Fix the segfault in this C code that parses {f}.",
    ],
    "SQL": [
        "Write a SQL query that counts orders per customer for {f}.",
        "Why is this JOIN on {f} so slow? Suggest an index.",
        "Convert this Excel formula about {f} into a SQL window function.",
    ],
    "math word problems": [
        "If {f} costs 12 dollars and tax is 8%, what is the total?",
        "A train leaves at 3pm at 80 km/h carrying {f}; when does it arrive?",
        "Solve for x: 3x + 7 = 22, explained for {f}.",
    ],
    "contract questions": [
        "Can my contract with {f} be terminated early?",
        "What does the indemnity clause in the lease with {f} mean?",
        "Is a verbal agreement with {f} legally binding?",
    ],
    "logic puzzles": [
        "Knights always tell the truth and knaves always lie; {f} says...",
        "Three boxes are mislabeled and one holds {f}; how many picks?",
        "Solve this Sudoku-like puzzle about {f} step by step.",
    ],
}


def texts(rng: np.random.Generator, n: int) -> tuple[list[str], np.ndarray]:
    shares = np.array([t[1] for t in TOPICS])
    topic = rng.choice(len(TOPICS), size=n, p=shares / shares.sum())
    out = []
    for i, t in enumerate(topic):
        template = rng.choice(TEMPLATES[TOPICS[t][0]])
        out.append(f"{template.format(f=rng.choice(FILL))} (#{i})")
    return out, topic


def write(
    path: Path,
    prompts: list[str],
    topic: np.ndarray,
    table: dict[str, list[float]],
    rng: np.random.Generator,
) -> None:
    with path.open("w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["prompt", *table])
        for text, t in zip(prompts, topic, strict=True):
            cells = []
            for p in table.values():
                cells.append("" if rng.random() < NOT_RUN else str(bool(rng.random() < p[t])))
            w.writerow([text, *cells])


def main(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(SEED)
    for name, n, table in (
        ("prompts.csv", N_TRAIN, P_CORRECT),
        ("test_prompts.csv", N_TEST, {**P_CORRECT, NEW_MODEL: NEW_P_CORRECT}),
        ("new_model.csv", N_NEW, {NEW_MODEL: NEW_P_CORRECT}),
    ):
        prompts, topic = texts(rng, n)
        write(out / name, prompts, topic, table, rng)
    lines = [f'["{m}"]\ninput = {i}\noutput = {o}\n' for m, (i, o) in PRICES.items()]
    (out / "prices.toml").write_text("\n".join(lines))
    (out / "new_prices.json").write_text(
        json.dumps({NEW_MODEL: {"input": NEW_PRICE[0], "output": NEW_PRICE[1]}}, indent=2) + "\n"
    )
    print(
        f"wrote {out}/: prompts.csv ({N_TRAIN} prompts x {len(PRICES)} models), "
        f"test_prompts.csv ({N_TEST}), new_model.csv ({N_NEW}, {NEW_MODEL}), prices"
    )


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_prompt_set.py OUT_DIR")
    main(Path(sys.argv[1]))
