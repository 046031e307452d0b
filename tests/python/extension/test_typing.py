"""The shipped type stubs: up to date, and used by mypy for `import skarvel_core_ext`."""

import importlib.util
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).parent
REFERENCE = HERE / "stubs" / "skarvel_core_ext.pyi.ref"


def installed_stub_dir() -> pathlib.Path:
    # A stub-only package beside the extension: mypy ignores a lone .pyi next to a .so in
    # site-packages, but finds <name>-stubs/ (PEP 561).
    origin = importlib.util.find_spec("skarvel_core_ext").origin
    return pathlib.Path(origin).parent / "skarvel_core_ext-stubs"


def test_installed_stub_matches_reference():
    stub_dir = installed_stub_dir()
    assert (stub_dir / "py.typed").is_file()
    generated = (stub_dir / "__init__.pyi").read_text()
    assert generated == REFERENCE.read_text(), (
        f"the generated stub changed; review it and copy {stub_dir / '__init__.pyi'} to {REFERENCE}"
    )


def test_mypy_checks_a_user_script_against_the_stub(tmp_path, pytestconfig):
    cache = pytestconfig.cache.mkdir("mypy")  # kept between runs: a warm check is fast
    command = [
        sys.executable,
        "-m",
        "mypy",
        "--strict",
        "--warn-unused-ignores",
        "--cache-dir",
        str(cache),
        str(HERE / "typing_example.py"),
    ]
    # Run outside the source tree so that no project configuration or source shadows the
    # installed package.
    run = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_wheel_marks_the_package_typed():
    from importlib.metadata import files

    shipped = {str(f) for f in files("skarvel-core-ext") or ()}
    assert {"skarvel/py.typed", "skarvel_core_ext-stubs/py.typed"} <= shipped
