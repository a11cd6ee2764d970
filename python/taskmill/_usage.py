"""What one "request_finished" event says a request used: the one reading every view of a
run's usage shares (outcomes, the cost limit, the command line, the report, traces)."""

from __future__ import annotations

import math
import re
from dataclasses import dataclass
from decimal import Decimal, InvalidOperation
from typing import Any

# The form and the longest text of a cost the engine reads.
_COST = re.compile(r"([0-9]{0,18})(?:\.([0-9]*))?", re.ASCII)
_MAX_COST_TEXT = 64


@dataclass(frozen=True)
class RequestUsage:
    """The model, tokens and cost of one request. Token figures count only when the event's
    `usage` gives both `input_tokens` and `output_tokens` as unsigned integers, as the
    engine's statistics count them; `cost` is None when the event carries no price."""

    model: str | None = None
    input_tokens: int = 0
    output_tokens: int = 0
    cache_read_tokens: int = 0
    cache_write_tokens: int = 0
    cost: Decimal | None = None


def _count(v: Any) -> int | None:
    return v if isinstance(v, int) and not isinstance(v, bool) and v >= 0 else None


def parse_cost(value: Any) -> Decimal | None:
    """A `cost` as the engine reads it: plain decimal text ("0.0008925"; digits past the
    18th decimal dropped), or a non-negative finite number in a hand-written log; None for
    anything else."""
    if isinstance(value, str):
        m = _COST.fullmatch(value) if len(value) <= _MAX_COST_TEXT else None
        if m is None or not (m.group(1) or m.group(2)):
            return None
        return Decimal(f"{m.group(1) or 0}.{(m.group(2) or '')[:18] or 0}")
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    if value < 0 or (isinstance(value, float) and not math.isfinite(value)):
        return None
    return parse_cost(format(Decimal(repr(value)), "f"))


def cost_text(cost: Decimal) -> str:
    """The engine's form of an amount: plain decimal text without trailing zeros."""
    return format(cost.normalize(), "f")


def request_usage(data: Any) -> RequestUsage:
    """The usage one "request_finished" payload reports (an old log's event has no cost)."""
    if not isinstance(data, dict):
        return RequestUsage()
    model = data.get("model") if isinstance(data.get("model"), str) else None
    cost = parse_cost(data.get("cost"))
    usage = data.get("usage")
    if isinstance(usage, dict):
        i, o = _count(usage.get("input_tokens")), _count(usage.get("output_tokens"))
        if i is not None and o is not None:
            return RequestUsage(model, i, o, _count(usage.get("cache_read_tokens")) or 0,
                                _count(usage.get("cache_write_tokens")) or 0, cost)
    return RequestUsage(model, cost=cost)
