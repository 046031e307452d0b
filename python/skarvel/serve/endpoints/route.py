"""``POST /v1/route``: decisions for embeddings (JSON, base64, raw float32 or .npy) or text."""

from __future__ import annotations

from typing import Any

from skarvel.serve.batching import BatchingEmbedder
from skarvel.serve.deciding import embed_and_route, embed_texts, route_rows
from skarvel.serve.inputs import (
    NPY_TYPES,
    RAW_FLOAT32,
    answer_format,
    embeddings_matrix,
    models_filter,
    query_options,
    raw_matrix,
    text_list,
)
from skarvel.serve.messages import (
    ApiError,
    finite_or_none,
    header,
    parse_json,
    read_body,
    send_json,
)
from skarvel.serve.operating import point_from_body
from skarvel.serve.routes import Headers
from skarvel.serve.state import Receive, Scope, Send, State

_INPUT_KEYS = ("embedding", "embeddings", "input")
_RAW_KINDS = {RAW_FLOAT32: "raw", **dict.fromkeys(NPY_TYPES, "npy")}


def _raw_kind(scope: Scope) -> str | None:
    """ "raw" or "npy" for a binary body, None for JSON (the default for any other type)."""
    ctype = header(scope, b"content-type")
    if ctype is None:
        return None
    return _RAW_KINDS.get(ctype.split(b";", 1)[0].strip().lower().decode("latin-1"))


async def decisions(state: State, scope: Scope, receive: Receive) -> tuple[int, dict[str, Any]]:
    cfg = state.cfg
    body = await read_body(scope, receive, cfg.max_body_bytes, cfg.client_timeout)
    loaded = state.current
    kind = _raw_kind(scope)
    if kind is None:
        doc = parse_json(body)
        raw = None
    else:
        doc = query_options(scope)
        raw = raw_matrix(body, kind, scope, loaded.dim, cfg.max_batch)
    point = await point_from_body(state, loaded, doc)
    models = models_filter(doc, loaded)
    columns = "format" in doc and answer_format(doc) == "columns"
    routed = None
    mix_keys: Any = None
    if raw is not None:
        x, single = raw, raw.ndim == 1
    else:
        keys = [k for k in _INPUT_KEYS if k in doc]
        if len(keys) != 1:
            raise ApiError(400, "give exactly one of 'embedding', 'embeddings' and 'input'")
        key = keys[0]
        if key == "input":
            texts = text_list(doc["input"], cfg.max_batch)
            single = isinstance(doc["input"], str)
            batcher = state.embedder if isinstance(state.embedder, BatchingEmbedder) else None
            if batcher is not None and not point.is_mix:
                # One embedding call and one engine call for every request of the batch.
                routed = await embed_and_route(
                    state, batcher, texts, loaded, point.cost_bias, models
                )
                x = routed.x
            else:
                x = await embed_texts(state, texts)
                if single:
                    x = x[0]
                # A mix routes each text by the text itself.
                mix_keys = (doc["input"] if single else texts) if point.is_mix else None
        else:
            x = embeddings_matrix(doc[key], key, loaded, cfg.max_batch)
            single = key == "embedding"
    if routed is None:
        dec = route_rows(state, loaded, x, point.cost_bias, models, point, mix_keys)
        start = 0
    else:
        dec, start = routed.decisions, routed.start
    if single and routed is None and not columns:
        state.metrics.decided(dec.selected_model)
        decision = {
            "selected_model": dec.selected_model,
            "alternatives": list(dec.alternatives),
            "cluster_id": int(dec.cluster_id),
            "cluster_distance": float(dec.cluster_distance),
            "expected_quality": finite_or_none(dec.expected_quality),
            "price": finite_or_none(dec.price),
        }
        if point.is_mix:  # which of the mix's two cost biases this prompt got
            decision["cost_bias"] = float(dec.cost_bias)
        return 200, {
            "object": "skarvel.decision",
            "checkpoint": loaded.short_id,
            "operating_point": point.as_json(),
            "decision": decision,
        }
    out: dict[str, Any] = {
        "object": "list",
        "checkpoint": loaded.short_id,
        "operating_point": point.as_json(),
    }
    if single and routed is None:  # one decision asked for in columns: columns of one
        selected: list[str | None] = [dec.selected_model or None]
        clusters, dist = [int(dec.cluster_id)], [float(dec.cluster_distance)]
        qual, price = [float(dec.expected_quality)], [float(dec.price)]
        index = [0 if dec.selected_model else -1]
        biases = [float(dec.cost_bias)]
        rows_x = x.reshape(1, -1)
    else:
        n = len(x)
        ids = dec.model_ids
        index = dec.model_index[start : start + n].tolist()
        clusters = dec.cluster_id[start : start + n].tolist()
        dist = dec.cluster_distance[start : start + n].tolist()
        qual = dec.expected_quality[start : start + n].tolist()
        price = dec.price[start : start + n].tolist()
        biases = dec.cost_biases[start : start + n].tolist()
        selected = [ids[m] if m >= 0 else None for m in index]
        rows_x = x
    state.metrics.count_decisions(selected)
    if columns:
        out["format"] = "columns"
        out["columns"] = {
            "selected_model": selected,
            "cluster_id": clusters,
            "cluster_distance": dist,
            "expected_quality": [finite_or_none(q) for q in qual],
            "price": [finite_or_none(v) for v in price],
        }
        if point.is_mix:
            out["columns"]["cost_bias"] = biases
        return 200, out
    rows = []
    for i, m in enumerate(index):
        rank = loaded.ranking(clusters[i], rows_x[i], biases[i], models) if m >= 0 else ()
        row = {
            "selected_model": selected[i],
            "alternatives": list(rank[1:]),
            "cluster_id": clusters[i],
            "cluster_distance": dist[i],
            "expected_quality": finite_or_none(qual[i]),
            "price": finite_or_none(price[i]),
        }
        if point.is_mix:
            row["cost_bias"] = biases[i]
        rows.append(row)
    if single:
        out["object"] = "skarvel.decision"
        out["decision"] = rows[0]
        return 200, out
    out["decisions"] = rows
    return 200, out


async def route(state: State, scope: Scope, receive: Receive, send: Send, extra: Headers) -> int:
    status, doc = await decisions(state, scope, receive)
    await send_json(send, status, doc, extra)
    return status
