"""taskmill: language-model agents working through a shared pool of tasks."""

from . import _taskmill
from ._taskmill import *  # noqa: F401,F403
from ._schema import schema_for
from ._tool import tool

__all__ = [name for name in dir(_taskmill) if not name.startswith("_")] + ["schema_for", "tool"]
