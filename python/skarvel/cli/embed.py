"""``skarvel embed``: the texts of a table embedded once, for reuse with --embeddings.

``--embeddings-cache DIR`` keeps each embedded table, keyed by the embedder and the texts
(``skarvel.cli._texts``), so a sweep over settings embeds its prompts once.
"""

from __future__ import annotations

import argparse

from skarvel.cli import options
from skarvel.errors import InputError

DESCRIPTION = (
    "Embed the texts of FILE (CSV, Parquet or JSON Lines) and write them as an (N, D) "
    "float32 .npy, rows in the table's prompt order."
)


def add_arguments(e: argparse.ArgumentParser) -> None:
    e.add_argument("file", metavar="FILE", help="the table of texts")
    options.text_options(e, prompts=False)
    options.output_option(e, "the embeddings", metavar="FILE.npy")
    options.no_progress_option(e)


def run(args: argparse.Namespace) -> int:
    import io

    import numpy as np

    from skarvel._io import check_outputs, write_files
    from skarvel._progress import bars
    from skarvel.cli._texts import embed_texts
    from skarvel.cli.status import SUCCESS
    from skarvel.prompts import read_prompts

    if not args.embedder:
        raise InputError("--embedder", "required (e.g. onnx:Xenova/all-MiniLM-L6-v2)")
    check_outputs({"--output": args.output}, {"FILE": args.file})
    table = read_prompts(args.file, args.text_column, scores=False)
    done = embed_texts(
        args.embedder, table.texts, args.embeddings_cache, bars(not args.no_progress)
    )
    buf = io.BytesIO()
    np.save(buf, done.vectors, allow_pickle=False)
    write_files([(args.output, buf.getvalue())])
    n, d = done.vectors.shape
    print(f"embedded {n:,} texts ({d} wide, embedder {done.name}) -> {args.output}")
    return SUCCESS
