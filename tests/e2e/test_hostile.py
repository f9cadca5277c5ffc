"""Hostile calls through the real window: every call is answered once, and the program lives on."""
import os
import socket
import subprocess

CALL_WITH_TEXT_ARGS = """
const [cmd, argsText, done] = arguments;
// Arguments are built in the page, where lone surrogates and deep nesting are ordinary values.
const args = (new Function('return ' + argsText))();
window.__CORVANE__.invoke(cmd, args).then(
  (value) => done({ ok: true, value }),
  (error) => done({ ok: false, error, type: typeof error }));
"""

DEEP = "(() => { let v = 1; for (let i = 0; i < %d; i++) v = [v]; return %s; })()"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


# (command, arguments as page script, expected: None for an answer of either kind, else a text
# that the rejection must contain)
CASES = [
    ("qr_svg", "({url: 'cut \\uD83D'})", "invalid call"),
    ("qr_svg", "({url: '\\uDE00 low alone'})", "invalid call"),
    ("drafts_get", "({draftId: 'x\\uD83D', ownerSub: null})", "invalid call"),
    ("plugin:event|emit", "({event: 'e2e-x', payload: '\\uD800'})", "invalid call"),
    ("ping", DEEP % (100000, "{deep: v}"), ""),
    ("drafts_save", DEEP % (100000, "{payload: {draft_id: 'deep', state: v}}"), ""),
    ("drafts_save", DEEP % (200, "{payload: {draft_id: 'deep', state: v}}"), "nested deeper than"),
    ("qr_svg", "({url: 'x'.repeat(20 * 1024 * 1024)})", None),
    ("drafts_get", "({draftId: 'x'.repeat(9 * 1024 * 1024)})", "larger than a frame can carry"),
]


def case_hostile_arguments_are_answered_once(ctx):
    for cmd, args, expected in CASES:
        r = ctx.session.execute_async(CALL_WITH_TEXT_ARGS, cmd, args)
        what = f"{cmd} {args[:60]}"
        check(isinstance(r, dict), f"{what}: no answer ({r!r})")
        if expected is not None:
            check(not r["ok"] and r["type"] == "string" and expected in r["error"], f"{what}: answered {str(r)[:300]}")
        else:
            check(r["ok"] or r["type"] == "string", f"{what}: rejected with a {r.get('type')}")
        # The program and the sidecar road still answer.
        check(ctx.invoke("qr_svg", {"url": "alive"})["ok"], f"after {what}: the program no longer answers")
        check(ctx.invoke("ping")["ok"], f"after {what}: ping no longer answers")
    listed = ctx.invoke("drafts_list")
    check(listed["ok"], f"drafts_list after the hostile saves: {listed}")
    check(all(d["draft_id"] != "deep" for d in listed["value"]["drafts"]), "a too deep draft was stored")


# The page can skip invoke() and hand the channel any text; the answer comes by the call's id.
RAW_CALL = """
const [id, text, done] = arguments;
document.addEventListener('corvane:reply', function on(e) {
  let m;
  try { m = JSON.parse(e.detail); } catch (_) { return; }
  if (m.id !== id) return;
  document.removeEventListener('corvane:reply', on);
  done(m);
});
document.dispatchEvent(new CustomEvent('corvane:call', { detail: text }));
"""

RAW_CASES = [
    ('{"id":"raw-1","cmd":"ping","args":' + "[" * 100_000 + "]" * 100_000 + "}", "nested deeper than 512 levels"),
    ('{"id":"raw-2","cmd":"ping","args":{"a":"\\ud800"}}', "surrogate"),
    ('{"id":"raw-3","cmd":"ping","args":{', "invalid call"),
]


def case_raw_channel_texts_are_answered_once(ctx):
    for text, expected in RAW_CASES:
        call_id = text[7:12]
        m = ctx.session.execute_async(RAW_CALL, call_id, text)
        check(isinstance(m, dict) and m.get("ok") is False, f"{call_id}: answered {str(m)[:200]}")
        check(m["error"].startswith("invalid call: ") and expected in m["error"], f"{call_id}: {m['error'][:200]}")
        check(ctx.invoke("ping")["ok"], f"after {call_id}: ping no longer answers")


def case_oversized_hand_over_is_refused_whole(ctx):
    ctx.session.execute_async(
        """
        const done = arguments[0];
        window.__e2eCodes = [];
        window.__CORVANE__.listen('deep-link-auth-callback', (p) => window.__e2eCodes.push(p.code)).then(() => done());
    """
    )
    # Ten links, each under the system's limit for one argument, more than a hand-over carries.
    big = [f"corvane://auth-callback?code=big{i}-" + "x" * 120_000 for i in range(10)]
    for links, refused in ((big, True), (["corvane://auth-callback?code=after"], False)):
        second = subprocess.run([ctx.binary, *links], env=ctx.env, timeout=60, capture_output=True)
        if refused:
            check(second.returncode != 0, "an oversized hand-over ended as if it was taken")
            check(b"refused the links: the links are larger than" in second.stderr, f"stderr {second.stderr[-500:]}")
        else:
            check(second.returncode == 0, f"second process exited with {second.returncode}")
    codes = ctx.session.wait_for("return window.__e2eCodes.length ? window.__e2eCodes : null;")
    check(codes == ["after"], f"links acted on: {[c[:12] for c in codes]}")


def case_fetches_that_never_answer_hold_no_other_command(ctx):
    # A port that takes connections and never answers; closing it resets them all.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(256)
    url = f"http://127.0.0.1:{silent.getsockname()[1]}/never"
    try:
        ctx.session.execute_async(
            """
            const [url, n, done] = arguments;
            window.__e2eFetches = [];
            for (let i = 0; i < n; i++)
              window.__e2eFetches.push(window.__CORVANE__.invoke('plugin:http|fetch', {url, headers: {Accept: 'text/html'}})
                .then(() => 'answered', (e) => String(e)));
            done();
        """,
            url,
            4 * (os.cpu_count() or 4),
        )
        for cmd in ("ping", "proxy_port", "status_snapshot"):
            r = ctx.invoke(cmd)
            check(r["ok"], f"{cmd} behind the fetches: {r}")
    finally:
        silent.close()
    settled = ctx.session.execute_async(
        """
        const done = arguments[0];
        Promise.all(window.__e2eFetches).then((all) => done(all));
    """
    )
    check(len(settled) == 4 * (os.cpu_count() or 4) and all(s != "answered" for s in settled), f"fetches {settled[:3]}")
