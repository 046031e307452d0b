"""Folders of model files: a local folder as it is, or a model-hub id fetched through
``huggingface_hub`` into its usual cache (``HF_HOME``, ``HF_HUB_OFFLINE`` and the other
``HF_*`` settings apply as they do for every other user of that cache)."""

from __future__ import annotations

import json
import re
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from skarvel.embedders._base import EmbedderError, require_module

_HUB_ID = re.compile(r"[A-Za-z0-9][\w.-]*/[\w.-]+")


def _looks_like_path(target: str) -> bool:
    return target.startswith((".", "/", "~")) or "\\" in target or target.count("/") != 1


def model_folder(target: str, patterns: Sequence[str], kind: str, revision: str | None) -> Path:
    """The folder ``target`` names, downloading the files matching ``patterns`` when it is
    a model-hub id rather than an existing folder."""
    local = Path(target).expanduser()
    if local.is_dir():
        return local
    if local.exists():
        raise EmbedderError(f"{target}: not a folder (the {kind} embedder reads a model folder)")
    if _looks_like_path(target) or not _HUB_ID.fullmatch(target):
        raise EmbedderError(f"{target}: no such folder, and not a model-hub id (owner/name)")
    hub: Any = require_module("huggingface_hub", kind)
    errors: Any = require_module("huggingface_hub.errors", kind)
    if not sys.stderr.isatty():
        # Bars only on a terminal, as for the commands' own progress.
        require_module("huggingface_hub.utils", kind).disable_progress_bars()  # type: ignore[attr-defined]
    try:
        return Path(hub.snapshot_download(target, revision=revision, allow_patterns=list(patterns)))
    except (errors.RepositoryNotFoundError, errors.GatedRepoError) as exc:
        status = getattr(getattr(exc, "response", None), "status_code", None)
        why = f"status {status}" if status else "not found or not accessible"
        raise EmbedderError(
            f"model '{target}' cannot be fetched from the model hub ({why})"
        ) from None
    except errors.RevisionNotFoundError:
        raise EmbedderError(
            f"model '{target}' has no revision '{revision}' on the model hub"
        ) from None
    except errors.LocalEntryNotFoundError:
        raise EmbedderError(
            f"model '{target}' is not in the local model cache and the model hub cannot be "
            "reached (offline mode, or no network)"
        ) from None
    except errors.HfHubHTTPError as exc:
        status = getattr(getattr(exc, "response", None), "status_code", None)
        raise EmbedderError(
            f"model '{target}' cannot be fetched from the model hub (status {status or '?'})"
        ) from None
    except (OSError, ValueError) as exc:
        first = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        raise EmbedderError(
            f"model '{target}' cannot be fetched from the model hub ({first})"
        ) from None


def read_json(path: Path) -> Any:
    """A JSON file of a model folder, or None when the folder does not have it."""
    if not path.is_file():
        return None
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise EmbedderError(f"{path}: not valid JSON ({exc})") from None


def load_tokenizer(path: Path, kind: str) -> Any:
    tokenizers: Any = require_module("tokenizers", kind)
    if not path.is_file():
        raise EmbedderError(f"{path.parent}: the folder has no {path.name}")
    try:
        return tokenizers.Tokenizer.from_file(str(path))
    except Exception as exc:  # the tokenizers package raises its own exception types
        raise EmbedderError(f"{path}: cannot be read ({str(exc).splitlines()[0]})") from None
