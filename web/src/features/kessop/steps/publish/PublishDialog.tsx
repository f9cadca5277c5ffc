import { useEffect, useMemo, useState } from "react";
import { backend } from "@/backend/client";
import { open_external } from "@/lib/ExternalLink";
import { Badge } from "@/ui/Badge";
import { Button } from "@/ui/Button";
import { Card } from "@/ui/Card";
import { cn } from "@/ui/cn";
import { Input } from "@/ui/Input";
import { Label } from "@/ui/Label";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/ui/Select";
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from "@/ui/Tooltip";
import {
  type FileRecord,
  can_publish,
  can_save,
  estimated_kb,
  has_archive,
  initial_description,
  initial_name,
  publish_metadata,
  published_link,
  summary_tail,
  workspace_creation_link,
} from "./publish_model";
import { PublishOutcome } from "./PublishOutcome";
import { type Named, as_named_list, error_text, useVellocPublish } from "./useVellocPublish";

export interface PublishDialogProps {
  artifactZip?: Uint8Array | null | undefined;
  artifactPath?: string | null | undefined;
  files: FileRecord[];
  apiType: string;
  language: string;
  selectedDb: string;
  deploymentTarget: string;
  tables: string[];
  bundleName: string | null;
  draftId: string;
  wizardState: unknown;
  onExit: () => void;
  onStateChange?: (s: { publishState: string; saveState: string }) => void;
}

const UNASSIGNED = "__unassigned__";

