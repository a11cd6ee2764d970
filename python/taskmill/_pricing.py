"""The price source `import taskmill` gives the engine: the price table of the optional
package genai-prices (`pip install 'taskmill[cost]'`), imported on the first price asked so
that importing taskmill stays quick."""

from __future__ import annotations

from typing import Any

# The genai-prices functions once imported; False when the package is missing.
_table: Any = None


def _calc() -> Any:
    global _table
    if _table is None:
        try:
            from genai_prices import Usage, calc_price
        except ImportError:
            _table = False
        else:
            _table = (Usage, calc_price)
    return _table


def available() -> bool:
    """Whether genai-prices can be imported."""
    return bool(_calc())


def genai_price(provider: str, model: str, input_tokens: int, output_tokens: int,
                cache_read_tokens: int = 0, cache_write_tokens: int = 0) -> str | None:
    """The price in US dollars of one request, as decimal text, from genai-prices; None when
    the package is missing or knows no price for the model.

    `input_tokens` includes the cached ones. The provider narrows the look-up first; a model
    served through another provider's protocol (an OpenAI-compatible server, say) is then
    looked up by its name alone."""
    table = _calc()
    if not table:
        return None
    usage_type, calc_price = table
    usage = usage_type(input_tokens=input_tokens, output_tokens=output_tokens,
                       cache_read_tokens=cache_read_tokens or None,
                       cache_write_tokens=cache_write_tokens or None)
    for provider_id in dict.fromkeys((provider or None, None)):
        try:
            priced = calc_price(usage, model_ref=model, provider_id=provider_id)
        except LookupError:
            continue
        return format(priced.total_price, "f")
    return None
