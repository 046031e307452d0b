"""``onnx``: transformer encoders exported to ONNX, run with onnxruntime and tokenizers.

The folder (or model-hub id) holds ``onnx/model.onnx`` (or ``model.onnx``, or the file the
``file`` option names) and ``tokenizer.json``. Pooling, normalisation and the maximum
length come from the URI's options when given, else from sentence-transformers' files
when the folder has them (``modules.json``, ``1_Pooling/config.json``,
``sentence_bert_config.json``), else mean pooling, unit length and the tokenizer's limit
(``tokenizer_config.json``'s ``model_max_length``, at most the model's positions).

Options: ``max_length`` (tokens, longer texts are truncated), ``pooling`` (mean, cls,
max), ``normalize`` (true/false), ``threads`` (onnxruntime's intra-op threads; 0 = its
default), ``file`` (the .onnx file inside the folder), ``output`` (the output to pool),
``revision`` (of a model-hub id).
"""

from __future__ import annotations

import asyncio
import hashlib
import threading
from pathlib import Path
from typing import Any

import numpy as np

from skarvel.embedders._base import EmbedderError, require_module
from skarvel.embedders._hub import load_tokenizer, model_folder, read_json
from skarvel.embedders.uri import (
    EmbedderURI,
    OptionParser,
    bool_option,
    choice_option,
    int_option,
    text_option,
)

POOLINGS = ("mean", "cls", "max")
OPTIONS: dict[str, OptionParser] = {
    "max_length": int_option(1),
    "pooling": choice_option(*POOLINGS),
    "normalize": bool_option,
    "threads": int_option(0),
    "file": text_option,
    "output": text_option,
    "revision": text_option,
}
DEFAULT_BATCH_SIZE = 32
_ONNX_FILES = ("onnx/model.onnx", "model.onnx")
_SIDE_FILES = (
    "tokenizer.json",
    "tokenizer_config.json",
    "config.json",
    "modules.json",
    "sentence_bert_config.json",
    "*Pooling/config.json",
)
_ST_POOLING = {
    "pooling_mode_mean_tokens": "mean",
    "pooling_mode_cls_token": "cls",
    "pooling_mode_max_tokens": "max",
}


class _Unsupported:
    def __init__(self, path: Path, modes: list[str]) -> None:
        self.message = (
            f"{path}: unsupported pooling ({', '.join(modes) or 'none'}); the onnx embedder "
            "pools mean, cls or max (or give the pooling option)"
        )


# Tokenizer configs write "no limit" as a huge number.
_NO_LIMIT = 1_000_000


def _sentence_transformers(folder: Path) -> dict[str, Any]:
    """Pooling, normalisation and maximum length as sentence-transformers' files say."""
    found: dict[str, Any] = {}
    modules = read_json(folder / "modules.json")
    pooling_dir = "1_Pooling"
    if isinstance(modules, list):
        types = [str(m.get("type", "")) for m in modules if isinstance(m, dict)]
        found["normalize"] = any(t.endswith("Normalize") for t in types)
        for m in modules:
            if isinstance(m, dict) and str(m.get("type", "")).endswith("Pooling"):
                pooling_dir = str(m.get("path", pooling_dir))
    pool = read_json(folder / pooling_dir / "config.json")
    if isinstance(pool, dict):
        modes = [k for k, v in pool.items() if k.startswith("pooling_mode_") and v]
        known = [_ST_POOLING[m] for m in modes if m in _ST_POOLING]
        # Kept as the reason, raised only when no pooling option overrides the file.
        found["pooling"] = (
            known[0]
            if len(modes) == 1 and known
            else _Unsupported(folder / pooling_dir / "config.json", modes)
        )
    st = read_json(folder / "sentence_bert_config.json")
    if isinstance(st, dict) and isinstance(st.get("max_seq_length"), int):
        found["max_length"] = int(st["max_seq_length"])
    return found


def _tokenizer_limit(folder: Path) -> int | None:
    limits = []
    tc = read_json(folder / "tokenizer_config.json")
    if isinstance(tc, dict) and isinstance(tc.get("model_max_length"), int | float):
        if tc["model_max_length"] < _NO_LIMIT:
            limits.append(int(tc["model_max_length"]))
    cfg = read_json(folder / "config.json")
    if isinstance(cfg, dict) and isinstance(cfg.get("max_position_embeddings"), int):
        limits.append(int(cfg["max_position_embeddings"]))
    return min(limits) if limits else None


