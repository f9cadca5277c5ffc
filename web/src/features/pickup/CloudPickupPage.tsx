import { useEffect, useRef, useState } from "react";
import { Link, useLocation, useParams } from "react-router";
import { toast } from "sonner";
import { backend, type Loose } from "@/backend/client";
import type { Reply } from "@/backend/replies";
import { show_error_toast } from "@/backend/error_toast";
import { Badge } from "@/ui/Badge";
import { Button } from "@/ui/Button";
import { as_manifest, as_route_state, landing_view, type PickupManifest } from "./pickup_helpers";
import { useCopied } from "./useCopied";

interface CloudRecord {
  published?: boolean;
}

const LOADING = Symbol("loading");

async function find_record(genId: string): Promise<CloudRecord | null> {
  try {
    return ((await backend.history.findByCloudGenId(genId)) as CloudRecord | null) ?? null;
  } catch (e) {
    console.warn("history.findByCloudGenId failed:", e);
    return null;
  }
}

async function read_manifest(genId: string): Promise<PickupManifest | null> {
  try {
    return as_manifest(await backend.kessop.readPickupManifest(genId));
  } catch (e) {
    console.warn("kessop.readPickupManifest failed:", e);
    return null;
  }
}

async function user_sub(): Promise<string | null> {
  try {
    const s: Loose<Reply<"auth.session">> | null = await backend.auth.session();
    return typeof s?.cloud_user?.sub === "string" ? s.cloud_user.sub : null;
  } catch (e) {
    console.warn("auth.session failed; publishing without user_sub:", e);
    return null;
  }
}

export function CloudPickupPage() {
  const { genId = "" } = useParams();
  const location = useLocation();
  const routeState = as_route_state(location.state);
  const [record, setRecord] = useState<CloudRecord | null | typeof LOADING>(LOADING);
  const [manifest, setManifest] = useState<PickupManifest | null>(null);
  const [publishing, setPublishing] = useState(false);
  const [copied, copy] = useCopied(() => toast.error("Copy failed"));
  // The pickup the page shows now; answers for an earlier one are dropped.
  const current = useRef(genId);
  current.current = genId;

  useEffect(() => {
    if (!genId) return;
    let live = true;
    setRecord(LOADING);
    setManifest(null);
    void Promise.all([find_record(genId), routeState ? Promise.resolve(null) : read_manifest(genId)]).then(([r, m]) => {
      if (!live) return;
      setRecord(r);
      if (m) setManifest(m);
    });
    return () => {
      live = false;
    };
  }, [genId, location.state]); // eslint-disable-line react-hooks/exhaustive-deps

  const view = landing_view(routeState, manifest);
  const published = record !== LOADING && record?.published === true;

  const publish = async () => {
    if (!genId || !view.bundleName) return;
    const forId = genId;
    setPublishing(true);
    try {
      await backend.gen.publish({
        generation_id: forId,
        bundle_name: view.bundleName,
        api_type: view.apiType,
        user_sub: await user_sub(),
      });
      const again = await find_record(forId);
      if (current.current === forId) setRecord(again);
      toast.success("Published to workspace");
    } catch (e) {
      console.error("gen.publish failed:", e);
      show_error_toast(e, "Publish failed");
    } finally {
      setPublishing(false);
    }
  };

  if (record === LOADING) return <div className="p-6 text-sm text-muted-foreground">Loading…</div>;

  return (
    <div className="mx-auto flex max-w-2xl flex-col gap-4 p-8">
      <div className="flex flex-wrap gap-2">
        <Badge variant="secondary">From Cloud · {genId}</Badge>
        {published ? <Badge className="bg-emerald-600">✓ In your workspace</Badge> : null}
      </div>
      <div>
        <h1 className="text-2xl font-semibold">Cloud Import</h1>
        {view.bundleName ? (
          <p className="text-sm text-muted-foreground">
            Bundle &quot;{view.bundleName}&quot; — {view.apiType.toUpperCase()}
          </p>
        ) : null}
      </div>
      <div className="flex flex-wrap gap-2">
        {view.run ? (
          <Button asChild>
            <Link to={`/cloud-pickup/${genId}/run`} state={view.run}>
              Run preview
            </Link>
          </Button>
        ) : (
          <span title="Bundle name not yet known — wait for the manifest to load">
            <Button disabled>Run preview</Button>
          </span>
        )}
        {/* A name from a link must not lead to another of the page's routes. */}
        {view.firstTable ? (
          <Button variant="secondary" asChild>
            <Link to={`/docs/${encodeURIComponent(view.apiType)}/${encodeURIComponent(view.firstTable)}`}>
              View docs
            </Link>
          </Button>
        ) : (
          <Button variant="secondary" disabled>
            View docs
          </Button>
        )}
        {published ? (
          <Button variant="outline" asChild>
            <Link to="/history">Open in History</Link>
          </Button>
        ) : (
          <Button variant="outline" disabled={publishing || !view.bundleName} onClick={() => void publish()}>
            {publishing ? "Publishing…" : "Publish to Workspace"}
          </Button>
        )}
      </div>
      {view.pickupDir ? (
        <div className="flex items-start gap-3 rounded-md border bg-muted/40 p-3 font-mono text-xs">
          <div className="min-w-0 flex-1">
            <div className="mb-1 font-semibold">Bundle path:</div>
            <div className="break-all">{view.pickupDir}</div>
          </div>
          <Button variant="outline" size="sm" onClick={() => copy(view.pickupDir!)}>
            {copied ? "Copied!" : "Copy path"}
          </Button>
        </div>
      ) : null}
    </div>
  );
}
