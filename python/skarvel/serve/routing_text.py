"""The text a chat conversation is routed by: one rule for the gateway and every integration.

A router decides from one text, but an OpenAI chat request is a list of messages, and
valid requests need not carry a user message with text: a conversation may be a system
message alone, or its user turns may hold only images or audio. The rule, in order:

1. the last user message that has text;
2. otherwise the last message of any role that has text;
3. otherwise the empty text.

A message has text when its ``content`` is a string, or a list of parts of which at least
one is ``{"type": "text", "text": "..."}``; the text parts are joined with newlines. Text
that is empty or only white space counts as none, so an image with an empty caption falls
back to the system prompt rather than routing on nothing. The rule never refuses a request:
deciding what a conversation may hold is the upstream's business.

This module imports nothing beyond the standard library, so integrations can use it
without the serve extra.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

__all__ = ["message_text", "text_to_route"]


def message_text(content: Any) -> str | None:
    """The text of one message's ``content``, or None when it has none."""
    if isinstance(content, str):
        text = content
    elif isinstance(content, list):
        text = "\n".join(
            p["text"]
            for p in content
            if isinstance(p, Mapping) and p.get("type") == "text" and isinstance(p.get("text"), str)
        )
    else:
        return None
    return text if text.strip() else None


def text_to_route(messages: Iterable[Any]) -> str:
    """The text to route a conversation by (see the module's rule); never raises for
    messages of unexpected shape, which are skipped."""
    fallback: str | None = None
    for msg in reversed(list(messages)):
        if not isinstance(msg, Mapping):
            continue
        text = message_text(msg.get("content"))
        if text is None:
            continue
        if msg.get("role") == "user":
            return text
        if fallback is None:
            fallback = text
    return "" if fallback is None else fallback
