"""A hand-written streamable HTTP tool server that misbehaves on purpose, run on a thread of
the test process. Its one tool, `lookup`, answers as the mode says:

- expire: the first call is answered 404, as by a server that forgot the session; a new
  session is then served normally;
- drop: the call's answer is an event stream that ends before the answer.
Every request's headers are kept in `seen`.
"""

from __future__ import annotations

import itertools
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class RawHttpServer:
    def __init__(self, mode: str) -> None:
        self.mode = mode
        self.seen: list[dict[str, str]] = []
        self.sessions = itertools.count(1)
        self.expired: set[str] = set()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args: object) -> None:
                pass

            def do_DELETE(self) -> None:
                owner.seen.append(dict(self.headers))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self) -> None:
                self.send_response(405)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self) -> None:
                owner.seen.append(dict(self.headers))
                message = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                owner.answer(self, message)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/mcp"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self) -> "RawHttpServer":
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()

    def answer(self, handler: BaseHTTPRequestHandler, message: dict) -> None:
        method, ident = message.get("method"), message.get("id")
        session = handler.headers.get("Mcp-Session-Id")

        def reply(body: dict, status: int = 200, headers: dict[str, str] | None = None) -> None:
            data = json.dumps(body).encode()
            handler.send_response(status)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(len(data)))
            for k, v in (headers or {}).items():
                handler.send_header(k, v)
            handler.end_headers()
            handler.wfile.write(data)

        if ident is None:
            handler.send_response(202)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
        elif method == "initialize":
            reply({"jsonrpc": "2.0", "id": ident, "result": {
                "protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                "serverInfo": {"name": "raw-http", "version": "0"}}},
                headers={"Mcp-Session-Id": f"session-{next(self.sessions)}"})
        elif method == "tools/list":
            reply({"jsonrpc": "2.0", "id": ident, "result": {"tools": [
                {"name": "lookup", "description": "Look it up.", "inputSchema": {"type": "object"}}]}})
        elif self.mode == "expire" and session == "session-1":
            reply({"jsonrpc": "2.0", "id": "server-error", "error": {"code": -32001, "message": "Session not found"}},
                  status=404)
        elif self.mode == "drop":
            handler.send_response(200)
            handler.send_header("Content-Type", "text/event-stream")
            handler.end_headers()
            note = {"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "working"}}
            handler.wfile.write(f"event: message\ndata: {json.dumps(note)}\n\n".encode())
            handler.wfile.flush()
            handler.close_connection = True
        else:
            reply({"jsonrpc": "2.0", "id": ident, "result": {"content": [{"type": "text", "text": f"found in {session}"}]}})
