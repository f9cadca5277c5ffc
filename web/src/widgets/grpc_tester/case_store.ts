// The gRPC tester's saved cases and recent calls, kept in the web view's own database.
import Dexie, { type Table } from "dexie";

export interface MetadataPair {
  key: string;
  value: string;
}

export interface SavedCase {
  id?: number;
  schema_version: 1;
  name: string;
  folder?: string;
  target_url: string;
  tls_enabled: boolean;
  method: string;
  request_json: unknown;
  metadata: MetadataPair[];
  deadline_ms: number;
  created_at: number;
  updated_at: number;
}

export interface RecentCall {
  id?: number;
  schema_version: 1;
  target_url: string;
  method: string;
  request_json: unknown;
  outcome_status: string;
  duration_ms: number;
  invoked_at: number;
}

export const RECENT_CALL_LIMIT = 50;
export const DB_NAME = "corvane-grpc-tester";

class CaseDatabase extends Dexie {
  savedCases!: Table<SavedCase, number>;
  recentCalls!: Table<RecentCall, number>;

  constructor() {
    super(DB_NAME);
    this.version(1).stores({
      savedCases: "++id, name, folder, target_url, method, created_at",
      recentCalls: "++id, target_url, method, invoked_at",
    });
  }
}

let handle: CaseDatabase | null = null;

/** One handle per page, opened on first use. */
function db(): CaseDatabase {
  handle ??= new CaseDatabase();
  return handle;
}

/** Closes the page's handle (tests start each case on a fresh database). */
export async function reset_case_store_for_tests(): Promise<void> {
  if (handle) {
    handle.close();
    await Dexie.delete(DB_NAME);
    handle = null;
  }
}

export async function add_case(c: Omit<SavedCase, "id">): Promise<number> {
  return db().savedCases.add(c as SavedCase);
}

export async function list_cases(): Promise<SavedCase[]> {
  const all = await db().savedCases.toArray();
  return all.sort((a, b) => b.created_at - a.created_at || (b.id ?? 0) - (a.id ?? 0));
}

export async function delete_case(id: number): Promise<void> {
  await db().savedCases.delete(id);
}

/** Adds the call and keeps only the newest 50, in one transaction so concurrent adds cannot overshoot. */
export async function add_recent_call(call: Omit<RecentCall, "id">): Promise<number> {
  const d = db();
  return d.transaction("rw", d.recentCalls, async () => {
    const id = await d.recentCalls.add(call as RecentCall);
    const count = await d.recentCalls.count();
    if (count > RECENT_CALL_LIMIT) {
      const oldest = await d.recentCalls
        .orderBy("invoked_at")
        .limit(count - RECENT_CALL_LIMIT)
        .primaryKeys();
      await d.recentCalls.bulkDelete(oldest);
    }
    return id;
  });
}

export async function list_recent_calls(): Promise<RecentCall[]> {
  return db().recentCalls.orderBy("invoked_at").reverse().toArray();
}

export async function export_cases(now: number = Date.now()): Promise<string> {
  const cases = (await list_cases()).map(({ id: _id, ...rest }) => rest);
  return JSON.stringify({ export_version: 1, exported_at: now, cases }, null, 2);
}

export class ImportError extends Error {}

/**
 * Adds every case of version 1 from an export file, all in one transaction: when one cannot be
 * added, none is, and the error names the case.
 */
export async function import_cases(text: string, now: number = Date.now()): Promise<number> {
  const parsed: unknown = JSON.parse(text);
  const file = (typeof parsed === "object" && parsed !== null ? parsed : {}) as Record<string, unknown>;
  if (file.export_version !== 1) throw new ImportError(`unknown export version: ${String(file.export_version)}`);
  if (!Array.isArray(file.cases)) throw new ImportError("export missing cases array");
  const wanted = file.cases.filter(
    (c): c is Record<string, unknown> =>
      typeof c === "object" && c !== null && (c as Record<string, unknown>).schema_version === 1,
  );
  const d = db();
  await d.transaction("rw", d.savedCases, async () => {
    for (const [i, c] of wanted.entries()) {
      try {
        await d.savedCases.add({ ...c, created_at: now, updated_at: now } as unknown as SavedCase);
      } catch (e) {
        const name = typeof c.name === "string" ? `"${c.name}"` : `#${i + 1}`;
        throw new ImportError(
          `case ${name} could not be added, so none were imported: ${e instanceof Error ? e.message : String(e)}`,
        );
      }
    }
  });
  return wanted.length;
}
