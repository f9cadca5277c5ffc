"""An access rule tried from the window, as a user would: the wizard's admin rule with the email
masked, the preview started, a token made in the preview panel, and the rule tried through the
documentation panel of each style (Swagger UI's Authorize, GraphiQL's headers, the gRPC tester's
metadata): refused without the token, answered with the masked row with it. No secret is given to
the program: it signs with the one it made for this install."""

import contextlib

from pagekit import check
from test_wizard_generate import WizardProgram, pg

SLOW = 1200
CTRL = "\ue009"
DELETE = "\ue017"
PANEL = "[data-testid=preview-panel]"


def rule_and_mask(w):
    """The admin template on customers, and customers' email masked."""
    w.click_labelled("Enable ABAC")
    w.text("Map login claims")
    w.click("Role = admin (full)")
    w.text("Allow these actions")
    w.tab("Column Masking")
    w.click_labelled("mask email")
    w.s.wait_for("return document.querySelector('[aria-label=\"mask email\"]').dataset.state === 'checked';")


def preview(p):
    """Generates, goes to the preview step and starts the server."""
    gen_id, sent = p.generate()
    p.servers.append(gen_id)
    check(sent["abac_policy"]["masks_by_table"] == {"customers": ["email"]}, f"sent {sent}")
    p.w.click("Next", exact=False)
    p.w.click("Start preview server")
    p.w.s.wait_for("return !!document.querySelector('[data-testid=preview-token]');", attempts=SLOW)


@contextlib.contextmanager
def previewed(ctx, api_type):
    """The program with the rule and mask generated in `api_type`, its preview running, and the
    preview panel's admin token; yields (window, what the panel shows to paste)."""
    with WizardProgram(ctx, password=pg()["PASSWORD"], api_type=api_type, secret=None) as p:
        rule_and_mask(p.w)
        preview(p)
        yield p.w, make_token(p.w, "admin")


def make_token(w, role):
    """The preview panel's token for a role; returns what the panel shows to paste."""
    field = w.s.find("#preview-token-role")
    w.s.send_keys(field, role)
    w.click("Make token")
    snippet = w.s.wait_for(
        "return document.querySelector('[data-testid=preview-token] pre')?.textContent || false;", attempts=SLOW
    )
    return snippet


def element(w, selector):
    found = w.s.wait_for("return document.querySelector(arguments[0]) || false;", selector, attempts=SLOW)
    return next(iter(found.values()))


def type_into(w, selector, text):
    """Types into an input as a user does (the page's React state follows the keys)."""
    w.s.send_keys(element(w, selector), text)


def set_monaco(w, within, text):
    """Replaces the text of the Monaco editor inside `within` and waits for its model to hold it."""
    w.s.send_keys(element(w, f"{within} .monaco-editor textarea"), CTRL + "a" + CTRL + DELETE + text)
    # Monaco closes brackets and quotes as one types; what counts is the model's text.
    w.s.wait_for(
        f"return document.querySelector('{within} .monaco-editor .view-lines')"
        ".innerText.replace(/\\s+/g, '') === arguments[0].replace(/\\s+/g, '');",
        text,
        attempts=SLOW,
    )


PRESS = """
const [selector, text] = arguments;
const b = [...document.querySelectorAll(selector)]
  .find((b) => (text === null || b.textContent.trim() === text) && !b.disabled);
if (!b) return false;
b.click();
return true;
"""


def press(w, selector, text=None):
    check(w.s.wait_for(PRESS, selector, text, attempts=SLOW), f"nothing to press: {selector} {text!r}")


def answer_after(w, selector, text, read, before=None):
    """Presses, then waits for an answer (`read` returns its text or false) unlike the one before."""
    press(w, selector, text)
    return w.s.wait_for(f"const t = ({read})(); return t && t !== arguments[0] ? t : false;", before, attempts=SLOW)


