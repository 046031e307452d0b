"""The routing service: ``skarvel serve ROUTER`` (decisions over HTTP and an
OpenAI-compatible gateway) and a client helper.

Needs the optional extra: ``pip install 'skarvel-core-ext[serve]'``. Importing
``skarvel`` never imports this package.
"""

from __future__ import annotations

from skarvel.serve.client import openai_client, route

__all__ = ["openai_client", "route"]
