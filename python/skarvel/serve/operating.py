"""The point a request is served at: the cost bias it routes with, from its body, its
model name or the service's default."""

from __future__ import annotations

import asyncio
import math
from dataclasses import dataclass, field
from typing import Any

from skarvel.mixing import key_units
from skarvel.serve.loaded import LoadedCheckpoint
from skarvel.serve.messages import ApiError, finite_or_none
from skarvel.serve.state import State

OPERATING_TARGETS = ("cost_bias", "max_price", "min_quality")


@dataclass
class ServedPoint:
    """The cost bias a request routes with, where it came from, and what its answer shows.

    Not ``skarvel.tradeoff.OperatingPoint``, a point read off a curve (which this is built
    from with ``from_curve_point`` when a target names one): a request may also name a
    bare cost bias, which has no interval, price or quality to show (None, and absent from
    the answer, where a curve's unknown price is NaN, shown as null); ``target`` is the
    label answers and headers show (``default``, ``cost_bias=0.3``, ``budget``,
    ``max_price``, ...); and a mix sends each prompt one way by its key
    (``bias_for_key``). ``for_router`` gives the curve's form back for ``Router.route``.
    """

    cost_bias: float
    target: str
    interval: tuple[float, float] | None = None
    price: float | None = None
    quality: float | None = None
    # A mix: this share of the prompts goes to mix_cost_bias, each prompt always one way.
    mix_cost_bias: float | None = None
    mix_share: float = 0.0

    @property
    def is_mix(self) -> bool:
        return self.mix_cost_bias is not None and self.mix_share > 0.0

    def bias_for_key(self, key: str) -> float:
        """The cost bias of the prompt identified by ``key`` (a user or the prompt's text)."""
        if not self.is_mix:
            return self.cost_bias
        assert self.mix_cost_bias is not None
        return self.mix_cost_bias if key_units([key])[0] < self.mix_share else self.cost_bias

    def for_router(self) -> Any:
        """The same point as ``Router.route`` takes it (built once: a point never changes)."""
        if self._point is not None:
            return self._point
        from skarvel.tradeoff import OperatingPoint

        b = self.cost_bias
        self._point = OperatingPoint(
            b,
            self.interval or (b, b),
            math.nan if self.price is None else self.price,
            math.nan if self.quality is None else self.quality,
            self.target,
            self.mix_cost_bias,
            self.mix_share,
        )
        return self._point

    _json: dict[str, Any] | None = field(default=None, repr=False, compare=False)
    _point: Any = field(default=None, repr=False, compare=False)

    @classmethod
    def from_curve_point(cls, op: Any, target: str | None = None) -> ServedPoint:
        """The served form of a curve's ``skarvel.tradeoff.OperatingPoint`` (its own
        target unless ``target`` relabels it)."""
        lo, hi = op.cost_bias_interval
        return cls(
            float(op.cost_bias),
            str(op.target) if target is None else target,
            (float(lo), float(hi)),
            float(op.price),
            float(op.quality),
            None if not op.is_mix else float(op.mix_cost_bias),
            float(op.mix_share) if op.is_mix else 0.0,
        )

    def as_json(self) -> dict[str, Any]:
        """The point as answers show it (built once: a point is never changed)."""
        if self._json is not None:
            return self._json
        out: dict[str, Any] = {"cost_bias": self.cost_bias, "target": self.target}
        if self.is_mix:
            out["mix"] = {"cost_bias": self.mix_cost_bias, "share": self.mix_share}
        if self.interval is not None:
            out["cost_bias_interval"] = list(self.interval)
        if self.price is not None:
            out["price"] = finite_or_none(self.price)
        if self.quality is not None:
            out["quality"] = finite_or_none(self.quality)
        self._json = out
        return out


def _number(doc: dict[str, Any], key: str) -> float | None:
    value = doc.get(key)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int | float) or not math.isfinite(value):
        raise ApiError(400, f"'{key}' must be a finite number", param=key)
    return float(value)


# The default operating point of the checkpoint served last, with its JSON: most requests
# name none, and a checkpoint's default never changes while it is loaded.
_default: tuple[LoadedCheckpoint | None, ServedPoint] = (None, ServedPoint(0.0, "default"))


def default_point(loaded: LoadedCheckpoint) -> ServedPoint:
    """Where a request that names no point is served: the cost bias the service was
    started with, or the step or mix of its target on the checkpoint's curve."""
    global _default
    cached, point = _default
    if cached is not loaded:
        if loaded.default_point is not None:  # started at a target: its step or mix
            point = ServedPoint.from_curve_point(loaded.default_point)
        else:
            point = ServedPoint(float(loaded.router.cost_bias), "default")
        point.as_json()
        _default = (loaded, point)
    return point


async def operating_point_for(
    state: State, loaded: LoadedCheckpoint, target: str | None, value: float | None
) -> ServedPoint:
    if target is None or value is None:
        return default_point(loaded)
    if target == "cost_bias":
        if not 0.0 <= value <= 1.0:
            raise ApiError(
                400,
                f"'cost_bias' must be in [0, 1] (0 = best quality, 1 = cheapest), got {value:g}",
                param="cost_bias",
                code="invalid_value",
            )
        return ServedPoint(value, f"cost_bias={value:g}")
    try:
        # A target's first use computes the router's cost-quality curve: off the event loop.
        op = loaded.cached_operating_point(target, value)
        if op is None:
            op = await asyncio.to_thread(loaded.operating_point, target, value)
    except ValueError as exc:
        raise ApiError(400, str(exc), param=target) from None
    return ServedPoint.from_curve_point(op)


async def point_from_body(
    state: State, loaded: LoadedCheckpoint, doc: dict[str, Any]
) -> ServedPoint:
    if "cost_bias" not in doc and "max_price" not in doc and "min_quality" not in doc:
        return default_point(loaded)
    given = [(k, _number(doc, k)) for k in OPERATING_TARGETS]
    given = [(k, v) for k, v in given if v is not None]
    if len(given) > 1:
        raise ApiError(
            400, "give at most one of 'cost_bias', 'max_price' and 'min_quality'", param=given[1][0]
        )
    target, value = given[0] if given else (None, None)
    return await operating_point_for(state, loaded, target, value)
