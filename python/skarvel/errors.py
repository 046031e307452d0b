"""The error types of bad user input and of outputs that cannot be written."""

from __future__ import annotations


class InputError(ValueError):
    """Bad input: names the file (or option) at fault and the problem, in one line."""

    def __init__(self, source: str, problem: str) -> None:
        super().__init__(f"{source}: {problem}")
        self.source = source
        self.problem = problem


class WriteError(OSError):
    """An output that cannot be written: names the path and the problem, in one line.

    Whatever was at the path before is left as it was.
    """

    def __init__(self, path: str, problem: str, errno: int | None = None) -> None:
        super().__init__(f"{path}: {problem}")
        self.errno = errno
        self.filename = path
        self.source = path
        self.problem = problem

    def __str__(self) -> str:
        return f"{self.source}: {self.problem}"

    def __reduce__(self) -> tuple[type[WriteError], tuple[str, str, int | None]]:
        return (type(self), (self.source, self.problem, self.errno))
