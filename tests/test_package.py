"""The package as users install it: the wheel's contents, an install into a fresh venv, the
typed surface under mypy --strict, signatures for inspect, and a quiet exit.

The wheel is built once per session into build/wheel with the development build's compiler
settings, so ccache hands back the engine's objects and only the link is new.
"""

from __future__ import annotations

import concurrent.futures
import inspect
import os
import re
import shutil
import subprocess
import sys
import textwrap
import venv
import zipfile
from pathlib import Path

import pytest

import _taskmill
import taskmill

ROOT = Path(__file__).resolve().parent.parent
ABI3 = sys.version_info >= (3, 12)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("dist")
    env = dict(os.environ, CCACHE_BASEDIR=str(ROOT), CCACHE_NOHASHDIR="1")
    env.pop("PYTHONPATH", None)
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps",
         "-w", str(out), str(ROOT),
         # The development build's settings: its objects are reused from ccache.
         "-C", "build-dir=build/wheel", "-C", "cmake.build-type=RelWithDebInfo",
         "-C", "cmake.define.TASKMILL_WERROR=ON"],
        check=True, env=env, cwd=ROOT)
    [built] = out.glob("taskmill-*.whl")
    return built


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory) -> Path:
    """The interpreter of a fresh venv with the wheel and its declared dependencies installed."""
    home = tmp_path_factory.mktemp("venv")
    venv.create(home, with_pip=False)
    python = home / "bin" / "python"
    # Dependencies come from the package index, as for a user: a missing or undeclared one
    # fails here rather than on a user's machine.
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q",
                    str(wheel)], check=True)
    return python


def run_installed(python: Path, *args: str, **kw) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run([str(python), *args], capture_output=True, text=True, env=env,
                          cwd=kw.pop("cwd", python.parent), **kw)


def test_wheel_holds_the_module_its_stubs_and_the_typed_package(wheel):
    tag = "cp312-abi3" if ABI3 else f"cp3{sys.version_info[1]}-cp3{sys.version_info[1]}"
    assert f"-{tag}-" in wheel.name
    names = set(zipfile.ZipFile(wheel).namelist())
    suffix = ".abi3.so" if ABI3 else f".cpython-3{sys.version_info[1]}-x86_64-linux-gnu.so"
    for expected in ["_taskmill" + suffix, "_taskmill-stubs/__init__.pyi",
                     "taskmill/__init__.py", "taskmill/_aio.py", "taskmill/py.typed",
                     "taskmill/_outcome.py", "taskmill/testing/__init__.py",
                     "taskmill/testing/_server.py"]:
        assert expected in names, f"{expected} missing from {sorted(names)}"
    stubs = zipfile.ZipFile(wheel).read("_taskmill-stubs/__init__.pyi").decode()
    assert "def finish(self) -> Awaitable[list[Any]]:" in stubs


def stable_abi_headers() -> Path | None:
    """The headers of a Python 3.12 or later on this machine (on PATH or under pyenv)."""
    candidates = [shutil.which(f"python3.{minor}") for minor in (12, 13)]
    candidates += sorted(Path.home().glob(".pyenv/versions/3.1[23].*/bin/python"))
    for python in filter(None, candidates):
        found = subprocess.run(
            [str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['include'])"],
            capture_output=True, text=True)
        headers = Path(found.stdout.strip())
        if found.returncode == 0 and (headers / "Python.h").is_file():
            return headers
    return None


