"""Routing demo (grows into a full walk-through as the engine's Python API lands)."""

import skarvel_core_ext

print(f"skarvel_core_ext {skarvel_core_ext.__version__}: {skarvel_core_ext.__doc__}")
