"""taskmill: language-model agents working through a shared pool of tasks."""

import atexit as _atexit

from . import _taskmill
from ._taskmill import *  # noqa: F401,F403

# Runs still going at exit are ended and their threads joined while the interpreter is
# whole; afterwards the engine never calls into Python.
_atexit.register(_taskmill._shutdown)

__all__ = [name for name in dir(_taskmill) if not name.startswith("_")]
