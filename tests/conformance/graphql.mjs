// GraphQL: the served schema (introspection, buildClientSchema) against the bundle's
// schema.graphql, then every query field called and every answer checked against its types and
// the database.
import fs from 'node:fs';
import path from 'node:path';

import {
  buildClientSchema,
  buildSchema,
  getIntrospectionQuery,
  getNamedType,
  isListType,
  isNonNullType,
  lexicographicSortSchema,
  printSchema,
} from 'graphql';

import { Operations, compareRows, missingKey } from './common.mjs';
import { Num, changedNumbers, parseLossless } from './values.mjs';

const PAGE = 50;
// A server that stops answering fails its call instead of holding the run.
const CALL_MS = 60000;

async function post(port, query, variables) {
  const res = await fetch(`http://127.0.0.1:${port}/graphql`, {
    method: 'POST',
    signal: AbortSignal.timeout(CALL_MS),
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ query, variables }),
  });
  const text = await res.text();
  let body;
  try {
    body = parseLossless(text);
  } catch {
    body = undefined;
  }
  return { status: res.status, text, body };
}

// How each scalar travels, as schema.graphql's descriptions state it.
const SCALARS = {
  Int: (v) => v instanceof Num && /^-?\d+$/.test(v.text) && Number(v.text) >= -(2 ** 31) && Number(v.text) < 2 ** 31,
  BigInt: (v) => typeof v === 'string' && /^-?\d+$/.test(v),
  Decimal: (v) => typeof v === 'string' && /^(-?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?|NaN|Infinity|-Infinity)$/.test(v),
  Double: (v) => v instanceof Num || ['NaN', 'Infinity', '-Infinity'].includes(v),
  Float: (v) => v instanceof Num,
  String: (v) => typeof v === 'string',
  ID: (v) => typeof v === 'string',
  Boolean: (v) => typeof v === 'boolean',
  JSON: () => true,
};

// Problems of a value against its GraphQL output type.
function typeProblems(value, type, where) {
  if (value === null) return isNonNullType(type) ? [`${where}: null in a non-null ${type}`] : [];
  const t = isNonNullType(type) ? type.ofType : type;
  if (isListType(t)) {
    if (!Array.isArray(value)) return [`${where}: ${type} expects a list`];
    return value.flatMap((v, i) => typeProblems(v, t.ofType, `${where}[${i}]`));
  }
  const check = SCALARS[t.name];
  if (check && !check(value)) return [`${where}: ${JSON.stringify(value instanceof Num ? value.text : value)} is not a ${t.name} as documented`];
  return [];
}

function rowProblems(row, typeName, schema, where) {
  const fields = schema.getType(typeName).getFields();
  return Object.entries(row ?? {}).flatMap(([k, v]) =>
    fields[k] ? typeProblems(v, fields[k].type, `${where}.${k}`) : [`${where}.${k}: not a field of ${typeName}`],
  );
}

function literal(field, text) {
  return ['int16', 'int32'].includes(field.kind) ? Number(text) : String(text);
}

export async function checkGraphql(ctx) {
  const ops = new Operations();
  const docProblems = ops.of('introspection');
  const sdl = fs.readFileSync(path.join(ctx.bundle, 'schema.graphql'), 'utf8');
  const written = buildSchema(sdl);
  const intro = await post(ctx.port, getIntrospectionQuery());
  let served;
  try {
    served = buildClientSchema(JSON.parse(intro.text).data);
  } catch (e) {
    docProblems.push(`buildClientSchema: ${e.message}`);
  }
  if (served && printSchema(lexicographicSortSchema(served)) !== printSchema(lexicographicSortSchema(written))) {
    docProblems.push("the served schema differs from the bundle's schema.graphql");
  }
  const schema = written;
  const query = schema.getQueryType().getFields();
  const valueOf = (row, f) => row?.[f.ident];
  const answer = (res, problems, where) => {
    if (res.status !== 200 || !res.body || typeof res.body !== 'object') {
      problems.push(`${where}: ${res.status} ${res.text.slice(0, 200)}`);
      return null;
    }
    const extra = Object.keys(res.body).filter((k) => !['data', 'errors', 'extensions'].includes(k));
    if (extra.length) problems.push(`${where}: answer keys ${extra} beside data, errors, extensions`);
    if (res.body.errors) problems.push(`${where}: errors ${JSON.stringify(res.body.errors).slice(0, 300)}`);
    for (const c of changedNumbers(res.body.data)) problems.push(`${where}: JSON.parse changes ${c}`);
    return res.body.data ?? null;
  };

  for (const ep of ctx.endpoints) {
    const { graphql_list: listName, graphql_by_key: keyName, model } = ep.e.served;
    const selection = ep.fields.map((f) => f.ident).join(' ');
    const jsonFields = ep.fields.filter((f) => f.kind === 'json').map((f) => f.ident);
    const listProblems = ops.of(`query ${listName}`);
    const noJson = (problems) => problems.filter((p) => !jsonFields.some((j) => p.includes(`.${j}`)));
    if (!query[listName]) {
      listProblems.push('not a field of Query');
      continue;
    }
    if (ep.dbError) {
      const res = await post(ctx.port, `{ ${listName} { ${selection} } }`);
      if (!res.body?.errors?.length) listProblems.push(`no error where the database refuses (${ep.dbError})`);
      continue;
    }
    const all = [];
    for (let offset = 0; offset <= ep.rows.length; offset += PAGE) {
      const where = `${listName}(limit: ${PAGE}, offset: ${offset})`;
      const data = answer(await post(ctx.port, `{ ${where} { ${selection} } }`), listProblems, where);
      const rows = data?.[listName];
      if (!Array.isArray(rows)) break;
      listProblems.push(...noJson(rows.flatMap((r, i) => rowProblems(r, model, schema, `${where}[${i}]`))));
      all.push(...rows);
      if (rows.length < PAGE) break;
    }
    listProblems.push(...compareRows(all, ep.rows, ep, valueOf));
    const bad = await post(ctx.port, `{ ${listName}(limit: -1) { ${ep.fields[0].ident} } }`);
    if (!bad.body?.errors?.length) listProblems.push(`limit -1 gave no error: ${bad.text.slice(0, 200)}`);

    if (!ep.keys.length) continue;
    const keyProblems = ops.of(`query ${keyName}`);
    if (!query[keyName]) {
      keyProblems.push('not a field of Query');
      continue;
    }
    const argDefs = query[keyName].args;
    const vars = ep.keys.map((k) => `$${k.ident}: ${argDefs.find((a) => a.name === k.ident)?.type}`).join(', ');
    const args = ep.keys.map((k) => `${k.ident}: $${k.ident}`).join(', ');
    const text = `query(${vars}) { ${keyName}(${args}) { ${selection} } }`;
    for (const row of ep.rows) {
      const variables = Object.fromEntries(ep.keys.map((k) => [k.ident, literal(k, row[k.column])]));
      const where = `${keyName}(${JSON.stringify(variables)})`;
      const data = answer(await post(ctx.port, text, variables), keyProblems, where);
      if (!data) continue;
      keyProblems.push(...noJson(rowProblems(data[keyName], model, schema, where)));
      keyProblems.push(...compareRows([data[keyName]], [row], ep, valueOf));
    }
    const absent = Object.fromEntries(ep.keys.map((k) => [k.ident, literal(k, missingKey(k))]));
    const data = answer(await post(ctx.port, text, absent), keyProblems, `${keyName}(absent key)`);
    if (data && data[keyName] !== null) keyProblems.push(`an absent key gave ${JSON.stringify(data[keyName])}`);
  }
  return ops.list();
}
