// Pure rules of the cloud pickup pages.
import { default_api_type, is_api_type } from "@/lib/api_styles";
import { isObject } from "@/lib/is_object";
import { default_ports, engine_credentials } from "@/lib/wizard/engine_catalog";
import type { DbConfig, InsecureAck, ValidationRecord } from "@/lib/wizard/wizard_state";

export type DbHint = Partial<
  Record<
    | "dbKind"
    | "dbHost"
    | "dbPort"
    | "dbDatabase"
    | "dbUser"
    | "dbUseSsl"
    | "dbAccount"
    | "dbWarehouse"
    | "dbSchema"
    | "dbRole"
    | "dbRegion",
    string
  >
>;

/** What the frame's pickup listener passes; later visits have none. */
export interface PickupRouteState {
  generation_id?: string;
  api_type?: string;
  table_name?: string;
  artifact_path?: string;
  pickup_dir?: string;
  db_hint?: DbHint | null;
  bundle_name?: string;
  tables?: string[];
}

export interface PickupManifest {
  bundle_name?: string | null;
  api_type?: string | null;
  tables?: string[] | null;
  pickup_dir?: string | null;
}

export interface RunPickupState {
  fromPickup: true;
  bundleName: string;
  apiType: string;
  tables: string[];
  artifactPath: string | null;
  pickupDir: string | undefined;
  dbHint: DbHint | null;
}

const text = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);
const texts = (v: unknown): string[] | undefined =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : undefined;

export function as_route_state(v: unknown): PickupRouteState | null {
  return isObject(v) ? (v as PickupRouteState) : null;
}

export function as_manifest(v: unknown): PickupManifest | null {
  return isObject(v) ? (v as PickupManifest) : null;
}

export interface LandingView {
  bundleName: string | undefined;
  apiType: string;
  firstTable: string | undefined;
  pickupDir: string | undefined;
  run: RunPickupState | null;
}

/** The first of `candidates` that is a known API type (lower-cased); a stranger text is never kept. */
export function known_api_type(...candidates: unknown[]): string {
  for (const c of candidates) {
    const t = typeof c === "string" ? c.trim().toLowerCase() : "";
    if (is_api_type(t)) return t;
  }
  return default_api_type;
}

export function landing_view(state: PickupRouteState | null, manifest: PickupManifest | null): LandingView {
  const bundleName = text(state?.bundle_name) ?? text(state?.table_name) ?? text(manifest?.bundle_name);
  const apiType = known_api_type(state?.api_type, manifest?.api_type);
  const firstTable = texts(state?.tables)?.[0] ?? text(state?.table_name) ?? texts(manifest?.tables)?.[0];
  const pickupDir = text(state?.pickup_dir) ?? text(manifest?.pickup_dir);
  const tables = texts(state?.tables) ?? texts(manifest?.tables) ?? (firstTable ? [firstTable] : []);
  const run: RunPickupState | null = bundleName
    ? {
        fromPickup: true,
        bundleName,
        apiType,
        tables,
        artifactPath: text(state?.artifact_path) ?? null,
        pickupDir,
        dbHint: state?.db_hint ?? null,
      }
    : null;
  return { bundleName, apiType, firstTable, pickupDir, run };
}

export type ConnectionConfig = Partial<DbConfig> &
  Pick<DbConfig, "host" | "port" | "database" | "username" | "password">;

export function connection_defaults_from_hint(hint: DbHint | null | undefined): ConnectionConfig {
  if (!hint) return { host: "", port: "", database: "", username: "", password: "" };
  const out: ConnectionConfig = {
    host: hint.dbHost ?? "",
    port: hint.dbPort || (hint.dbKind ? default_ports[hint.dbKind] : "") || "",
    database: hint.dbDatabase ?? "",
    username: hint.dbUser ?? "",
    password: "",
  };
  if (hint.dbUseSsl === "false") out.useSsl = false;
  const extra = {
    account: hint.dbAccount,
    warehouse: hint.dbWarehouse,
    schema: hint.dbSchema,
    role: hint.dbRole,
    region: hint.dbRegion,
  };
  for (const [k, v] of Object.entries(extra)) if (v !== undefined) out[k as "account"] = v;
  return out;
}

export interface RunView {
  bundleName: string;
  apiType: string;
  tables: string[];
  serverKey: string;
}

export function run_view(state: Partial<RunPickupState> | null, manifest: PickupManifest | null): RunView {
  const bundleName = text(state?.bundleName) ?? text(manifest?.bundle_name) ?? "";
  const apiType = known_api_type(state?.apiType, manifest?.api_type);
  const tables = texts(state?.tables) ?? texts(manifest?.tables) ?? [];
  return { bundleName, apiType, tables, serverKey: `${bundleName}_${apiType}` };
}

/** Whether "Run preview" may be pressed. */
export function can_run(p: {
  starting: boolean;
  engine: string;
  config: Partial<DbConfig>;
  validation: ValidationRecord | null;
  insecureAck: InsecureAck | null;
}): boolean {
  if (p.starting || !p.engine) return false;
  const creds = engine_credentials(p.engine).every((f) => !!p.config[f]);
  if (!creds) return false;
  return !(p.validation?.sslModeUsed === "disable" && !p.insecureAck);
}

export function server_url(p: {
  running: boolean;
  mode: string;
  publicPort: number | null;
  lanIp: string | null;
  port: number | null;
}): string | null {
  if (!p.running) return null;
  if (p.mode === "lan" && p.publicPort !== null && p.lanIp) return `http://${p.lanIp}:${p.publicPort}`;
  if (p.port !== null) return `http://localhost:${p.port}`;
  return null;
}
