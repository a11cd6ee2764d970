"""Shared pytest fixtures.

- `fake_provider`: a scripted fake LLM provider on 127.0.0.1 (tests/fakes/provider_server.py),
  fresh for each test. Queue answers with `fake_provider.script(Reply...)`, point a provider's
  base URL at `fake_provider.url`, and read `fake_provider.requests` afterwards.
- `tls_files`: a test certificate authority and a server certificate for 127.0.0.1, made once
  per session with the `openssl` command line.
- `fake_provider_tls`: like `fake_provider`, also serving HTTPS at `.tls_url` with a
  certificate signed by `tls_files.ca_file` (trust it through SSL_CERT_FILE).
"""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

# The fakes are imported as `tests.fakes`, the same name the C++ tests use to run them.
_ROOT = str(Path(__file__).resolve().parent.parent)
if _ROOT not in sys.path:
    sys.path.insert(0, _ROOT)

from tests.fakes.provider_server import FakeProvider, TlsFiles, make_test_ca  # noqa: E402


@pytest.fixture
def fake_provider():
    with FakeProvider() as fake:
        yield fake


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory) -> TlsFiles:
    return make_test_ca(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def fake_provider_tls(tls_files):
    with FakeProvider(tls_files) as fake:
        yield fake
