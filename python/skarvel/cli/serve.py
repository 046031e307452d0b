"""``skarvel serve``: the service's own command (``skarvel.serve.cli``), registered here.

The service keeps its options beside its configuration; this module only hands the
registry's parser to them, so the command gets the shared description, epilog and
defaults in its help like every other.
"""

from __future__ import annotations

import argparse
from typing import Any, cast


class _OneParser:
    """Stands in for argparse's sub-parsers: the service asks for its parser by name and
    gets the one the registry made, with the service's description."""

    def __init__(self, parser: argparse.ArgumentParser) -> None:
        self._parser = parser

    def add_parser(self, name: str, **kwargs: Any) -> argparse.ArgumentParser:
        self._parser.description = kwargs.get("description", self._parser.description)
        return self._parser


def add_arguments(parser: argparse.ArgumentParser) -> None:
    from skarvel.serve.cli import add_serve_parser

    add_serve_parser(cast(Any, _OneParser(parser)))


def run(args: argparse.Namespace) -> int:
    from skarvel.cli.status import SUCCESS
    from skarvel.serve.cli import cmd_serve

    cmd_serve(args)
    return SUCCESS
