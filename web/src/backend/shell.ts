// The one place that talks to the bridge the desktop shell injects into the page.

export interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void> | void;
}

declare global {
  interface Window {
    __CORVANE__?: ShellBridge;
  }
}

function bridge(): ShellBridge {
  const b = typeof window === "undefined" ? undefined : window.__CORVANE__;
  if (!b) throw new Error("desktop shell bridge is not available");
  return b;
}

/** Calls a command by name; rejects with the shell's raw failure (usually one string). */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  let b: ShellBridge;
  try {
    b = bridge();
  } catch (e) {
    return Promise.reject(e);
  }
  return (args === undefined ? b.invoke(cmd) : b.invoke(cmd, args)) as Promise<T>;
}

export type UnlistenFn = () => void;

/** Listens to a shell event; the returned function releases the listener. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  const b = bridge();
  const id = await b.listen(event, (payload) => handler(payload as T));
  let released = false;
  return () => {
    if (released) return;
    released = true;
    try {
      void Promise.resolve(b.unlisten(event, id)).catch(() => undefined);
    } catch {
      // The page is going away; nothing to release any more.
    }
  };
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

export const dialog = {
  open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
    return invoke("plugin:dialog|open", { ...options });
  },
  save(options: { title?: string; defaultPath?: string; filters?: DialogFilter[] } = {}): Promise<string | null> {
    return invoke("plugin:dialog|save", { ...options });
  },
  message(
    message: string,
    options: { title?: string; kind?: "info" | "warning" | "error"; buttons?: "ok" | "okCancel" | "yesNo" } = {},
  ): Promise<boolean> {
    return invoke("plugin:dialog|message", { message, ...options });
  },
};

export interface HttpFetchRequest {
  url: string;
  method?: string;
  headers?: Record<string, string> | [string, string][];
  body?: string;
  bodyBase64?: string;
  timeoutMs?: number;
  maxRedirections?: number;
}

export interface HttpFetchResponse {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  /** Null when the reply's bytes are not UTF-8; bodyBase64 always holds them. */
  body: string | null;
  bodyBase64: string;
}

/** An HTTP request made by the shell on the page's behalf (no CORS, http and https only). */
export function httpFetch(request: HttpFetchRequest): Promise<HttpFetchResponse> {
  return invoke("plugin:http|fetch", { ...request });
}
