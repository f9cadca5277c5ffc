// REST: the OpenAPI document validated by swagger-parser, every schema compiled by ajv in strict
// mode, every documented operation called and every answer validated against its response.
import fs from 'node:fs';
import path from 'node:path';

import SwaggerParser from '@apidevtools/swagger-parser';
import Ajv from 'ajv';
import addFormats from 'ajv-formats';

import { Operations, compareRows, missingKey } from './common.mjs';
import { changedNumbers, parseLossless } from './values.mjs';

const METHODS = ['get', 'put', 'post', 'delete', 'patch'];
const WALK_PAGE = 50;
// A server that stops answering fails its call instead of holding the run.
const CALL_MS = 60000;

function schemaChecker(doc) {
  const ajv = new Ajv({ strict: true, allErrors: true });
  addFormats(ajv, ['date-time', 'date', 'uuid', 'byte']);
  ajv.addFormat('int32', { type: 'number', validate: (n) => Number.isInteger(n) && n >= -(2 ** 31) && n < 2 ** 31 });
  ajv.addFormat('float', { type: 'number', validate: () => true });
  ajv.addFormat('double', { type: 'number', validate: () => true });
  ajv.addFormat('int64', /^-?\d+$/);
  ajv.addFormat('uint64', /^\d+$/);
  ajv.addFormat('decimal', /^(-?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?|NaN|Infinity|-Infinity)$/);
  const local = (schema) =>
    JSON.parse(JSON.stringify(schema).replaceAll('"#/components/schemas/', '"api#/definitions/'));
  const problems = [];
  ajv.addSchema({ $id: 'api', definitions: local(doc.components?.schemas ?? {}) });
  for (const name of Object.keys(doc.components?.schemas ?? {})) {
    try {
      ajv.getSchema(`api#/definitions/${name}`);
    } catch (e) {
      problems.push(`components.schemas.${name} does not compile: ${e.message}`);
    }
  }
  const compiled = new Map();
  const compile = (schema, where) => {
    const key = JSON.stringify(schema);
    if (!compiled.has(key)) {
      try {
        compiled.set(key, ajv.compile(local(schema)));
      } catch (e) {
        compiled.set(key, null);
        problems.push(`${where} does not compile: ${e.message}`);
      }
    }
    return compiled.get(key);
  };
  return { compile, problems };
}

// A body given as text goes as it is, with the headers given (a content type of its own).
async function request(port, method, urlPath, body, headers = {}) {
  const init = { method: method.toUpperCase(), headers: { ...headers }, signal: AbortSignal.timeout(CALL_MS) };
  if (typeof body === 'string') {
    init.body = body;
  } else if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['content-type'] = 'application/json';
  }
  const res = await fetch(`http://127.0.0.1:${port}${urlPath}`, init);
  return { status: res.status, type: res.headers.get('content-type') || '', text: await res.text() };
}

// The problems of one answer against the operation's documented responses; the body read
// losslessly when it is JSON.
function judge(op, res, checker, where) {
  const problems = [];
  const status = String(res.status);
  const documented = op.responses[status] ?? op.responses[`${status[0]}XX`] ?? op.responses.default;
  let body;
  if (res.type.split(';')[0].trim() === 'application/json') {
    try {
      body = parseLossless(res.text);
    } catch (e) {
      problems.push(`${where}: the body is not JSON (${e.message})`);
    }
  }
  if (!documented) {
    problems.push(`${where}: status ${status} is not documented (${res.text.slice(0, 200)})`);
    return { problems, body };
  }
  const schema = documented.content?.['application/json']?.schema;
  if (schema) {
    if (body === undefined) {
      problems.push(`${where}: ${status} documented as JSON, sent ${res.type || 'no type'}`);
    } else {
      const validate = checker.compile(schema, `${where} response ${status}`);
      if (validate && !validate(JSON.parse(res.text))) {
        problems.push(`${where}: ${status} body does not match its schema: ${validate.errors.slice(0, 3).map((e) => `${e.instancePath} ${e.message}`).join('; ')}`);
      }
    }
  }
  return { problems, body };
}

function keyPath(base, ep, values) {
  return base + ep.keys.map((k) => `/${encodeURIComponent(values[k.column])}`).join('');
}

// A JSON value for a write, of the field's kind, from the database's text.
function jsonFor(field, text) {
  if (text === null) return null;
  if (['int16', 'int32'].includes(field.kind)) return Number(text);
  return text;
}

