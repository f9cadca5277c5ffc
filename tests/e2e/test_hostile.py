"""Hostile calls through the real window: every call is answered once, and the program lives on."""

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
    ("ping", DEEP % (100000, "{deep: v}"), None),
    ("drafts_save", DEEP % (100000, "{payload: {draft_id: 'deep', state: v}}"), None),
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
