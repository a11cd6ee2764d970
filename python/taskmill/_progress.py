"""A live view of a run on the terminal: tasks by status, what each agent is doing, tokens
and cost so far, and the last warnings. Needs the optional package `rich`."""

from __future__ import annotations

import sys
import threading
from typing import TYPE_CHECKING, Any

from ._outcome import Ledger

if TYPE_CHECKING:
    from _taskmill import Mill

_REFRESH_SECONDS = 0.25


class Progress:
    """A running view; `stop()` ends it (it also ends by itself once the run has finished)."""

    def __init__(self, mill: Mill, stream: Any) -> None:
        from rich.console import Console
        from rich.live import Live

        self._mill = mill
        self._ledger = Ledger(mill)
        # Seeded from the tasks as they are, so a reopened Mill shows its earlier work.
        for task in mill.get_tasks():
            self._ledger.statuses[task.get_id()] = task.get_status()
        self._ledger.update()
        # Only the end of a run after this point ends the view, not one already in the log.
        self._ledger.run_finished = False
        self._stop = threading.Event()
        self._live = Live(self._render(), console=Console(file=stream),
                          refresh_per_second=1 / _REFRESH_SECONDS, transient=False)
        self._thread = threading.Thread(target=self._loop, name="taskmill-progress", daemon=True)
        self._live.start()
        self._thread.start()

    def _render(self) -> Any:
        from rich.table import Table

        ledger = self._ledger
        counts = {s: 0 for s in ("todo", "in_progress", "finished", "failed")}
        for status in ledger.statuses.values():
            counts[status] = counts.get(status, 0) + 1
        table = Table.grid(padding=(0, 2))
        table.add_row("[bold]tasks[/]", "  ".join(f"{k.replace('_', ' ')} {v}"
                                                   for k, v in counts.items()))
        total = ledger.total()
        cost = ledger.cost()
        table.add_row("[bold]tokens[/]", f"in {total.input_tokens:,}  out {total.output_tokens:,}"
                      f"  requests {total.requests}")
        table.add_row("[bold]cost[/]", "unknown" if cost is None else f"${cost:.4f}")
        for agent, doing in sorted(ledger.agents.items()):
            table.add_row(f"[cyan]{agent}[/]", doing)
        for notice in ledger.notices:
            table.add_row("[yellow]![/]", notice)
        return table

    def _loop(self) -> None:
        while not self._stop.wait(_REFRESH_SECONDS):
            self._ledger.update()
            self._live.update(self._render())
            if self._ledger.run_finished:
                break
        self._ledger.update()
        self._live.update(self._render())
        self._live.stop()

    def stop(self) -> None:
        self._stop.set()
        if threading.current_thread() is not self._thread:
            self._thread.join()


class _NoProgress:
    def stop(self) -> None:
        pass


def show_progress(mill: Mill, *, stream: Any = None) -> Progress | _NoProgress:
    """Show a live view of `mill`'s run on the terminal until the run finishes.

    Only on a terminal: when `stream` (standard error by default) is not one, nothing is
    shown. The view takes the place of the default log lines for this Mill (a handler is
    registered to keep them from tearing the view); warnings and failures appear in it.
    Needs `rich` (`pip install 'taskmill[progress]'`).
    """
    stream = sys.stderr if stream is None else stream
    if not getattr(stream, "isatty", lambda: False)():
        return _NoProgress()
    try:
        import rich  # noqa: F401
    except ImportError:
        raise ImportError("the progress view needs the optional package rich: "
                          "pip install 'taskmill[progress]'") from None
    mill.on_event(_quiet)
    return Progress(mill, stream)


def _quiet(mill: Any, event: Any) -> None:
    """Registered only to turn the default log off while the view draws."""
