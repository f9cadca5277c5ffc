// The backend's schema cache, keyed by the connection as typed; failures only cost a fresh load.
import { useMemo } from "react";
import { backend } from "@/backend/client";

export interface SchemaCacheKey {
  host: string;
  port: string;
  database: string;
  username: string;
}

export interface SchemaCacheValue {
  tables: unknown[];
  schemas: string[];
}

export interface SchemaCacheAnswer {
  hit: boolean;
  data?: { tables?: unknown; schemas?: unknown };
}

export const schema_cache = {
  async get(key: SchemaCacheKey): Promise<SchemaCacheAnswer> {
    try {
      const reply = (await backend.schemaCache.get(key)) as SchemaCacheAnswer | null;
      return reply && typeof reply === "object" ? reply : { hit: false };
    } catch {
      return { hit: false };
    }
  },
  async put(key: SchemaCacheKey, value: SchemaCacheValue): Promise<void> {
    try {
      await backend.schemaCache.put({ ...key, data: value });
    } catch {
      // A lost write only costs a fresh load next time.
    }
  },
  async invalidate(key: SchemaCacheKey): Promise<void> {
    try {
      await backend.schemaCache.invalidate(key);
    } catch {
      // As above.
    }
  },
};

export function useSchemaCache() {
  return useMemo(() => schema_cache, []);
}
