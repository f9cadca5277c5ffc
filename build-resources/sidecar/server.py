"""The sidecar's main loop: announces itself, then hands every frame the transport reads to the
dispatcher until the program closes stdin."""

import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import notices, store, transport
from .dispatch import dispatch
from .domain import servers


class _ProxyHandler(BaseHTTPRequestHandler):
    """The port announced in "sidecar-ready" as proxy_port. The program only keeps it and composes
    URLs on it (proxy_port, proxy_url); nothing calls them, so the port serves no data and answers
    every GET with {"ok":true}, so that a composed URL points at something that is there."""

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


def _check_data_files():
    """Damaged files of the data folder are set aside before the page asks for them; a request
    that comes first waits for the store's lock."""
    try:
        store.open_now()
        from .session import set_aside_unreadable_token_file

        for notice in [set_aside_unreadable_token_file(), *servers.take_notices()]:
            if notice:
                store.add_notice(notice)
    except Exception as e:  # the requests that need the store report it themselves
        print(f"data files check failed: {e!r}", file=sys.stderr, flush=True)
    finally:
        notices.data_files_checked.set()


def run():
    port = _start_proxy()
    transport.write_frame({"id": "sidecar-ready", "kind": "event", "payload": {"pid": os.getpid(), "proxy_port": port}})
    servers.begin_take_over()
    threading.Thread(target=_check_data_files, name="data-files", daemon=True).start()
    transport.serve(dispatch)
    # stdin closed: the program is gone, and its preview servers go with it
    servers.stop_all()
    return 0
