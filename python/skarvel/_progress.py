"""Progress bars on stderr (tqdm when installed and stderr is a terminal)."""

from __future__ import annotations

import sys
from collections.abc import Iterable
from typing import Any


def bars(enabled: bool = True) -> Any:
    """A ``progress(items, description)`` function: tqdm bars, or none when disabled."""

    def quiet(items: Iterable[Any], _desc: str) -> Iterable[Any]:
        return items

    if not enabled:
        return quiet
    try:
        from tqdm import tqdm
    except ImportError:
        return quiet

    def show(items: Iterable[Any], desc: str) -> Iterable[Any]:
        # disable=None turns the bar off when stderr is not a terminal.
        bar: Iterable[Any] = tqdm(items, desc=desc, file=sys.stderr, disable=None, leave=False)
        return bar

    return show
