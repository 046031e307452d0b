"""A tiny transformer-shaped encoder in ONNX, made with the onnx package's helper API.

The "encoder" is an embedding lookup: its output ``last_hidden_state`` (batch, tokens,
width) holds each token's row of a fixed matrix, the layout real exports have. With the
word-level tokenizer beside it ([CLS] text [SEP]), every expected embedding is a few rows
of ``matrix()`` pooled by hand.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import numpy as np

WORDS = ["route", "model", "prompt", "cheap", "large", "code", "poem", "math", "cat", "dog"]
SPECIAL = ["[PAD]", "[UNK]", "[CLS]", "[SEP]"]
VOCAB = {t: i for i, t in enumerate(SPECIAL + WORDS)}


def matrix(width: int = 8, seed: int = 5) -> np.ndarray:
    return np.random.default_rng(seed).normal(size=(len(VOCAB), width)).astype(np.float32)


def token_ids(text: str, max_length: int | None = None) -> list[int]:
    """[CLS] words [SEP], unknown words as [UNK], truncated to ``max_length`` in all."""
    ids = [VOCAB.get(w, VOCAB["[UNK]"]) for w in text.split()]
    if max_length is not None:
        ids = ids[: max_length - 2]
    return [VOCAB["[CLS]"], *ids, VOCAB["[SEP]"]]


def expected(
    text: str,
    *,
    width: int = 8,
    pooling: str = "mean",
    normalize: bool = True,
    max_length: int | None = None,
) -> np.ndarray:
    rows = matrix(width)[token_ids(text, max_length)]
    v = {"mean": rows.mean(axis=0), "cls": rows[0], "max": rows.max(axis=0)}[pooling]
    if normalize:
        v = v / max(float(np.linalg.norm(v)), 1e-12)
    return v.astype(np.float32)


def _tokenizer(folder: Path) -> None:
    from tokenizers import Tokenizer, models, pre_tokenizers, processors

    tok = Tokenizer(models.WordLevel(VOCAB, unk_token="[UNK]"))
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    tok.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]",
        special_tokens=[("[CLS]", VOCAB["[CLS]"]), ("[SEP]", VOCAB["[SEP]"])],
    )
    tok.save(str(folder / "tokenizer.json"))


def write_model(
    folder: Path,
    *,
    width: int = 8,
    pooled_output: bool = False,
    sentence_transformers: dict[str, Any] | None = None,
    tokenizer_limit: int | None = None,
    onnx_file: str = "onnx/model.onnx",
) -> Path:
    """Writes the folder: ``onnx_file``, tokenizer.json and optionally
    sentence-transformers' files (keys: pooling, normalize, max_seq_length)."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    folder.mkdir(parents=True, exist_ok=True)
    table = numpy_helper.from_array(matrix(width), name="table")
    inputs = [
        helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "tokens"])
        for n in ("input_ids", "attention_mask", "token_type_ids")
    ]
    nodes = [helper.make_node("Gather", ["table", "input_ids"], ["last_hidden_state"], axis=0)]
    outputs = [
        helper.make_tensor_value_info(
            "last_hidden_state", TensorProto.FLOAT, ["batch", "tokens", width]
        )
    ]
    if pooled_output:
        # An export that pools itself: the first token's row as "sentence_embedding".
        nodes.append(
            helper.make_node(
                "Gather", ["last_hidden_state", "zero"], ["sentence_embedding"], axis=1
            )
        )
        outputs = [
            helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, ["batch", width])
        ]
    graph = helper.make_graph(
        nodes,
        "tiny-encoder",
        inputs,
        outputs,
        initializer=[table, numpy_helper.from_array(np.array(0, dtype=np.int64), name="zero")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    path = folder / onnx_file
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))
    _tokenizer(folder)
    if tokenizer_limit is not None:
        (folder / "tokenizer_config.json").write_text(
            json.dumps({"model_max_length": tokenizer_limit})
        )
    st = sentence_transformers
    if st is not None:
        modules = [
            {"idx": 0, "name": "0", "path": "", "type": "sentence_transformers.models.Transformer"}
        ]
        if "pooling" in st:
            modules.append(
                {
                    "idx": 1,
                    "name": "1",
                    "path": "1_Pooling",
                    "type": "sentence_transformers.models.Pooling",
                }
            )
            pool = {
                "word_embedding_dimension": width,
                "pooling_mode_cls_token": st["pooling"] == "cls",
                "pooling_mode_mean_tokens": st["pooling"] == "mean",
                "pooling_mode_max_tokens": st["pooling"] == "max",
                "pooling_mode_mean_sqrt_len_tokens": st["pooling"] == "sqrt",
            }
            (folder / "1_Pooling").mkdir(exist_ok=True)
            (folder / "1_Pooling" / "config.json").write_text(json.dumps(pool))
        if st.get("normalize"):
            modules.append(
                {
                    "idx": 2,
                    "name": "2",
                    "path": "2_Normalize",
                    "type": "sentence_transformers.models.Normalize",
                }
            )
        (folder / "modules.json").write_text(json.dumps(modules))
        if "max_seq_length" in st:
            (folder / "sentence_bert_config.json").write_text(
                json.dumps({"max_seq_length": st["max_seq_length"], "do_lower_case": False})
            )
    return folder
