"""A real model through the whole loop: llama.cpp's server with SmolLM2-135M on 127.0.0.1.

The model is tiny and answers poorly, so nothing here judges what it says: the test checks
that requests went out and came back over real HTTP, that every task reached a final state
or a policy limit ended the run, and that the records agree with the events.
"""

import pytest

from examples.local_model import MODEL_NAME, LocalModel
from taskmill import Agent, Mill, OpenAi, Policy, Schema, Task


@pytest.fixture(scope="module")
def local_model():
    with LocalModel() as server:
        yield server


async def test_a_real_model_works_tasks_to_the_end(local_model, tmp_path):
    mill = Mill(str(tmp_path / "m"))
    events = []
    mill.on_event(lambda m, e: events.append(e))
    # Tight limits: a few short replies, one corrective, a hard stop on elapsed time.
    mill.set_policy(Policy(max_turns=4, max_request_tokens=48, max_schema_retries=2, max_time=40))
    mill.add_agent(Agent().provider(OpenAi("unused", base_url=local_model.url)).model(MODEL_NAME))
    mill.add_task("Name the capital of France.")
    mill.add_task(Task(
        "How many legs does a spider have? Give the number with the finish tool.",
        schema=Schema({"type": "object", "properties": {"legs": {"type": "integer"}},
                       "required": ["legs"]}),
    ))

    results = await mill.finish()

    names = [e.get_name() for e in events]
    assert "request_started" in names
    finished = [e for e in events if e.get_name() == "request_finished"]
    assert finished, f"no request came back: {[e.get_data() for e in events if e.get_name() == 'request_failed']}"
    assert all(e.get_data()["usage"]["output_tokens"] > 0 for e in finished)
    assert "run_finished" in names
    reason = mill.get_finish_reason()
    assert reason == "drained" or reason.startswith("policy_violated("), reason

    tasks = mill.get_tasks()
    if reason == "drained":
        assert all(t.is_finished() or t.is_failed() for t in tasks)
    # What finish gives back is exactly the results of the finished tasks, in order, and each
    # final state was announced by its event.
    assert results == [t.get_result() for t in tasks if t.is_finished()]
    final = {e.get_task_id(): e.get_name() for e in events
             if e.get_name() in ("task_finished", "task_failed")}
    for t in tasks:
        if t.is_finished() or t.is_failed():
            assert final[t.get_id()] == ("task_finished" if t.is_finished() else "task_failed")
            assert [r.get_author() for r in t.get_replies()][:3] == ["system", "user", "assistant"]
    if tasks[0].is_finished():
        assert isinstance(tasks[0].get_result(), str)  # a plain-text answer is the result
    if tasks[1].is_finished():
        assert isinstance(tasks[1].get_result()["legs"], int)
