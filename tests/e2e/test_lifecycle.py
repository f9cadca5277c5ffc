"""Streams whose traffic comes before the page listens, and quitting while the sidecar runs."""
import os
import pathlib
import shutil
import time

from own_program import exit_recording_wrapper, fresh_user
from webdriver import Driver, WebDriverError

# Opens `count` streams of `items` items each, then listens to each stream only after its answer;
# resolves with what each stream delivered once every end event has come.
OPEN_THEN_LISTEN = """
const [count, items, done] = arguments;
const c = window.__CORVANE__;
const got = [];
let ended = 0;
(async () => {
  const ids = [];
  for (let i = 0; i < count; i++) ids.push(await c.invoke('stream_open', { cmd: 'stream_test', payload: { count: items } }));
  // One more round trip, so that the streams' traffic has come before anyone listens.
  await c.invoke('ping', {}).catch(() => null);
  for (const id of ids) {
    const seen = { id, items: [], ended: false };
    got.push(seen);
    await c.listen('sub:' + id, (p) => seen.items.push(p));
    await c.listen('sub:' + id + ':end', () => {
      seen.ended = true;
      if (++ended === count) done(got);
    });
  }
})().catch((e) => done({ error: String(e) }));
"""


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def case_stream_items_and_end_before_the_listener_all_arrive(ctx):
    got = ctx.session.execute_async(OPEN_THEN_LISTEN, 10, 4)
    check(isinstance(got, list), f"streams failed: {got}")
    for stream in got:
        check(stream["ended"], f"no end event for {stream['id']}")
        check(stream["items"] == [{"index": i} for i in range(4)], f"items of {stream['id']}: {stream['items']}")


SITECUSTOMIZE = """
import atexit, os
# Reached only when the interpreter ends by itself; a killed process writes nothing.
_mark = os.environ.get("CORVANE_E2E_SIDECAR_MARK")
if _mark:
    open(_mark + ".pid", "w").write(str(os.getpid()))
    atexit.register(lambda: open(_mark, "w").write("ended on its own\\n"))
"""


def case_app_quit_leaves_the_sidecar_to_end_on_its_own(ctx):
    work, env = fresh_user(ctx, "corvane-e2e-sidecar-")
    # A copy of the program whose resource folder holds the real stand-in and a start-up hook of
    # the interpreter that records a clean end.
    app = work / "app"
    resources = app / "build-resources"
    (resources / "python" / "bin").mkdir(parents=True)
    os.symlink("/usr/bin/python3", resources / "python" / "bin" / "python3")
    stand_in = pathlib.Path(__file__).resolve().parents[2] / "build-resources" / "sidecar"
    os.symlink(stand_in, resources / "sidecar")
    (resources / "sitecustomize.py").write_text(SITECUSTOMIZE)
    program = app / "corvane_pelmora"
    shutil.copy2(ctx.binary, program)

    mark = work / "sidecar-ended"
    wrapper, exit_file = exit_recording_wrapper(work, env, program)
    env["CORVANE_E2E_SIDECAR_MARK"] = str(mark)

    driver = Driver(work / "driver.log", env)
    try:
        session = driver.session(str(wrapper))
        session.wait_for("return document.readyState === 'complete' && !!window.__CORVANE__;")
        session.set_script_timeout(30000)
        pong = session.execute_async(
            """
            const done = arguments[0];
            window.__CORVANE__.invoke('ping', { message: 'alive' }).then((v) => done(v), (e) => done({ error: String(e) }));
        """
        )
        check(pong == '{"message":"alive"}', f"the sidecar did not answer: {pong}")
        try:
            session.execute("window.__CORVANE__.invoke('app_quit', {}); return true;")
        except WebDriverError:
            pass  # the program may end before the driver hears back
        # Bounded waits for the two processes to end (not timing checks).
        for _ in range(600):
            if exit_file.exists() and exit_file.read_text().strip() and mark.exists():
                break
            time.sleep(0.05)
        check(exit_file.exists(), "the program did not end after app_quit")
        code = exit_file.read_text().strip()
        check(code == "0", f"exit code {code}")
        check(mark.exists(), "the sidecar did not end by itself (killed, or still running)")
    finally:
        driver.close()
        # A sidecar that never saw its input end is not left behind.
        pid_file = pathlib.Path(str(mark) + ".pid")
        if not mark.exists() and pid_file.exists():
            try:
                os.kill(int(pid_file.read_text()), 9)
            except (OSError, ValueError):
                pass
