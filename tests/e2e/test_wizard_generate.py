"""The wizard's last steps in the real program against the stand-in and the test PostgreSQL: an
access rule and a mask, the generation request, the result view, the generated server's
enforcement, and publishing to a fake console on 127.0.0.1."""
import base64
import hashlib
import hmac
import json
import os
import pathlib
import tempfile
import time
import urllib.error
import urllib.request

from fake_console import FakeConsole
from own_program import user_folders
from pagekit import HAS_TEXT, b64url, check, db_config
from webdriver import Driver

SHOTS = pathlib.Path(os.environ.get("CORVANE_E2E_SHOTS") or tempfile.gettempdir()) / "corvane-wizard-shots"
SECRET = "e2e-preview-secret"

INVOKE = """
const [cmd, args, done] = arguments;
window.__CORVANE__.invoke(cmd, args).then(
  (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));
"""
CLICK_BUTTON = """
const [label, exact] = arguments;
const b = [...document.querySelectorAll('button')].find((b) =>
  exact ? b.textContent.trim() === label : b.textContent.includes(label));
if (!b || b.disabled) return false;
b.click();
return true;
"""
CLICK_LABELLED = """
const e = document.querySelector(`[aria-label="${arguments[0]}"]`);
if (!e || e.disabled) return false;
e.click();
return true;
"""


def token(claims, secret=None):
    head = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b64url(json.dumps(claims).encode())
    sig = hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest() if secret else b"sig"
    return f"{head}.{body}.{b64url(sig)}"


def http(url, auth=None):
    req = urllib.request.Request(url, headers={"authorization": auth} if auth else {})
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            return resp.status, json.loads(resp.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


class Window:
    def __init__(self, session):
        self.s = session

    def invoke(self, cmd, args=None):
        r = self.s.execute_async(INVOKE, cmd, args or {})
        check(r["ok"], f"{cmd} failed: {r}")
        return r["value"]

    def text(self, text, attempts=600):
        self.s.wait_for(HAS_TEXT, text, attempts=attempts)

    def click(self, label, exact=True):
        check(self.s.wait_for(CLICK_BUTTON, label, exact), f"no enabled button {label!r}")

    def click_labelled(self, label):
        check(self.s.wait_for(CLICK_LABELLED, label), f"nothing enabled labelled {label!r}")

    def press(self, script, *args):
        """A real pointer click on the element a script finds (menus and tabs react to pointer events)."""
        element = self.s.wait_for(script, *args)
        ref = next(iter(element.values()))
        self.s.execute("arguments[0].scrollIntoView({block: 'center'});", element)
        self.s._call("POST", f"/element/{ref}/click", {})

    def tab(self, title):
        self.press(
            "return [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.startsWith(arguments[0])) || null;",
            title,
        )

    def shot(self, name):
        SHOTS.mkdir(parents=True, exist_ok=True)
        # Two animation frames: the picture shows what the page last rendered.
        self.s.execute_async(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));"
        )
        (SHOTS / f"{name}.png").write_bytes(base64.b64decode(self.s._call("GET", "/screenshot")))


def fresh_env(ctx, work, console, secret=SECRET):
    env = dict(ctx.env)
    user_folders(work, env)
    env["CORVANE_VELLOC_URL"] = console.url
    if secret is None:
        env.pop("CORVANE_PREVIEW_JWT_SECRET", None)  # the program makes a secret of its own
    else:
        env["CORVANE_PREVIEW_JWT_SECRET"] = secret
    return env


def pg():
    names = ("HOST", "PORT", "USER", "PASSWORD", "DB")
    values = {n: os.environ.get(f"CORVANE_TEST_PG_{n}") for n in names}
    check(all(values.values()), "the test PostgreSQL is not running (scripts/e2e.sh starts one)")
    return values


