export const TERMS_STORAGE_KEY = "corvane_terms_acceptance";
export const CURRENT_TERMS_VERSION = 1;

export interface TermsAcceptance {
  accepted_at: string;
  version: number;
}

export function read_terms_acceptance(storage: Storage = localStorage): TermsAcceptance | null {
  try {
    const text = storage.getItem(TERMS_STORAGE_KEY);
    if (text === null) return null;
    const parsed: unknown = JSON.parse(text);
    if (typeof parsed !== "object" || parsed === null) return null;
    const { accepted_at, version } = parsed as Record<string, unknown>;
    if (typeof version !== "number" || typeof accepted_at !== "string") return null;
    return { accepted_at, version };
  } catch {
    return null;
  }
}

export function record_terms_acceptance(storage: Storage = localStorage, now: Date = new Date()): void {
  const record: TermsAcceptance = { accepted_at: now.toISOString(), version: CURRENT_TERMS_VERSION };
  storage.setItem(TERMS_STORAGE_KEY, JSON.stringify(record));
}

export function terms_accepted(storage: Storage = localStorage): boolean {
  const record = read_terms_acceptance(storage);
  return record !== null && record.version >= CURRENT_TERMS_VERSION;
}
