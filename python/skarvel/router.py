"""``Router``: a checkpoint and its engine behind one object that follows NumPy's conventions.

The extension's engines take exactly one array layout (C order, the engine's element type,
writable), ignore model ids they do not know and cannot be pickled. A ``Router`` accepts
any array-like NumPy accepts, applies the checkpoint's normalisation, refuses unknown model
ids, returns batch decisions as NumPy columns and pickles by the checkpoint's MessagePack
bytes. It is read-only after construction, so one router may serve many threads.
"""

from __future__ import annotations

import math
import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any, overload

import numpy as np

import skarvel_core_ext as sk
from skarvel.checkpoint_file import read_checkpoint
from skarvel.defaults import DEFAULT_COST_BIAS as DEFAULT_COST_BIAS  # also public here
from skarvel.defaults import NORMALIZATIONS
from skarvel.engines import engine_for
from skarvel.mixing import key_units, row_units, second_point
from skarvel.normalization import normalize_rows
from skarvel.scoring import model_prices
from skarvel.tradeoff import OperatingPoint
from skarvel.validation import (
    dimensions_error,
    dtype_error,
    nonfinite_error,
    nonfinite_rows,
    width_error,
)

# The longest list of model ids a repr or an error message spells out in full.
_SHOWN_IDS = 8

# What type checkers read off ``route``'s input: one embedding, or a batch of them.
type OneEmbedding = Sequence[float] | np.ndarray[tuple[int], np.dtype[Any]]
type EmbeddingBatch = Sequence[Sequence[float]] | np.ndarray[tuple[int, int], np.dtype[Any]]


@dataclass(frozen=True)
class Decision:
    """The router's decision for one embedding.

    ``selected_model`` is the best-ranked model and ``alternatives`` the other candidates,
    best first; ``cluster_id`` and ``cluster_distance`` the nearest cluster centre and the
    Euclidean distance to it; ``expected_quality`` is 1 minus the selected model's error
    rate in that cluster, ``price`` its ``cost_per_1m_tokens()`` (mean of the input and
    output price per 1M tokens); ``cost_bias`` is the cost bias the decision was made at.
    """

    selected_model: str
    alternatives: tuple[str, ...]
    cluster_id: int
    cluster_distance: float
    expected_quality: float
    price: float
    cost_bias: float


_new = object.__new__
_set = object.__setattr__


def _decision(
    selected_model: str,
    alternatives: tuple[str, ...],
    cluster_id: int,
    cluster_distance: float,
    expected_quality: float,
    price: float,
    cost_bias: float,
) -> Decision:
    """A ``Decision`` built without the dataclass's per-field frozen assignments, which
    took about half the router's own time per call."""
    d: Decision = _new(Decision)
    _set(
        d,
        "__dict__",
        {
            "selected_model": selected_model,
            "alternatives": alternatives,
            "cluster_id": cluster_id,
            "cluster_distance": cluster_distance,
            "expected_quality": expected_quality,
            "price": price,
            "cost_bias": cost_bias,
        },
    )
    return d


