"""The module frame: import, docstring and version."""

import skarvel_core_ext


def test_version_and_doc():
    assert skarvel_core_ext.__version__ == "0.1.5"
    assert isinstance(skarvel_core_ext.__version__, str)
    assert skarvel_core_ext.__doc__ == "Skarvel Core - High-performance routing engine"