def test_bindings_compile_for_the_stable_abi():
    """Wheels for 3.12 and later build the bindings under Py_LIMITED_API, which a 3.11
    development build never sees; each file is compiled (syntax only) that way here."""
    headers = stable_abi_headers()
    if headers is None:
        pytest.skip("no Python 3.12 or later with its headers on this machine")
    import nanobind

    include = Path(nanobind.include_dir())
    flags = ["-std=c++23", "-fsyntax-only", "-DPy_LIMITED_API=0x030C0000",
             f"-I{ROOT / 'src'}", f"-I{headers}", f"-I{include}",
             f"-I{include.parent / 'ext' / 'robin_map' / 'include'}"]

    def compile_one(source: Path) -> str:
        done = subprocess.run(["c++", *flags, str(source)], capture_output=True, text=True)
        return "" if done.returncode == 0 else f"{source.name}:\n{done.stderr[-2000:]}"

    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        failures = [f for f in pool.map(compile_one, sorted(ROOT.glob("bindings/*.cc"))) if f]
    assert not failures, "\n".join(failures)


def test_installed_package_imports_and_runs_an_agent(installed):
    out = run_installed(installed, str(ROOT / "tests" / "install_smoke.py"))
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.startswith("install ok"), out.stdout


def test_installed_command_line(installed):
    script = run_installed(installed.parent / "taskmill", "--version")
    assert script.returncode == 0 and script.stdout.startswith("taskmill 0."), script.stderr
    module = run_installed(installed, "-m", "taskmill", "tasks", "--help")
    assert module.returncode == 0 and "Usage: taskmill tasks [OPTIONS] DIR|URL [QUERY]" in module.stdout
    # Without the otel extra, tracing says what to install.
    otel = run_installed(installed, "-c", "import taskmill.telemetry")
    assert "pip install 'taskmill[otel]'" in otel.stderr


