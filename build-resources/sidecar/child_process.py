"""Child processes that die with the sidecar.

Children are forked from one long-lived thread and ask the kernel for SIGTERM when their parent
goes away (the kernel ties this to the forking thread, so request threads cannot be used).
"""

import ctypes
import queue
import signal
import subprocess
import threading

_jobs = queue.Queue()


def _die_with_parent():
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _launcher():
    while True:
        args, kwargs, box, done = _jobs.get()
        try:
            box.append(subprocess.Popen(*args, preexec_fn=_die_with_parent, **kwargs))
        except BaseException as e:  # handed back to the caller
            box.append(e)
        done.set()


threading.Thread(target=_launcher, name="child-launcher", daemon=True).start()


def popen(*args, **kwargs):
    box, done = [], threading.Event()
    _jobs.put((args, kwargs, box, done))
    done.wait()
    if isinstance(box[0], BaseException):
        raise box[0]
    return box[0]
