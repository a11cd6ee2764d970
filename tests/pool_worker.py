"""A worker process of a shared pool, for tests/test_pool.py.

    python -m tests.pool_worker URL PROVIDER_URL AGENTS LEASE_SECONDS [UNTIL_EVENT]

opens the pool at URL, binds AGENTS agents on the fake provider at PROVIDER_URL (under a
requests-per-minute limit shared through the pool when POOL_WORKER_SHARED_RPM is set), runs
until the pool has nothing pending (or, given UNTIL_EVENT, until it emits an event of that name), and
prints one JSON line: the results it got and the events it emitted.
"""

from __future__ import annotations

import asyncio
import json
import os
import sys
import threading

from taskmill import Agent, Anthropic, Mill


async def main(url: str, provider_url: str, agents: int, lease: float, until: str | None) -> None:
    mill = Mill(url, lease_timeout=lease)
    seen: dict[str, int] = {}
    emitted = threading.Event()

    def count(_mill, event) -> None:  # type: ignore[no-untyped-def]
        seen[event.name] = seen.get(event.name, 0) + 1
        if event.name == until:
            emitted.set()

    mill.on_event(count)
    provider = Anthropic("k", base_url=provider_url)
    if os.environ.get("POOL_WORKER_SHARED_RPM"):
        mill.limit(provider, requests_per_minute=int(os.environ["POOL_WORKER_SHARED_RPM"]),
                   shared=True)
    for _ in range(agents):
        mill.add_agent(Agent().provider(provider).model("m"))
    print(json.dumps({"ready": True}), flush=True)
    if until:
        mill.start()
        await asyncio.to_thread(emitted.wait, 60)
        results = []
    else:
        results = await mill.finish()
    mill.close()
    print(json.dumps({"results": len(results), "events": seen}), flush=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]),
                     sys.argv[5] if len(sys.argv) > 5 else None))
