// What the log view writes for one item of a server's log stream.

/** Each line of a {lines: [...]} item with trailing white space removed; an error item as one line. */
export function log_item_lines(item: unknown): string[] {
  if (typeof item !== "object" || item === null) return [];
  const { lines, error } = item as { lines?: unknown; error?: unknown };
  if (Array.isArray(lines)) return lines.map((l) => String(l).replace(/\s+$/, ""));
  if (typeof error === "object" && error !== null) {
    const code = (error as { code?: unknown }).code;
    return [`[error: ${typeof code === "string" ? code : "internal"}]`];
  }
  return [];
}

export function rejection_line(e: unknown): string {
  return `[error: ${e instanceof Error ? e.message : String(e)}]`;
}
