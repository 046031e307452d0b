"""What the commands read: a checkpoint or an evaluation set named on the command line.

Bad input raises ``InputError`` naming the file or option, which ``skarvel.cli.main``
prints as one line with exit status 2.
"""

from __future__ import annotations

import argparse
from typing import TYPE_CHECKING, Any

import skarvel_core_ext as sk
from skarvel._progress import bars
from skarvel.errors import InputError

if TYPE_CHECKING:
    from skarvel.inputs import EvaluationSet


def load_checkpoint(path: str) -> sk.SkarvelCheckpoint:
    """The checkpoint file ``path``, validated, with finite cluster centres."""
    from skarvel.checkpoint_file import read_checkpoint

    try:
        return read_checkpoint(path)
    except IsADirectoryError:
        raise InputError(path, "is a folder, not a file") from None
    except FileNotFoundError:
        raise InputError(path, "no such file") from None


def input_files(
    args: argparse.Namespace, *, checkpoint: str | None = None
) -> dict[str, str | None]:
    """The files a command reads, by the option that names them (for ``check_outputs``)."""
    found: dict[str, str | None] = {} if checkpoint is None else {"the checkpoint": checkpoint}
    for option in ("data", "embeddings", "scores", "prompts", "prices"):
        found[f"--{option}"] = getattr(args, option, None)
    return found


def read_dataset(
    args: argparse.Namespace, checkpoint: sk.SkarvelCheckpoint | None = None
) -> EvaluationSet:
    """The evaluation set that ``args`` name (see ``options.data_options``); texts of
    --prompts are embedded with --embedder, or else with the model ``checkpoint`` names."""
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
    from skarvel.cli._texts import embed_texts
    from skarvel.inputs import EvaluationSet
    from skarvel.prompts import read_prompts

    for option in ("data", "embeddings", "scores"):
        if getattr(args, option, None) is not None:
            raise InputError(f"--{option}", "give either --prompts or --data/--embeddings/--scores")
    if not args.embedder and named is None:
        raise InputError("--prompts", "needs --embedder URI (e.g. onnx:Xenova/all-MiniLM-L6-v2)")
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
        from skarvel.validation import width_error

        problem = width_error("embeddings", data.embeddings.shape[1], checkpoint.feature_dim)
        raise InputError(embedding_source(args), str(problem))