def mypy(installed: Path, source: str | list[str], tmp_path: Path) -> subprocess.CompletedProcess:
    """mypy --strict over programs (one or several, each its own module) against the wheel."""
    programs = []
    for i, text in enumerate([source] if isinstance(source, str) else source):
        programs.append(tmp_path / ("program.py" if isinstance(source, str) else f"block_{i}.py"))
        programs[-1].write_text(text)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--python-executable", str(installed), *map(str, programs)],
        capture_output=True, text=True, cwd=tmp_path,
        env={k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")})


def test_every_documented_program_passes_mypy_strict(installed, tmp_path):
    # Every python block of README.md and docs/, the first README program included, as a user
    # copies it; what the programs import besides taskmill is installed beside the wheel.
    from tests.test_docs import blocks

    documented = blocks(every=True)
    assert any(section == "A first program" for _, section, _, _ in documented)
    subprocess.run([sys.executable, "-m", "pip", "--python", str(installed), "install", "-q",
                    "pydantic", "pytest"], check=True)
    out = mypy(installed, [source for _, _, _, source in documented], tmp_path)
    where = "\n".join(f"block_{i}.py = {name}:{line} ({section})"
                      for i, (name, section, line, _) in enumerate(documented))
    assert out.returncode == 0, out.stdout + out.stderr + "\n" + where


def test_stubs_type_builders_awaitables_handlers_and_queries(installed, tmp_path):
    # What a type checker infers for the calls users make; a mistyped call is an error.
    source = textwrap.dedent("""\
        from typing import Any
        import _taskmill
        from taskmill import Agent, Event, Mill, Query, Task

        mill = Mill()
        reveal_type(mill.on_event(lambda m, e: None))
        reveal_type(Agent().role("r").model("m"))
        reveal_type(mill.finish())
        reveal_type(mill.finish_task("task.status = finished"))
        reveal_type(mill.find_tasks(Query("task.status = todo")))
        reveal_type(mill.find_events(lambda e: e.get_name() == Event.TASK_CREATED))
        reveal_type(_taskmill.Mill().start())

        async def on_result(m: Mill, task: Task, result: Any) -> None: ...
        mill.on_result_async(on_result)
        mill.on_event(lambda m: None)  # error: a handler takes the Mill and the event
        mill.find_tasks(42)  # error: a query is a str, a Query or a predicate
        """)
    out = mypy(installed, source, tmp_path).stdout
    revealed = re.findall(r'Revealed type is "(.*)"', out)
    assert revealed == [
        "_taskmill.Mill",
        "_taskmill.Agent",
        "typing.Awaitable[list[Any]]",
        "typing.Awaitable[Any]",
        "list[_taskmill.Task]",
        "list[_taskmill.Event]",
        "_taskmill.Mill",
    ], out
    bad = [i + 1 for i, line in enumerate(source.splitlines()) if "# error:" in line]
    flagged = sorted({int(m) for m in re.findall(r"program\.py:(\d+): error:", out)})
    assert flagged == bad, out


def test_outcomes_and_the_test_provider_are_typed(installed, tmp_path):
    source = textwrap.dedent("""\
        import asyncio
        from decimal import Decimal
        import taskmill
        from taskmill.testing import FakeProvider

        async def main() -> None:
            with FakeProvider(default="ok") as fake:
                fake.reply("a").reply_tool_call("t", {"x": 1}).reply_error(429)
                mill = taskmill.Mill().add_agent(fake.agent("openai"))
                outcome = await taskmill.run(mill, max_cost=0.5, progress=False)
                reveal_type(outcome.tasks[0].usage.cost)
                reveal_type(taskmill.usage(mill))
                outcome.raise_for_failures()
                count: int = outcome.usage.input_tokens + fake.requests[0].json()["n"]
                spent: str = outcome.usage.cost  # error: a Decimal or None

        asyncio.run(main())
        """)
    out = mypy(installed, source, tmp_path).stdout
    # mypy spells builtins with or without their module, by version.
    revealed = [t.replace("builtins.", "") for t in re.findall(r'Revealed type is "(.*)"', out)]
    assert revealed == ["decimal.Decimal | None", "dict[str, taskmill._outcome.TaskUsage]"], out
    flagged = re.findall(r"program\.py:(\d+): error:", out)
    lines = [line.strip() for line in source.splitlines()]
    assert flagged == [str(lines.index(
        'spent: str = outcome.usage.cost  # error: a Decimal or None') + 1)], out


def test_committed_stubs_are_the_build_stubs_and_say_what_they_know():
    built = Path(_taskmill.__file__).parent / "_taskmill.pyi"
    committed = ROOT / "python" / "_taskmill-stubs" / "__init__.pyi"
    assert built.read_text() == committed.read_text(), "the stubs changed: run `make stubs`"
    # `object` stays only where any object is right: what a handler returns, `*args`, the
    # other side of `==`.
    plain = re.findall(r"(\w+: object\b(?! \|)|-> object\b|: object \| None)", built.read_text())
    assert set(plain) == {"args: object", "other: object"}, plain


def test_the_package_passes_mypy_strict():
    # The package's own modules, against the module's stubs, from the build tree.
    tree = Path(taskmill.__file__).parent.parent
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                          "-p", "taskmill"], capture_output=True, text=True, cwd=tree,
                         env={k: v for k, v in os.environ.items() if k != "MYPYPATH"})
    assert out.returncode == 0, out.stdout + out.stderr


def test_package_and_module_are_one():
    assert taskmill._taskmill is _taskmill is sys.modules["taskmill._taskmill"]
    assert taskmill.Mill is _taskmill.Mill and taskmill.Anthropic is _taskmill.Anthropic
    assert isinstance(taskmill.__version__, str)
    # A static list, naming only what the package really has.
    assert all(hasattr(taskmill, name) for name in taskmill.__all__)
    # Nor does it export stray names (its own imports); submodules are its own.
    stray = [name for name, value in vars(taskmill).items()
             if not name.startswith("_") and name not in taskmill.__all__
             and not inspect.ismodule(value)]
    assert stray == []
    source = (ROOT / "python" / "taskmill" / "__init__.py").read_text()
    assert "__all__ = [\n" in source


