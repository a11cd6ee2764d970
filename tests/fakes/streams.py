"""Stream builders of the fake provider (taskmill.testing.streams), replaying tests/wire:
this name is the package's module itself."""

import sys

from tests.fakes.provider_server import _impl

sys.modules[__name__] = _impl.streams
