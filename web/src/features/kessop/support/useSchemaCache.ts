// The backend's schema cache, keyed by the connection as typed; failures only cost a fresh load.
import { useMemo } from "react";
import { backend, type Loose } from "@/backend/client";
import type { Reply } from "@/backend/replies";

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
      const reply: Loose<Reply<"schema_cache.get">> | null = await backend.schemaCache.get(key);
      if (!reply || typeof reply !== "object") return { hit: false };
      return { hit: reply.hit === true, data: reply.data ?? undefined };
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
