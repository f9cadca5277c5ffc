import { Loader2 } from "lucide-react";
import { useEffect, useState } from "react";
import { backend } from "@/backend/client";
import { Card, CardContent, CardHeader, CardTitle } from "@/ui/Card";
import { CopyableSnippet } from "./CopyableSnippet";
import { message_of, without_password } from "./mcp_probe";

export interface McpDbConfig {
  host?: string;
  port?: string | number;
  user?: string;
  database?: string;
  password?: string;
}

export interface McpClientConfigCardProps {
  bundleDir: string;
  bundleName: string;
  dbConfig: McpDbConfig;
}

type Loaded = { snippet: string; python: string | null } | { error: string };

export function McpClientConfigCard({ bundleDir, bundleName, dbConfig }: McpClientConfigCardProps) {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const { host, port, user, database, password } = dbConfig;

  useEffect(() => {
    let current = true;
    setLoaded(null);
    // The snippet names the password through the environment; it is never sent for it.
    backend.mcpInspector.clientConfig({ bundleDir, bundleName, dbConfig: { host, port, user, database } }).then(
      (reply) => {
        if (!current) return;
        const r = (reply ?? {}) as { snippet?: unknown; python_executable?: unknown };
        setLoaded({
          snippet: without_password(typeof r.snippet === "string" ? r.snippet : "", password),
          python: typeof r.python_executable === "string" ? r.python_executable : null,
        });
      },
      (e: unknown) => current && setLoaded({ error: message_of(e) }),
    );
    return () => {
      current = false;
    };
  }, [bundleDir, bundleName, host, port, user, database, password]);

  return (
    <Card>
      <CardHeader>
        <CardTitle className="text-base">Connect from an MCP client</CardTitle>
      </CardHeader>
      <CardContent className="space-y-3 text-sm">
        <p className="text-muted-foreground">
          Add this to <code>~/Library/Application Support/Claude/claude_desktop_config.json</code> (Claude Desktop,
          macOS) or <code>.cursor/mcp.json</code> (Cursor). Same JSON shape works in both. Restart the client after
          saving.
        </p>
        {loaded === null ? (
          <div className="flex items-center gap-2 text-muted-foreground">
            <Loader2 className="h-4 w-4 animate-spin" /> Generating config…
          </div>
        ) : "error" in loaded ? (
          <div>
            <b>Couldn&apos;t generate config</b>
            <div className="font-mono text-xs text-destructive">{loaded.error}</div>
          </div>
        ) : (
          <>
            <CopyableSnippet code={loaded.snippet} />
            {loaded.python ? (
              <p className="text-xs text-muted-foreground">
                <b>Why this Python?</b> The bundle imports <code>mcp</code>, <code>psycopg2</code>, and{" "}
                <code>cor_python3_lib</code>. Pointing at the host shell&apos;s <code>python</code> usually fails with
                &quot;Plugin process exited with code 1&quot;. The path above is the Kessop&apos;s bundled Python and
                has every dep pre-installed: <code>{loaded.python}</code>.
              </p>
            ) : null}
          </>
        )}
        <p className="text-xs text-muted-foreground">
          Or run standalone for debugging — see <b>View Documentation</b> for the shell snippet plus tool list.
        </p>
      </CardContent>
    </Card>
  );
}
