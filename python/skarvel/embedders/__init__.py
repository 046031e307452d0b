"""Turning text into the embeddings a router is trained on and routes.

One package for every command that takes text (``train``, ``evaluate``, ``calibrate``,
``add-model``, ``embed``) and for ``serve``. Each kind of embedder is one module with
``OPTIONS`` (its URI options), ``create(uri)`` and the traits it declares (a URL target,
a ``#MODEL``, a width learnt from the endpoint), listed by name in ``_kinds.py``
(``KINDS`` holds the modules):

* ``onnx``: transformer encoders exported to ONNX (onnxruntime + tokenizers);
* ``static``: model2vec folders (tokenizers + safetensors);
* ``openai``: an OpenAI-compatible ``/v1/embeddings`` endpoint.

An embedder is named by a URI (``skarvel.embedders.uri``), e.g.
``onnx:Xenova/all-MiniLM-L6-v2?max_length=256``. Model-hub ids are fetched through
``huggingface_hub`` into its usual cache.

``build_embedder`` and the URI parser ask a kind's module what it takes and how it is
built (``_kinds.py``); neither names a kind.
"""

from __future__ import annotations

from types import ModuleType

from skarvel.embedders._base import (
    Embedder,
    EmbedderError,
    LocalEmbedder,
    ProbedEmbedder,
    mismatch,
    names_agree,
)
from skarvel.embedders._kinds import KIND_MODULES, kind_module, kind_of
from skarvel.embedders.uri import EmbedderURI, URIError, parse_uri, uri_from_table

# Adding a kind: one module with OPTIONS, create(uri) and its traits, and its line in
# _kinds.py.
KINDS: dict[str, ModuleType] = {kind: kind_module(kind) for kind in KIND_MODULES}


def create(uri: EmbedderURI) -> Embedder:
    """The embedder ``uri`` names (one of a kind that learns its width does not know it
    until ``build_embedder`` or ``probe``)."""
    return kind_of(uri.kind).create(uri)


async def build_embedder(uri: EmbedderURI) -> Embedder:
    """The embedder ``uri`` names, its width known (probed if need be)."""
    import asyncio

    if not kind_of(uri.kind).learns_width:
        # Loading a model reads (and may download) files: off the event loop.
        return await asyncio.to_thread(create, uri)
    emb = create(uri)
    try:
        if not isinstance(emb, ProbedEmbedder):
            raise TypeError(f"the {uri.kind} embedder learns its width but has no probe()")
        await emb.probe()
    except BaseException:
        await emb.aclose()
        raise
    return emb


def _is_model2vec(uri: EmbedderURI) -> bool:
    """Whether ``uri.target``'s config says model2vec (read before fetching weights that
    a static embedder could not use)."""
    from skarvel.embedders._hub import model_folder, read_json

    config = read_json(model_folder(uri.target, ["config.json"], "static", None) / "config.json")
    return isinstance(config, dict) and config.get("model_type") == "model2vec"


async def build_named(model: str) -> tuple[Embedder | None, str]:
    """The embedder a checkpoint's ``embedding.model`` names, when it is an ``onnx`` or
    ``static`` model that can be loaded (a folder, or a model-hub id in the cache or on
    the hub), with that model's own settings and answering to ``model``; else None and
    why not."""
    import asyncio

    problems = []
    for kind in ("onnx", "static"):
        try:
            parse_uri(f"{kind}:{model}", "the checkpoint's embedding.model")
            guess = EmbedderURI(kind, model, None, {"name": model})
            if kind == "static" and not await asyncio.to_thread(_is_model2vec, guess):
                problems.append("static: not a model2vec model")
                continue
            return await build_embedder(guess), ""
        except (EmbedderError, URIError) as exc:
            problems.append(f"{kind}: {exc}")
    return None, "; ".join(problems)


__all__ = [
    "KINDS",
    "Embedder",
    "EmbedderError",
    "EmbedderURI",
    "LocalEmbedder",
    "ProbedEmbedder",
    "URIError",
    "build_embedder",
    "build_named",
    "create",
    "mismatch",
    "names_agree",
    "parse_uri",
    "uri_from_table",
]
