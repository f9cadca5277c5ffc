// The inspector's handshake with an MCP bundle, apart from its view so it can be checked alone.
import { backend } from "@/backend/client";

export const INITIALIZE = {
  jsonrpc: "2.0",
  id: 1,
  method: "initialize",
  params: { protocolVersion: "2024-11-05", capabilities: {}, clientInfo: { name: "kessop-inspector", version: "1" } },
};
export const INITIALIZED = { jsonrpc: "2.0", method: "notifications/initialized" };
export const TOOLS_LIST = { jsonrpc: "2.0", id: 2, method: "tools/list" };

export interface McpTool {
  name: string;
  description: string;
}

interface SendReply {
  error?: unknown;
  response?: { result?: { tools?: unknown }; error?: unknown } | null;
}

/** A failure of the preview itself, or a JSON-RPC error inside its answer. */
export function reply_failure(reply: SendReply | null | undefined): string | null {
  if (reply && typeof reply.error === "string" && reply.error !== "") return reply.error;
  if (reply && reply.error !== undefined && reply.error !== null) return JSON.stringify(reply.error);
  const rpc = reply?.response?.error;
  if (rpc !== undefined && rpc !== null) {
    const { code, message } = rpc as { code?: unknown; message?: unknown };
    return typeof message === "string"
      ? `${message}${typeof code === "number" ? ` (${code})` : ""}`
      : JSON.stringify(rpc);
  }
  return null;
}

export function tools_of(reply: SendReply | null | undefined): McpTool[] {
  const tools = reply?.response?.result?.tools;
  if (!Array.isArray(tools)) return [];
  return tools
    .filter((t): t is Record<string, unknown> => typeof t === "object" && t !== null && typeof t.name === "string")
    .map((t) => ({ name: t.name as string, description: typeof t.description === "string" ? t.description : "" }));
}

export const message_of = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** Sends the three messages in order; throws the first failure's text. */
export async function probe_tools(previewId: string): Promise<McpTool[]> {
  const send = (message: unknown) => backend.mcpInspector.send({ previewId, message }) as Promise<SendReply>;
  const init = await send(INITIALIZE);
  const initFailure = reply_failure(init);
  if (initFailure) throw new Error(initFailure);
  await send(INITIALIZED);
  const list = await send(TOOLS_LIST);
  const listFailure = reply_failure(list);
  if (listFailure) throw new Error(listFailure);
  return tools_of(list);
}

let nextCallId = 100;

/** A tools/call for `name`; the test token rides in the params' _meta, where MCP callers put it. */
export function tool_call(name: string, token: string | null | undefined): Record<string, unknown> {
  const params: Record<string, unknown> = { name, arguments: { limit: 5 } };
  if (token) params._meta = { authorization: `Bearer ${token}` };
  return { jsonrpc: "2.0", id: nextCallId++, method: "tools/call", params };
}

export interface ToolAnswer {
  text: string;
  isError: boolean;
}

/** Calls one tool and gives its text content, or throws the failure's text. */
export async function call_tool(
  previewId: string,
  name: string,
  token: string | null | undefined,
): Promise<ToolAnswer> {
  const reply = (await backend.mcpInspector.send({ previewId, message: tool_call(name, token) })) as SendReply;
  const failure = reply_failure(reply);
  if (failure) throw new Error(failure);
  const result = (reply?.response?.result ?? {}) as { content?: unknown; isError?: unknown };
  const parts = Array.isArray(result.content) ? result.content : [];
  const text = parts
    .map((c) =>
      typeof c === "object" && c !== null && typeof (c as { text?: unknown }).text === "string"
        ? (c as { text: string }).text
        : "",
    )
    .join("\n");
  return { text, isError: result.isError === true };
}

/** The database password never shows in a snippet, whatever the companion wrote into it. */
export function without_password(snippet: string, password: string | null | undefined): string {
  if (!password) return snippet;
  const asJson = JSON.stringify(password).slice(1, -1);
  return snippet.split(password).join("<your-db-password>").split(asJson).join("<your-db-password>");
}
