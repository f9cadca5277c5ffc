import "graphiql/setup-workers/vite";
import { GraphiQL } from "graphiql";
import "graphiql/style.css";
import { useMemo, type ComponentProps } from "react";
import { backend } from "@/backend/client";
import { useServers } from "@/lib/servers/servers_store";
import { graphql_request_headers } from "./panel_helpers";
import type { ProxyReply } from "./swagger_proxy";

type Fetcher = NonNullable<Extract<ComponentProps<typeof GraphiQL>, { fetcher: unknown }>["fetcher"]>;

const NOT_RUNNING = { errors: [{ message: "Start the preview server to execute queries" }] };

/** GraphiQL whose queries reach the generation's preview server through the program. */
export function GraphqlDocs({ generationId }: { generationId?: string }) {
  const { servers } = useServers();
  const entry = generationId ? servers.find((s) => s.generation_id === generationId) : undefined;
  const listed = entry !== undefined;

  const fetcher = useMemo<Fetcher>(
    () => async (params, opts) => {
      if (!listed || !generationId) return NOT_RUNNING;
      const r = (await backend.servers.proxyRequest({
        generationId,
        method: "POST",
        path: "/graphql",
        headers: graphql_request_headers(opts?.headers),
        body: JSON.stringify(params),
      })) as ProxyReply;
      try {
        return JSON.parse(r.body ?? "") as Awaited<ReturnType<Fetcher>>;
      } catch {
        return { errors: [{ message: `Non-JSON response: ${(r.body ?? "").slice(0, 200)}` }] };
      }
    },
    [listed, generationId],
  );

  return (
    <div className="flex h-[36rem] min-h-0 flex-col gap-2" data-testid="graphql-docs">
      {!listed ? (
        <p className="text-sm text-muted-foreground">Start the preview server (Server tab) to execute queries.</p>
      ) : null}
      {/* GraphiQL's editors place absolutely positioned parts outside this box; without its own
          containing block and clipping, they stretch the window's document, which then scrolls
          (shifting the whole window) whenever something inside is scrolled into view. Its note on
          the fetcher's network stats does not apply here, and at 800x600 it pushed the response
          pane's view switch out of the pane. The editor tools (the Variables and Headers tabs and
          their toggle) stack above the operation editor's scrollbars (Monaco's z-index 11; its
          suggestions, 40, stay above): for the frames Monaco takes to lay out again once the tools
          open, its horizontal scrollbar still stands where they now are and took their first click. */}
      <div className="relative isolate min-h-0 flex-1 overflow-clip rounded border [contain:layout_paint] [&_.graphiql-editor-tool]:z-[12] [&_.graphiql-editor-tool]:bg-[oklch(var(--bg-canvas))] [&_.graphiql-editor-tools]:z-[12] [&_.graphiql-editor-tools]:bg-[oklch(var(--bg-canvas))] [&_.graphiql-transport-upgrade-banner]:hidden">
        <GraphiQL fetcher={fetcher} />
      </div>
    </div>
  );
}

export default GraphqlDocs;