export async function checkRest(ctx) {
  const ops = new Operations();
  const docName = 'GET /openapi.json';
  const docProblems = ops.of(docName);
  const written = JSON.parse(fs.readFileSync(path.join(ctx.bundle, 'openapi.json'), 'utf8'));
  const served = await request(ctx.port, 'get', '/openapi.json');
  if (served.status !== 200 || JSON.stringify(JSON.parse(served.text)) !== JSON.stringify(written)) {
    docProblems.push(`the server's /openapi.json (${served.status}) differs from the bundle's openapi.json`);
  }
  try {
    await SwaggerParser.validate(structuredClone(written));
  } catch (e) {
    docProblems.push(`swagger-parser: ${e.message.slice(0, 500)}`);
  }
  const checker = schemaChecker(written);
  const byRoute = new Map(ctx.endpoints.map((ep) => [`/api/${ep.e.route}`, ep]));
  const valueOf = (row, f) => row?.[f.name];

  for (const [route, item] of Object.entries(written.paths)) {
    const base = route.replace(/\/\{.*$/, '');
    const ep = byRoute.get(base);
    const isItem = route !== base;
    for (const method of METHODS.filter((m) => item[m])) {
      const op = item[method];
      const name = `${method.toUpperCase()} ${route}`;
      const problems = ops.of(name);
      if (!ep) {
        problems.push('no endpoint of the bundle serves this path');
        continue;
      }
      for (const p of op.parameters ?? []) checker.compile(p.schema, `${name} parameter ${p.name}`);
      const call = async (verb, urlPath, body, want) => {
        const res = await request(ctx.port, verb, urlPath, body);
        const judged = judge(op, res, checker, `${verb.toUpperCase()} ${urlPath}`);
        problems.push(...judged.problems);
        if (want !== undefined && res.status !== want) {
          problems.push(`${verb.toUpperCase()} ${urlPath}: expected ${want}, got ${res.status} ${res.text.slice(0, 200)}`);
          return null;
        }
        if (judged.body !== undefined) {
          const changed = changedNumbers(
            judged.body,
            '',
          ).filter((c) => !ep.fields.some((f) => f.kind === 'json' && c.includes(`.${f.name}`)));
          for (const c of changed) problems.push(`${verb.toUpperCase()} ${urlPath}: JSON.parse changes ${c}`);
        }
        return judged.body;
      };

      if (ep.dbError) {
        // The database cannot read it (a materialized view never refreshed): a documented refusal.
        const res = await request(ctx.port, method, isItem ? keyPath(base, ep, {}) : base);
        problems.push(...judge(op, res, checker, `${method.toUpperCase()} ${base}`).problems);
        if (res.status < 400) problems.push(`${base}: ${res.status} where the database refuses (${ep.dbError})`);
        continue;
      }
      if (method === 'get' && !isItem) {
        await listCases(ctx, ep, base, op, call, problems, valueOf);
      } else if (method === 'get') {
        for (const row of ep.rows) {
          const got = await call('get', keyPath(base, ep, row), undefined, 200);
          if (got) problems.push(...compareRows([got], [row], ep, valueOf));
        }
        const absent = Object.fromEntries(ep.keys.map((k) => [k.column, missingKey(k)]));
        await call('get', keyPath(base, ep, absent), undefined, 404);
      } else if (!ep.writable) {
        problems.push(`${name}: a write documented on a read-only endpoint, which can only be refused`);
      }
    }
    if (ep?.writable && item.post && !route.includes('{')) await writeCases(ctx, ep, base, written, ops, call2(ctx, written, checker, ops));
  }
  // A read-only endpoint documents no write, and its server still refuses every one.
  for (const ep of ctx.endpoints.filter((ep) => !ep.writable && !ep.dbError)) {
    const base = `/api/${ep.e.route}`;
    const problems = ops.of(`writes refused on ${base}`);
    const item = ep.keys.length ? keyPath(base, ep, ep.rows[0] ?? {}) : null;
    const tries = [['post', base, {}], ...(item ? [['put', item, {}], ['patch', item, {}], ['delete', item, undefined]] : [])];
    for (const [verb, target, body] of tries) {
      const res = await request(ctx.port, verb, target, body);
      if (res.status !== 405) problems.push(`${verb.toUpperCase()} ${target}: expected 405, got ${res.status} ${res.text.slice(0, 200)}`);
    }
  }
  return [...ops.list(), ...checker.problems.map((p) => ({ name: 'schemas', ok: false, problems: [p] }))];
}

async function listCases(ctx, ep, base, op, call, problems, valueOf) {
  const defaults = Object.fromEntries((op.parameters ?? []).map((p) => [p.name, p.schema?.default]));
  const total = ep.rows.length;
  // Documented defaults are what the server does.
  const plainList = await call('get', base, undefined, 200);
  if (plainList && plainList.items.length !== Math.min(defaults.per_page ?? total, total)) {
    problems.push(`GET ${base}: ${plainList.items.length} rows without paging, documented per_page ${defaults.per_page}`);
  }
  const firstPage = await call('get', `${base}?page=1`, undefined, 200);
  if (firstPage && firstPage.items.length !== Math.min(defaults.per_page ?? total, total)) {
    problems.push(`GET ${base}?page=1: ${firstPage.items.length} rows, documented per_page default ${defaults.per_page}`);
  }
  const all = [];
  for (let page = 1; page <= Math.ceil((total + 1) / WALK_PAGE); page++) {
    const got = await call('get', `${base}?page=${page}&per_page=${WALK_PAGE}`, undefined, 200);
    if (!got) break;
    all.push(...got.items);
    if (got.items.length < WALK_PAGE) break;
  }
  problems.push(...compareRows(all, ep.rows, ep, valueOf));
  const window = await call('get', `${base}?limit=2&offset=1`, undefined, 200);
  if (window && ep.keys.length) problems.push(...compareRows(window.items, ep.rows.slice(1, 3), ep, valueOf));
  await call('get', `${base}?per_page=0`, undefined, 400);
  await call('get', `${base}?page=x`, undefined, 400);
}

function call2(ctx, doc, checker, ops) {
  return async (route, method, urlPath, body, want, headers) => {
    const op = doc.paths[route][method];
    const problems = ops.of(`${method.toUpperCase()} ${route}`);
    const res = await request(ctx.port, method, urlPath, body, headers);
    const judged = judge(op, res, checker, `${method.toUpperCase()} ${urlPath}`);
    problems.push(...judged.problems);
    if (res.status !== want) {
      problems.push(`${method.toUpperCase()} ${urlPath}: expected ${want}, got ${res.status} ${res.text.slice(0, 200)}`);
      return { body: null, problems };
    }
    return { body: judged.body, problems };
  };
}

// Create, read, change, replace and delete one new row; each answer is the row the database holds.
async function writeCases(ctx, ep, base, doc, ops, call) {
  const itemRoute = Object.keys(doc.paths).find((r) => r.startsWith(`${base}/{`));
  const template = ep.rows[0];
  const fresh = { ...template };
  for (const k of ep.keys) fresh[k.column] = ['int16', 'int32', 'int64'].includes(k.kind) ? '987' : 'new-row';
  const body = Object.fromEntries(ep.fields.filter((f) => !f.masked).map((f) => [f.name, jsonFor(f, fresh[f.column])]));
  const valueOf = (row, f) => row?.[f.name];
  const expectRow = (got, want, where) => got.problems.push(...compareRows([got.body], [want], ep, valueOf).map((p) => `${where}: ${p}`));
  const at = keyPath(base, ep, fresh);
  let got = await call(base, 'post', base, body, 201);
  if (got.body) expectRow(got, fresh, 'POST');
  await call(base, 'post', base, body, 409);
  const label = ep.fields.find((f) => f.kind === 'string' && !ep.keys.some((k) => k.column === f.column));
  if (itemRoute && label) {
    got = await call(itemRoute, 'patch', at, { [label.name]: 'patched' }, 200);
    if (got.body) expectRow(got, { ...fresh, [label.column]: 'patched' }, 'PATCH');
    got = await call(itemRoute, 'put', at, { ...body, [label.name]: 'put' }, 200);
    if (got.body) expectRow(got, { ...fresh, [label.column]: 'put' }, 'PUT');
    await call(itemRoute, 'patch', at, { no_such_field: 1 }, 400);
    got = await call(itemRoute, 'delete', at, undefined, 200);
    if (got.body) expectRow(got, { ...fresh, [label.column]: 'put' }, 'DELETE');
    await call(itemRoute, 'delete', at, undefined, 404);
    await call(itemRoute, 'get', at, undefined, 404);
  }
  await call(base, "post", base, [], 400);
  // Bodies the HTTP layer refuses, each with its documented status.
  await call(base, 'post', base, JSON.stringify(body), 415, { 'content-type': 'text/plain' });
  await call(base, 'post', base, 'x'.repeat(1024 * 1024 + 1), 413, { 'content-type': 'application/json' });
}

// With access rules no caller here meets: every operation refuses, as documented, an anonymous
// caller (403) and a token that is not signed for the server (401).
export async function checkRestRefused(ctx) {
  const ops = new Operations();
  const doc = JSON.parse(fs.readFileSync(path.join(ctx.bundle, 'openapi.json'), 'utf8'));
  const checker = schemaChecker(doc);
  const byRoute = new Map(ctx.endpoints.map((ep) => [`/api/${ep.e.route}`, ep]));
  const callers = [
    ['anonymous', {}, 403],
    ['a forged token', { authorization: 'Bearer eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoicmVhZGVyIn0.c2lnbmF0dXJl' }, 401],
  ];
  for (const [route, item] of Object.entries(doc.paths)) {
    const base = route.replace(/\/\{.*$/, '');
    const ep = byRoute.get(base);
    const target = route === base ? base : keyPath(base, ep, ep.rows[0] ?? {});
    for (const method of METHODS.filter((m) => item[m])) {
      const problems = ops.of(`${method.toUpperCase()} ${route}`);
      for (const [who, headers, want] of callers) {
        const res = await request(ctx.port, method, target, method === 'get' || method === 'delete' ? undefined : {}, headers);
        problems.push(...judge(item[method], res, checker, `${who} ${method.toUpperCase()} ${target}`).problems);
        if (res.status !== want) problems.push(`${who} ${method.toUpperCase()} ${target}: expected ${want}, got ${res.status}`);
      }
    }
  }
  return [...ops.list(), ...checker.problems.map((p) => ({ name: 'schemas', ok: false, problems: [p] }))];
}
