// The table list of the data source step: loaded (through the schema cache) whenever the
// connection or the schema choice changes, refreshed on request; toggles and column choices.
import { useCallback, useEffect, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from "react";
import { backend, type Loose } from "@/backend/client";
import type { Reply } from "@/backend/replies";
import { show_error_toast } from "@/backend/error_toast";
import type { ConnectionStatus, DbConfig, TableEntry, WizardState } from "@/lib/wizard/wizard_state";
import type { SetWizardState } from "../../wizard_flow";
import { useSchemaCache, type SchemaCacheKey } from "../../support/useSchemaCache";
import { normalise_tables, same_schemas, tables_outside, without_tables } from "./data_source";

const cache_key = (c: Partial<DbConfig>): SchemaCacheKey => ({
  host: c.host ?? "",
  port: c.port ?? "",
  database: c.database ?? "",
  username: c.username ?? "",
});

export interface TableListInput {
  w: WizardState;
  wRef: RefObject<WizardState>;
  setW: SetWizardState;
  connectionStatus: ConnectionStatus;
  setAvailableTables: Dispatch<SetStateAction<TableEntry[]>>;
  setTablesLoading: (loading: boolean) => void;
  /** Applies a change through the input-change guard. */
  guarded: (apply: () => void) => Promise<boolean>;
  ensureConnected: () => boolean;
}

export function useTableList(input: TableListInput) {
  const { w, wRef, setW, connectionStatus, setAvailableTables, setTablesLoading, guarded, ensureConnected } = input;
  const tablesRun = useRef(0);
  // Tables a schema change took out, shown while the selection it left stands (any later change of
  // the selection, an Undo included, makes a new list).
  const [dropped, setDropped] = useState<{ tables: string[]; after: string[] } | null>(null);
  const cache = useSchemaCache();
  const { host, port, database, username } = w.dbConfig;
  const loadTables = useCallback(
    async (forced: boolean) => {
      const mine = ++tablesRun.current;
      const cur = wRef.current;
      if (connectionStatus !== "success" || cur.selectedSchemas.length === 0) {
        setAvailableTables([]);
        setTablesLoading(false);
        return;
      }
      const key = cache_key(cur.dbConfig);
      const schemas = cur.selectedSchemas;
      if (!forced) {
        const hit = await cache.get(key);
        if (mine !== tablesRun.current) return;
        if (hit.hit && same_schemas(hit.data?.schemas, schemas) && Array.isArray(hit.data?.tables)) {
          setAvailableTables(normalise_tables(hit.data.tables));
          setTablesLoading(false);
          return;
        }
      }
      setTablesLoading(true);
      try {
        const reply: Loose<Reply<"db.tables">> | null = await backend.db.tables(schemas);
        // A later load owns the list.
        if (mine !== tablesRun.current) return;
        const raw = Array.isArray(reply?.tables) ? (reply.tables as unknown[]) : [];
        setAvailableTables(normalise_tables(raw));
        // The list shows at once; storing it never holds the step (a long listing takes a while).
        void cache.put(key, { tables: raw, schemas });
      } catch (e) {
        if (mine !== tablesRun.current) return;
        show_error_toast(e, "Failed to fetch tables");
        setAvailableTables([]);
      }
      if (mine === tablesRun.current) setTablesLoading(false);
    },
    [connectionStatus, cache, wRef, setAvailableTables, setTablesLoading],
  );

  useEffect(() => {
    void loadTables(false);
  }, [loadTables, w.selectedSchemas, host, port, database, username]);

  const refreshTables = async () => {
    if (!ensureConnected()) return;
    await cache.invalidate(cache_key(w.dbConfig));
    await loadTables(true);
  };

  const toggleTable = (q: string) => {
    void guarded(() =>
      setW((s) => {
        const columns = { ...s.selectedColumnsByTable };
        delete columns[q];
        const selectedTables = s.selectedTables.includes(q)
          ? s.selectedTables.filter((t) => t !== q)
          : [...s.selectedTables, q];
        return { selectedTables, selectedColumnsByTable: columns };
      }),
    );
  };

  // The selection follows the schemas: an unticked schema takes its tables, and with them (through
  // the page's per-table sync) their mappings, masks and rules.
  const changeSchemas = (selectedSchemas: string[]) => {
    void guarded(() => {
      const s = wRef.current;
      const gone = tables_outside(s.selectedTables, selectedSchemas);
      if (gone.length === 0) {
        setW({ selectedSchemas });
        return;
      }
      const kept = without_tables(s, gone);
      setW({ selectedSchemas, ...kept });
      setDropped((d) => ({
        tables: [...(d && d.after === s.selectedTables ? d.tables : []), ...gone],
        after: kept.selectedTables,
      }));
    });
  };

  const changeColumns = (q: string, cols: string[] | undefined) => {
    const next = { ...w.selectedColumnsByTable };
    // No entry means all columns; an empty choice stays, so the step can refuse it.
    if (cols === undefined) delete next[q];
    else next[q] = cols;
    void guarded(() => setW({ selectedColumnsByTable: next }));
  };

  const columnsLoaded = useCallback(
    (q: string, columns: string[], columnTypes: Record<string, string>) => {
      setAvailableTables((list) => list.map((t) => (t.qualified === q ? { ...t, columns, columnTypes } : t)));
    },
    [setAvailableTables],
  );

  return {
    refresh: refreshTables,
    toggle: toggleTable,
    changeSchemas,
    changeColumns,
    columnsLoaded,
    dropped: dropped && dropped.after === w.selectedTables ? dropped.tables : [],
  };
}
