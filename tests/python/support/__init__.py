"""Helpers shared by the Python tests, importable from every test folder (pyproject.toml puts
tests/python on pytest's path): checkpoint builders and a small MessagePack encoder
(checkpoints), the planted evaluation set (planted), labelled prompts (prompts) over a tiny
ONNX encoder (tiny_onnx), and a fake OpenAI-compatible upstream (fake_upstream)."""