def seed_wizard(w, db, password="", api_type="rest"):
    """The wizard on its policy step, as a restored snapshot: two tables and a field mapping."""
    w.invoke(
        "db_connect",
        {
            "databaseType": "postgres",
            "connectionParams": db_config(),
        },
    )
    mapping = {
        "endpointName": "purchases",
        "filterable": [],
        "mandatoryFilters": [],
        "sortable": [],
        "defaultSort": None,
        "renames": {},
        "typeOverrides": {},
    }
    snapshot = {
        "currentStep": 5,
        "selectedDb": "postgres",
        "dbConfig": {
            "host": db["HOST"],
            "port": db["PORT"],
            "database": db["DB"],
            "username": db["USER"],
            "password": password,
            "region": "",
            "accessKeyId": "",
            "secretAccessKey": "",
            "account": "",
            "warehouse": "",
            "schema": "",
            "role": "",
        },
        "selectedSchemas": ["shop"],
        "tableMode": "tables",
        "selectedTables": ["shop.customers", "shop.orders"],
        "selectedColumnsByTable": {},
        "fieldMappingByTable": {"shop.orders": mapping},
        "customQuery": "",
        "selectedApiType": api_type,
        "selectedLanguage": "python",
        "connectionStatus": "success",
        "availableSchemas": ["public", "shop"],
        "serverRunning": False,
        "serverPort": None,
    }
    w.s.execute("sessionStorage.setItem('corvane_kessop_snapshot_v1', arguments[0]);", json.dumps(snapshot))


class WizardProgram:
    """A program of its own (the fake console's address is fixed when it starts), signed in, with
    the wizard restored on its policy step; stops its server, program and console on exit."""

    def __init__(self, ctx, password="", api_type="rest", secret=SECRET):
        self.ctx = ctx
        self.password = password
        self.api_type = api_type
        self.secret = secret
        self.db = pg()
        self.exp = int(time.time()) + 86400
        self.servers = []

    def __enter__(self):
        self.console = FakeConsole()
        work = pathlib.Path(tempfile.mkdtemp(prefix="corvane-e2e-wizard-", dir=self.ctx.workdir))
        self.driver = Driver(work / "driver.log", fresh_env(self.ctx, work, self.console, self.secret))
        self.w = None
        try:
            self.w = Window(self.driver.session(self.ctx.binary))
            w = self.w
            w.s.set_script_timeout(60000)
            w.s.wait_for("return document.readyState === 'complete' && !!window.__CORVANE__;")
            w.s.execute(
                "localStorage.setItem('corvane_terms_acceptance', JSON.stringify({accepted_at: new Date().toISOString(), version: 1}));"
            )
            w.invoke(
                "auth_store_token",
                {"jwt": json.dumps({"jwt": token({"sub": "e2e", "exp": self.exp}), "exp": self.exp})},
            )
            seed_wizard(w, self.db, self.password, self.api_type)
            w.s.navigate("corvane-app://localhost/kessop")
            w.text("Require signed-in callers with access rules")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def generate(self):
        """Next to the generate step, Generate, and the request the stand-in recorded."""
        w = self.w
        w.click("Next", exact=False)
        w.text("Ready to Generate")
        w.shot("06-ready")
        w.click("Generate Code", exact=False)
        w.text("API is ready.")
        w.s.wait_for("return !!document.querySelector('[data-bundle-files]');")
        history = w.invoke("history_list", {"payload": {}})
        record = w.invoke("history_get", {"genId": history["items"][0]["generation_id"]})
        return record["generation_id"], json.loads(record["options"])

    def start_server(self, gen_id, bundle_name):
        server = self.w.invoke(
            "servers_start",
            {
                "tableName": bundle_name,
                "apiType": "rest",
                "generationId": gen_id,
                "dbConfig": db_config(),
            },
        )
        self.servers.append(gen_id)
        return f"http://127.0.0.1:{server['port']}"

    def caller(self, role):
        return "Bearer " + token({"sub": role, "role": role, "exp": self.exp}, SECRET)

    def __exit__(self, kind, _value, _tb):
        try:
            if kind is not None and self.w is not None:
                self.w.shot("failure")
            for gen_id in self.servers:
                try:
                    self.w.invoke("servers_stop", {"generationId": gen_id})
                except Exception:  # noqa: BLE001 - the program's end stops the server too
                    pass
            if self.w is not None:
                self.w.s.delete()
        finally:
            self.driver.close()
            self.console.close()
        return False


