import { describe, expect, it } from "vitest";
import { base64url, decode_jwt_payload, looks_like_jwt, stored_token_text } from "@/lib/jwt";
import { device_poll_outcome, slowed_interval } from "./device_poll";
import { make_pkce_pair, pkce_challenge } from "./pkce";
import {
  format_countdown,
  make_device_fingerprint,
  poll_interval_seconds,
  reason_line,
  remaining_seconds,
  session_cap_message,
  signin_url,
  strip_scheme,
  token_page_url,
} from "./signin_text";

// RFC 7636, appendix B.
const RFC_OCTETS = [
  116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186, 22, 212, 37, 77, 105, 214, 191, 240, 91,
  88, 5, 88, 83, 132, 141, 121,
];
const RFC_VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const RFC_CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

const b64u = (o: unknown) => base64url(new TextEncoder().encode(JSON.stringify(o)));

describe("PKCE", () => {
  it("matches the RFC 7636 example", async () => {
    expect(base64url(Uint8Array.from(RFC_OCTETS))).toBe(RFC_VERIFIER);
    await expect(pkce_challenge(RFC_VERIFIER)).resolves.toBe(RFC_CHALLENGE);
    await expect(make_pkce_pair(() => Uint8Array.from(RFC_OCTETS))).resolves.toEqual({
      verifier: RFC_VERIFIER,
      challenge: RFC_CHALLENGE,
    });
  });

  it("makes 43-character url-safe values from the random source", async () => {
    const { verifier, challenge } = await make_pkce_pair();
    expect(verifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(challenge).toMatch(/^[A-Za-z0-9_-]{43}$/);
  });
});

describe("token shape and payload", () => {
  it.each([
    ["three parts", "eyJh.eyJi.sig", true],
    ["empty third part", "eyJh.eyJi.", true],
    ["surrounding blanks", "  a-b.c_d.e  ", true],
    ["two parts", "eyJh.eyJi", false],
    ["empty middle part", "eyJh..sig", false],
    ["equals sign in first part", "ey=J.eyJi.sig", false],
    ["four parts", "a.b.c.d", false],
    ["empty", "   ", false],
  ])("%s", (_n, text, ok) => {
    expect(looks_like_jwt(text)).toBe(ok);
  });

  it.each([
    ["url-safe payload without padding", `h.${b64u({ exp: 17, sub: "ü?>" })}.s`, { exp: 17, sub: "ü?>" }],
    ["no second part", "abc", "throws"],
    ["not base64", "h.@@@.s", "throws"],
    ["not JSON", `h.${base64url(new TextEncoder().encode("nope"))}.s`, "throws"],
    ["not UTF-8", `h.${base64url(Uint8Array.from([0xff, 0xfe]))}.s`, "throws"],
  ])("decode_jwt_payload: %s", (_n, token, expected) => {
    if (expected === "throws") expect(() => decode_jwt_payload(token)).toThrow();
    else expect(decode_jwt_payload(token)).toEqual(expected);
  });

  it.each([
    ["t", 5, '{"jwt":"t","exp":5}'],
    ["t", null, '{"jwt":"t","exp":null}'],
    ["t", undefined, '{"jwt":"t"}'],
  ])("stored_token_text(%s, %s)", (jwt, exp, text) => {
    expect(stored_token_text(jwt, exp)).toBe(text);
  });
});

describe("sign-in texts", () => {
  const TOKENS = token_page_url();
  it.each([
    ["session_cap_exceeded", "first"],
    ["  session_cap_exceeded: 5 of 5 ", "first"],
    ["conflict", "second"],
    ["HTTP 409: {}", "second"],
    ["http\t 409", "second"],
    ["HTTP409", "same"],
    [" other failure ", "same"],
  ])("session_cap_message(%j)", (text, which) => {
    const m = session_cap_message(text);
    if (which === "first") {
      expect(m).toBe(
        `Your account already has the maximum number of active Pelmora sessions. Open Velloc → Settings → Pelmora Tokens (or ${TOKENS}), revoke an old session, then try again.`,
      );
    } else if (which === "second") {
      expect(m).toBe(
        "Sign-in was blocked (session limit). Open Velloc → Settings → Pelmora tokens, revoke a session you no longer need, then use Sign in with browser again.",
      );
    } else {
      expect(m).toBe(text);
    }
  });

  it("the token page is the cloud app's tokens path", () => {
    expect(TOKENS).toBe("https://velloc.corvane.dev/settings/pelmora/tokens");
  });

  it.each([
    [245, "4:05"],
    [0, "0:00"],
    [-3, "0:00"],
    [59.9, "0:59"],
    [600, "10:00"],
  ])("format_countdown(%s) = %s", (s, text) => {
    expect(format_countdown(s)).toBe(text);
  });

  it.each([
    [600, 0, 5_000, 595],
    [60, 0, 120_000, 0],
  ])("remaining_seconds(%s, %s, %s) = %s", (exp, start, now, left) => {
    expect(remaining_seconds(exp, start, now)).toBe(left);
  });

  it("builds the sign-in URL on the cloud origin", () => {
    expect(signin_url("ch+/=", "https://cloud.example/some/path")).toBe(
      "https://cloud.example/login?from=desktop&challenge=ch%2B%2F%3D&app=pelmora",
    );
  });

  it("makes the device fingerprint from the user agent and the clock", () => {
    expect(make_device_fingerprint("A".repeat(40), 1_234_567)).toBe(`web-${"A".repeat(32)}-4567`);
    expect(make_device_fingerprint("ua", 10_000)).toBe("web-ua-0");
  });

  it.each([
    [undefined, 5],
    [0, 5],
    [7, 7],
    ["3", 5],
  ])("poll interval of %s is %s seconds", (interval, s) => {
    expect(poll_interval_seconds(interval)).toBe(s);
  });

  it.each([
    [{ jwt: "t", exp: 1 }, "token"],
    [{ status: "expired" }, "expired"],
    [{ status: "denied" }, "denied"],
    [{ status: "slow_down" }, "slow_down"],
    [{ status: "pending" }, "continue"],
    [null, "continue"],
  ])("device poll reply %j means %s", (reply, outcome) => {
    expect(device_poll_outcome(reply)).toBe(outcome);
  });

  it("slow_down adds five seconds", () => {
    expect(slowed_interval(5)).toBe(10);
  });

  it.each([
    ["https://velloc.example/device", "velloc.example/device"],
    ["http://x", "x"],
    ["ftp://x", "ftp://x"],
  ])("strip_scheme(%s)", (url, shown) => {
    expect(strip_scheme(url)).toBe(shown);
  });

  it("has a line for each reason and a default", () => {
    expect(reason_line("tampered")).toBe("Auth token is invalid. Please sign in again.");
    const lines = new Set(["expired", "revoked", "sub-mismatch", null, "weird"].map((r) => reason_line(r)));
    expect(lines.size).toBe(4);
  });
});
