#!/usr/bin/env python3
"""Durable turns on a PostgreSQL pool, beside the directory store and DBOS Transact.

Runs the side-by-side harness's pool_bench.py (in ../shared/bench-peers beside this
checkout, or where BENCH_PEERS points) against this checkout's build: TASKMILL_PY is
this checkout's .venv interpreter and PYTHONPATH its build/release/python, unless
they are set already. Every argument is passed on; `--help` lists them.

    make build && python3 bench/pool_bench.py --repeats 2
    python3 bench/pool_bench.py --scenarios fast --clusters durable --workers 1,4

The harness starts the mocks and its own throwaway PostgreSQL clusters (one with
fsync and synchronous_commit on, one with both off), so it needs PostgreSQL's server
programs, and root or a user that can run initdb. Its README says what each figure
means.
"""

import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main() -> int:
    harness = Path(os.environ.get("BENCH_PEERS", ROOT.parent / "shared" / "bench-peers"))
    script = harness / "pool_bench.py"
    if not script.is_file():
        print(f"pool_bench: no {script}; set BENCH_PEERS to the side-by-side harness",
              file=sys.stderr)
        return 2
    env = dict(os.environ)
    env.setdefault("TASKMILL_PY", str(ROOT / ".venv" / "bin" / "python"))
    if "PYTHONPATH" not in env and (ROOT / "build" / "release" / "python").is_dir():
        env["PYTHONPATH"] = str(ROOT / "build" / "release" / "python")
    os.execve(sys.executable, [sys.executable, str(script), *sys.argv[1:]], env)
    return 0  # not reached


if __name__ == "__main__":
    sys.exit(main())
