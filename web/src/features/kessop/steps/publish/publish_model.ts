// Pure rules of the publish dialog: its starting values, when its buttons work, and its links.
import { frontend_config } from "@/backend/config";

export function publish_name_slug(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

export const initial_name = (apiType: string, selectedDb: string): string =>
  publish_name_slug(`${apiType}-${selectedDb}`);

export const initial_description = (apiType: string, language: string): string =>
  `Generated ${apiType} API in ${language}`;

export interface FileRecord {
  content?: unknown;
  [key: string]: unknown;
}

export interface PublishForm {
  online: boolean;
  workspaceId: string;
  name: string;
  artifactZip?: Uint8Array | undefined;
  artifactPath?: string | undefined;
}

/** An archive is there when it has bytes or the backend knows its path. */
export const has_archive = (zip: Uint8Array | undefined, path: string | undefined): boolean =>
  (zip !== undefined && zip.length > 0) || (path !== undefined && path !== "");

export const can_publish = (f: PublishForm): boolean =>
  f.online && f.workspaceId !== "" && f.name.trim() !== "" && has_archive(f.artifactZip, f.artifactPath);

export const can_save = (f: PublishForm, draftArtifactsAvailable: boolean): boolean =>
  f.online && f.workspaceId !== "" && f.name.trim() !== "" && draftArtifactsAvailable;

export function estimated_kb(zip: Uint8Array | undefined, files: FileRecord[]): number {
  if (zip !== undefined && zip.length > 0) return Math.round(zip.length / 1024);
  const total = files.reduce((n, f) => n + (typeof f.content === "string" ? f.content.length : 0), 0);
  return Math.round(total / 1024);
}

/** The summary after the bold file count: " files · ~{KB} KB · REST · 2 tables". */
export function summary_tail(fileCount: number, kb: number, apiType: string, tableCount: number): string {
  return (
    `${fileCount === 1 ? " file" : " files"} · ~${kb} KB · ${apiType.toUpperCase()} · ` +
    `${tableCount} ${tableCount === 1 ? "table" : "tables"}`
  );
}

export function published_link(consoleUrl: string | null, workspaceId: string): string | null {
  if (!consoleUrl) return null;
  return `${consoleUrl}/dashboard/workspaces/${encodeURIComponent(workspaceId)}/projects?tour=vl-deploy`;
}

export function workspace_creation_link(consoleUrl: string | null): string {
  const base = consoleUrl ? consoleUrl.replace(/\/$/, "") : frontend_config.vellocUrl;
  return `${base}/dashboard/workspaces`;
}

export interface PublishMetadataInputs {
  apiType: string;
  language: string;
  deploymentTarget: string;
  tables: string[];
  bundleName: string | null;
}

export function publish_metadata(i: PublishMetadataInputs, now: Date = new Date()): Record<string, unknown> {
  return {
    apiType: i.apiType,
    language: i.language,
    deploymentTarget: i.deploymentTarget,
    sourceRepo: "cor-brivant",
    generatedAt: now.toISOString(),
    tables: i.tables,
    bundleName: i.bundleName,
  };
}
