// Calls every documented operation of one running preview server with a third-party client and
// prints {"operations": [{name, ok, problems}]} as JSON.
//   node check.mjs rest|rest-refused|graphql|grpc --port P --bundle DIR --expected FILE --engine postgres|mysql
//   node check.mjs soap ... --received FILE   (the rows soap_check.py read)
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { checkRest, checkRestRefused } from './rest.mjs';
import { checkGraphql } from './graphql.mjs';
import { checkGrpc } from './grpc.mjs';
import { checkSoap } from './soap.mjs';

const { positionals, values } = parseArgs({
  allowPositionals: true,
  options: {
    port: { type: 'string' },
    bundle: { type: 'string' },
    expected: { type: 'string' },
    engine: { type: 'string' },
    received: { type: 'string' },
  },
});

const config = JSON.parse(fs.readFileSync(path.join(values.bundle, 'api_config.json'), 'utf8'));
const expected = JSON.parse(fs.readFileSync(values.expected, 'utf8'));
// A checker for each style config/api_styles.json marks for conformance, and REST's refusals
// under access rules.
const styles = {
  rest: checkRest,
  'rest-refused': checkRestRefused,
  graphql: checkGraphql,
  grpc: checkGrpc,
  soap: (c) => checkSoap(c, values.received),
};
if (!Object.hasOwn(styles, positionals[0])) {
  process.stderr.write(`check.mjs: no checker for the style ${JSON.stringify(positionals[0])}\n`);
  process.exit(2);
}

// What every style needs of an endpoint: its fields with kinds and its rows as the database holds them.
const endpoints = config.endpoints.map((e) => {
  const db = expected[e.path];
  const fields = e.served.fields.map((f) => ({
    ...f,
    db_type: (e.db_types || {})[f.column] || '',
    masked: e.masked.includes(f.column),
  }));
  const rows = (db.rows || []).map((r) => Object.fromEntries(db.columns.map((c, i) => [c, r[i]])));
  const keys = e.served.keys.map((k) => ({ ...k, db_type: (e.db_types || {})[k.column] || '' }));
  return { e, fields, keys, rows, dbError: db.error, writable: e.policy === 'read_write' };
});

const ctx = {
  port: Number(values.port),
  bundle: values.bundle,
  engine: values.engine,
  config,
  endpoints,
};

const operations = await styles[positionals[0]](ctx);
process.stdout.write(JSON.stringify({ operations }) + '\n');
process.exit(0);
