// SOAP: the rows soap_check.py read through a standard WSDL client, compared with the database;
// every WSDL operation must have been called and answered.
import fs from 'node:fs';

import { Operations, compareRows } from './common.mjs';

export async function checkSoap(ctx, receivedFile) {
  const received = JSON.parse(fs.readFileSync(receivedFile, 'utf8'));
  const ops = new Operations();
  for (const name of received.operations) ops.of(name);
  // JSON columns travel as their text.
  const byPath = new Map(ctx.endpoints.map((ep) => [ep.e.path, { ...ep, fields: ep.fields.map((f) => ({ ...f, jsonAsText: true })) }]));
  const valueOf = (row, f) => row?.[f.ident];
  const listed = new Map();
  for (const call of received.calls) {
    const problems = ops.of(call.operation);
    const ep = byPath.get(call.endpoint);
    const where = `${call.operation}(${JSON.stringify(call.args)})`;
    if (call.error) problems.push(`${where}: ${call.error}`);
    if (call.absent) {
      if (!call.fault) problems.push(`${where}: an absent key gave ${JSON.stringify(call.rows)}`);
      continue;
    }
    if (call.fault && !ep.dbError) problems.push(`${where}: fault ${call.fault}`);
    if (ep.dbError) {
      if (!call.fault) problems.push(`${where}: no fault where the database refuses (${ep.dbError})`);
      continue;
    }
    if (!call.rows) continue;
    if (call.operation.startsWith('List')) {
      listed.set(call.operation, [...(listed.get(call.operation) ?? []), ...call.rows]);
    } else {
      const key = (r) => ep.keys.map((k) => String(r[k.column])).join('/');
      const want = ep.rows.filter((r) => key(r) === call.args.map(String).join('/'));
      problems.push(...compareRows(call.rows, want, ep, valueOf).map((p) => `${where}: ${p}`));
    }
  }
  for (const [operation, rows] of listed) {
    const ep = ctx.endpoints.find((x) => `List${x.e.served.model}` === operation);
    ops.of(operation).push(...compareRows(rows, ep.rows, byPath.get(ep.e.path), valueOf));
  }
  for (const o of ops.list()) if (!received.calls.some((c) => c.operation === o.name)) o.problems.push('not called');
  return ops.list();
}
