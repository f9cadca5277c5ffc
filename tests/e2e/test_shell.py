"""The window, the asset protocol, the command bridge and events, in the real program."""
import http.server
import json
import pathlib
import shutil
import subprocess
import threading

IDENTITY = json.loads((pathlib.Path(__file__).resolve().parents[2] / "config" / "identity.json").read_text())


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def case_window_title_and_size(ctx):
    rect = ctx.session.window_rect()
    check((rect["width"], rect["height"]) == (1280, 800), f"window rect {rect}")
    if shutil.which("xdotool"):
        found = subprocess.run(["xdotool", "search", "--name", "^Corvane Pelmora$"], capture_output=True, text=True)
        check(found.returncode == 0 and found.stdout.strip(), "no X window titled Corvane Pelmora")


def case_window_minimum_size(ctx):
    rect = ctx.session.set_window_rect(width=400, height=300)
    check(rect["width"] >= 800 and rect["height"] >= 600, f"shrunk below the minimum: {rect}")
    rect = ctx.session.set_window_rect(width=1280, height=800)
    check((rect["width"], rect["height"]) == (1280, 800), f"not restored: {rect}")


def case_page_comes_from_the_asset_protocol(ctx):
    info = ctx.session.execute("return [location.origin + location.pathname, window.isSecureContext, document.title];")
    check(info[0] in (ctx.app_url("/"), ctx.app_url("/index.html")), f"page address {info[0]}")
    check(info[1] is True, "the page is not a secure context")
    check(info[2] == "Corvane Pelmora", f"title {info[2]}")


def case_entry_page_carries_the_policy_with_hashes(ctx):
    got = ctx.session.execute_async(
        """
        const done = arguments[0];
        fetch(location.origin + '/index.html').then(
          (r) => done([r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')]),
          (e) => done(['error', String(e)]));
    """
    )
    check(got[0] == 200 and got[1].startswith("text/html"), f"entry page answer {got}")
    csp = got[2] or ""
    check("script-src 'self' 'unsafe-eval' 'sha256-" in csp, f"policy without hashes: {csp}")
    check("frame-src 'self' http://127.0.0.1:* http: https:" in csp, f"policy: {csp}")
    script = ctx.session.execute_async(
        """
        const done = arguments[0];
        fetch(location.origin + '/no/such/asset.js').then((r) => done(r.headers.get('content-type')));
    """
    )
    check(script.startswith("text/html"), f"unknown address answered as {script}")


def case_policy_blocks_unhashed_inline_script(ctx):
    ran = ctx.session.execute_async(
        """
        const done = arguments[0];
        document.addEventListener('securitypolicyviolation', () => done(['blocked', !!window.__e2eInline]), { once: true });
        const s = document.createElement('script');
        s.textContent = 'window.__e2eInline = true;';
        document.head.appendChild(s);
    """
    )
    check(ran == ["blocked", False], f"inline script not blocked: {ran}")


def case_route_reload_shows_the_page(ctx):
    ctx.session.navigate(ctx.app_url("/kessop"))
    ctx.wait_bridge()
    check(ctx.session.title() == "Corvane Pelmora", "route did not show the entry page")
    ctx.session.navigate(ctx.app_url("/"))
    ctx.wait_bridge()


def case_command_resolves(ctx):
    r = ctx.invoke("qr_svg", {"url": "abc"})
    check(r["ok"], f"qr_svg failed: {r}")
    check(
        r["value"].startswith('<?xml version="1.0" standalone="yes"?>') and r["value"].endswith('"/></svg>'),
        f"qr_svg value {r['value'][:80]}",
    )
    r = ctx.invoke("plugin:app|version")
    check(r == {"ok": True, "value": IDENTITY["version"]}, f"version {r}")


def case_unknown_command_rejects_with_one_string(ctx):
    r = ctx.invoke("no_such_command")
    check(r == {"ok": False, "error": "Command no_such_command not found", "type": "string"}, f"answer {r}")
    r = ctx.invoke("plugin:log|log", {"message": "x"})
    check(r["error"] == "Command plugin:log|log not allowed by ACL", f"answer {r}")
    r = ctx.invoke("qr_svg", {})
    check(not r["ok"] and r["type"] == "string" and "qr_svg" in r["error"], f"missing argument answer {r}")


def case_event_reaches_listener_and_ill_named_does_not(ctx):
    got = ctx.session.execute_async(
        """
        const done = arguments[0];
        const c = window.__CORVANE__;
        const seen = [];
        (async () => {
          await c.listen('e2e bad name', (p) => seen.push(['bad', p]));
          const arrived = new Promise((resolve) => c.listen('e2e-event:ok', (p) => { seen.push(['ok', p]); resolve(); }));
          await c.invoke('plugin:event|emit', { event: 'e2e bad name', payload: 1 });
          await c.invoke('plugin:event|emit', { event: 'e2e-event:ok', payload: { n: 2 } });
          await arrived;
          done(seen);
        })().catch((e) => done(['error', String(e)]));
    """
    )
    check(got == [["ok", {"n": 2}]], f"events seen {got}")


