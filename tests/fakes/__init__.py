"""Local stand-ins for outside services, used by the tests (standard library only).

- provider_server: the package's fake LLM provider (taskmill.testing), with its recordings
  directory set to tests/wire; also runnable as a child process for the C++ tests.
- streams: Anthropic and OpenAI stream builders and replays of the recordings in tests/wire.
- fake_provider.h: the same server run as a child process from C++ tests.
- site_server: a fake web site for the fetch tool.
"""
