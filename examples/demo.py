"""The taskmill demo: a Mill worked by an agent on a real language model, locally.

llama.cpp's server starts on 127.0.0.1 with SmolLM2-135M (see local_model.py beside this
file); one agent talks to it over the OpenAI Chat API and works three tasks, one of them with
a result schema. With no event handler registered, the Mill logs each event to standard error.

A model this small answers poorly, and may never call the finish tool the schema asks for:
what the demo shows is the whole loop working against a real server. The policy keeps the
run short whatever the model does.

    make demo                          # or, after a build:
    PYTHONPATH=build/release/python .venv/bin/python examples/demo.py [MILL_DIR]

The Mill lives in a temporary directory, or in MILL_DIR when one is given (kept afterwards).
"""

import asyncio
import json
import sys
import tempfile
import time
from pathlib import Path

from taskmill import Agent, Mill, OpenAi, Policy, Schema, Task

from local_model import MODEL_NAME, LocalModel

# Bounds for a run of about a minute on two cores: a few turns, short replies, one corrective
# for a reply that misses the schema, and a hard stop on elapsed time.
POLICY = Policy(max_turns=6, max_request_tokens=96, max_schema_retries=2, max_time=45)

TASKS = [
    "Name the capital of France.",
    Task(
        "How many legs does a spider have? Give the number with the finish tool.",
        schema=Schema({
            "type": "object",
            "properties": {"legs": {"type": "integer"}},
            "required": ["legs"],
        }),
    ),
    "Write one short sentence about the sea.",
]


def last_words(task) -> str:
    """The text of the model's last reply on a task."""
    for reply in reversed(task.replies):
        if reply.author == "assistant":
            return "".join(c.get_data().get("text", "") for c in reply.content
                           if c.kind == "text").strip()
    return ""


async def run(mill_dir: Path) -> None:
    started = time.monotonic()
    with LocalModel() as server:
        print(f"llama.cpp server with SmolLM2-135M at {server.url} "
              f"(up in {time.monotonic() - started:.1f} s)", flush=True)
        mill = Mill(str(mill_dir))
        mill.set_policy(POLICY)
        mill.add_agent(Agent().provider(OpenAi("unused", base_url=server.url)).model(MODEL_NAME))
        for task in TASKS:
            mill.add_task(task)
        results = await mill.finish()

    print(f"\nrun finished: {mill.finish_reason} after {time.monotonic() - started:.1f} s")
    for task in mill.tasks:
        print(f"\n{task.id} [{task.status}]: {task.task}")
        if task.is_finished():
            print("  result: " + json.dumps(task.result, ensure_ascii=False))
        elif task.is_failed():
            said = last_words(task)
            if said:
                print("  the model's last reply: " + json.dumps(said, ensure_ascii=False))
        for error in task.errors:
            print(f"  {error.name}: {json.dumps(error.get_data(), ensure_ascii=False)}")
    print(f"\nresults: {json.dumps(results, ensure_ascii=False)}")
    print(f"tokens: {mill.input_tokens} in, {mill.output_tokens} out")


def main() -> None:
    if len(sys.argv) > 1:
        asyncio.run(run(Path(sys.argv[1])))
        print(f"the Mill's files: {sys.argv[1]}")
        return
    with tempfile.TemporaryDirectory(prefix="taskmill-demo-") as tmp:
        asyncio.run(run(Path(tmp) / "mill"))


if __name__ == "__main__":
    main()
