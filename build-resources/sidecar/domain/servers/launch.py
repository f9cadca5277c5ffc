"""Starting a preview server: its bundle's command under a keeper, the settings in its
environment (the password there only), and the wait until it answers as itself."""

import json
import os
import secrets
import time
import urllib.request

try:
    import grpc
except ImportError:  # only gRPC previews need it
    grpc = None

from ... import styles
from ...bundled import preview_common
from ...errors import SidecarError
from .. import bundle_files, database, preview_tokens
from . import kept, logs
from .record import Server

START_TIMEOUT_S = float(os.environ.get("CORVANE_SERVER_START_TIMEOUT", "20"))
POLL_S = 0.1


def _grpc_answers(port, preview: dict, server_id) -> bool:
    if grpc is None:
        return False
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        try:
            grpc.channel_ready_future(channel).result(timeout=1)
            if server_id is None:
                return True
            return channel.unary_unary(preview_common.GRPC_ID_PATH)(b"", timeout=1) == server_id.encode()
        except (grpc.FutureTimeoutError, grpc.RpcError):
            return False


def _http_answers(port, preview: dict, server_id) -> bool:
    try:
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
            f"http://127.0.0.1:{port}{preview.get('health_path', '/health')}", timeout=1
        ) as resp:
            if resp.status != 200:
                return False
            if server_id is None:
                return True
            answer = json.loads(resp.read(64 * 1024))
            return isinstance(answer, dict) and answer.get("server_id") == server_id
    except Exception:
        return False


# How a server is asked whether it answers, by the "health" of its style's catalogue row.
HEALTH_CHECKS = {"http": _http_answers, "grpc": _grpc_answers}


def health_of(manifest: dict) -> str:
    """How a bundle's server is checked: as its style's catalogue row says; a bundle of a style
    this build does not know, as its manifest says."""
    row = styles.ROWS.get(str(manifest.get("api_type")))
    preview = manifest.get("preview")
    written = preview.get("health") if isinstance(preview, dict) else None
    return str((row or {}).get("health") or written or "http")


def healthy(port, manifest: dict, server_id=None) -> bool:
    """Whether the server on the port answers, and when an id is given, answers as that server."""
    preview = manifest.get("preview")
    check = HEALTH_CHECKS.get(health_of(manifest), _http_answers)
    return check(port, preview if isinstance(preview, dict) else {}, server_id)


def _expand(text: str, folder, python: str) -> str:
    return text.replace("{python}", python).replace("{bundle}", str(folder))


def _environment(server: Server, preview: dict) -> dict:
    env = dict(os.environ)
    env.pop("CORVANE_DB_PASSWORD", None)
    cfg = server.db_config or {}
    for name, value in (preview.get("env") or {}).items():
        env[name] = str(value)
    env.update(database.preview_env(cfg))  # the page's settings win over those of the generation
    for name, field in (preview.get("secret_env") or {}).items():
        if cfg.get(field) is not None:
            env[name] = str(cfg[field])
    preview_tokens.add_to_env(env)
    return env


def launch(server: Server, port=None) -> None:
    """Starts the server (on `port`, else one it picks and announces) and waits until it answers
    with its own id; raises SidecarError with the log's tail when it does not."""
    preview = server.manifest.get("preview")
    if not isinstance(preview, dict) or not preview.get("argv"):
        raise SidecarError(
            "servers.unsupported_api_type",
            {"api_type": server.manifest.get("api_type"), "reason": "this bundle has no preview server"},
        )
    python = bundle_files.preview_python()
    argv = [_expand(str(a), server.folder, python) for a in preview["argv"]]
    cwd = _expand(str(preview.get("cwd", "{bundle}")), server.folder, python)
    env = _environment(server, preview)
    server.server_id = env[preview_common.SERVER_ID_ENV] = secrets.token_hex(16)
    # A fresh start lets the server pick its port and announce it, so no other program can take
    # a port between our choosing it and the server binding it; a restart asks for the same one.
    env[preview.get("port_env", "PORT")] = str(port or 0)
    env["HOST"] = ",".join(server.hosts())
    offset = logs.log_size(server.log_path)
    process, server.key_hash = kept.launch_kept(argv, env, server.log_path, cwd)
    server.process, server.port, server.started_at, server.stopped = process, port, time.time(), False
    try:
        server.hold_process()  # a new key: no other entry can name it yet
    except (kept.LockHeld, kept.LockRefused) as e:
        terminate(server)
        raise SidecarError("servers.start_failed", {"reason": str(e), "log_tail": []}) from None
    server.start_hash = bundle_files.files_hash(server.folder)
    deadline = time.time() + START_TIMEOUT_S
    while time.time() < deadline:
        if process.poll() is not None:
            if process.returncode == preview_common.EXIT_DATABASE_UNREACHABLE:
                raise SidecarError(
                    "servers.database_unreachable",
                    {
                        "host": env.get("CORVANE_DB_HOST"),
                        "port": env.get("CORVANE_DB_PORT"),
                        "database": env.get("CORVANE_DB_NAME"),
                        "log_tail": logs.log_tail(server.log_path, 5),
                    },
                )
            if process.returncode == preview_common.EXIT_BAD_SETTING:
                refused = logs.refused_settings(server.log_path, offset)
                raise SidecarError(
                    "servers.start_failed",
                    {
                        "reason": "; ".join(refused) or "a setting was refused",
                        "exit_code": process.returncode,
                        "log_tail": logs.log_tail(server.log_path, 20),
                    },
                )
            raise SidecarError(
                "servers.start_failed",
                {
                    "reason": "the server exited",
                    "exit_code": process.returncode,
                    "log_tail": logs.log_tail(server.log_path, 20),
                },
            )
        if server.port is None:
            server.port = logs.announced_port(server.log_path, offset)
        if server.port is not None and healthy(server.port, server.manifest, server.server_id):
            return
        time.sleep(POLL_S)
    terminate(server)
    raise SidecarError(
        "servers.start_failed",
        {"reason": "the server did not answer in time", "log_tail": logs.log_tail(server.log_path, 20)},
    )


def terminate(server: Server) -> None:
    server.stopped = True
    if server.process is not None:
        kept.end_kept(server.process)
