"""Processes kept apart from the sidecar (preview servers, MCP previews), each under a keeper
(keeper.py) in a session of its own, so that they outlive a sidecar that dies.

Nothing a file says about a process is trusted: a process is ours only when its start time and,
in its environment, the key whose hash the file holds match (a keeper also by its command line),
and every signal to one taken over goes through a pidfd opened before those checks. Each kept
process is held by one entry of one sidecar at a time, through a lock file in server_locks/ named
by its key.
"""

import fcntl
import hashlib
import os
import secrets
import select
import signal
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Optional

from ... import notices
from ...paths import sidecar_data_dir
from . import logs

KEEPER = Path(__file__).resolve().parents[2] / "keeper.py"
KEEPER_KEYS = "server_locks"  # one lock file per kept process, held by the sidecar that has it
KEY_ENV = "CORVANE_KEEPER_KEY"  # in the keeper's and its server's environment, never in a file
_ENVIRON_MAX_BYTES = 1024 * 1024


def process_start(pid) -> Optional[int]:
    """The process's start time in clock ticks since boot: a pid used again has another one."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] in ("Z", "X") else int(fields[19])


def first_child(pid) -> Optional[int]:
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
            found = f.read().split()
    except OSError:
        return None
    return int(found[0]) if found else None


def killpg(group: int, sig: int) -> None:
    try:
        os.killpg(group, sig)
    except ProcessLookupError:
        pass


def environ_key(pid) -> Optional[bytes]:
    """The keeper key in a process's environment, or None (not ours, or not readable)."""
    try:
        fd = os.open(f"/proc/{pid}/environ", os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        data = os.read(fd, _ENVIRON_MAX_BYTES)
    except OSError:
        return None
    finally:
        os.close(fd)
    prefix = KEY_ENV.encode() + b"="
    for item in data.split(b"\0"):
        if item.startswith(prefix):
            return item[len(prefix) :]
    return None


def key_hash_of(key: bytes) -> str:
    return hashlib.sha256(key).hexdigest()


def is_keeper(pid) -> bool:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read(64 * 1024).split(b"\0")
    except OSError:
        return False
    return len(argv) > 3 and argv[1] == b"-I" and argv[2] == os.fsencode(str(KEEPER))


class LockHeld(Exception):
    """The lock is held: by another sidecar on this data folder, or (`here`) by this one for
    another entry naming the same process."""

    def __init__(self, here: bool):
        super().__init__("held in this sidecar" if here else "held by another sidecar")
        self.here = here


class LockRefused(Exception):
    """The lock's path is no lock file of ours (a link, FIFO, folder, another's file); it has
    been moved aside, and what the lock would hold is not to be trusted to this run."""

    def __init__(self, path: Path, reason: str):
        super().__init__(f"its lock file {path.parent.name}/{path.name} could not be used ({reason})")
        self.reason = reason


def _lock_file(name: str) -> str:
    return f"{hashlib.sha256(name.encode()).hexdigest()[:32]}.lock"


def _folder_problem(path: Path) -> Optional[str]:
    try:
        info = os.lstat(path)
    except OSError:
        return None
    if stat.S_ISLNK(info.st_mode):
        return "it is a symbolic link"
    if not stat.S_ISDIR(info.st_mode):
        return "it is not a folder"
    if info.st_uid != os.geteuid():
        return "it belongs to another user"
    return None


def _locks_folder() -> int:
    """A descriptor of server_locks/, a folder of this user inside the data folder, through which
    every lock file is opened. Anything else in its place (a file, a link, a dangling link,
    another's folder) is set aside with a notice and the folder made anew, so no lock is ever
    written elsewhere."""
    path = sidecar_data_dir() / KEEPER_KEYS
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
    for _ in range(3):
        try:
            fd = os.open(path, flags)
        except FileNotFoundError:
            try:
                os.mkdir(path, 0o700)
            except FileExistsError:
                pass  # made meanwhile by another thread or sidecar, or something else is there
            continue
        except OSError as e:
            _set_folder_aside(path, _folder_problem(path) or f"it could not be opened ({e.strerror or e})")
            continue
        if os.fstat(fd).st_uid == os.geteuid():
            return fd
        os.close(fd)
        _set_folder_aside(path, "it belongs to another user")
    raise OSError(f"the folder {KEEPER_KEYS} of the data folder cannot be made")


def _set_folder_aside(path: Path, reason: str) -> None:
    try:
        aside = notices.move_aside(path)
    except FileNotFoundError:
        return  # set aside meanwhile by another
    message = (
        f"The folder of the preview servers' locks {KEEPER_KEYS} could not be used ({reason}). It was moved to "
        f"{aside} and made anew."
    )
    notices.log(message)
    from ... import store  # below the servers' domain; only a damaged folder needs it

    try:
        store.add_notice({"file": str(path), "moved_to": str(aside), "reason": reason, "kept": {}, "message": message})
    except Exception as e:  # the folder is mended all the same; the log holds the notice
        notices.log(f"the notice could not be kept: {e!r}")


class Lock:
    """A lock file of server_locks/, held through its open descriptor for as long as this sidecar
    has what it names (a generation's server, or one kept process by its key)."""

    _held: set = set()  # names this process holds: flock cannot tell our own other holder
    _guard = threading.Lock()

    def __init__(self, name: str, fd: int):
        self.name = name
        self._fd: Optional[int] = fd

    @classmethod
    def take(cls, name: str) -> "Lock":
        """The lock of `name`; raises LockHeld, or LockRefused for a path that is no lock file."""
        with cls._guard:
            if name in cls._held:
                raise LockHeld(here=True)
            cls._held.add(name)
        try:
            folder = _locks_folder()
            try:
                return cls(name, cls._open_locked(folder, _lock_file(name)))
            finally:
                os.close(folder)
        except BaseException:
            with cls._guard:
                cls._held.discard(name)
            raise

    @staticmethod
    def _open_locked(folder: int, name: str) -> int:
        path = Path(KEEPER_KEYS) / name  # for the messages only: every call goes through `folder`
        flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY
        try:
            fd = os.open(name, flags, 0o600, dir_fd=folder)
        except OSError as e:
            try:
                problem = notices.not_ours(os.lstat(name, dir_fd=folder))
            except OSError:
                problem = None
            _set_aside(folder, name)
            raise LockRefused(path, problem or f"it could not be opened ({e.strerror or e})") from None
        problem = notices.not_ours(os.fstat(fd))
        if problem:
            os.close(fd)
            _set_aside(folder, name)
            raise LockRefused(path, problem)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            raise LockHeld(here=False) from None
        return fd

    def release(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
            with self._guard:
                self._held.discard(self.name)


def _set_aside(folder: int, name: str) -> None:
    # So that the next start of what it names can lock again; the entry it stood for is refused.
    aside = f"{name}.damaged-{time.strftime('%Y%m%d-%H%M%S')}-{secrets.token_hex(4)}"
    try:
        os.rename(name, aside, src_dir_fd=folder, dst_dir_fd=folder)
    except OSError:
        pass


def process_lock_name(key_hash: str) -> str:
    """What names a kept process for its lock: its key is new for every start, so two entries
    naming one process name one lock."""
    return f"process:{key_hash}"


class TakenOver:
    """A process of a server started by an earlier run: not our child, so it is held by a pidfd
    opened once it was shown to be ours, and every signal goes through that."""

    def __init__(self, pid: int, started: int, fd: int):
        self.pid, self._started = pid, started
        self.returncode: Optional[int] = None
        self._fd: Optional[int] = fd

    @classmethod
    def proven(cls, pid, started, key_hash, keeper: bool = False) -> Optional["TakenOver"]:
        """The process, when it is the one that entry names: the same start time, and the key
        whose hash the entry holds in its environment (a keeper also by its command line)."""
        if not isinstance(pid, int) or isinstance(pid, bool) or pid <= 1 or not isinstance(started, int):
            return None
        if not isinstance(key_hash, str):
            return None
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            return None
        # Checked after the pidfd is open: the pid cannot be used again under it.
        key = environ_key(pid)
        if (
            process_start(pid) != started
            or key is None
            or key_hash_of(key) != key_hash
            or (keeper and not is_keeper(pid))
        ):
            os.close(fd)
            return None
        return cls(pid, started, fd)

    def poll(self):
        if self.returncode is None and (self._fd is None or select.select([self._fd], [], [], 0)[0]):
            self.returncode = -1  # its exit status went to the process that reaped it
        return self.returncode

    def send(self, sig: int) -> bool:
        """Signals the process; False when it is gone."""
        if self.poll() is not None or self._fd is None:
            return False
        try:
            signal.pidfd_send_signal(self._fd, sig)
            return True
        except ProcessLookupError:
            return False

    def terminate(self) -> None:
        self.send(signal.SIGTERM)

    def kill(self) -> None:
        self.send(signal.SIGKILL)

    def wait(self, timeout=None):
        if self.poll() is None and self._fd is not None:
            watch = select.poll()
            watch.register(self._fd, select.POLLIN)
            if not watch.poll(None if timeout is None else int(timeout * 1000)):
                raise subprocess.TimeoutExpired(str(self.pid), timeout)
        return self.poll()

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def end_unkept(leader: TakenOver, group: int) -> bool:
    """Ends the server group of a keeper that is gone (killed on its own), led by the proven
    `leader`; False when the group is no longer its own."""
    try:
        if os.getpgid(group) != group:
            return False
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if leader.poll() is not None:
                break
            killpg(group, sig)  # its pidfd keeps the pid, so the group is still its own
            try:
                leader.wait(timeout=5)
                break
            except subprocess.TimeoutExpired:
                continue
        killpg(group, signal.SIGKILL)  # workers that outlived it
    except ProcessLookupError:
        pass
    finally:
        leader.close()
    return True


def launch_kept(argv: list, env: dict, log_path: Path, cwd=None):
    """Starts `argv` under a keeper, apart from the sidecar; (process, hash of the key in its
    environment that proves it ours to the next sidecar)."""
    key = secrets.token_hex(32)
    env[KEY_ENV] = key
    log = logs.open_log(log_path, write=True)
    try:
        process = subprocess.Popen(
            [sys.executable, "-I", str(KEEPER), str(os.getppid()), *argv],
            cwd=cwd,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            start_new_session=True,  # not ended with the sidecar's process group
        )
    finally:
        log.close()
    return process, key_hash_of(key.encode())


def end_kept(process) -> None:
    """Asks a keeper to end what it keeps; one that does not end in time (stopped, or starved of
    the processor) is killed, the group it keeps first: killing the keeper alone would leave that
    group running, nobody's."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=10)  # the keeper gives its server 5 s before it kills it
        return
    except subprocess.TimeoutExpired:
        pass
    # Its child while it lives, so the group is still the one it started.
    group = first_child(process.pid) if process.poll() is None else None
    try:
        leader = os.pidfd_open(group) if group is not None else None
    except OSError:
        leader = None
    if leader is not None and group is not None:
        try:
            killpg(group, signal.SIGKILL)
            # Nobody reaps it now, so its end (its port closed) is waited for here.
            select.select([leader], [], [])
        finally:
            os.close(leader)
    process.kill()
    process.wait()
