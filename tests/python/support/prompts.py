"""Labelled prompts over the tiny encoder's vocabulary (support.tiny_onnx) and the wide CSV
table they are written as, shared by the tests of the text inputs and of the service that
embeds text."""

from __future__ import annotations

import csv
import random
from pathlib import Path
from typing import Any

from support import tiny_onnx

MODELS = ["acme/large", "acme/small"]
PRICES = {"acme/large": {"input": 10, "output": 30}, "acme/small": {"input": 0.5, "output": 0.5}}


def prompt_rows(n: int = 48) -> list[dict[str, Any]]:
    """Texts of the tiny vocabulary; 'acme/small' fails where 'code' or 'math' appear."""
    rng = random.Random(3)
    rows = []
    for i in range(n):
        words = [rng.choice(tiny_onnx.WORDS) for _ in range(rng.randint(2, 6))]
        hard = "code" in words or "math" in words
        rows.append(
            {
                "prompt_id": f"p{i}",
                "prompt": " ".join(words),
                "acme/large": rng.random() < 0.9,
                "acme/small": (rng.random() < 0.2) if hard else (rng.random() < 0.9),
            }
        )
    return rows


def write_wide_csv(path: Path, rows: list[dict[str, Any]], truth: bool = True) -> Path:
    with path.open("w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["prompt", *MODELS])
        for r in rows:
            w.writerow([r["prompt"], *(str(r[m]) if truth else int(r[m]) for m in MODELS)])
    return path
