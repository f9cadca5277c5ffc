// YAML text of a JSON document, for the OpenAPI view and its download.

import { isObject } from "@/lib/is_object";

const NEEDS_QUOTES = /[:#\n"'{}[\],&*?|>!%@`]/;

function scalar(value: unknown): string {
  if (value === null || value === undefined) return "null";
  if (typeof value === "boolean" || typeof value === "number") return String(value);
  if (typeof value === "string") {
    const quoted = value === "" || /^\s|\s$/.test(value) || NEEDS_QUOTES.test(value);
    return quoted ? JSON.stringify(value) : value;
  }
  return JSON.stringify(value);
}

export function toYaml(value: unknown, depth = 0): string {
  const indent = "  ".repeat(depth);
  if (Array.isArray(value)) {
    if (value.length === 0) return "[]";
    return value
      .map((item) => {
        if (isObject(item)) {
          const lines = toYaml(item, depth + 1).split("\n");
          lines[0] = `${indent}- ${lines[0]!.trimStart()}`;
          return lines.join("\n");
        }
        if (Array.isArray(item)) return item.length === 0 ? `${indent}- []` : `${indent}-\n${toYaml(item, depth + 1)}`;
        return `${indent}- ${toYaml(item, 0)}`;
      })
      .join("\n");
  }
  if (isObject(value)) {
    const keys = Object.keys(value);
    if (keys.length === 0) return "{}";
    return keys
      .map((key) => {
        const v = value[key];
        if (Array.isArray(v) && v.length === 0) return `${indent}${key}: []`;
        if (isObject(v) && Object.keys(v).length === 0) return `${indent}${key}: {}`;
        if (Array.isArray(v) || isObject(v)) return `${indent}${key}:\n${toYaml(v, depth + 1)}`;
        return `${indent}${key}: ${toYaml(v, 0)}`;
      })
      .join("\n");
  }
  return scalar(value);
}