SWAGGER_RUN = """
const op = [...document.querySelectorAll('[data-testid=preview-panel] .opblock-get')]
  .find((e) => e.querySelector('.opblock-summary-path')?.textContent.trim() === '/api/customers');
if (!op) return false;
if (!op.classList.contains('is-open')) { (op.querySelector('.opblock-summary-control') ?? op.querySelector('.opblock-summary')).click(); return false; }
const b = [...op.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Try it out');
if (b) { b.click(); return false; }
const clear = [...op.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Clear');
if (clear) { clear.click(); return false; }
const run = [...op.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Execute');
if (!run) return false;
run.click();
return true;
"""
SWAGGER_ANSWER = """
const op = [...document.querySelectorAll('[data-testid=preview-panel] .opblock-get')]
  .find((e) => e.querySelector('.opblock-summary-path')?.textContent.trim() === '/api/customers');
const code = op?.querySelector('.live-responses-table tbody .response-col_status');
const body = op?.querySelector('.live-responses-table tbody .response-col_description');
return code && body ? [code.textContent.trim(), body.innerText] : false;
"""


def swagger_answer(w):
    w.s.wait_for(SWAGGER_RUN, attempts=SLOW)
    return w.s.wait_for(SWAGGER_ANSWER, attempts=SLOW)


def case_a_rule_is_tried_through_swagger_authorize(ctx):
    with previewed(ctx, "rest") as (w, token):
        w.s.wait_for(f"return !!document.querySelector('{PANEL} .swagger-ui .opblock');", attempts=SLOW)
        status, body = swagger_answer(w)
        check(status == "403", f"without the token: {status} {body}")

        press(w, f"{PANEL} .swagger-ui .btn.authorize")
        type_into(w, ".swagger-ui .modal-ux input", token)
        press(w, ".swagger-ui .modal-ux button", "Authorize")
        press(w, ".swagger-ui .modal-ux button", "Close")
        status, body = swagger_answer(w)
        w.shot("access-swagger-authorized")
        check(status == "200" and '"****"' in body and "@" not in body, f"with the token: {status} {body}")


def case_a_rule_is_tried_through_graphiql_headers(ctx):
    with previewed(ctx, "graphql") as (w, header):
        docs = f"{PANEL} [data-testid=graphql-docs]"
        set_monaco(w, f"{docs} .graphiql-query-editor", "{ customers(limit: 2) { full_name email } }")

        read = (
            f"() => {{ const t = (document.querySelector('{docs} .graphiql-response')?.innerText || '').replace(/\\s+/g, ' ');"
            "return (t.includes('customers') || t.includes('errors')) && t; }"
        )

        def run(before=None):
            return answer_after(w, f"{docs} [aria-label='Run operation']", None, read, before)

        refused = run()
        check("no access rule allows this request" in refused, f"without the token: {refused}")
        press(w, f"{docs} .graphiql-segmented-control-option", "Headers")
        set_monaco(w, f"{docs} .graphiql-var-headers-strip-content .graphiql-editor:not(.hidden)", header)
        answer = run(refused)
        w.shot("access-graphiql-headers")
        check('"****"' in answer and "no access rule" not in answer and "@" not in answer, f"with the token: {answer}")


def case_a_rule_is_tried_through_the_grpc_tester(ctx):
    with previewed(ctx, "grpc") as (w, bearer):
        tester = f"{PANEL} [data-testid=grpc-tester]"
        w.s.wait_for(
            f"return document.querySelector('{tester}')?.innerText.includes('ListCustomers') || false;", attempts=SLOW
        )
        press(w, f"{tester} button", "ListCustomers")
        set_monaco(w, tester, '{"limit": 2}')

        read = (
            f"() => {{ const t = document.querySelector('{tester} [data-testid=grpc-response]')?.innerText || '';"
            "return /OK|PERMISSION_DENIED|UNAUTHENTICATED/.test(t) && !t.includes('Loading editor') && t; }"
        )

        def invoke(before=None):
            return answer_after(w, f"{tester} button", "Invoke", read, before)

        refused = invoke()
        check("PERMISSION_DENIED" in refused, f"without the token: {refused}")
        w.click("+ Add header")
        type_into(w, f"{tester} [aria-label='Metadata key']", "authorization")
        type_into(w, f"{tester} [aria-label='Metadata value']", bearer)
        answer = invoke(refused)
        check("OK" in answer, f"with the token: {answer}")
        # The answer's viewer draws its lines once loaded: the masked email among them.
        w.s.wait_for(
            f"const t = document.querySelector('{tester} [data-testid=grpc-response]')?.innerText || '';"
            'return /"email":\\s*"\\*\\*\\*\\*"/.test(t.replace(/\\u00a0/g, \' \'));',
            attempts=SLOW,
        )
        w.shot("access-grpc-metadata")
