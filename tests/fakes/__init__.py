"""Local stand-ins for outside services, used by the tests (standard library only).

- provider_server: the scripted fake LLM provider (FakeProvider, Reply, Pause, make_test_ca).
- streams: Anthropic and OpenAI stream builders and replays of the recordings in tests/wire.
- fake_provider.h: the same server run as a child process from C++ tests.
"""
