"""Retry waits are announced: the event, the default log line and the progress view say when
the next attempt goes out."""

import re

from taskmill import Mill, Policy
from taskmill._outcome import Ledger


async def test_a_retry_says_how_long_it_waits_and_until_when(fake_provider, tmp_path, capfd):
    # A 503 with retry-after 1, then one without (the second retry's backoff: twice the
    # policy's 0.2 s, and up to a quarter more), then an answer. No observer: the default log prints.
    fake_provider.reply_error(503, "busy", retry_after=1).reply_error(503, "busy again")
    fake_provider.reply("done")
    mill = Mill(str(tmp_path / "m"))
    mill.set_policy(Policy(request_retry_delay=0.2))
    mill.add_agent(fake_provider.agent())
    mill.add_task("go")
    assert await mill.finish() == ["done"]

    retried = mill.find_events("event.name = request_retried")
    waits = [e.get_data()["wait_ms"] for e in retried]
    assert waits[0] == 1000 and 400 <= waits[1] < 500
    for event, wait in zip(retried, waits):
        # Announced before the wait starts, with the moment it ends.
        assert event.get_data()["retry_at"] - wait <= event.get_created_at() <= \
            event.get_data()["retry_at"]

    err = capfd.readouterr().err
    assert "request retry 1/10 in 1.0s (status_unclassified)" in err
    assert re.search(r"request retry 2/10 in 0\.[45]s \(status_unclassified\)", err)

    ledger = Ledger(mill.get_dir())
    for event in retried:
        ledger._record({"name": event.get_name(), "data": event.get_data(),
                        "task_id": event.get_task_id(), "agent_id": event.get_agent_id()})
    [doing] = ledger.agents.values()
    assert doing.startswith("t-1: retrying a request (2/10), next attempt at ")
    assert re.search(r"\(waits 0\.[45]s\)$", doing)
