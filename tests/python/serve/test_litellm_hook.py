"""The LiteLLM callback's logic in process (no proxy): routing at a mix of two cost biases,
what it writes into the request, and the settings it refuses."""

from __future__ import annotations

import asyncio
import itertools
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from skarvel.errors import InputError
from skarvel.integrations.litellm import SkarvelRouting
from test_serve import WORDS, embed_like_the_model, write_checkpoint_file, write_static_model

pytest.importorskip("tokenizers")

MODELS = '[models]\n"t/dead" = "dead"\n"t/good" = "good"\n"t/cheap" = "cheap"\n'


@pytest.fixture(scope="module")
def files(tmp_path_factory: pytest.TempPathFactory) -> Path:
    tmp = tmp_path_factory.mktemp("hook")
    write_static_model(tmp / "tiny-static")
    write_checkpoint_file(tmp / "router.json")
    return tmp


def settings(folder: Path, head: str, models: str = MODELS) -> str:
    path = folder / f"hook-{abs(hash(head + models))}.toml"
    path.write_text(f'{head}\n[embedder]\nkind = "static"\npath = "tiny-static"\n{models}')
    return str(path)


def mix_price(folder: Path) -> float:
    """A price between two steps of the curve, reached only by mixing them."""
    from skarvel.serve.loaded import load

    loaded = load(folder / "router.json", None)
    prices = sorted({s.price for s in loaded.curve().steps})
    for lo, hi in itertools.pairwise(prices):
        p = (lo + hi) / 2
        if loaded.operating_point("max_price", p).is_mix:
            return p
    raise AssertionError("the test checkpoint's curve has no mix")


def test_the_hook_routes_a_mix_each_user_and_text_one_way(files: Path) -> None:
    hook = SkarvelRouting(
        settings(files, f'checkpoint = "router.json"\nmax_price = {mix_price(files)}')
    )
    point = hook.loaded.default_point
    assert point.is_mix
    router = hook.loaded.router
    texts = [f"{WORDS[i]} {WORDS[(7 * i + 3) % len(WORDS)]}" for i in range(24)]
    names = {"t/dead": "dead", "t/good": "good", "t/cheap": "cheap"}

    async def run() -> list[dict[str, Any]]:
        out = []
        for i, text in enumerate(texts):
            data: dict[str, Any] = {
                "model": "skarvel",
                "messages": [
                    {"role": "system", "content": "be brief"},
                    {"role": "user", "content": text},
                ],
            }
            if i % 2:
                data["user"] = f"user-{i % 5}"
            out.append(await hook.async_pre_call_hook(None, None, data, "acompletion"))
        passed = await hook.async_pre_call_hook(None, None, {"model": "good"}, "acompletion")
        assert passed == {"model": "good"}
        return out

    got = asyncio.run(run())
    biases = set()
    for text, data in zip(texts, got, strict=True):
        x = embed_like_the_model(files / "tiny-static", text)
        key = data.get("user") or text
        want = router.route(x, operating_point=point, key=[key]).selected_model
        assert data["model"] == names[want], text
        shown = data["metadata"]["skarvel"]
        assert shown["x-skarvel-model"] == want
        assert shown["x-skarvel-operating-point"].startswith("max_price=")
        biases.add(shown["x-skarvel-cost-bias"])
        headers = asyncio.run(hook.async_post_call_response_headers_hook(data, None, None))
        assert headers == shown
    assert len(biases) == 2  # both cost biases of the mix were used
    assert np.isfinite(float(next(iter(biases))))


BAD = [
    ("max_price = 1", MODELS, "checkpoint must name the checkpoint file"),
    ('checkpoint = "router.json"\ncost_bias = 0.2\nmin_quality = 0.8', MODELS, "at most one of"),
    ('checkpoint = "router.json"\ncost_bias = 2', MODELS, "cost_bias must be in [0, 1]"),
    ('checkpoint = "router.json"\nport = 1', MODELS, "unknown keys: port"),
    ('checkpoint = "router.json"', "[models]\n", "[models] must map"),
    ('checkpoint = "router.json"', '[models]\n"t/none" = "x"\n', "does not have: ['t/none']"),
    ('checkpoint = "missing.json"', MODELS, "cannot read the checkpoint"),
]


@pytest.mark.parametrize(("head", "models", "message"), BAD)
def test_bad_hook_settings_name_the_problem(
    files: Path, head: str, models: str, message: str
) -> None:
    with pytest.raises(InputError) as info:
        SkarvelRouting(settings(files, head, models))
    assert message in str(info.value)


def test_the_handler_without_litellm_names_the_extra(files: Path) -> None:
    from skarvel._deps import MissingExtraError
    from skarvel.integrations.litellm import make_handler

    try:
        import litellm  # noqa: F401
    except ImportError:
        pass
    else:
        pytest.skip("LiteLLM is installed here")
    with pytest.raises(MissingExtraError, match=r"skarvel-core-ext\[litellm\]"):
        make_handler(settings(files, 'checkpoint = "router.json"'))
