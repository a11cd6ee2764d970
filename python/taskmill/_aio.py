"""Glue between the engine's waits and asyncio: handler coroutines and results are handed
to the event loop that awaits `finish`, always through `call_soon_threadsafe`."""

from __future__ import annotations

import asyncio
import contextvars
import sys
from collections.abc import Awaitable, Callable
from typing import Any


def _report(exc: BaseException) -> None:
    # Printed the way the interpreter prints an uncaught exception, without recording it
    # as the last one.
    sys.excepthook(type(exc), exc, exc.__traceback__)


def schedule(loop: asyncio.AbstractEventLoop, context: contextvars.Context,
             awaitable: Awaitable[Any], done: Callable[[], object]) -> None:
    """Runs `awaitable` on `loop` in `context`; `done()` is called once it is over, however
    it ended. Failures are printed, never raised."""

    def start() -> None:
        try:
            future = asyncio.ensure_future(awaitable)
        except BaseException as exc:  # not awaitable
            _report(exc)
            done()
            return

        def finished(f: asyncio.Future[Any]) -> None:
            try:
                if f.cancelled():
                    _report(asyncio.CancelledError())
                elif (exc := f.exception()) is not None:
                    _report(exc)
            finally:
                done()

        future.add_done_callback(finished)

    try:
        loop.call_soon_threadsafe(start, context=context)
    except BaseException as exc:  # the loop is closed
        _report(exc)
        done()

