"""A stand-in for the cloud console on 127.0.0.1: health, workspaces, projects and the two uploads.
It records every request it is sent, so a case can check what reached the cloud."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class FakeConsole:
    def __init__(self, workspaces=None, projects=None):
        self.workspaces = workspaces if workspaces is not None else [{"id": "ws-1", "name": "Team space"}]
        self.projects = projects if projects is not None else [{"id": "pr-1", "name": "Pilot"}]
        self.requests = []
        self.changed = threading.Condition()
        console = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *_args):
                pass

            def _answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _handle(self):
                length = int(self.headers.get("content-length") or 0)
                raw = self.rfile.read(length) if length else b""
                body = json.loads(raw) if raw else None
                with console.changed:
                    console.requests.append(
                        {
                            "method": self.command,
                            "path": self.path,
                            "body": body,
                            "auth": self.headers.get("authorization"),
                        }
                    )
                    console.changed.notify_all()
                status, reply = console.route(self.command, self.path, body, self.headers.get("authorization"))
                self._answer(status, reply)

            do_GET = _handle
            do_POST = _handle

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def route(self, method, path, body, auth):
        if path == "/api/health":
            return 200, {"ok": True}
        if not (auth or "").startswith("Bearer "):
            return 401, {"error": "unauthorized"}
        parts = path.strip("/").split("/")
        if method == "GET" and path == "/api/workspaces":
            return 200, self.workspaces
        if method == "GET" and path == "/api/drafts/available":
            return 200, {"available": True}
        if method == "GET" and len(parts) == 4 and parts[3] == "projects":
            return 200, self.projects
        if method == "POST" and len(parts) == 4 and parts[3] == "artifacts":
            return 201, {"artifact": {"id": "art-1", "name": body.get("name"), "version": body.get("version")}}
        if method == "POST" and len(parts) == 4 and parts[3] == "drafts":
            return 201, {"draft": {"id": "dr-1", "name": body.get("name"), "version": body.get("version")}}
        return 404, {"error": "not found", "path": path}

    def wait_for(self, predicate, what, timeout=60):
        """The first recorded request that the predicate accepts; waits on the server's own signal."""
        with self.changed:
            found = self.changed.wait_for(lambda: next((r for r in self.requests if predicate(r)), None), timeout)
        if not found:
            raise AssertionError(f"the console never received {what}; it got {[r['path'] for r in self.requests]}")
        return found

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
