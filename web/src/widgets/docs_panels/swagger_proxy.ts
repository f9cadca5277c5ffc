// Swagger UI's "Try it out" goes through the program to the running preview server: never to the
// page's own origin nor to an address the document names.
import { backend } from "@/backend/client";

export interface ProxyReply {
  status: number;
  headers?: Record<string, string>;
  body?: string;
}

/** The path and query of a request URL, whatever origin Swagger UI put in front of it. */
export function proxy_path(url: string): string {
  try {
    const u = new URL(url, "http://preview.invalid");
    return `${u.pathname}${u.search}`;
  } catch {
    return url.startsWith("/") ? url : `/${url}`;
  }
}

const NO_BODY = new Set([101, 204, 205, 304]);

export function to_response(reply: ProxyReply): Response {
  const status = reply.status >= 200 && reply.status <= 599 ? reply.status : 502;
  const headers = new Headers();
  for (const [k, v] of Object.entries(reply.headers ?? {})) {
    try {
      headers.set(k, v);
    } catch {
      // A header the browser refuses to carry; the body still arrives.
    }
  }
  return new Response(NO_BODY.has(status) ? null : (reply.body ?? ""), { status, headers });
}

function request_headers(h: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (h instanceof Headers) h.forEach((v, k) => (out[k] = v));
  else if (typeof h === "object" && h !== null)
    for (const [k, v] of Object.entries(h)) if (typeof v === "string") out[k] = v;
  return out;
}

export interface FetchInit {
  method?: string;
  headers?: unknown;
  body?: unknown;
}

/** A fetch that sends every request to the server of generationId; without one it answers 503. */
export function proxy_fetch(generationId: string | null, missing: string) {
  return async (url: string, init: FetchInit = {}): Promise<Response> => {
    if (!generationId) {
      return to_response({
        status: 503,
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ error: missing }),
      });
    }
    const body =
      typeof init.body === "string"
        ? init.body
        : init.body === undefined || init.body === null
          ? undefined
          : String(init.body);
    try {
      const reply = (await backend.servers.proxyRequest({
        generationId,
        method: (init.method ?? "GET").toUpperCase(),
        path: proxy_path(url),
        headers: request_headers(init.headers),
        body,
      })) as ProxyReply;
      return to_response(reply);
    } catch (e) {
      const detail = e instanceof Error ? e.message : String(e);
      return to_response({
        status: 502,
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ error: detail }),
      });
    }
  };
}

/**
 * The document with the running server's own address as its one server, so that "Request URL" and
 * the curl line show an address that works outside the window (requests still go through the
 * program). A path the document's first server carries is kept; without a port it is unchanged.
 */
export function with_server_address<T extends object>(doc: T, port: number | null | undefined): T {
  if (typeof port !== "number" || !Number.isInteger(port) || port <= 0) return doc;
  const first = (doc as { servers?: unknown }).servers;
  const url = Array.isArray(first) && typeof first[0]?.url === "string" ? (first[0].url as string) : "";
  let path = "";
  try {
    path = new URL(url, "http://preview.invalid").pathname.replace(/\/+$/, "");
  } catch {
    path = "";
  }
  return { ...doc, servers: [{ url: `http://127.0.0.1:${port}${path}` }] };
}
