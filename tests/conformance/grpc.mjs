// gRPC: the services and messages that server reflection describes against the bundle's .proto,
// then every method called with @grpc/grpc-js and every message compared with the database.
import fs from 'node:fs';
import path from 'node:path';

import * as grpc from '@grpc/grpc-js';
import * as protoLoader from '@grpc/proto-loader';
import { GrpcReflection } from 'grpc-js-reflection-client';

import { Operations, compareRows, missingKey } from './common.mjs';

const OPTIONS = { keepCase: true, longs: String, enums: String, bytes: String, defaults: true, oneofs: true };
const DEADLINE_MS = 60000;

// A wrapper message ({value}), an array message ({items}, absent for NULL) or an element message
// whose value is optional ({} for NULL) and whose array holds the next dimension.
function unwrap(v) {
  if (Array.isArray(v)) return v.map(unwrap);
  if (v && typeof v === 'object' && !Buffer.isBuffer(v)) {
    const keys = Object.keys(v).filter((k) => k !== '_value');
    if (keys.length === 1 && keys[0] === 'items') return unwrap(v.items);
    if (keys.every((k) => k === 'value' || k === 'array')) {
      if (v.array) return unwrap(v.array);
      if ('_value' in v) return v._value === 'value' ? unwrap(v.value) : null;
      return 'value' in v ? unwrap(v.value) : null;
    }
  }
  return v;
}

function shape(def) {
  if (def.format === 'Protocol Buffer 3 DescriptorProto') {
    return JSON.stringify(def.type.field.map((f) => [f.name, f.number, f.type, f.label, f.typeName, f.oneofIndex]));
  }
  if (def.format) return def.format;
  return JSON.stringify(
    Object.entries(def)
      .map(([name, m]) => [name, m.path, m.requestStream, m.responseStream, m.requestType?.type?.name, m.responseType?.type?.name])
      .sort(),
  );
}

function fieldValue(message, f) {
  return unwrap(message?.[f.ident]);
}

function call(client, method, request) {
  return new Promise((resolve) => {
    client[method](request, { deadline: Date.now() + DEADLINE_MS }, (err, reply) => resolve({ err, reply }));
  });
}

function collectStream(stream) {
  return new Promise((resolve) => {
    const items = [];
    stream.on('data', (m) => items.push(m));
    stream.on('error', (err) => resolve({ err, items }));
    stream.on('end', () => resolve({ err: null, items }));
  });
}

function keyRequest(ep, values) {
  return Object.fromEntries(ep.keys.map((k) => [k.ident, ['int16', 'int32'].includes(k.kind) ? Number(values[k.column]) : String(values[k.column])]));
}

export async function checkGrpc(ctx) {
  const ops = new Operations();
  const { proto_package: pkg, proto_service: serviceName } = ctx.config.served;
  const service = `${pkg}.${serviceName}`;
  const protoFile = fs.readdirSync(ctx.bundle).find((f) => f.endsWith('.proto') && f !== 'reflection.proto');
  const definition = protoLoader.loadSync(path.join(ctx.bundle, protoFile), { ...OPTIONS, includeDirs: [ctx.bundle] });
  const address = `127.0.0.1:${ctx.port}`;

  const docProblems = ops.of('reflection');
  const reflection = new GrpcReflection(address, grpc.credentials.createInsecure());
  try {
    const services = await reflection.listServices();
    if (!services.includes(service)) docProblems.push(`reflection lists ${services}, not ${service}`);
    const described = (await reflection.getDescriptorBySymbol(service)).getPackageDefinition(OPTIONS);
    for (const [name, def] of Object.entries(definition)) {
      if (!name.startsWith(`${pkg}.`)) continue;
      if (!described[name]) docProblems.push(`reflection does not describe ${name}`);
      else if (shape(described[name]) !== shape(def)) docProblems.push(`reflection describes ${name} unlike the .proto`);
    }
  } catch (e) {
    docProblems.push(`reflection: ${e.message}`);
  }

  const Client = grpc.loadPackageDefinition(definition);
  const ServiceClient = service.split('.').reduce((o, part) => o[part], Client);
  const client = new ServiceClient(address, grpc.credentials.createInsecure());
  const methods = Object.keys(definition[service]);
  const valueOf = (m, f) => fieldValue(m, f);
  const named = (m) => ops.of(`${serviceName}/${m}`);

  // JSON columns travel as their text.
  for (const ep of ctx.endpoints.map((x) => ({ ...x, fields: x.fields.map((f) => ({ ...f, jsonAsText: true })) }))) {
    const model = ep.e.served.model;
    const expectOk = (problems, where, { err }) => err && problems.push(`${where}: ${err.code} ${err.details}`);
    let problems = named(`List${model}`);
    let res = await call(client, `List${model}`, { limit: 1000, offset: 0 });
    if (ep.dbError) {
      if (!res.err) problems.push(`no error where the database refuses (${ep.dbError})`);
      continue;
    }
    expectOk(problems, 'List', res);
    if (res.reply) problems.push(...compareRows(res.reply.items, ep.rows, ep, valueOf));
    res = await call(client, `List${model}`, { limit: -1 });
    if (res.err?.code !== grpc.status.INVALID_ARGUMENT) problems.push(`limit -1: expected INVALID_ARGUMENT, got ${res.err?.code ?? 'OK'}`);

    problems = named(`Stream${model}`);
    const streamed = await collectStream(client[`Stream${model}`]({}, { deadline: Date.now() + DEADLINE_MS }));
    expectOk(problems, 'Stream', streamed);
    problems.push(...compareRows(streamed.items, ep.rows, ep, valueOf));

    if (!ep.keys.length) continue;
    problems = named(`Get${model}`);
    for (const row of ep.rows) {
      res = await call(client, `Get${model}`, keyRequest(ep, row));
      expectOk(problems, `Get ${JSON.stringify(keyRequest(ep, row))}`, res);
      if (res.reply) problems.push(...compareRows([res.reply], [row], ep, valueOf));
    }
    const absent = Object.fromEntries(ep.keys.map((k) => [k.column, missingKey(k)]));
    res = await call(client, `Get${model}`, keyRequest(ep, absent));
    if (res.err?.code !== grpc.status.NOT_FOUND) problems.push(`an absent key: expected NOT_FOUND, got ${res.err?.code ?? 'OK'}`);

    problems = named(`Collect${model}`);
    const collected = await new Promise((resolve) => {
      const s = client[`Collect${model}`]({ deadline: Date.now() + DEADLINE_MS }, (err, reply) => resolve({ err, reply }));
      for (const row of ep.rows) s.write(keyRequest(ep, row));
      s.end();
    });
    expectOk(problems, 'Collect', collected);
    if (collected.reply) problems.push(...compareRows(collected.reply.items, ep.rows, ep, valueOf));

    problems = named(`Lookup${model}`);
    const duplex = client[`Lookup${model}`]({ deadline: Date.now() + DEADLINE_MS });
    const looked = collectStream(duplex);
    for (const row of ep.rows) duplex.write(keyRequest(ep, row));
    duplex.end();
    const got = await looked;
    expectOk(problems, 'Lookup', got);
    problems.push(...compareRows(got.items, ep.rows, ep, valueOf));
  }
  for (const m of methods) named(m); // a documented method no table called still counts
  client.close();
  return ops.list();
}
