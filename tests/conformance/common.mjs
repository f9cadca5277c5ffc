// What the style checkers share: operations with their problems, rows against the database's.
import { compareValue } from './values.mjs';

export class Operations {
  constructor() {
    this.byName = new Map();
  }

  // The problem list of an operation; naming it counts it even when nothing goes wrong.
  of(name) {
    if (!this.byName.has(name)) this.byName.set(name, []);
    return this.byName.get(name);
  }

  list() {
    return [...this.byName].map(([name, problems]) => ({ name, ok: problems.length === 0, problems }));
  }
}

// Problems of one received row against one database row; `valueOf(field)` reads the row's field.
export function compareRow(valueOf, dbRow, fields, label) {
  const out = [];
  for (const f of fields) {
    for (const p of compareValue(valueOf(f), dbRow[f.column], f)) out.push(`${label} ${f.name}: ${p}`);
  }
  return out;
}

function keyLabel(ep, dbRow) {
  return ep.keys.length ? `row ${ep.keys.map((k) => dbRow[k.column]).join('/')}` : 'row';
}

// Problems of a list of received rows against the database's rows, in key order (or as a
// multiset for a table without a key).
export function compareRows(received, dbRows, ep, valueOf) {
  if (received.length !== dbRows.length) return [`expected ${dbRows.length} rows, got ${received.length}`];
  if (ep.keys.length) {
    return received.flatMap((r, i) => compareRow((f) => valueOf(r, f), dbRows[i], ep.fields, keyLabel(ep, dbRows[i])));
  }
  const left = [...dbRows];
  const out = [];
  for (const r of received) {
    const i = left.findIndex((d) => compareRow((f) => valueOf(r, f), d, ep.fields, '').length === 0);
    if (i < 0) out.push(`a row the database does not hold: ${JSON.stringify(r)}`);
    else left.splice(i, 1);
  }
  return out;
}

// A key value no row has, of the key column's kind.
export function missingKey(field) {
  if (['int16', 'int32', 'int64', 'decimal'].includes(field.kind)) return '32123';
  if (/^date/.test(field.db_type || '')) return '1901-02-03';
  return 'no-such-key';
}
