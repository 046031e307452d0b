"""The package's shape: no module imports another that imports it back, at module level or
inside a function (a lazy import is still a cycle for whoever reads the code)."""

from __future__ import annotations

import ast
import pathlib

import skarvel

ROOT = pathlib.Path(skarvel.__file__).parent.parent


def _module_names() -> dict[str, pathlib.Path]:
    names = {}
    for path in (ROOT / "skarvel").rglob("*.py"):
        parts = list(path.relative_to(ROOT).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        names[".".join(parts)] = path
    return names


def _imports(path: pathlib.Path, modules: dict[str, pathlib.Path]) -> set[str]:
    """The package's modules that ``path`` imports, outside ``if TYPE_CHECKING:``."""
    found: set[str] = set()

    class Visitor(ast.NodeVisitor):
        def visit_If(self, node: ast.If) -> None:
            if isinstance(node.test, ast.Name) and node.test.id == "TYPE_CHECKING":
                for child in node.orelse:
                    self.visit(child)
                return
            self.generic_visit(node)

        def visit_Import(self, node: ast.Import) -> None:
            found.update(a.name for a in node.names)

        def visit_ImportFrom(self, node: ast.ImportFrom) -> None:
            assert node.level == 0, f"{path}: relative import"
            base = node.module or ""
            for a in node.names:
                name = f"{base}.{a.name}"
                found.add(name if name in modules else base)

    Visitor().visit(ast.parse(path.read_text()))
    return {m for m in found if m in modules}


def test_the_package_import_graph_has_no_cycle():
    modules = _module_names()
    graph = {name: _imports(path, modules) - {name} for name, path in modules.items()}
    state: dict[str, int] = {}  # 1: on the current path, 2: done
    path: list[str] = []
    cycles = []

    def visit(name: str) -> None:
        state[name] = 1
        path.append(name)
        for other in sorted(graph[name]):
            if state.get(other) == 1:
                cycles.append(" -> ".join([*path[path.index(other) :], other]))
            elif other not in state:
                visit(other)
        path.pop()
        state[name] = 2

    for name in sorted(graph):
        if name not in state:
            visit(name)
    assert len(modules) > 40 and not cycles, cycles
