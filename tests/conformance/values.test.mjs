// The comparisons the conformance stage rests on: a lenient one would pass a wrong value.
import assert from 'node:assert/strict';
import test from 'node:test';

import { changedNumbers, compareValue, parseLossless } from './values.mjs';

const field = (kind, db_type = '', extra = {}) => ({ name: 'f', kind, db_type, ...extra });

test('values against the database text', () => {
  const cases = [
    // [received JSON text, database text, field, same?]
    ['"9223372036854775807"', '9223372036854775807', field('int64'), true],
    ['9223372036854775807', '9223372036854775806', field('int64'), false],
    ['"12.50"', '12.5', field('decimal'), true],
    ['"12.51"', '12.5', field('decimal'), false],
    ['"NaN"', 'NaN', field('decimal'), true],
    ['0.1', '0.1', field('float', 'double precision'), true],
    ['0.10000000149011612', '0.1', field('float', 'real'), true],
    ['0.2', '0.1', field('float', 'real'), false],
    ['"-Infinity"', '-Infinity', field('float', 'double precision'), true],
    ['true', 't', field('boolean'), true],
    ['false', '1', field('boolean', 'tinyint(1)'), false],
    ['"AP8Q"', '00ff10', field('bytes', 'bytea'), true],
    ['"AP8R"', '00ff10', field('bytes', 'bytea'), false],
    ['"CqoA"', 'AAA', field('bytes', 'bit(12)'), false],
    ['"Cqo="', 'AAA', field('bytes', 'bit(12)'), true],
    ['{"n": 1.50, "a": [null]}', '{"a": [null], "n": 1.5}', field('json'), true],
    ['{"n": 1.51}', '{"n": 1.5}', field('json'), false],
    ['"2024-02-29T18:29:59.123456+00:00"', '2024-02-29 23:59:59.123456+05:30', field('string', 'timestamp with time zone'), true],
    ['"2024-02-29T18:29:59.123457+00:00"', '2024-02-29 23:59:59.123456+05:30', field('string', 'timestamp with time zone'), false],
    ['"2024-02-29T23:59:59.500000"', '2024-02-29 23:59:59.5', field('string', 'timestamp without time zone'), true],
    ['"2024-02-29T23:59:59+00:00"', '2024-02-29 23:59:59', field('string', 'timestamp without time zone'), false],
    ['"13:45:00.250000"', '13:45:00.25', field('string', 'time without time zone'), true],
    ['"-838:59:59"', '-838:59:59.000000', field('string', 'time(6)'), true],
    ['"36:00:00"', '36:00:00', field('string', 'interval'), true],
    ['"P1Y2M3DT4H5M6.789S"', '1 year 2 mons 3 days 04:05:06.789', field('string', 'interval'), true],
    ['"48:00:00"', '2 days', field('string', 'interval'), false],
    ['"a\\u0007b"', 'a\u0007b', field('string', 'text'), true],
    ['"a b"', 'a  b', field('string', 'text'), false],
    ['[1, null, 3]', ['1', null, '3'], field('int32', 'integer[]', { array: true }), true],
    ['[1, 3]', ['1', null, '3'], field('int32', 'integer[]', { array: true }), false],
    ['[[1, 2], [null, 4]]', [['1', '2'], [null, '4']], field('int32', 'integer[]', { array: true }), true],
    ['null', null, field('string', 'text'), true],
    ['"****"', null, field('string', 'text', { masked: true }), true],
    ['"secret"', 'secret', field('string', 'text', { masked: true }), false],
    ['""', null, field('string', 'text'), false],
  ];
  for (const [json, db, f, same] of cases) {
    const problems = compareValue(parseLossless(json), db, f);
    assert.equal(problems.length === 0, same, `${json} against ${JSON.stringify(db)} (${f.db_type}): ${problems}`);
  }
});

test('numbers JSON.parse would change', () => {
  const cases = [
    ['{"a": 9007199254740993}', 1],
    ['{"a": 9007199254740992, "b": 0.1, "c": 5e-324, "d": 1.7976931348623157e308}', 0],
    ['[12345678901234567890.1234567890, "12345678901234567890.1234567890"]', 1],
  ];
  for (const [json, changed] of cases) assert.equal(changedNumbers(parseLossless(json)).length, changed, json);
});