def case_unlisten_stops_delivery(ctx):
    got = ctx.session.execute_async(
        """
        const done = arguments[0];
        const c = window.__CORVANE__;
        const seen = [];
        (async () => {
          const id = await c.listen('e2e-once', (p) => seen.push(p));
          const marker = new Promise((resolve) => c.listen('e2e-marker', resolve));
          await c.unlisten('e2e-once', id);
          await c.invoke('plugin:event|emit', { event: 'e2e-once', payload: 1 });
          await c.invoke('plugin:event|emit', { event: 'e2e-marker', payload: 0 });
          await marker;
          done(seen);
        })().catch((e) => done(['error', String(e)]));
    """
    )
    check(got == [], f"delivered after unlisten: {got}")


# Many answers and events at once: every call of a burst gets its own answer, the events reach the
# listener in the order they were sent, each before the answer of the call that emitted it.
BURST = """
const [n, refs, done] = arguments;
const c = window.__CORVANE__;
(async () => {
  const seen = [];
  let allSeen;
  const arrived = new Promise((resolve) => { allSeen = resolve; });
  const id = await c.listen('e2e-burst', (p) => { seen.push(p.n); if (seen.length === n) allSeen(); });
  const urls = Object.keys(refs);
  const calls = [];
  for (let i = 0; i < n; i++) {
    calls.push(c.invoke('plugin:event|emit', { event: 'e2e-burst', payload: { n: i } })
      .then(() => ['emit', i, seen.includes(i)]));
    const url = urls[i % urls.length];
    calls.push(c.invoke('qr_svg', { url }).then((svg) => ['qr_svg', i, svg === refs[url]]));
    calls.push(c.invoke('no_such_' + i).then(() => ['missing', i, false],
                                             (e) => ['missing', i, e === 'Command no_such_' + i + ' not found']));
  }
  const answers = await Promise.all(calls);
  await arrived;
  await c.unlisten('e2e-burst', id);
  done({ seen, wrong: answers.filter((a) => !a[2]) });
})().catch((e) => done({ error: String(e) }));
"""


def case_burst_of_calls_and_events_arrives_whole_and_in_order(ctx):
    refs = {}
    for url in ("burst-a", "burst-b", "burst-c", "burst-d"):
        r = ctx.invoke("qr_svg", {"url": url})
        check(r["ok"], f"qr_svg {url}: {r}")
        refs[url] = r["value"]
    check(len(set(refs.values())) == len(refs), "the reference answers are not distinct")
    got = ctx.session.execute_async(BURST, 200, refs)
    check("error" not in got, f"burst failed: {got}")
    check(got["wrong"] == [], f"calls answered wrongly or out of order: {got['wrong'][:10]}")
    check(got["seen"] == list(range(200)), f"events out of order: {got['seen'][:20]}")


class _FramePage(http.server.BaseHTTPRequestHandler):
    BODY = b"""<!doctype html><script>
      const r = {};
      r.handler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane);
      r.bridge = typeof window.__CORVANE__;
      try { r.parent = typeof parent.__CORVANE__.invoke; } catch (e) { r.parent = e.name; }
      try { parent.document.dispatchEvent(new CustomEvent('corvane:call', { detail: '{}' })); r.dispatch = 'sent'; }
      catch (e) { r.dispatch = e.name; }
      parent.postMessage(JSON.stringify(r), '*');
    </script>"""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(self.BODY)))
        self.end_headers()
        self.wfile.write(self.BODY)

    def log_message(self, *args):
        pass


def case_framed_page_cannot_call(ctx):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _FramePage)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        got = ctx.session.execute_async(
            """
            const [src, done] = arguments;
            window.addEventListener('message', (e) => done(JSON.parse(e.data)), { once: true });
            const f = document.createElement('iframe');
            f.src = src;
            document.body.appendChild(f);
        """,
            f"http://127.0.0.1:{server.server_address[1]}/frame",
        )
    finally:
        server.shutdown()
    check(
        got == {"handler": False, "bridge": "undefined", "parent": "SecurityError", "dispatch": "SecurityError"},
        f"framed page reached the bridge: {got}",
    )


def case_second_process_hands_over_its_deep_link(ctx):
    ctx.session.execute_async(
        """
        const done = arguments[0];
        window.__e2eLinks = [];
        window.__CORVANE__.listen('deep-link-auth-callback', (p) => window.__e2eLinks.push(p)).then(() => done());
    """
    )
    second = subprocess.run(
        [ctx.binary, "corvane://auth-callback?code=e2e-code"], env=ctx.env, timeout=60, capture_output=True
    )
    check(second.returncode == 0, f"second process exited with {second.returncode}: {second.stderr[-2000:]}")
    links = ctx.session.wait_for("return window.__e2eLinks.length ? window.__e2eLinks : null;")
    check(links == [{"code": "e2e-code"}], f"deep-link events {links}")


def case_page_has_no_other_shell_globals(ctx):
    names = ctx.session.execute(
        """
        return Object.getOwnPropertyNames(window).filter((n) => /^__.*__$/.test(n) && n !== '__CORVANE__'
          && !n.startsWith('__e2e'));
    """
    )
    check(names == [], f"unexpected globals {names}")
