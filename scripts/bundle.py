#!/usr/bin/env python3
"""Makes one bundle without the window: starts the stand-in sidecar (python -m sidecar, its own
data folder), speaks its frames as the program does (db.connect, db.tables, gen.generate) and
copies the generated bundle into OUT. scripts/bundle.sh passes the sample database's settings.

    bundle.py --style rest --engine postgres --host H --port P --database D --user U
              --password-file F [--schema S] OUT
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RESOURCES = ROOT / "build-resources"
STYLES = [row["id"] for row in json.loads((ROOT / "config" / "api_styles.json").read_text(encoding="utf-8"))]


class Sidecar:
    """The sidecar as a child: one request at a time, each answered before the next is sent."""

    def __init__(self, data):
        env = dict(os.environ, CORVANE_SIDECAR_DATA_DIR=str(data), XDG_DATA_HOME=str(data / "xdg"))
        env["PYTHONUNBUFFERED"] = "1"
        # Debian's interpreter, whose packages hold the database drivers.
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-m", "sidecar"],
            cwd=RESOURCES,
            env=env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            encoding="utf-8",
        )
        self.ids = 0

    def call(self, method, params):
        self.ids += 1
        frame_id = f"req-{self.ids}"
        self.process.stdin.write(json.dumps({"id": frame_id, "kind": "request", "cmd": method, "payload": params}))
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        for line in self.process.stdout:
            frame = json.loads(line)
            if frame.get("id") != frame_id:
                continue  # the handshake and notices
            if "error" in frame:
                error = frame["error"]
                raise SystemExit(f"bundle: {method} failed: {error.get('code')} {json.dumps(error.get('details'))}")
            return frame.get("payload")
        raise SystemExit(f"bundle: the sidecar ended before answering {method}")

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--style", choices=STYLES, default="rest")
    parser.add_argument("--engine", default="postgres")
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", required=True)
    parser.add_argument("--database", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument(
        "--password-file", required=True, help="a file holding the password (kept off the command line)"
    )
    parser.add_argument("--schema", default=None, help="the schema whose tables the bundle serves")
    parser.add_argument("out", help="the folder to write the bundle to (must not exist)")
    args = parser.parse_args()
    out = Path(args.out).resolve()
    if out.exists():
        raise SystemExit(f"bundle: {out} exists; name a new folder")
    password = Path(args.password_file).read_text(encoding="utf-8").strip()

    data = Path(tempfile.mkdtemp(prefix="corvane-bundle-"))
    sidecar = Sidecar(data)
    try:
        sidecar.call(
            "db.connect",
            {
                "database_type": args.engine,
                "connection_params": {
                    "host": args.host,
                    "port": args.port,
                    "database": args.database,
                    "username": args.user,
                    "password": password,
                    "sslmode": "disable",
                },
            },
        )
        schemas = [args.schema] if args.schema else None
        listed = sidecar.call("db.tables", {"schemas": schemas})["tables"]
        tables = [t for t in listed if t.get("type") == "table"] or listed
        if not tables:
            raise SystemExit("bundle: the database holds no tables")
        names = [t["name"] for t in tables]
        gen = sidecar.call(
            "gen.generate",
            {
                "api_type": args.style,
                "table_names": names,
                "schemas": [t.get("schema") for t in tables],
                "bundle_name": f"sample_{args.style}",
            },
        )
        shutil.copytree(gen["source_path"], out)
    finally:
        sidecar.close()
        shutil.rmtree(data, ignore_errors=True)
    print(f"bundle: {args.style} bundle of {len(names)} tables ({', '.join(names)}) in {out}")
    preview = json.loads((out / "manifest.json").read_text(encoding="utf-8")).get("preview")
    if preview:
        # The settings the program's starter gives the server, the password left for the reader.
        env = dict(preview["env"], **{preview["port_env"]: "8080"})
        env.update({name: "..." for name in preview.get("secret_env", {})})
        words = [f"{k}={v}" for k, v in env.items()] + ["/usr/bin/python3"] + preview["argv"][1:]
        print(f"run it: cd {out} && " + " ".join(words))


if __name__ == "__main__":
    sys.exit(main())
