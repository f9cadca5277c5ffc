// Values as a client receives them, compared with the database's own text of the same value.

// A JSON number as its source text, so no reader's rounding hides a wrong digit.
export class Num {
  constructor(text) {
    this.text = text;
  }
}

// JSON text with numbers kept as Num.
export function parseLossless(text) {
  let i = 0;
  const ws = () => {
    while (i < text.length && ' \t\n\r'.includes(text[i])) i++;
  };
  const value = () => {
    ws();
    const c = text[i];
    if (c === '{') {
      i++;
      const out = {};
      ws();
      if (text[i] === '}') return i++, out;
      for (;;) {
        ws();
        const key = string();
        ws();
        if (text[i++] !== ':') throw new Error(`expected : at ${i}`);
        out[key] = value();
        ws();
        if (text[i] === ',') i++;
        else if (text[i++] === '}') return out;
        else throw new Error(`expected , or } at ${i}`);
      }
    }
    if (c === '[') {
      i++;
      const out = [];
      ws();
      if (text[i] === ']') return i++, out;
      for (;;) {
        out.push(value());
        ws();
        if (text[i] === ',') i++;
        else if (text[i++] === ']') return out;
        else throw new Error(`expected , or ] at ${i}`);
      }
    }
    if (c === '"') return string();
    for (const [word, v] of [['true', true], ['false', false], ['null', null]]) {
      if (text.startsWith(word, i)) return (i += word.length), v;
    }
    const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i, i + 1000));
    if (!m) throw new Error(`unexpected ${JSON.stringify(c)} at ${i}`);
    i += m[0].length;
    return new Num(m[0]);
  };
  const string = () => {
    const start = i;
    if (text[i++] !== '"') throw new Error(`expected a string at ${start}`);
    while (text[i] !== '"') {
      if (i >= text.length) throw new Error('unterminated string');
      if (text[i] === '\\') i++;
      i++;
    }
    i++;
    return JSON.parse(text.slice(start, i));
  };
  const out = value();
  ws();
  if (i !== text.length) throw new Error(`text after the value at ${i}`);
  return out;
}

// (sign, digits without leading/trailing zeros, exponent) of decimal text, or null.
export function canonicalDecimal(text) {
  const m = /^\s*([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?\s*$/.exec(String(text));
  if (!m || (m[2] === '' && (m[3] ?? '') === '')) return null;
  let digits = (m[2] + (m[3] ?? '')).replace(/^0+/, '');
  let exp = Number(m[4] ?? 0) - (m[3] ?? '').length;
  if (digits === '') return '0';
  const trailing = digits.length - digits.replace(/0+$/, '').length;
  digits = digits.slice(0, digits.length - trailing);
  exp += trailing;
  return `${m[1] === '-' ? '-' : ''}${digits}e${exp}`;
}

// Whether JSON.parse reads the number as written (a JavaScript client sees the same value).
export function keptByJsonParse(text) {
  return canonicalDecimal(String(Number(text))) === canonicalDecimal(text);
}

const NOT_FINITE = { NaN: NaN, Infinity: Infinity, '-Infinity': -Infinity };

function asText(v) {
  return v instanceof Num ? v.text : v;
}

function sameFloat(value, dbText, single) {
  let v = value instanceof Num ? Number(value.text) : typeof value === 'string' ? NOT_FINITE[value] : value;
  if (typeof value === 'string' && v === undefined) return false;
  let d = dbText in NOT_FINITE ? NOT_FINITE[dbText] : Number(dbText);
  if (single) [v, d] = [Math.fround(v), Math.fround(d)];
  return Object.is(v, d) || (v === 0 && d === 0);
}

// The parts of a date, a time or both: {date, micros of the day, offset in seconds or null}.
function moment(text) {
  const m =
    /^(?:(\d{4,})-(\d\d)-(\d\d))?(?:[ T]?(-?\d+):(\d\d):(\d\d)(?:\.(\d+))?)?(?:(Z)|([+-])(\d\d)(?::?(\d\d))?(?::?(\d\d))?)?$/.exec(
      String(text).trim(),
    );
  if (!m) return null;
  const micros =
    m[4] === undefined
      ? null
      : ((Number(m[4]) * 60 + Number(m[5])) * 60 + Number(m[6])) * 1e6 + Number((m[7] ?? '').padEnd(6, '0').slice(0, 6) || 0);
  const offset = m[8] ? 0 : m[9] ? (m[9] === '-' ? -1 : 1) * (Number(m[10]) * 3600 + Number(m[11] ?? 0) * 60 + Number(m[12] ?? 0)) : null;
  const day = m[1] === undefined ? null : Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])) / 86400000;
  return { day, micros, offset };
}