def test_the_package_prices_with_genai_prices_imported_only_when_asked():
    program = textwrap.dedent("""
        import sys
        import taskmill
        print("genai_prices" in sys.modules, taskmill.get_price_source() is taskmill._pricing.genai_price)
        print(taskmill.get_price_source()("anthropic", "claude-sonnet-4-20250514", 1150, 7, 1000, 50))
        print("genai_prices" in sys.modules)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=env,
                         timeout=60)
    # Cache reads and writes at their own rates: $3, $0.30 and $3.75 per million tokens of
    # fresh, read and written input, $15 of output (the pinned table's Claude Sonnet 4).
    assert out.stdout.splitlines() == ["False True", "0.0008925", "True"], out.stderr


def bare(signature: inspect.Signature) -> str:
    """A signature without its annotations: names, kinds and defaults."""
    empty = inspect.Parameter.empty
    params = [p.replace(annotation=empty) for p in signature.parameters.values()]
    return str(signature.replace(parameters=params, return_annotation=empty))


@pytest.mark.parametrize(
    "function, expected",
    [
        (taskmill.Mill.add_task, "(self, task)"),
        (taskmill.Mill, "(mill_dir=None, *, lease_timeout=None)"),
        (taskmill.Policy, "(*, max_turns=None, max_input_tokens=None"),
        (taskmill.Anthropic, "(api_key, base_url=None, timeout=None)"),
        (taskmill.Agent.from_env, "()"),
        (taskmill.Model("m").context_window, "(size)"),
        (taskmill.Mill.find_tasks, "(self, query, *, replies=True)"),
    ],
)
def test_inspect_signature(function, expected):
    assert bare(inspect.signature(function)).startswith(expected)
    assert inspect.signature(taskmill.Mill.get_dir).return_annotation == "str"


def test_the_module_alone_gives_signatures_and_adds_no_frames():
    # `import _taskmill` without the package: classes, methods and functions have signatures,
    # and an error raised by a method shows no frame between the caller and the engine.
    script = textwrap.dedent("""\
        import inspect, sys, traceback
        import _taskmill
        assert "taskmill" not in sys.modules
        print(inspect.signature(_taskmill.Policy).parameters["max_turns"].default)
        print(inspect.signature(_taskmill.Mill.add_task))
        print(inspect.signature(_taskmill.Mill().add_task))
        print(inspect.signature(_taskmill.set_durability))
        print(inspect.signature(_taskmill.Agent.from_env))
        try:
            _taskmill.Mill().add_agent(42)
        except TypeError as e:
            print([frame.name for frame in traceback.extract_tb(e.__traceback__)])
        """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.path.dirname(_taskmill.__file__)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "None",
        "(self, task: 'object | None') -> 'str'",
        "(task: 'object | None') -> 'str'",
        "(level: 'str') -> 'None'",
        "() -> '_taskmill.Agent'",
        "['<module>']",
    ]


def test_static_methods_stay_static_and_calls_pass_through():
    model = taskmill.Model("m")
    assert model.context_window(10) is model and model.get_context_window() == 10
    assert isinstance(taskmill.Event.run_started(), taskmill.Event)
    assert "Submit a task" in taskmill.Mill.add_task.__doc__


def test_a_handler_cycle_is_collected_and_exit_is_quiet(tmp_path):
    # The handler closes over its own Mill: a cycle through the engine that only the Mill's
    # garbage-collector support lets Python see and free.
    program = textwrap.dedent(f"""\
        import gc, weakref
        import taskmill

        class Token: pass

        def register():
            mill = taskmill.Mill({str(tmp_path / "m")!r})
            token = Token()
            mill.on_event(lambda m, e: (mill, token))
            mill.on_task_async(lambda m, e, t: (mill, token))
            mill.add_task("x")
            return weakref.ref(token)

        gone = register()
        gc.collect()
        print("collected" if gone() is None else "alive")

        # Left for the exit: a second cycle, never collected explicitly.
        keep = taskmill.Mill({str(tmp_path / "n")!r})
        keep.on_result(lambda m, t, r: keep)
        del keep
        """)
    out = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "collected"
    assert out.stderr == ""
