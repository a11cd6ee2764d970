"""taskmill: language-model agents working through a shared pool of tasks.

The engine is the extension module `_taskmill`; this package re-exports it (`import
_taskmill` and `taskmill._taskmill` are the same module object) and adds what is easier in
Python: the `@tool` decorator, schemas derived from Python types, run outcomes with usage and
cost (`run`, `outcome`), a progress view, and a fake provider for tests (`taskmill.testing`).
"""

import atexit as _atexit
import sys as _sys

import _taskmill as _taskmill
from _taskmill import (
    Agent,
    Anthropic,
    CommandTool,
    Condition,
    ConversionError,
    EditFileTool,
    Error,
    Event,
    EventTool,
    FetchTool,
    FinishTool,
    GlobTool,
    GrepTool,
    InternalFailure,
    IoError,
    JsonError,
    Knowledge,
    KnowledgeError,
    KnowledgeTool,
    ListDirectoryTool,
    LiteLlm,
    McpServer,
    Mill,
    Mistral,
    Model,
    OpenAi,
    Page,
    Pages,
    PendingApproval,
    Policy,
    Provider,
    ProviderError,
    Query,
    QueryError,
    ReadFileTool,
    Reply,
    ReplyContent,
    Schema,
    SchemaError,
    Task,
    TaskError,
    TaskNotFoundError,
    TaskStatus,
    TaskTool,
    Tool,
    UsageError,
    WriteFileTool,
    get_price_source,
    set_durability,
    set_price_source,
)

# `import taskmill._taskmill` finds the same module object.
_sys.modules.setdefault(__name__ + "._taskmill", _taskmill)

# Runs still going at exit are ended and their threads joined while the interpreter is
# whole; afterwards the engine never calls into Python.
_atexit.register(_taskmill._shutdown)

from . import _pricing  # noqa: E402

# Requests are priced as they end, from genai-prices when it is installed (imported on the
# first price asked); a host's own source, set before or after, wins.
if get_price_source() is None:
    set_price_source(_pricing.genai_price)

from ._outcome import RunFailed, RunOutcome, TaskOutcome, TaskUsage, outcome, run, usage  # noqa: E402
from ._progress import show_progress  # noqa: E402
from ._schema import result, schema_for  # noqa: E402
from ._tool import tool  # noqa: E402

__version__ = "0.1.0"

__all__ = [
    "Agent",
    "Anthropic",
    "CommandTool",
    "Condition",
    "ConversionError",
    "EditFileTool",
    "Error",
    "Event",
    "EventTool",
    "FetchTool",
    "FinishTool",
    "GlobTool",
    "GrepTool",
    "InternalFailure",
    "IoError",
    "JsonError",
    "Knowledge",
    "KnowledgeError",
    "KnowledgeTool",
    "ListDirectoryTool",
    "LiteLlm",
    "McpServer",
    "Mill",
    "PendingApproval",
    "Mistral",
    "Model",
    "OpenAi",
    "Page",
    "Pages",
    "Policy",
    "Provider",
    "ProviderError",
    "Query",
    "QueryError",
    "ReadFileTool",
    "Reply",
    "ReplyContent",
    "RunFailed",
    "RunOutcome",
    "Schema",
    "SchemaError",
    "Task",
    "TaskError",
    "TaskNotFoundError",
    "TaskOutcome",
    "TaskStatus",
    "TaskTool",
    "TaskUsage",
    "Tool",
    "UsageError",
    "WriteFileTool",
    "get_price_source",
    "outcome",
    "result",
    "run",
    "schema_for",
    "set_durability",
    "set_price_source",
    "show_progress",
    "tool",
    "usage",
]