function sameMoment(value, dbText) {
  const a = moment(value);
  const b = moment(dbText);
  if (!a || !b) return false;
  if ((a.offset === null) !== (b.offset === null)) return false;
  if (a.day === null || b.day === null) return a.day === b.day && a.micros === b.micros && a.offset === b.offset;
  // Instants with an offset compare as instants; local ones by their fields.
  const at = (x) => BigInt(x.day) * 86400000000n + BigInt(x.micros ?? 0) - BigInt((x.offset ?? 0) * 1e6);
  return at(a) === at(b);
}

// {months, days, micros} of an interval in the database's text, ISO 8601 or hours:minutes:seconds.
function duration(text) {
  const t = String(text).trim();
  let m = /^(-)?P(?:(-?\d+)Y)?(?:(-?\d+)M)?(?:(-?\d+)W)?(?:(-?\d+)D)?(?:T(?:(-?\d+)H)?(?:(-?\d+)M)?(?:(-?\d+(?:\.\d+)?)S)?)?$/.exec(t);
  if (m) {
    const s = m[1] ? -1 : 1;
    return {
      months: s * (Number(m[2] ?? 0) * 12 + Number(m[3] ?? 0)),
      days: s * (Number(m[4] ?? 0) * 7 + Number(m[5] ?? 0)),
      micros: s * Math.round(((Number(m[6] ?? 0) * 60 + Number(m[7] ?? 0)) * 60 + Number(m[8] ?? 0)) * 1e6),
    };
  }
  const out = { months: 0, days: 0, micros: 0 };
  let rest = t;
  for (const [unit, key, factor] of [
    ['years?', 'months', 12],
    ['mons?', 'months', 1],
    ['days?', 'days', 1],
  ]) {
    const u = new RegExp(`^(-?\\d+) ${unit}\\s*`).exec(rest);
    if (u) {
      out[key] += Number(u[1]) * factor;
      rest = rest.slice(u[0].length);
    }
  }
  const hours = /^(?:(\d+) hours?)?$/.exec(rest);
  if (hours && hours[1] !== undefined) return (out.micros = Number(hours[1]) * 3600e6), out;
  if (rest === '') return out;
  m = /^(-)?(\d+):(\d\d):(\d\d)(?:\.(\d+))?$/.exec(rest);
  if (!m) return null;
  out.micros =
    (m[1] ? -1 : 1) *
    (((Number(m[2]) * 60 + Number(m[3])) * 60 + Number(m[4])) * 1e6 + Number((m[5] ?? '').padEnd(6, '0').slice(0, 6)));
  return out;
}

function sameDuration(value, dbText) {
  const a = duration(value);
  const b = duration(dbText);
  return !!a && !!b && a.months === b.months && a.days === b.days && a.micros === b.micros;
}

function hexOf(base64) {
  return Buffer.from(base64, 'base64').toString('hex');
}

function sameJson(a, b) {
  if (a instanceof Num || b instanceof Num) {
    return a instanceof Num && b instanceof Num && canonicalDecimal(a.text) === canonicalDecimal(b.text);
  }
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((x, i) => sameJson(x, b[i]));
  }
  if (a && b && typeof a === 'object' && typeof b === 'object') {
    const ka = Object.keys(a).sort();
    const kb = Object.keys(b).sort();
    return sameJson(ka, kb) && ka.every((k) => sameJson(a[k], b[k]));
  }
  return a === b;
}

function base(dbType) {
  return String(dbType || '')
    .toLowerCase()
    .replace(/(\[\])+$/, '')
    .replace(/\(.*?\)/g, '')
    .replace(/\s+/g, ' ')
    .trim();
}