def case_generate_enforce_and_publish(ctx):
    with WizardProgram(ctx) as p:
        w = p.w
        # An admin-only rule on customers, and the customers' email masked.
        w.click_labelled("Enable ABAC")
        w.text("Map login claims")
        w.click("Role = admin (full)")
        w.text("Allow these actions")
        w.s.execute("document.querySelector('[data-rule=\"1\"]').scrollIntoView({block: 'center'});")
        w.shot("05-security-rules")
        w.tab("Column Masking")
        w.click_labelled("mask email")
        w.s.wait_for("return document.querySelector('[aria-label=\"mask email\"]').dataset.state === 'checked';")
        w.shot("05-security-masking")

        gen_id, sent = p.generate()
        files = w.s.execute(
            "return [...document.querySelectorAll('[data-bundle-files] li')].map((l) => l.textContent);"
        )
        for name in ("server.py", "openapi.json", "api_config.json", "manifest.json"):
            check(name in files, f"bundle files listed: {files}")
        w.shot("06-result")

        check(sent["api_type"] == "rest" and sent["table_names"] == ["customers", "orders"], f"sent {sent}")
        check(sent["schemas"] == ["shop", "shop"] and sent["bundle_name"].startswith("api_"), f"sent {sent}")
        check(sent["field_mapping_by_table"] == {"orders": {"endpoint_name": "purchases"}}, f"sent {sent}")
        policy = sent["abac_policy"]
        check(policy["masks_by_table"] == {"customers": ["email"]}, f"policy {policy}")
        check(
            policy["rules"]
            == [
                {
                    "effect": "allow",
                    "action": ["search", "read", "insert", "update", "delete"],
                    "resource": {"table": ["customers"]},
                    "conditions": [{"attr": "subject.role", "op": "==", "value": "admin"}],
                }
            ],
            f"rules {policy['rules']}",
        )
        check(sent.get("masked_columns_by_table") is None and "enabled" not in policy, f"sent {sent}")

        # The generated server: only an admin reads customers, and never their email.
        base = p.start_server(gen_id, sent["bundle_name"])
        status, _ = http(base + "/api/customers")
        check(status == 403, f"anonymous caller got {status}")
        status, _ = http(base + "/api/customers", p.caller("clerk"))
        check(status == 403, f"clerk got {status}")
        status, body = http(base + "/api/customers", p.caller("admin"))
        check(status == 200 and body["items"], f"admin got {status} {body}")
        check(all(row["email"] == "****" for row in body["items"]), f"email not masked: {body['items']}")
        check(body["items"][0]["full_name"] != "****", f"unmasked column hidden: {body['items'][0]}")
        status, _ = http(base + "/api/purchases", p.caller("admin"))
        check(status == 403, f"a table no rule names was served: {status}")

        # Publishing through the commands the publish dialog calls: the console gets the archive.
        result = w.invoke("history_get", {"genId": gen_id})
        check(w.invoke("vl_health")["ok"] is True, "the console is not healthy")
        check(w.invoke("vl_list_workspaces") == p.console.workspaces, "workspaces")
        w.invoke(
            "vl_publish_artifact",
            {
                "workspaceId": "ws-1",
                "artifactPath": result["artifact_path"],
                "artifactZip": None,
                "name": "rest-postgres",
                "version": "v1.0.0",
                "description": "",
                "metadata": {"tables": ["shop.customers", "shop.orders"]},
            },
        )
        upload = p.console.wait_for(lambda r: r["path"] == "/api/workspaces/ws-1/artifacts", "the artifact upload")
        check(
            upload["body"]["name"] == "rest-postgres" and base64.b64decode(upload["body"]["archive"])[:2] == b"PK",
            f"upload {dict(upload['body'], archive='…')}",
        )
        check(upload["auth"].startswith("Bearer "), "the upload carried no sign-in token")


