"""taskmill: language-model agents working through a shared pool of tasks."""

from . import _taskmill
from ._taskmill import *  # noqa: F401,F403

__all__ = [name for name in dir(_taskmill) if not name.startswith("_")]
