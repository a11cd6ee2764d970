"""The fake provider of the package (taskmill.testing), for this suite.

Imported from the package when the engine is importable (pytest). The C++ tests run
    python -m tests.fakes.provider_server --port-file F [--tls DIR] [--exit-on-stdin-eof]
with only the source tree on the path; the server's files are then loaded on their own,
without the package around them, since they need nothing but the standard library.
"""

from __future__ import annotations

import importlib
import sys
import types
from pathlib import Path

_ROOT = Path(__file__).resolve().parent.parent.parent


def _standalone() -> types.ModuleType:
    package = types.ModuleType("_taskmill_testing")
    package.__path__ = [str(_ROOT / "python" / "taskmill" / "testing")]
    sys.modules["_taskmill_testing"] = package
    return importlib.import_module("_taskmill_testing._server")


try:
    from taskmill.testing import _server as _impl
except ImportError:
    _impl = _standalone()

_impl.streams.WIRE_DIR = _ROOT / "tests" / "wire"

FakeProvider = _impl.FakeProvider
Reply = _impl.Reply
Pause = _impl.Pause
RecordedRequest = _impl.RecordedRequest
TlsFiles = _impl.TlsFiles
make_test_ca = _impl.make_test_ca
main = _impl.main

if __name__ == "__main__":
    sys.exit(main())
