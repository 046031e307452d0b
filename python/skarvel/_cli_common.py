"""What the commands of ``skarvel`` share: the options that name an evaluation set, and
reading a checkpoint or an evaluation set named on the command line.

Bad input raises ``InputError`` naming the file or option, which ``skarvel.cli.main``
prints as one line with exit status 2.
"""

from __future__ import annotations

import argparse
from typing import TYPE_CHECKING, Any

import numpy as np

import skarvel_core_ext as sk
from skarvel._progress import bars
from skarvel.errors import InputError

if TYPE_CHECKING:
    from skarvel.inputs import EvaluationSet


def data_options(p: argparse.ArgumentParser, what: str = "evaluation set") -> None:
    """Adds --data, or --embeddings with --scores, or --prompts with --embedder, to ``p``."""
    from skarvel._cli_embed import text_options

    g = p.add_argument_group(
        f"{what} (either --data, or --embeddings with --scores, or --prompts with --embedder)"
    )
    g.add_argument("--data", metavar="FILE.npz", help="arrays embeddings, outcomes, model_ids")
    g.add_argument("--embeddings", metavar="FILE.npy", help="(N, D) prompt embeddings")
    g.add_argument(
        "--scores",
        metavar="FILE",
        help="CSV or Parquet with prompt_index, model_id, score (True/False read as 1/0)",
    )
    text_options(g)


def load_checkpoint(path: str) -> sk.SkarvelCheckpoint:
    """The checkpoint file ``path``, validated, with finite cluster centres."""
    from skarvel.inputs import regular_file_size

    regular_file_size(path)
    try:
        cp = sk.load_checkpoint(path)
        cp.validate()
    except (RuntimeError, ValueError, IndexError, OverflowError) as exc:
        raise InputError(path, f"not a valid checkpoint ({exc})") from None
    except MemoryError:
        raise InputError(path, "too large to load into memory") from None
    # MessagePack can carry NaN centres, which no row is nearest to.
    if not np.isfinite(np.asarray(cp.cluster_centers)).all():
        raise InputError(path, "not a valid checkpoint (cluster centres hold NaN or infinity)")
    return cp


def read_dataset(
    args: argparse.Namespace, checkpoint: sk.SkarvelCheckpoint | None = None
) -> EvaluationSet:
    """The evaluation set that ``args`` name (see ``data_options``); texts of --prompts are
    embedded with --embedder, or else with the model ``checkpoint`` names."""
    from skarvel.inputs import load_dataset

    show = bars(not getattr(args, "no_progress", False))
    prompts = getattr(args, "prompts", None)
    if prompts is not None:
        named = None if checkpoint is None else str(checkpoint.embedding.model)
        return _read_prompts(args, prompts, show, named)
    if getattr(args, "embedder", None) is not None:
        raise InputError("--embedder", "embeds --prompts; give --prompts FILE with it")
    for _ in show([0], f"reading {args.data or args.scores}"):
        data = load_dataset(args.data, args.embeddings, args.scores)
    return data


def _read_prompts(
    args: argparse.Namespace, path: str, show: Any, named: str | None
) -> EvaluationSet:
    from skarvel._cli_embed import embed_texts
    from skarvel.inputs import EvaluationSet
    from skarvel.prompts import read_prompts

    for option in ("data", "embeddings", "scores"):
        if getattr(args, option, None) is not None:
            raise InputError(f"--{option}", "give either --prompts or --data/--embeddings/--scores")
    if not args.embedder and named is None:
        raise InputError("--prompts", "needs --embedder SPEC (e.g. onnx:Xenova/all-MiniLM-L6-v2)")
    for _ in show([0], f"reading {path}"):
        table = read_prompts(path, args.text_column)
    done = embed_texts(args.embedder, table.texts, args.embeddings_cache, show, named)
    return EvaluationSet(
        done.vectors, table.outcomes, table.model_ids, path, path, embedding_model=done.name
    )


def embedding_source(args: argparse.Namespace) -> str:
    """The file the embeddings came from, for messages."""
    return str(args.data or args.embeddings or getattr(args, "prompts", None))


def check_width(
    data: EvaluationSet, checkpoint: sk.SkarvelCheckpoint, args: argparse.Namespace
) -> None:
    """Refuses embeddings whose width is not the checkpoint's."""
    if data.embeddings.shape[1] != checkpoint.feature_dim and data.embedding_model is not None:
        raise InputError(
            f"--embedder {args.embedder}" if args.embedder else "--prompts",
            f"the embedder '{data.embedding_model}' gives width {data.embeddings.shape[1]}, "
            f"the checkpoint expects {checkpoint.feature_dim}",
        )
    if data.embeddings.shape[1] != checkpoint.feature_dim:
        raise InputError(
            embedding_source(args),
            f"shape mismatch: embeddings have {data.embeddings.shape[1]} columns, "
            f"the checkpoint {checkpoint.feature_dim}",
        )
