// The grpcurl lines of the gRPC documentation, made from the bundle's own .proto files so that the
// last one can be pasted as it stands: the real service, method and request field names.

interface ProtoFile {
  name: string;
  content: string;
}

interface Rpc {
  service: string;
  method: string;
  request: string;
  unary: boolean;
}

const SAMPLE: Record<string, string> = {
  int32: "1",
  int64: "1",
  uint32: "1",
  uint64: "1",
  sint32: "1",
  sint64: "1",
  fixed32: "1",
  fixed64: "1",
  sfixed32: "1",
  sfixed64: "1",
  double: "0",
  float: "0",
  bool: "false",
  string: '""',
  bytes: '""',
};

function strip_comments(text: string): string {
  return text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/\/\/[^\n]*/g, "");
}

/** The fields of each top-level message: name and a sample JSON value by type. */
function messages(text: string): Map<string, [string, string][]> {
  const out = new Map<string, [string, string][]>();
  for (const m of text.matchAll(/\bmessage\s+(\w+)\s*\{([^{}]*)\}/g)) {
    const fields: [string, string][] = [];
    for (const f of m[2]!.matchAll(/(?:^|[;\s])(repeated\s+|optional\s+)?([\w.]+)\s+(\w+)\s*=\s*\d+/g)) {
      const type = f[2]!.split(".").pop()!;
      const scalar = SAMPLE[type] ?? SAMPLE[type.replace(/Value$/, "").toLowerCase()] ?? "null";
      fields.push([f[3]!, f[1]?.startsWith("repeated") ? `[${scalar}]` : scalar]);
    }
    out.set(m[1]!, fields);
  }
  return out;
}

function rpcs(text: string): Rpc[] {
  const pkg = /\bpackage\s+([\w.]+)\s*;/.exec(text)?.[1];
  const out: Rpc[] = [];
  for (const s of text.matchAll(/\bservice\s+(\w+)\s*\{([^}]*)\}/g)) {
    const service = pkg ? `${pkg}.${s[1]}` : s[1]!;
    for (const r of s[2]!.matchAll(
      /\brpc\s+(\w+)\s*\(\s*(stream\s+)?([\w.]+)\s*\)\s*returns\s*\(\s*(stream\s+)?[\w.]+\s*\)/g,
    )) {
      out.push({ service, method: r[1]!, request: r[3]!.split(".").pop()!, unary: !r[2] && !r[4] });
    }
  }
  return out;
}

/** The three lines of the example; the call prefers a unary "Get…" method, then any unary one. */
export function grpcurl_lines(files: ProtoFile[], port: number): string[] {
  const address = `127.0.0.1:${port}`;
  let call: { rpc: Rpc; fields: [string, string][] } | null = null;
  for (const f of files) {
    if (f.name === "reflection.proto") continue;
    const text = strip_comments(f.content);
    const found = rpcs(text).filter((r) => r.unary);
    const chosen = found.find((r) => r.method.startsWith("Get")) ?? found[0];
    if (chosen) {
      call = { rpc: chosen, fields: messages(text).get(chosen.request) ?? [] };
      break;
    }
  }
  if (!call) {
    return [
      `grpcurl -plaintext ${address} list`,
      `grpcurl -plaintext ${address} list <service.fully.qualified.Name>`,
      `grpcurl -plaintext -d '{}' ${address} <service>/<Method>`,
    ];
  }
  const body = `{${call.fields.map(([name, value]) => `"${name}": ${value}`).join(", ")}}`;
  return [
    `grpcurl -plaintext ${address} list`,
    `grpcurl -plaintext ${address} list ${call.rpc.service}`,
    `grpcurl -plaintext -d '${body}' ${address} ${call.rpc.service}/${call.rpc.method}`,
  ];
}
