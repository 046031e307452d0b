"""The exit statuses of the ``skarvel`` command, named once for every command."""

from __future__ import annotations

import signal

SUCCESS = 0
# A bad input, option or output: one line "error: FILE: problem" on stderr, nothing written.
BAD_INPUT = 2
# An optional package is missing; the message names the extra that installs it.
MISSING_EXTRA = 3
INTERRUPTED = 128 + signal.SIGINT
TERMINATED = 128 + signal.SIGTERM
# The reader of stdout went away (`skarvel show r.json | head`).
BROKEN_PIPE = 128 + signal.SIGPIPE

EPILOG = """\
exit status: 0 done; 2 a bad input, option or output (one line "error: FILE: problem"
or "error: --option: problem" on stderr, nothing written); 3 an optional package is
missing (install the extra: pip install 'skarvel-core-ext[train]'); 130 interrupted;
143 terminated (SIGTERM). Outputs are complete or absent: a file is written to a
temporary file beside it and renamed, a device or pipe (/dev/stdout) gets the bytes in
place, and no output may name an input or another output."""