export function PublishDialog(props: PublishDialogProps) {
  const cloud = useVellocPublish();
  const zip = props.artifactZip ?? undefined;
  const path = props.artifactPath ?? undefined;
  const [workspaceId, setWorkspaceId] = useState("");
  const [projects, setProjects] = useState<Named[]>([]);
  const [projectsLoading, setProjectsLoading] = useState(false);
  const [projectsError, setProjectsError] = useState<string | null>(null);
  const [projectId, setProjectId] = useState("");
  const [name, setName] = useState(() => initial_name(props.apiType, props.selectedDb));
  const [version, setVersion] = useState("v1.0.0");
  const [description, setDescription] = useState(() => initial_description(props.apiType, props.language));

  const { publishState, saveState } = cloud;
  const { onStateChange } = props;
  useEffect(() => onStateChange?.({ publishState, saveState }), [publishState, saveState, onStateChange]);

  const firstWorkspace = cloud.workspaces[0]?.id;
  useEffect(() => {
    if (workspaceId === "" && firstWorkspace !== undefined) setWorkspaceId(firstWorkspace);
  }, [workspaceId, firstWorkspace]);

  useEffect(() => {
    setProjectId("");
    setProjects([]);
    setProjectsError(null);
    if (workspaceId === "") return;
    let current = true;
    setProjectsLoading(true);
    backend.velloc
      .listProjects(workspaceId)
      .then(as_named_list)
      .then(
        (list) => current && setProjects(list),
        (e) => current && setProjectsError(error_text(e)),
      )
      .finally(() => current && setProjectsLoading(false));
    return () => {
      current = false;
    };
  }, [workspaceId]);

  const metadata = publish_metadata({
    apiType: props.apiType,
    language: props.language,
    deploymentTarget: props.deploymentTarget,
    tables: props.tables,
    bundleName: props.bundleName,
  });
  const form = { online: cloud.online, workspaceId, name, artifactZip: zip, artifactPath: path };
  const busy = publishState === "publishing" || saveState === "saving";
  const publishOk = can_publish(form);
  const saveOk = can_save(form, cloud.draftArtifactsAvailable);
  const workspaceName = cloud.workspaces.find((w) => w.id === workspaceId)?.name;
  const kb = useMemo(() => estimated_kb(zip, props.files), [zip, props.files]);

  const runPublish = () => {
    // An archive is required: never publish an empty one.
    if (!has_archive(zip, path)) return;
    void cloud.publish({
      workspaceId,
      artifactZip: zip ?? new Uint8Array(),
      artifactPath: path ?? null,
      name,
      version,
      description,
      metadata,
      ...(projectId ? { projectId } : {}),
    });
  };
  const runSave = () =>
    void cloud.saveDraft({
      workspaceId,
      files: props.files,
      name,
      version,
      description,
      metadata,
      draftId: props.draftId,
      wizardState: props.wizardState,
    });

  if (publishState === "success" && cloud.publishedArtifact) {
    return (
      <PublishOutcome
        kind="published"
        reply={cloud.publishedArtifact}
        fallback={{ name, version }}
        workspaceName={workspaceName}
        link={published_link(cloud.consoleUrl, workspaceId)}
        onExit={props.onExit}
      />
    );
  }
  if (saveState === "success" && cloud.savedDraft) {
    return (
      <PublishOutcome
        kind="saved"
        reply={cloud.savedDraft}
        fallback={{ name, version }}
        workspaceName={workspaceName}
        link={null}
        onExit={props.onExit}
        onPublishNow={runPublish}
        publishNowDisabled={!publishOk || busy}
        publishing={publishState === "publishing"}
        archiveMissing={!has_archive(zip, path)}
        errorMessage={cloud.errorMessage}
      />
    );
  }

  const loading = cloud.workspacesLoading;
  const failed = !loading && cloud.workspacesError !== null;
  const placeholder = loading
    ? "Loading workspaces…"
    : !cloud.online
      ? "Offline — reconnect to load workspaces"
      : failed
        ? "Workspaces could not be loaded"
        : cloud.workspaces.length === 0
          ? "No workspace available"
          : "Select a workspace…";

  return (
    <Card className="space-y-6 p-6">
      <div className="flex items-start justify-between">
        <div>
          <h2 className="text-xl font-semibold">Publish to Velloc</h2>
          <p className="text-sm text-muted-foreground">Ship this generated API into a team workspace.</p>
        </div>
        <Badge variant={cloud.online ? "default" : "destructive"} className={cn(cloud.online && "bg-emerald-600")}>
          {cloud.online ? "Online" : "Offline"}
        </Badge>
      </div>

      <section className="space-y-3">
        <h3 className="font-medium">Destination</h3>
        <div className="space-y-1">
          <Label htmlFor="publish-workspace">Workspace</Label>
          <Select
            value={workspaceId}
            onValueChange={setWorkspaceId}
            disabled={loading || !cloud.online || cloud.workspaces.length === 0}
          >
            <SelectTrigger id="publish-workspace">
              <SelectValue placeholder={placeholder} />
            </SelectTrigger>
            <SelectContent>
              {cloud.workspaces.map((w) => (
                <SelectItem key={w.id} value={w.id}>
                  {w.name}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
          {loading ? <p className="text-sm text-muted-foreground">Loading workspaces…</p> : null}
          {!loading && !cloud.online ? (
            <p role="alert" className="text-sm text-destructive">
              Cannot reach Corvane Cloud. Check your network connection, then try again.
            </p>
          ) : null}
          {failed && cloud.online ? (
            <div role="alert" className="flex items-center gap-2 text-sm text-destructive">
              Could not load your workspaces ({cloud.workspacesError}).
              <Button variant="outline" size="sm" onClick={cloud.reloadWorkspaces}>
                Try again
              </Button>
            </div>
          ) : null}
          {!loading && !failed && cloud.online && cloud.workspaces.length === 0 ? (
            <div className="space-y-2 text-sm">
              <p>No workspace exists for your account yet. Create one in SaaS (Velloc), then return here to publish.</p>
              <Button
                variant="outline"
                size="sm"
                onClick={() => open_external(workspace_creation_link(cloud.consoleUrl))}
              >
                Go to SaaS and create a workspace
              </Button>
            </div>
          ) : null}
        </div>
        {workspaceId ? (
          <div className="space-y-1">
            <Label htmlFor="publish-project">
              Project <span className="text-muted-foreground">(optional)</span>
            </Label>
            <Select
              value={projectId || UNASSIGNED}
              onValueChange={(v) => setProjectId(v === UNASSIGNED ? "" : v)}
              disabled={projectsLoading}
            >
              <SelectTrigger id="publish-project">
                <SelectValue placeholder={projectsLoading ? "Loading projects…" : "Unassigned"} />
              </SelectTrigger>
              <SelectContent>
                <SelectItem value={UNASSIGNED}>Unassigned</SelectItem>
                {projects.map((p) => (
                  <SelectItem key={p.id} value={p.id}>
                    {p.name}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
            {projectsError ? (
              <p role="alert" className="text-sm text-destructive">
                Could not load the workspace&apos;s projects ({projectsError}); it can still be published unassigned.
              </p>
            ) : null}
          </div>
        ) : null}
      </section>

      <section className="space-y-3">
        <h3 className="font-medium">Artifact details</h3>
        <div className="grid gap-3 sm:grid-cols-2">
          <div className="space-y-1">
            <Label htmlFor="publish-name">Name</Label>
            <Input id="publish-name" placeholder="my-rest-api" value={name} onChange={(e) => setName(e.target.value)} />
          </div>
          <div className="space-y-1">
            <Label htmlFor="publish-version">Version</Label>
            <Input
              id="publish-version"
              placeholder="v1.0.0"
              value={version}
              onChange={(e) => setVersion(e.target.value)}
            />
          </div>
        </div>
        <div className="space-y-1">
          <Label htmlFor="publish-description">
            Description <span className="text-muted-foreground">(optional)</span>
          </Label>
          <textarea
            id="publish-description"
            rows={2}
            className="w-full rounded-md border border-input bg-background px-3 py-2 text-sm"
            placeholder="Short note for your team…"
            value={description}
            onChange={(e) => setDescription(e.target.value)}
          />
        </div>
        <p className="text-sm text-muted-foreground" data-summary>
          <b>{props.files.length}</b>
          {summary_tail(props.files.length, kb, props.apiType, props.tables.length)}
        </p>
      </section>

      <div className="flex items-center justify-end gap-2">
        <Button variant="outline" onClick={props.onExit} disabled={busy}>
          Exit
        </Button>
        <TooltipProvider>
          <Tooltip>
            <TooltipTrigger asChild>
              <span tabIndex={!saveOk && !cloud.draftArtifactsAvailable ? 0 : -1}>
                <Button variant="outline" onClick={runSave} disabled={!saveOk || busy}>
                  {saveState === "saving" ? "Saving…" : "Save for later"}
                </Button>
              </span>
            </TooltipTrigger>
            {!saveOk && !cloud.draftArtifactsAvailable ? (
              <TooltipContent>Save for later — coming soon when Velloc backend ships.</TooltipContent>
            ) : null}
          </Tooltip>
        </TooltipProvider>
        <Button onClick={runPublish} disabled={!publishOk || busy}>
          {publishState === "publishing" ? "Publishing…" : "Publish"}
        </Button>
      </div>
      {cloud.errorMessage ? (
        <p role="alert" className="text-sm text-destructive">
          {cloud.errorMessage}
        </p>
      ) : null}
    </Card>
  );
}