class Decisions:
    """The router's decisions for a batch, as NumPy columns of length n (one row per input).

    ``cluster_id`` (int32) and ``cluster_distance`` (the engine's dtype) are the nearest
    centre and the distance to it; ``model_index`` (int32) is the selected model's position
    in ``model_ids``, -1 where no model was a candidate; ``selected_models`` (object array
    of str, "" where -1) is built from those two on first access; ``expected_quality`` and
    ``price`` (float64, NaN where -1) are as for ``Decision``; ``cost_bias`` is the cost
    bias of the batch, and ``cost_biases`` each row's (they differ only for the rows that
    a mix of two operating points routes at its second cost bias).
    """

    __slots__ = (
        "_cluster_distance",
        "_cluster_id",
        "_cost_bias",
        "_cost_biases",
        "_expected_quality",
        "_model_ids",
        "_model_index",
        "_price",
        "_selected_models",
    )

    def __init__(
        self,
        cluster_id: np.ndarray,
        cluster_distance: np.ndarray,
        model_index: np.ndarray,
        model_ids: tuple[str, ...],
        expected_quality: np.ndarray,
        price: np.ndarray,
        cost_bias: float,
        cost_biases: np.ndarray | None = None,
    ) -> None:
        self._cost_biases = cost_biases
        self._cluster_id = cluster_id
        self._cluster_distance = cluster_distance
        self._model_index = model_index
        self._model_ids = model_ids
        self._expected_quality = expected_quality
        self._price = price
        self._cost_bias = cost_bias
        self._selected_models: np.ndarray | None = None

    def __len__(self) -> int:
        return int(self._cluster_id.shape[0])

    def __repr__(self) -> str:
        return f"Decisions(n={len(self)}, cost_bias={self._cost_bias!r})"

    @property
    def cluster_id(self) -> np.ndarray:
        """(n,) int32: the nearest cluster of each row."""
        return self._cluster_id

    @property
    def cluster_distance(self) -> np.ndarray:
        """(n,) float32 or float64 (the engine's dtype): the distance to that cluster's centre."""
        return self._cluster_distance

    @property
    def model_index(self) -> np.ndarray:
        """(n,) int32: the selected model's index in ``model_ids``; -1 where none."""
        return self._model_index

    @property
    def model_ids(self) -> tuple[str, ...]:
        """The checkpoint's model ids, in checkpoint order: the table of ``model_index``."""
        return self._model_ids

    @property
    def selected_models(self) -> np.ndarray:
        """(n,) object array of str: the selected model of each row ("" where none).

        Built on first access; the elements are the strings of ``model_ids`` themselves, so
        no string is created per row.
        """
        if self._selected_models is None:
            table = np.array([*self._model_ids, ""], dtype=object)
            # -1 picks the "" appended at the end of the table.
            self._selected_models = table[self._model_index]
        return self._selected_models

    @property
    def expected_quality(self) -> np.ndarray:
        """(n,) float64: 1 - the selected model's error rate in the row's cluster (NaN: none)."""
        return self._expected_quality

    @property
    def price(self) -> np.ndarray:
        """(n,) float64: the selected model's price per 1M tokens (mean of input and output)."""
        return self._price

    @property
    def cost_bias(self) -> float:
        """The cost bias the batch was routed at (a mix's first cost bias)."""
        return self._cost_bias

    @property
    def cost_biases(self) -> np.ndarray:
        """(n,) float64: the cost bias each row was routed at."""
        if self._cost_biases is None:
            self._cost_biases = np.full(len(self), self._cost_bias)
        return self._cost_biases


def _checked_bias(value: float) -> float:
    bias = float(value)
    if not math.isfinite(bias):
        raise ValueError(f"cost_bias must be a finite number, got {bias}")
    # 0 is the best quality, 1 the cheapest; the engine extrapolates beyond them (a negative
    # bias rewards price), which no caller of the router means.
    if not 0.0 <= bias <= 1.0:
        raise ValueError(f"cost_bias must be in [0, 1], got {bias:g}")
    return bias


def _id_list(ids: Iterable[str]) -> str:
    quoted = [f"'{m}'" for m in ids]
    if len(quoted) > _SHOWN_IDS:
        quoted = [*quoted[: _SHOWN_IDS - 1], f"... ({len(quoted)} in all)"]
    return ", ".join(quoted)


