"""Integrations of the router into other systems (LiteLLM's proxy)."""
