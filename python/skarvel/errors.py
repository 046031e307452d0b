"""The one error type of bad user input."""

from __future__ import annotations


class InputError(ValueError):
    """Bad input: names the file (or option) at fault and the problem, in one line."""

    def __init__(self, source: str, problem: str) -> None:
        super().__init__(f"{source}: {problem}")
        self.source = source
        self.problem = problem