def case_masks_apply_while_access_rules_are_off(ctx):
    with WizardProgram(ctx) as p:
        w = p.w
        w.text("Access rules are off: masked columns are hidden from every caller.")
        w.click_labelled("mask email")
        w.s.wait_for("return document.querySelector('[aria-label=\"mask email\"]').dataset.state === 'checked';")
        w.shot("05-masking-rules-off")
        gen_id, sent = p.generate()
        check("abac_policy" not in sent or sent["abac_policy"] is None, f"sent {sent}")
        check(sent["masked_columns_by_table"] == {"customers": ["email"]}, f"sent {sent}")
        base = p.start_server(gen_id, sent["bundle_name"])
        status, body = http(base + "/api/customers")
        check(status == 200 and body["items"], f"anonymous caller got {status} {body}")
        check(all(row["email"] == "****" for row in body["items"]), f"email served in the clear: {body['items']}")


def case_preview_step_runs_the_bundle_with_its_own_documents(ctx):
    # The page holds the password it connected with (a restored draft never does).
    with WizardProgram(ctx, password=pg()["PASSWORD"]) as p:
        w = p.w
        gen_id, _sent = p.generate()
        p.servers.append(gen_id)  # stopped on exit whatever happens
        w.click("Next", exact=False)
        w.text("Start preview server")
        w.shot("07-preview")
        w.click("Start preview server")
        # The panel's documentation is the running generation's own document, tried through the program.
        w.text("Expand an endpoint and use Try it out to call the live preview.")
        w.s.wait_for(
            "return !!document.querySelector('[data-testid=preview-panel] .swagger-ui .opblock');", attempts=1200
        )
        listed = w.invoke("servers_list")
        check(
            any(s.get("generation_id") == gen_id and s.get("status") == "running" for s in listed["servers"]),
            f"servers {listed}",
        )
        w.shot("07-preview-running")
        w.click("Stop")
        w.text("Start preview server")


TRY_IT = """
const [method, path] = arguments;
const op = [...document.querySelectorAll('[data-testid=preview-panel] .opblock-' + method)]
  .find((e) => e.querySelector('.opblock-summary-path')?.textContent.trim() === path);
if (!op) return false;
if (!op.classList.contains('is-open')) { (op.querySelector('.opblock-summary-control') ?? op.querySelector('.opblock-summary')).click(); return false; }
const b = [...op.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Try it out');
if (b) { b.click(); return false; }
const run = [...op.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Execute');
if (!run) return false;
run.click();
return true;
"""
ANSWERED = """
const [method, path] = arguments;
const op = [...document.querySelectorAll('[data-testid=preview-panel] .opblock-' + method)]
  .find((e) => e.querySelector('.opblock-summary-path')?.textContent.trim() === path);
const code = op?.querySelector('.live-responses-table tbody .response-col_status');
return code ? code.textContent.trim() : false;
"""


def case_try_it_out_reaches_the_preview_server(ctx):
    with WizardProgram(ctx, password=pg()["PASSWORD"]) as p:
        w = p.w
        gen_id, _sent = p.generate()
        p.servers.append(gen_id)
        w.click("Next", exact=False)
        w.click("Start preview server")
        w.s.wait_for(
            "return !!document.querySelector('[data-testid=preview-panel] .swagger-ui .opblock');", attempts=1200
        )
        w.s.wait_for(TRY_IT, "get", "/api/customers", attempts=1200)
        status = w.s.wait_for(ANSWERED, "get", "/api/customers", attempts=1200)
        # The policy of this bundle has no rule: the server itself answers, with its own refusal.
        check(status in ("200", "403"), f"GET answered {status}")
        w.shot("07-try-it-out")
