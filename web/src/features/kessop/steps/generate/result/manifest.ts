// The facts of a generated bundle as the result view and the manifest card show them.

export interface ManifestRecord {
  generationId: string;
  apiName: string;
  apiType: string;
  dbKind: string;
  tableCount: number;
  columnsCount: number;
  isCustomQuery: boolean;
  bundleDigest?: string | undefined;
  bundleSize?: number | undefined;
  libVersion?: string | undefined;
  artifactPath?: string | undefined;
  isCloud: boolean;
  durationMs?: number | undefined;
  supportedTargets: string[];
  incompatibleTargets: string[];
}

import { default_api_type } from "@/lib/api_styles";
export { api_type_label } from "@/lib/api_styles";

export const DEPLOY_TARGET_LABELS: Record<string, string> = {
  "aws-lambda": "Lambda",
  "aws-ec2": "EC2",
  "aws-ecs": "ECS",
  "aws-eks": "EKS",
  onprem: "On-prem",
  "azure-vm": "VM",
  "azure-aks": "AKS",
  "azure-container-apps": "Container Apps",
  "azure-functions": "Functions",
  "gcp-cloud-run": "Cloud Run",
};

export const LOCKED_DEPLOY_TARGETS = ["azure-vm", "azure-aks", "azure-functions", "gcp-cloud-run"];

export interface DeployGroup {
  label: string;
  locked: boolean;
  targets: { id: string; name: string }[];
}

const target = (id: string) => ({ id, name: DEPLOY_TARGET_LABELS[id] ?? id });

export function group_deploy_targets(supportedTargets: string[]): DeployGroup[] {
  const groups: DeployGroup[] = [];
  const add = (label: string, locked: boolean, ids: string[]) => {
    if (ids.length > 0) groups.push({ label, locked, targets: ids.map(target) });
  };
  add(
    "AWS",
    false,
    supportedTargets.filter((id) => id.startsWith("aws-")),
  );
  add(
    "Linux",
    false,
    supportedTargets.filter((id) => id === "onprem"),
  );
  const azure = supportedTargets.filter((id) => id.startsWith("azure-"));
  add("Azure", false, azure);
  const hasAzure = azure.length > 0;
  add(
    hasAzure ? "GCP" : "Azure · GCP",
    true,
    LOCKED_DEPLOY_TARGETS.filter((id) => !(hasAzure && id.startsWith("azure-"))),
  );
  return groups;
}

export function format_duration(ms: number): string {
  return ms < 1000 ? `${Math.round(ms)}ms` : `${(ms / 1000).toFixed(1)}s`;
}

export function format_size(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export function short_artifact_path(path: string, isCloud: boolean): string {
  if (isCloud) return path;
  const parts = path.split("/");
  return parts.length <= 2 ? path : `…/${parts.slice(-2).join("/")}`;
}

/** The "Copy json" text: fixed key order, absent values left out. */
export function copied_manifest(m: ManifestRecord): string {
  const out: Record<string, unknown> = {
    generationId: m.generationId,
    apiName: m.apiName,
    apiType: m.apiType,
    dbKind: m.dbKind,
    tableCount: m.tableCount,
    columnsCount: m.columnsCount,
    isCustomQuery: m.isCustomQuery,
    bundleDigest: m.bundleDigest,
    bundleSize: m.bundleSize,
    libVersion: m.libVersion,
    artifactPath: m.artifactPath,
    mode: m.isCloud ? "cloud" : "offline",
    supportedTargets: m.supportedTargets,
    incompatibleTargets: m.incompatibleTargets,
  };
  return JSON.stringify(out, null, 2);
}

const text = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);
const list = (v: unknown): string[] | undefined =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : undefined;

export interface ManifestInputs {
  result: Record<string, unknown>;
  bundleName: string;
  apiType: string | null;
  engine: string | null;
  tableCount: number;
  isCustomQuery: boolean;
  durationMs?: number | undefined;
}

/** The manifest record of a generation reply, with the reply's camelCase spellings accepted too. */
export function manifest_from_result(i: ManifestInputs): ManifestRecord {
  const r = i.result;
  return {
    generationId: text(r.generation_id) ?? text(r.generationId) ?? "—",
    apiName: text(r.api_name) ?? i.bundleName,
    apiType: i.apiType || default_api_type,
    dbKind: i.engine || "—",
    tableCount: i.tableCount,
    columnsCount: typeof r.columns_count === "number" ? r.columns_count : 0,
    isCustomQuery: i.isCustomQuery,
    bundleDigest: text(r.bundle_digest),
    bundleSize: typeof r.bundle_size === "number" ? r.bundle_size : undefined,
    libVersion: text(r.lib_version) ?? text(r.libVersion),
    artifactPath: text(r.artifact_path) ?? text(r.downloadUrl),
    isCloud: false,
    durationMs: i.durationMs,
    supportedTargets: list(r.supported_targets) ?? list(r.supportedTargets) ?? [],
    incompatibleTargets: list(r.incompatible_targets) ?? list(r.incompatibleTargets) ?? [],
  };
}