class Router:
    """A checkpoint and the engine of its precision, ready to route embeddings.

    Build one with ``Router.load(path)``, ``Router.from_bytes(data)`` or
    ``Router(checkpoint)``; the checkpoint is validated and ``Skarvel32`` or ``Skarvel64``
    is chosen by its dtype. ``route`` takes one embedding (1-D) or a batch (2-D) of raw
    embeddings from the checkpoint's embedding model, normalises them as the checkpoint
    records, and returns a ``Decision`` or ``Decisions``. ``cost_bias`` is the default cost
    bias of ``route`` calls that name none.

    Routers are immutable; they pickle, copy and deep-copy by the checkpoint's MessagePack
    bytes, so they pass through joblib, multiprocessing and Ray unchanged.
    """

    __slots__ = (
        "_checkpoint",
        "_cost_bias",
        "_dim",
        "_dtype",
        "_dtype_name",
        "_engine",
        "_index",
        "_model_ids",
        "_normalization",
        "_operating_point",
        "_price_rows",
        "_price_table",
        "_prices",
        "_quality_rows",
        "_quality_table",
    )

    _checkpoint: sk.SkarvelCheckpoint
    _cost_bias: float
    _dim: int
    _dtype: np.dtype[Any]
    _dtype_name: str
    _engine: sk.Skarvel32 | sk.Skarvel64
    _index: dict[str, int]
    _model_ids: tuple[str, ...]
    _normalization: str
    _operating_point: OperatingPoint | None
    _price_rows: tuple[float, ...]
    _price_table: np.ndarray
    _prices: np.ndarray
    _quality_rows: tuple[tuple[float, ...], ...]
    _quality_table: np.ndarray

    def __init__(
        self, checkpoint: sk.SkarvelCheckpoint, *, cost_bias: float = DEFAULT_COST_BIAS
    ) -> None:
        if not isinstance(checkpoint, sk.SkarvelCheckpoint):
            raise TypeError(
                f"Router needs a SkarvelCheckpoint, got {type(checkpoint).__name__}; "
                "use Router.load(path) or Router.from_bytes(data)"
            )
        checkpoint.validate()
        normalization = checkpoint.clustering.normalization
        if normalization not in NORMALIZATIONS:
            raise ValueError(
                f"the checkpoint's normalization '{normalization}' is none that this package "
                f"applies ({', '.join(NORMALIZATIONS)})"
            )
        model_ids = tuple(m.model_id for m in checkpoint.models)
        index: dict[str, int] = {}
        for j, m in enumerate(model_ids):
            if m in index:
                raise ValueError(
                    f"the checkpoint names model '{m}' twice; decisions could not tell the "
                    "two apart"
                )
            index[m] = j
        # Column M (one past the last model) holds NaN, so model index -1 reads it.
        rates = np.array([m.error_rates for m in checkpoint.models], dtype=np.float64).T
        quality = np.full((rates.shape[0], len(model_ids) + 1), np.nan)
        quality[:, :-1] = 1.0 - rates
        quality.setflags(write=False)
        prices = model_prices(checkpoint)
        prices.setflags(write=False)
        price_table = np.append(prices, np.nan)
        price_table.setflags(write=False)
        init = object.__setattr__
        init(self, "_checkpoint", checkpoint)
        init(self, "_cost_bias", _checked_bias(cost_bias))
        init(self, "_engine", engine_for(checkpoint))
        init(self, "_dim", int(checkpoint.feature_dim))
        init(self, "_dtype", np.dtype(checkpoint.dtype))
        init(self, "_dtype_name", str(checkpoint.dtype))
        init(self, "_normalization", normalization)
        init(self, "_model_ids", model_ids)
        init(self, "_index", index)
        init(self, "_prices", prices)
        init(self, "_price_table", price_table)
        init(self, "_price_rows", tuple(price_table.tolist()))
        init(self, "_quality_table", quality)
        init(self, "_quality_rows", tuple(tuple(row) for row in quality.tolist()))
        init(self, "_operating_point", None)

    # --- construction ------------------------------------------------------------------

    @classmethod
    def load(
        cls,
        path: str | os.PathLike[str],
        *,
        cost_bias: float | None = None,
        max_price: float | None = None,
        min_quality: float | None = None,
        quality_share: float | None = None,
    ) -> Router:
        """Loads a checkpoint file (".msgpack" or ".bin": MessagePack, anything else JSON).

        With ``max_price``, ``min_quality`` or ``quality_share`` (one of them, instead of
        ``cost_bias``) the router routes at the operating point ``cost_bias_for`` finds on
        the checkpoint's own curve and reports it as ``operating_point``; a ``cost_bias``
        passed to ``route`` still overrides it.

        Raises FileNotFoundError when there is no such file and ``InputError`` (a
        ValueError) naming the file when it holds no valid checkpoint; ValueError for an
        unreachable target.
        """
        checkpoint = read_checkpoint(path)
        return _at_target(cls, checkpoint, cost_bias, max_price, min_quality, quality_share)

    @classmethod
    def from_bytes(
        cls,
        data: bytes | bytearray | memoryview,
        *,
        cost_bias: float | None = None,
        max_price: float | None = None,
        min_quality: float | None = None,
        quality_share: float | None = None,
    ) -> Router:
        """A router from a checkpoint held in memory: MessagePack bytes (as written by
        ``SkarvelCheckpoint.to_msgpack_bytes``) or the UTF-8 bytes of a JSON checkpoint.
        The keywords are those of ``load``.

        Raises ``InputError`` (a ValueError) when the bytes hold no valid checkpoint.
        """
        checkpoint = read_checkpoint(data)
        return _at_target(cls, checkpoint, cost_bias, max_price, min_quality, quality_share)

    def cost_bias_for(
        self,
        *,
        max_price: float | None = None,
        min_quality: float | None = None,
        quality_share: float | None = None,
        embeddings: Any = None,
        outcomes: Any = None,
    ) -> OperatingPoint:
        """The cost bias that meets one target, with its step's price, quality and interval.

        ``max_price`` (USD per 1M tokens): the best-quality step at most that price;
        ``min_quality``: the cheapest step reaching it; ``quality_share``: the cheapest step
        reaching that share of the best single model's quality. The curve is the
        checkpoint's own (cluster sizes, error rates), or the one measured on labelled
        prompts when ``embeddings`` (N, D) and ``outcomes`` (N, M, checkpoint model order,
        NaN = not evaluated) are given (see ``skarvel.exact_curve``). The cost bias is the
        middle of the chosen step. Raises ValueError for an unreachable target, stating the
        reachable range.
        """
        from skarvel.curve import exact_curve
        from skarvel.tradeoff import operating_point

        if embeddings is None and outcomes is None:
            curve = exact_curve(self._checkpoint)
        else:
            curve = exact_curve(self._checkpoint, embeddings, outcomes)
        return operating_point(
            curve, max_price=max_price, min_quality=min_quality, quality_share=quality_share
        )

    # --- immutability and pickling -------------------------------------------------------

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"Router is immutable; cannot set '{name}'")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"Router is immutable; cannot delete '{name}'")

    def __reduce__(self) -> tuple[Any, tuple[bytes, float, OperatingPoint | None]]:
        return (
            _restore,
            (self._checkpoint.to_msgpack_bytes(), self._cost_bias, self._operating_point),
        )

    def __repr__(self) -> str:
        return (
            f"Router(clusters={self.n_clusters}, dim={self._dim}, dtype={self._dtype_name}, "
            f"models=[{_id_list(self._model_ids)}], normalization='{self._normalization}', "
            f"cost_bias={self._cost_bias!r})"
        )

    # --- properties ----------------------------------------------------------------------

    @property
    def checkpoint(self) -> sk.SkarvelCheckpoint:
        """The validated checkpoint the router was built from."""
        return self._checkpoint

    @property
    def model_ids(self) -> tuple[str, ...]:
        """The checkpoint's model ids, in checkpoint order."""
        return self._model_ids

    @property
    def prices(self) -> np.ndarray:
        """(M,) float64, read-only: each model's ``cost_per_1m_tokens()``, checkpoint order."""
        return self._prices

    @property
    def n_clusters(self) -> int:
        """The number of clusters."""
        return int(self._checkpoint.n_clusters)

    @property
    def dim(self) -> int:
        """The embedding width the checkpoint expects."""
        return self._dim

    @property
    def dtype(self) -> np.dtype[Any]:
        """The checkpoint's (and the engine's) element type: float32 or float64."""
        return self._dtype

    @property
    def normalization(self) -> str:
        """The normalisation applied to embeddings before routing ("l2" or "none")."""
        return self._normalization

    @property
    def embedding_model(self) -> str:
        """The embedding model the checkpoint was trained with."""
        return str(self._checkpoint.embedding_model)

    @property
    def cost_bias(self) -> float:
        """The cost bias of ``route`` calls that pass ``cost_bias=None``."""
        return self._cost_bias

    @property
    def operating_point(self) -> OperatingPoint | None:
        """The operating point the router was loaded at; None when chosen by ``cost_bias``."""
        return self._operating_point

    # --- routing -------------------------------------------------------------------------

    @overload
    def route(
        self,
        x: OneEmbedding,
        cost_bias: float | None = None,
        models: Iterable[str] | None = None,
        *,
        key: str | bytes | Iterable[str | bytes] | None = None,
        operating_point: OperatingPoint | None = None,
    ) -> Decision: ...

    @overload
    def route(
        self,
        x: EmbeddingBatch,
        cost_bias: float | None = None,
        models: Iterable[str] | None = None,
        *,
        key: str | bytes | Iterable[str | bytes] | None = None,
        operating_point: OperatingPoint | None = None,
    ) -> Decisions: ...

    @overload
    def route(
        self,
        x: Any,
        cost_bias: float | None = None,
        models: Iterable[str] | None = None,
        *,
        key: str | bytes | Iterable[str | bytes] | None = None,
        operating_point: OperatingPoint | None = None,
    ) -> Any: ...

    def route(
        self,
        x: Any,
        cost_bias: float | None = None,
        models: Iterable[str] | None = None,
        *,
        key: str | bytes | Iterable[str | bytes] | None = None,
        operating_point: OperatingPoint | None = None,
    ) -> Decision | Decisions:
        """Routes one embedding (1-D ``x``: returns a ``Decision``) or a batch (2-D ``x``:
        returns ``Decisions``).

        For type checkers the result follows the input: a sequence of numbers or a 1-D
        shaped array gives ``Decision``, a sequence of sequences or a 2-D shaped array
        ``Decisions``; an array whose shape the checker does not know gives ``Any``.
        ``route_one`` and ``route_batch`` say the shape in the call instead.

        ``x`` is any array-like of real numbers (read-only, memory-mapped, strided, lists,
        any float dtype); it is copied only when the engine cannot read it as it is or the
        checkpoint's normalisation needs a new array. ``cost_bias`` (default: the router's
        ``cost_bias``) trades quality (0) against price (1). ``models`` restricts the
        candidates to those ids; an id the checkpoint does not hold raises ValueError.

        Without ``cost_bias``, the router's operating point (or ``operating_point``, a
        point from ``cost_bias_for``) is used; when it is a mix of two cost biases, each
        prompt goes to one of them by a hash of its normalised embedding, or of ``key``
        (one str or bytes per embedding: a user or conversation id), so one prompt always
        gets the same model (``skarvel.mixing``).

        Raises ValueError for a width other than ``dim``, for rows holding NaN or
        infinite values (naming them) and for a cost_bias outside [0, 1], TypeError for
        non-numeric input.
        """
        point = operating_point if operating_point is not None else self._operating_point
        if cost_bias is not None:
            bias = _checked_bias(cost_bias)
            point = None
        elif operating_point is not None:
            bias = _checked_bias(operating_point.cost_bias)
        else:
            bias = self._cost_bias
        allowed = None if models is None else self._checked_filter(models)
        a = self._prepare(x)
        mixed = point is not None and point.is_mix
        if a.ndim == 2:
            if mixed:
                assert point is not None and point.mix_cost_bias is not None
                second = second_point(_units(a, key, a.shape[0]), point.mix_share)
                return self._route_mix(a, bias, point.mix_cost_bias, second, allowed)
            return self._route_many(a, bias, allowed)
        if mixed:
            assert point is not None and point.mix_cost_bias is not None
            if second_point(_units(a, key, 1), point.mix_share)[0]:
                bias = point.mix_cost_bias
        # One embedding: the engine's own call, kept lean (this path is per request).
        try:
            if allowed is None:
                r = self._engine.route(a, bias)
            else:
                r = self._engine.route(a, bias, allowed)
        except (RuntimeError, ValueError):
            _name_bad_rows(a)
            raise
        selected = r.selected_model
        cluster = r.cluster_id
        j = self._index.get(selected, -1)
        return _decision(
            selected,
            tuple(r.alternatives),
            cluster,
            r.cluster_distance,
            self._quality_rows[cluster][j],
            self._price_rows[j],
            bias,
        )

    def route_one(
        self,
        x: Any,
        cost_bias: float | None = None,
        models: Iterable[str] | None = None,
        *,
        key: str | bytes | None = None,
        operating_point: OperatingPoint | None = None,
    ) -> Decision:
        """``route`` for one embedding (1-D ``x``); ValueError for any other shape."""
        result = self.route(
            _with_dims(x, 1), cost_bias, models, key=key, operating_point=operating_point
        )
        assert isinstance(result, Decision)
        return result

    def route_batch(
        self,
        x: Any,
        cost_bias: float | None = None,
        models: Iterable[str] | None = None,
        *,
        key: Iterable[str | bytes] | None = None,
        operating_point: OperatingPoint | None = None,
    ) -> Decisions:
        """``route`` for a batch (2-D ``x``, one row per embedding); ValueError for any
        other shape."""
        result = self.route(
            _with_dims(x, 2), cost_bias, models, key=key, operating_point=operating_point
        )
        assert isinstance(result, Decisions)
        return result

    def _route_many(self, a: np.ndarray, bias: float, allowed: list[str] | None) -> Decisions:
        cluster, distance, index = self._columns(a, bias, allowed)
        return Decisions(
            cluster,
            distance,
            index,
            self._model_ids,
            self._quality_table[cluster, index],
            self._price_table[index],
            bias,
        )

    def _columns(
        self, a: np.ndarray, bias: float, allowed: list[str] | None
    ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        try:
            cluster, distance, index = self._engine.route_arrays(a, bias, allowed)
        except (RuntimeError, ValueError):
            with np.errstate(invalid="ignore"):
                _name_bad_rows(a)
            raise
        return cluster, distance, index

    def _route_mix(
        self,
        a: np.ndarray,
        bias: float,
        mix_bias: float,
        second: np.ndarray,
        allowed: list[str] | None,
    ) -> Decisions:
        """A batch routed at ``bias``, its rows ``second`` at ``mix_bias``."""
        if not second.any():
            return self._route_many(a, bias, allowed)
        cluster, distance, index = self._columns(a, bias, allowed)
        c2, d2, i2 = self._columns(np.ascontiguousarray(a[second]), mix_bias, allowed)
        cluster[second], distance[second], index[second] = c2, d2, i2
        biases = np.where(second, mix_bias, bias)
        return Decisions(
            cluster,
            distance,
            index,
            self._model_ids,
            self._quality_table[cluster, index],
            self._price_table[index],
            bias,
            biases,
        )

    def _checked_filter(self, models: Iterable[str]) -> list[str]:
        if isinstance(models, (str, bytes)):
            raise TypeError(
                f"models must be a list of model ids, not one {type(models).__name__}; "
                f"write models=[{models!r}]"
            )
        ids = list(models)
        if not ids:
            raise ValueError("models is empty; pass models=None to consider every model")
        wrong = [m for m in ids if not isinstance(m, str)]
        if wrong:
            raise TypeError(f"models must hold str model ids, got {type(wrong[0]).__name__}")
        unknown = list(dict.fromkeys(m for m in ids if m not in self._index))
        if unknown:
            raise ValueError(
                f"unknown model id(s) {_id_list(unknown)}; the checkpoint holds "
                f"{_id_list(self._model_ids)}"
            )
        return ids

    def _prepare(self, x: Any) -> np.ndarray:
        a = x if type(x) is np.ndarray else np.asarray(x)
        # The checks of skarvel.validation, inline: this path is per request.
        if a.ndim not in (1, 2):
            raise dimensions_error("embeddings", a.ndim, (1, 2))
        if a.dtype.kind not in "fiu":
            raise dtype_error("embeddings", a.dtype)
        width = a.shape[-1]
        if width != self._dim:
            raise width_error("embeddings", width, self._dim)
        if self._normalization != "none":
            if a.ndim == 2:
                # A row of infinities divides inf by inf; that row is named if routing fails.
                with np.errstate(invalid="ignore"):
                    return normalize_rows(a, self._normalization, self._dtype_name)
            return normalize_rows(a, self._normalization, self._dtype_name)
        if a.dtype == self._dtype and a.flags.c_contiguous and a.flags.writeable:
            return a
        out = normalize_rows(a, "none", self._dtype_name)
        # The engine refuses read-only memory, which "none" hands back unchanged.
        return out if out.flags.writeable else out.copy()


def _with_dims(x: Any, ndim: int) -> Any:
    """``x`` when it has ``ndim`` dimensions (as an array), else ``EmbeddingError``."""
    a = x if type(x) is np.ndarray else np.asarray(x)
    if a.ndim != ndim:
        raise dimensions_error("embeddings", a.ndim, (ndim,))
    return a


def _units(a: np.ndarray, key: Any, n: int) -> np.ndarray:
    """Each prompt's place in [0, 1) for mixing: from ``key`` (one str or bytes per row)
    when given, else from the prepared rows themselves."""
    if key is None:
        return row_units(a)
    keys = [key] if isinstance(key, (str, bytes, bytearray, memoryview)) else list(key)
    if len(keys) != n:
        raise ValueError(
            f"key must give one key per embedding: {n} embedding(s), {len(keys)} key(s)"
        )
    return key_units(keys)


def _name_bad_rows(a: np.ndarray) -> None:
    """Raises ``EmbeddingError`` naming the rows of ``a`` that hold NaN or infinite values,
    if any."""
    if a.ndim == 1:
        if not np.isfinite(a).all():
            raise nonfinite_error("embedding", ())
        return
    bad = nonfinite_rows(a)
    if bad.size:
        raise nonfinite_error("embeddings", bad.tolist())


def _at_target(
    cls: type[Router],
    checkpoint: sk.SkarvelCheckpoint,
    cost_bias: float | None,
    max_price: float | None,
    min_quality: float | None,
    quality_share: float | None,
) -> Router:
    """A router at ``cost_bias``, or at the operating point of the one target given."""
    targets = (max_price, min_quality, quality_share)
    if all(t is None for t in targets):
        return cls(checkpoint, cost_bias=DEFAULT_COST_BIAS if cost_bias is None else cost_bias)
    if cost_bias is not None:
        raise ValueError("give either cost_bias or a target (max_price, min_quality, ...)")
    router = cls(checkpoint)
    op = router.cost_bias_for(
        max_price=max_price, min_quality=min_quality, quality_share=quality_share
    )
    object.__setattr__(router, "_cost_bias", op.cost_bias)
    object.__setattr__(router, "_operating_point", op)
    return router


def _restore(data: bytes, cost_bias: float, operating_point: OperatingPoint | None) -> Router:
    """Rebuilds a pickled router (see ``Router.__reduce__``)."""
    router = Router(sk.SkarvelCheckpoint.from_msgpack_bytes(data), cost_bias=cost_bias)
    object.__setattr__(router, "_operating_point", operating_point)
    return router
