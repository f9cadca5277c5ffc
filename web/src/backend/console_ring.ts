// Keeps the page's last console errors and warnings on the window, for support.

const RING_SIZE = 20;

declare global {
  interface Window {
    __corvane_recent_errors?: string[];
    __corvane_console_patched?: boolean;
  }
}

function argText(value: unknown): string {
  if (value instanceof Error) {
    return `${value.name}: ${value.message}` + (value.stack ? `\n${value.stack}` : "");
  }
  if (typeof value === "string") return value;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? "" : json;
  } catch {
    return String(value);
  }
}

export function format_ring_line(level: "error" | "warn", args: unknown[], now: Date = new Date()): string {
  return `[${now.toISOString()}] ${level.toUpperCase()} ${args.map(argText).join(" ")}`;
}

function record(level: "error" | "warn", args: unknown[]): void {
  const ring = (window.__corvane_recent_errors ??= []);
  ring.push(format_ring_line(level, args));
  while (ring.length > RING_SIZE) ring.shift();
}

export function install_console_ring(): void {
  if (typeof window === "undefined" || window.__corvane_console_patched === true) return;
  window.__corvane_console_patched = true;
  window.__corvane_recent_errors ??= [];

  const error = console.error.bind(console);
  const warn = console.warn.bind(console);
  console.error = (...args: unknown[]) => {
    record("error", args);
    error(...args);
  };
  console.warn = (...args: unknown[]) => {
    record("warn", args);
    warn(...args);
  };
  window.addEventListener("error", (e: ErrorEvent) => {
    record("error", [e.message, e.filename ? `(${e.filename}:${e.lineno}:${e.colno})` : ""]);
  });
  window.addEventListener("unhandledrejection", (e: PromiseRejectionEvent) => {
    record("error", ["UnhandledRejection:", e.reason]);
  });
}