class OnnxEmbedder:
    """Batches of texts through a tokenizer, an ONNX encoder and a pooling step."""

    def __init__(self, uri: EmbedderURI) -> None:
        ort: Any = require_module("onnxruntime", "onnx")
        file = uri.option("file")
        patterns = [file] if file else list(_ONNX_FILES)
        folder = model_folder(uri.target, [*patterns, *_SIDE_FILES], "onnx", uri.option("revision"))
        model_path = next((folder / p for p in patterns if (folder / p).is_file()), None)
        if model_path is None:
            raise EmbedderError(
                f"{uri.target}: no {' or '.join(patterns)} (not an ONNX export; the onnx "
                "embedder reads an exported encoder)"
            )
        settings = _sentence_transformers(folder)
        settings.update(
            {k: uri.options[k] for k in ("pooling", "normalize", "max_length") if k in uri.options}
        )
        pooling = settings.get("pooling", "mean")
        if isinstance(pooling, _Unsupported):
            raise EmbedderError(pooling.message)
        self._pooling: str = pooling
        self._normalize: bool = bool(settings.get("normalize", True))
        limit = _tokenizer_limit(folder)
        max_length = settings.get("max_length", limit)
        if max_length is not None and limit is not None:
            max_length = min(int(max_length), limit)
        self._max_length: int | None = None if max_length is None else int(max_length)
        self._tokenizer = load_tokenizer(folder / "tokenizer.json", "onnx")
        if self._max_length is None:
            self._tokenizer.no_truncation()
        else:
            self._tokenizer.enable_truncation(self._max_length)
        pad = self._tokenizer.padding
        pad_id = int(pad["pad_id"]) if pad else 0
        pad_token = str(pad["pad_token"]) if pad else "[PAD]"
        self._tokenizer.enable_padding(pad_id=pad_id, pad_token=pad_token)
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = int(uri.option("threads", 0))
        opts.inter_op_num_threads = 1
        opts.log_severity_level = 3
        try:
            self._session = ort.InferenceSession(
                str(model_path), sess_options=opts, providers=["CPUExecutionProvider"]
            )
        except Exception as exc:  # onnxruntime raises its own exception types
            raise EmbedderError(
                f"{model_path}: cannot be loaded ({str(exc).splitlines()[0]})"
            ) from None
        self._inputs = [i.name for i in self._session.get_inputs()]
        if "input_ids" not in self._inputs:
            raise EmbedderError(f"{model_path}: the model has no input 'input_ids'")
        outputs = [o.name for o in self._session.get_outputs()]
        wanted = uri.option("output")
        if wanted is not None and wanted not in outputs:
            raise EmbedderError(f"{model_path}: no output '{wanted}' (has {', '.join(outputs)})")
        self._output = wanted or next(
            (o for o in ("last_hidden_state", "token_embeddings") if o in outputs), outputs[0]
        )
        self._batch_size = int(uri.option("batch_size", DEFAULT_BATCH_SIZE))
        # One model call at a time: the threads option is then the embedder's whole CPU
        # budget, however many requests wait (concurrent calls would each take as many).
        self._lock = threading.Lock()
        self._name = uri.name or (
            uri.target if not Path(uri.target).expanduser().is_dir() else folder.resolve().name
        )
        digest = hashlib.sha256(model_path.read_bytes()).hexdigest()[:16]
        self._identity = (
            f"onnx:{digest}:{self._pooling}:{self._normalize}:{self._max_length}:{self._output}"
        )
        self._dim = int(self.embed_sync(["dimension probe"]).shape[1])

    @property
    def name(self) -> str:
        return self._name

    @property
    def dim(self) -> int:
        return self._dim

    @property
    def identity(self) -> str:
        return self._identity

    @property
    def max_length(self) -> int | None:
        return self._max_length

    @property
    def pooling(self) -> str:
        return self._pooling

    @property
    def normalize(self) -> bool:
        return self._normalize

    def _run(self, texts: list[str]) -> np.ndarray:
        encodings = self._tokenizer.encode_batch(texts, add_special_tokens=True)
        ids = np.array([e.ids for e in encodings], dtype=np.int64)
        mask = np.array([e.attention_mask for e in encodings], dtype=np.int64)
        feeds: dict[str, np.ndarray] = {"input_ids": ids}
        if "attention_mask" in self._inputs:
            feeds["attention_mask"] = mask
        if "token_type_ids" in self._inputs:
            feeds["token_type_ids"] = np.array([e.type_ids for e in encodings], dtype=np.int64)
        try:
            with self._lock:
                (hidden,) = self._session.run([self._output], feeds)
        except Exception as exc:  # onnxruntime raises its own exception types
            raise EmbedderError(f"the ONNX model failed ({str(exc).splitlines()[0]})") from None
        hidden = np.asarray(hidden, dtype=np.float32)
        if hidden.ndim == 2:
            pooled = hidden
        elif hidden.ndim == 3 and hidden.shape[:2] == ids.shape:
            pooled = self._pool(hidden, mask)
        else:
            raise EmbedderError(
                f"the ONNX model's output '{self._output}' has shape {hidden.shape}, expected "
                "(batch, tokens, width) or (batch, width)"
            )
        if self._normalize:
            norms = np.linalg.norm(pooled, axis=1, keepdims=True)
            pooled = pooled / np.maximum(norms, np.float32(1e-12))
        return np.ascontiguousarray(pooled, dtype=np.float32)

    def _pool(self, hidden: np.ndarray, mask: np.ndarray) -> np.ndarray:
        if self._pooling == "cls":
            return hidden[:, 0, :]
        m = mask[:, :, None].astype(np.float32)
        if self._pooling == "max":
            return np.where(m > 0, hidden, np.float32(-1e9)).max(axis=1)
        total = (hidden * m).sum(axis=1)
        return total / np.maximum(m.sum(axis=1), np.float32(1e-9))

    def embed_sync(self, texts: list[str]) -> np.ndarray:
        """The (len(texts), dim) rows. Texts of like length share a batch: padding to the
        longest text of a batch costs time, and changes a row only by rounding."""
        if not texts:
            return np.zeros((0, getattr(self, "_dim", 0)), dtype=np.float32)
        order = sorted(range(len(texts)), key=lambda i: -len(texts[i]))
        parts = []
        for start in range(0, len(order), self._batch_size):
            chunk = order[start : start + self._batch_size]
            parts.append(self._run([texts[i] for i in chunk]))
        rows = np.concatenate(parts) if len(parts) > 1 else parts[0]
        out = np.empty_like(rows)
        out[np.asarray(order)] = rows
        return out

    async def embed(self, texts: list[str]) -> np.ndarray:
        return await asyncio.to_thread(self.embed_sync, texts)

    async def aclose(self) -> None:
        return None


def create(uri: EmbedderURI) -> OnnxEmbedder:
    return OnnxEmbedder(uri)
