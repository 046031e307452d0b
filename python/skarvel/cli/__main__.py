"""``python -m skarvel.cli``: the ``skarvel`` command."""

import sys

from skarvel.cli import main

sys.exit(main())
