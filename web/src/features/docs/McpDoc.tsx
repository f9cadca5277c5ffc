import { useLocation, useParams } from "react-router";
import { CopyableSnippet } from "@/widgets/mcp/CopyableSnippet";
import { mcp_snippet, mcp_standalone } from "./doc_text";
import { DocCard, DocHeader, DocPage } from "./DocHeader";

export interface McpDocProps {
  tableName?: string;
  bundleDir?: string;
  bundleName?: string;
  embedded?: boolean;
}

const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : undefined);

export default function McpDoc({ tableName: given, bundleDir, bundleName, embedded }: McpDocProps) {
  const params = useParams();
  const nav = (useLocation().state ?? {}) as { bundleName?: unknown; bundleDir?: unknown };
  const tableName = given ?? params.tableName;
  const name = text(bundleName) ?? text(nav.bundleName) ?? text(tableName) ?? "my_mcp_bundle";
  const dir = text(bundleDir) ?? text(nav.bundleDir) ?? `<path-to>/${name}`;
  const snippet = mcp_snippet(name, dir);
  return (
    <DocPage embedded={embedded}>
      {embedded ? null : (
        <DocHeader title="MCP Bundle Documentation —" name={<span className="font-mono">{name}</span>} badge="MCP" />
      )}
      <DocCard title="How MCP works">
        <p>
          An MCP server binds no TCP port. It speaks JSON-RPC over its standard input and output to a parent client such
          as Claude Desktop or Cursor, which starts it on demand from the snippets below.
        </p>
        <p className="text-muted-foreground">
          An HTTP/SSE transport is planned; until then use a stdio-capable client, or the embedded inspector of the
          previous wizard step.
        </p>
      </DocCard>
      <DocCard title="Bundle Location">
        <code className="break-all font-mono">{dir}</code>
      </DocCard>
      <DocCard title="Claude Desktop">
        <p className="text-muted-foreground">
          Edit <code>~/Library/Application Support/Claude/claude_desktop_config.json</code> (macOS) or{" "}
          <code>%APPDATA%\Claude\claude_desktop_config.json</code> (Windows), then restart Claude Desktop.
        </p>
        <CopyableSnippet code={snippet} />
      </DocCard>
      <DocCard title="Cursor">
        <p className="text-muted-foreground">
          Add the same snippet to the workspace file <code>.cursor/mcp.json</code> or the global{" "}
          <code>~/.cursor/mcp.json</code>.
        </p>
        <CopyableSnippet code={snippet} />
      </DocCard>
      <DocCard title="Run standalone (debugging)">
        <p className="text-muted-foreground">
          Everything goes to the terminal; type JSON-RPC requests on standard input.
        </p>
        <CopyableSnippet code={mcp_standalone(name, dir)} />
      </DocCard>
    </DocPage>
  );
}
