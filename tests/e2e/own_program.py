"""A program of a case's own, beside the shared one: a fresh user and a wrapper that records the
program's exit code."""
import os
import pathlib
import stat
import tempfile


def fresh_user(ctx, prefix):
    """(work folder, environment) with HOME and the XDG folders inside the work folder."""
    work = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=ctx.workdir))
    env = dict(ctx.env)
    user_folders(work, env)
    return work, env


def user_folders(work, env):
    """Makes HOME and the XDG folders inside `work` and points `env` at them."""
    for var, sub in (
        ("HOME", "home"),
        ("XDG_DATA_HOME", "data"),
        ("XDG_CONFIG_HOME", "config"),
        ("XDG_CACHE_HOME", "cache"),
    ):
        (work / sub).mkdir(mode=0o700)
        env[var] = str(work / sub)


def program_env(work, base):
    """A copy of `base` for a program driven by the tests as a user of its own inside `work`."""
    env = dict(base)
    user_folders(work, env)
    env["CORVANE_AUTOMATION"] = "1"
    if os.geteuid() == 0:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    return env


def exit_recording_wrapper(work, env, binary):
    """(wrapper to start instead of `binary`, file that gets the exit code once the program ends)."""
    exit_file = work / "exit-code"
    wrapper = work / "program.sh"
    wrapper.write_text('#!/bin/sh\n"$CORVANE_E2E_REAL" "$@"\necho $? > "$CORVANE_E2E_EXIT"\n')
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    env["CORVANE_E2E_REAL"] = str(binary)
    env["CORVANE_E2E_EXIT"] = str(exit_file)
    return wrapper, exit_file
