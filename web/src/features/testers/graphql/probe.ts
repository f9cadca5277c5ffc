import { httpFetch, type HttpFetchResponse } from "@/backend/shell";

export const PROBE_TIMEOUT_MS = 8000;

export const NO_GRAPHIQL =
  "This server doesn't expose GraphiQL externally. Paste the full GraphiQL URL (typically /graphql or /playground), or use Apollo Sandbox in a browser.";

export function probe_candidates(address: string): string[] {
  const base = address.replace(/\/+$/, "");
  return [base, `${base}/graphql`, `${base}/playground`];
}

/** A GraphiQL page answers 2xx with an HTML content type (header names in any case). */
export function accepts(r: Pick<HttpFetchResponse, "status" | "headers">): boolean {
  if (r.status < 200 || r.status > 299) return false;
  const type = r.headers.find(([k]) => k.toLowerCase() === "content-type")?.[1] ?? "";
  return type.toLowerCase().includes("text/html");
}

export async function probe(url: string, fetcher = httpFetch): Promise<boolean> {
  try {
    return accepts(
      await fetcher({ url, method: "GET", headers: { Accept: "text/html" }, timeoutMs: PROBE_TIMEOUT_MS }),
    );
  } catch {
    return false;
  }
}
