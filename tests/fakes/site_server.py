"""A small web site over HTTPS on 127.0.0.1 for the fetch tool's tests.

Its certificate, signed by a test CA made with the `openssl` command line at start, is valid
for site.test, www.site.test, other.site.test and 127.0.0.1; tests map those names to
127.0.0.1 in the tool's resolver and trust the CA through SSL_CERT_FILE.

Routes:
  /page.html            an HTML page (script, entity, link, list)
  /data.json            JSON
  /status/404           a 404 with a text body
  /redirect?to=L&status=S   a redirect (status S, default 302) to the Location L, as given;
                        without `to`, no Location header at all
  /chain/N              302 to /chain/N+1, forever
  /headers              the request's headers as a JSON list of [name, value]
  /big                  10485761 bytes, with Content-Length
  /big-chunked          the same, chunked, without Content-Length
  /latin1               text/plain; charset=iso-8859-1 with the byte 0xE9
  /__requests           (control) how many other requests arrived
"""

from __future__ import annotations

import argparse
import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from tests.fakes.provider_server import make_test_ca

PAGE = (
    "<!doctype html><html><head><title>Site</title><style>p{color:red}</style></head><body>"
    "<h1>Welcome</h1><script>var secret = 'do not show';</script>"
    "<p>Caf&#233; &amp; more, see <a href=\"/docs/intro.html\">the intro</a>.</p>"
    "<ul><li>one</li><li>two</li></ul></body></html>"
)
BIG = 10_485_761


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "SiteServer"

    def log_message(self, *args) -> None:  # quiet
        pass

    def _send(self, status: int, body: bytes, content_type: str = "text/plain",
              headers: dict[str, str] | None = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self) -> None:
        url = urlsplit(self.path)
        if url.path == "/__requests":
            with self.server.lock:
                count = self.server.requests
            self._send(200, str(count).encode())
            return
        with self.server.lock:
            self.server.requests += 1
        query = parse_qs(url.query)
        if url.path == "/page.html":
            self._send(200, PAGE.encode(), "text/html; charset=utf-8")
        elif url.path == "/data.json":
            self._send(200, b'{"a": [1, 2]}', "application/json")
        elif url.path == "/status/404":
            self._send(404, b"no such page")
        elif url.path == "/redirect":
            status = int(query.get("status", ["302"])[0])
            headers = {"Location": query["to"][0]} if "to" in query else {}
            self._send(status, b"moved", headers=headers)
        elif url.path.startswith("/chain/"):
            n = int(url.path.rsplit("/", 1)[1])
            self._send(302, b"", headers={"Location": f"/chain/{n + 1}"})
        elif url.path == "/headers":
            self._send(200, json.dumps([[k, v] for k, v in self.headers.items()]).encode(),
                       "application/json")
        elif url.path == "/big":
            self._send(200, b"x" * BIG)
        elif url.path == "/big-chunked":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"x" * 65536
            sent = 0
            try:
                while sent < BIG:
                    part = chunk[: min(len(chunk), BIG - sent)]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                    sent += len(part)
                self.wfile.write(b"0\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
        elif url.path == "/latin1":
            self._send(200, b"caf\xe9", "text/plain; charset=iso-8859-1")
        else:
            self._send(404, b"unknown route")


class SiteServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, tls_dir: Path) -> None:
        super().__init__(("127.0.0.1", 0), _Handler)
        self.lock = threading.Lock()
        self.requests = 0
        tls = make_test_ca(tls_dir, hosts=("site.test", "www.site.test", "other.site.test",
                                            "127.0.0.1"))
        self.ca_file, cert, key = tls.ca_file, tls.cert_file, tls.key_file
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.socket = context.wrap_socket(self.socket, server_side=True)

    @property
    def port(self) -> int:
        return self.server_address[1]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", required=True, help="where to make the CA and write the port file")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args(argv)
    directory = Path(args.dir)
    server = SiteServer(directory / "tls")
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    info = {"port": server.port, "ca_file": str(server.ca_file)}
    tmp = directory / "port.json.tmp"
    tmp.write_text(json.dumps(info))
    os.replace(tmp, directory / "port.json")
    if args.exit_on_stdin_eof:
        sys.stdin.buffer.read()
    else:
        threading.Event().wait()
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
