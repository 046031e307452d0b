"""Progress reports: a ``Progress`` function wraps an iterable and names the step.

``no_progress`` reports nothing; ``bars`` draws tqdm bars on stderr when tqdm is installed
and stderr is a terminal.
"""

from __future__ import annotations

import sys
from collections.abc import Callable, Iterable
from typing import Any

Progress = Callable[[Iterable[Any], str], Iterable[Any]]


def no_progress(items: Iterable[Any], _desc: str) -> Iterable[Any]:
    """Reports nothing: returns ``items`` as they are."""
    return items


def bars(enabled: bool = True) -> Progress:
    """A ``Progress``: tqdm bars, or ``no_progress`` when disabled or tqdm is missing."""
    if not enabled:
        return no_progress
    try:
        from tqdm import tqdm
    except ImportError:
        return no_progress

    def show(items: Iterable[Any], desc: str) -> Iterable[Any]:
        # disable=None turns the bar off when stderr is not a terminal.
        bar: Iterable[Any] = tqdm(items, desc=desc, file=sys.stderr, disable=None, leave=False)
        return bar

    return show