// One scalar value (not an array) against the database's text; a problem text or null.
export function compareScalar(value, dbText, field) {
  const { kind } = field;
  const type = base(field.db_type);
  // A masked value is the mask, NULL or not.
  if (field.masked) return value === '****' ? null : `expected the mask, got ${show(value)}`;
  // JSON's own null and SQL NULL look alike to every client.
  if (kind === 'json' && dbText === 'null' && value === null) return null;
  if (dbText === null || dbText === undefined) return value === null ? null : `expected null, got ${show(value)}`;
  if (value === null || value === undefined) return `expected ${JSON.stringify(dbText)}, got null`;
  const text = asText(value);
  switch (kind) {
    case 'int16':
    case 'int32':
    case 'int64':
      if (typeof text === 'number') {
        return Number.isSafeInteger(text) && BigInt(text) === BigInt(dbText) ? null : `expected ${dbText}, got ${text}`;
      }
      return typeof text === 'string' && /^-?\d+$/.test(text) && BigInt(text) === BigInt(dbText)
        ? null
        : `expected ${dbText}, got ${show(value)}`;
    case 'decimal':
      if (dbText in NOT_FINITE) return text === dbText ? null : `expected ${dbText}, got ${show(value)}`;
      return typeof text === 'string' && canonicalDecimal(text) === canonicalDecimal(dbText)
        ? null
        : `expected ${dbText}, got ${show(value)}`;
    case 'float':
      return sameFloat(value, dbText, ['real', 'float4', 'float'].includes(type))
        ? null
        : `expected ${dbText}, got ${show(value)}`;
    case 'boolean': {
      const want = ['t', 'true', '1', '01'].includes(String(dbText).toLowerCase());
      return value === want ? null : `expected ${want}, got ${show(value)}`;
    }
    case 'json': {
      let want;
      try {
        want = parseLossless(dbText);
      } catch {
        return `the database's JSON does not parse: ${dbText}`;
      }
      const got = typeof value === 'string' && field.jsonAsText ? parseLossless(value) : value;
      return sameJson(got, want) ? null : `expected ${dbText}, got ${show(value)}`;
    }
    case 'bytes': {
      if (typeof value !== 'string') return `expected base64 text, got ${show(value)}`;
      let got = hexOf(value);
      let want = String(dbText).toLowerCase();
      if (type === 'bit') [got, want] = [got.replace(/^0+/, ''), want.replace(/^0+/, '')];
      return got === want ? null : `expected bytes ${want}, got ${got} (${value})`;
    }
    default:
      break;
  }
  if (typeof value !== 'string') return `expected text ${JSON.stringify(dbText)}, got ${show(value)}`;
  if (/^(timestamp|datetime|date$|time)/.test(type)) {
    return sameMoment(value, dbText) ? null : `expected ${dbText}, got ${value}`;
  }
  if (type.startsWith('interval')) return sameDuration(value, dbText) ? null : `expected ${dbText}, got ${value}`;
  return value === dbText ? null : `expected ${JSON.stringify(dbText)}, got ${JSON.stringify(value)}`;
}

// A field's value (arrays of any depth included) against the database's; problem texts.
export function compareValue(value, dbValue, field) {
  if (field.array && !field.masked && dbValue !== null) {
    if (!Array.isArray(value)) return [`expected a list ${JSON.stringify(dbValue)}, got ${show(value)}`];
    if (value.length !== dbValue.length) {
      return [`expected ${dbValue.length} elements ${JSON.stringify(dbValue)}, got ${show(value)}`];
    }
    return value.flatMap((v, i) => compareValue(v, dbValue[i], { ...field, array: Array.isArray(dbValue[i]) }));
  }
  const p = compareScalar(value, dbValue, field);
  return p ? [p] : [];
}

// Numbers JSON.parse would change, outside JSON columns (free JSON passes through as stored).
export function changedNumbers(value, path = '') {
  if (value instanceof Num) return keptByJsonParse(value.text) ? [] : [`${path}: ${value.text} reads as ${Number(value.text)}`];
  if (Array.isArray(value)) return value.flatMap((v, i) => changedNumbers(v, `${path}[${i}]`));
  if (value && typeof value === 'object') return Object.entries(value).flatMap(([k, v]) => changedNumbers(v, `${path}.${k}`));
  return [];
}

export function show(v) {
  if (v instanceof Num) return v.text;
  const text = JSON.stringify(v, (k, x) => (x instanceof Num ? x.text : x));
  return text === undefined ? String(v) : text.length > 200 ? `${text.slice(0, 200)}...` : text;
}

// Plain JavaScript values, as JSON.parse gives them.
export function plain(v) {
  if (v instanceof Num) return Number(v.text);
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  return v;
}
