import { describe, expect, it } from "vitest";
import { make_frame_buffer } from "./frame_buffer";
import {
  check_request,
  deadline_from_input,
  find_method,
  frame_editor_height,
  is_error_item,
  method_kind,
  request_template,
} from "./grpc_helpers";

describe("frame buffer", () => {
  const fake_frames = () => {
    let next = 1;
    const queued = new Map<number, () => void>();
    return {
      schedule: (cb: () => void) => (queued.set(next, cb), next++),
      unschedule: (h: number) => void queued.delete(h),
      run() {
        const cbs = [...queued.values()];
        queued.clear();
        for (const cb of cbs) cb();
      },
      get count() {
        return queued.size;
      },
    };
  };

  it("hands items over once per frame and keeps the newest 1000", () => {
    const frames = fake_frames();
    const buf = make_frame_buffer<number>(1000, frames.schedule, frames.unschedule);
    const seen: [number, number, number][] = [];
    buf.subscribe((kept, dropped) => seen.push([kept.length, kept[0] ?? -1, dropped]));
    for (let i = 0; i < 1500; i++) buf.push(i);
    expect(frames.count).toBe(1);
    expect(seen).toEqual([[0, -1, 0]]);
    frames.run();
    expect(seen.at(-1)).toEqual([1000, 500, 500]);
    buf.push(1500);
    buf.flushNow();
    expect(frames.count).toBe(0);
    expect(seen.at(-1)).toEqual([1000, 501, 501]);
  });

  it("ignores items after disposal", () => {
    const frames = fake_frames();
    const buf = make_frame_buffer<number>(10, frames.schedule, frames.unschedule);
    const calls: number[] = [];
    buf.subscribe((kept) => calls.push(kept.length));
    buf.push(1);
    buf.dispose();
    buf.push(2);
    frames.run();
    expect(calls).toEqual([0]);
    expect(frames.count).toBe(0);
  });
});

describe("requests", () => {
  const schema = {
    type: "object",
    properties: { id: { type: "integer" }, email: { type: "string", format: "email" } },
    required: ["id"],
  };
  it.each([
    ["{", /^JSON parse error: /],
    ['{"email":"x"}', /must have required property 'id'/],
    ['{"id":1,"email":"not-an-email"}', /must match format "email"/],
  ])("refuses %s", (text, message) => {
    const r = check_request(text, schema);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.message).toMatch(message);
  });

  it("passes a valid request and checks only syntax without a schema", () => {
    expect(check_request('{"id":1}', schema)).toEqual({ ok: true, value: { id: 1 } });
    expect(check_request("[1]", null)).toEqual({ ok: true, value: [1] });
  });

  it.each([
    ["", 5000],
    ["0", 5000],
    ["abc", 5000],
    ["250", 250],
    ["-3", -3],
  ])("deadline %j stores %d", (text, n) => {
    expect(deadline_from_input(text)).toBe(n);
  });
});

describe("methods and frames", () => {
  it("names method kinds and finds methods by full name", () => {
    expect(method_kind({ client_streaming: true, server_streaming: true })).toBe("bidi");
    expect(method_kind({ client_streaming: false, server_streaming: true })).toBe("server");
    expect(method_kind({ client_streaming: true, server_streaming: false })).toBe("client");
    expect(method_kind(undefined)).toBe("unary");
    const services = [
      { name: "shop.v1.Orders", methods: [{ name: "List", client_streaming: false, server_streaming: true }] },
    ];
    expect(find_method(services, "shop.v1.Orders.List")?.name).toBe("List");
    expect(find_method(services, "shop.v1.Orders.Get")).toBeUndefined();
  });

  it("tells error items and sizes frame editors", () => {
    expect(is_error_item({ error: { code: "grpc.unavailable", details: {} } })).toBe(true);
    expect(is_error_item({ response_json: { error: "x" } })).toBe(false);
    // Every line of the indented record shows: eleven fields are thirteen lines.
    const record = Object.fromEntries(Array.from({ length: 11 }, (_, i) => [`field_${i}`, "x".repeat(30)]));
    expect(frame_editor_height(record)).toBe(13 * 19 + 12);
    expect(frame_editor_height({})).toBe(3 * 19 + 12);
    expect(frame_editor_height({ rows: Array.from({ length: 100 }, (_, i) => i) })).toBe(30 * 19 + 12);
  });
});

describe("request template", () => {
  it.each<[string, unknown, unknown]>([
    [
      "each field of the request message with a value of its type",
      {
        type: "object",
        properties: {
          customer_id: { type: "integer" },
          big: { type: ["integer", "string"], pattern: "^-?[0-9]+$" },
          name: { type: ["string", "null"] },
          at: { type: "string", format: "date-time" },
          on: { type: "boolean" },
          tags: { type: "array", items: { type: "string" } },
          mood: { enum: ["HAPPY", "SAD"] },
          inner: { type: "object", properties: { x: { type: ["number", "string"] } } },
        },
      },
      {
        customer_id: 0,
        big: 0,
        name: "",
        at: "1970-01-01T00:00:00Z",
        on: false,
        tags: [],
        mood: "HAPPY",
        inner: { x: 0 },
      },
    ],
    ["a schema that is no message gives an empty request", { type: "string" }, {}],
    ["no schema", null, {}],
  ])("%s", (_, schema, value) => {
    expect(JSON.parse(request_template(schema))).toEqual(value);
  });
});
