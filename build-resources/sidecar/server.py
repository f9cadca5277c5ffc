"""The sidecar's main loop: announces itself, then hands every frame the transport reads to the
dispatcher until the program closes stdin."""

import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import transport
from .dispatch import dispatch


class _ProxyHandler(BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"ok":true}'
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def _start_proxy():
    server = ThreadingHTTPServer(("127.0.0.1", 0), _ProxyHandler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def run():
    port = _start_proxy()
    transport.write_frame({"id": "sidecar-ready", "kind": "event", "payload": {"pid": os.getpid(), "proxy_port": port}})
    transport.serve(dispatch)
    # stdin closed: the program is gone
    return 0
