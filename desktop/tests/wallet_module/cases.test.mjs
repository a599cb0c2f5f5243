// The wallet module's tables of cases (cases.h) through the WebAssembly
// binding, under Node's test runner: every case must hold, and every call
// must end as the same call ended natively (run_cases.cpp wrote those
// outcomes), message for message, but for results that carry fresh
// randomness.
//
// Environment: QVL_WALLET_PKG (the folder with wallet_wasm.js and
// wallet_wasm_bg.wasm), QVL_WALLET_TABLES (the table files, separated by
// ':'), QVL_WALLET_NATIVE (the native run's outcomes).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const pkg = process.env.QVL_WALLET_PKG;
const tables = (process.env.QVL_WALLET_TABLES ?? '').split(':').filter(Boolean);
const wallet = await import(pathToFileURL(join(pkg, 'wallet_wasm.js')).href);
await wallet.default(readFileSync(join(pkg, 'wallet_wasm_bg.wasm')));
// The native outcomes by case (file name and line) and run.
const native = new Map(readFileSync(process.env.QVL_WALLET_NATIVE, 'utf8').split('\n').filter(Boolean)
  .map((l) => JSON.parse(l)).map((o) => [`${o.at}#${o.run}`, o]));
let compared = 0;

// The positions and the change of the digits that "mutate" changes: the
// same rule as cases.cpp.
function digitValue(c) {
  if (c >= '0' && c <= '9') return c.charCodeAt(0) - 48;
  if (c >= 'a' && c <= 'f') return c.charCodeAt(0) - 87;
  if (c >= 'A' && c <= 'F') return c.charCodeAt(0) - 55;
  return -1;
}
function mutableDigits(text) {
  const out = [];
  let i = 0;
  while (i < text.length) {
    if (text[i] === '"') {
      const inside = [];
      let j = i + 1;
      for (; j < text.length && text[j] !== '"'; j++) {
        if (text[j] === '\\') { j++; continue; }
        if (digitValue(text[j]) >= 0) inside.push(j);
      }
      let k = j + 1;
      while (k < text.length && ' \n\t\r'.includes(text[k])) k++;
      if (k >= text.length || text[k] !== ':') out.push(...inside);
      i = j + 1;
      continue;
    }
    if (text[i] >= '0' && text[i] <= '9') out.push(i);
    i++;
  }
  return out;
}
function flipDigit(text, at) {
  const c = text[at];
  const v = digitValue(c) ^ 1;
  let d;
  if (c >= '0' && c <= '9') d = String(v);
  else d = v < 10 ? String(v) : String.fromCharCode((c >= 'a' ? 87 : 55) + v);
  return text.slice(0, at) + d + text.slice(at + 1);
}

const saved = new Map();
function refText(ref) {
  assert.ok(saved.has(ref.ref), `no saved result named ${ref.ref}`);
  const text = saved.get(ref.ref);
  if (ref.member === undefined) return text;
  // Only string members are taken, so a plain parse loses nothing.
  const member = JSON.parse(text)[ref.member];
  assert.equal(typeof member, 'string', `the saved result has no text member ${ref.member}`);
  return member;
}
function argsOf(list) {
  return list.map((a) => {
    if (a !== null && typeof a === 'object') return 'number' in a ? Number(a.number) : refText(a);
    return a;
  });
}
function call(fn, args) {
  try {
    const value = wallet[fn](...args);
    return { ok: true, value, text: typeof value === 'string' ? value : String(value) };
  } catch (e) {
    return { ok: false, text: e.message };
  }
}
function dropped(text, members) {
  for (const m of members) {
    const key = `"${m}":"`;
    for (let at; (at = text.indexOf(key)) >= 0;) {
      const end = text.indexOf('"', at + key.length);
      let from = at;
      let to = end + 1;
      if (text[to] === ',') to++;
      else if (from > 0 && text[from - 1] === ',') from--;
      text = text.slice(0, from) + text.slice(to);
    }
  }
  return text;
}
function sameAsNative(at, c, run, o) {
  const n = native.get(`${at}#${run}`);
  assert.ok(n, 'the native run has no outcome for this call');
  compared++;
  assert.equal(o.ok, n.ok, `natively ${n.ok ? 'it succeeded' : `it failed: ${n.text}`}`);
  if (!(c.random && o.ok)) assert.equal(o.text, n.text, 'natively the text differs');
}
function judge(c, o, mutated) {
  if (mutated || 'error' in c) {
    assert.ok(!o.ok, `succeeded with ${o.text.slice(0, 200)}`);
    if (typeof c.error === 'string') assert.equal(o.text, c.error);
    return;
  }
  assert.ok(o.ok, `failed: ${o.text}`);
  if ('want' in c) {
    const want = c.want !== null && typeof c.want === 'object' ? refText(c.want) : c.want;
    assert.equal(o.value, want);
  }
  for (const part of c.contains ?? []) assert.ok(o.text.includes(part), `${o.text.slice(0, 300)} lacks ${part}`);
  if (c.like) assert.equal(dropped(o.text, c.like.drop), dropped(refText(c.like), c.like.drop));
}

for (const table of tables) {
  const lines = readFileSync(table, 'utf8').split('\n');
  lines.forEach((line, n) => {
    if (!line || line.startsWith('//')) return;
    const c = JSON.parse(line);
    const at = `${table.split('/').pop()}:${n + 1}`;
    test(`${at} ${c.fn}: ${c.case}`, () => {
      const args = argsOf(c.args);
      if (c.mutate === undefined) {
        const o = call(c.fn, args);
        sameAsNative(at, c, 0, o);
        judge(c, o, false);
        if (c.save) saved.set(c.save, o.text);
        return;
      }
      const original = args[c.mutate];
      const digits = mutableDigits(original);
      assert.ok(digits.length > 0, 'nothing to mutate');
      digits.forEach((d, run) => {
        args[c.mutate] = flipDigit(original, d);
        const o = call(c.fn, args);
        sameAsNative(at, c, run, o);
        judge(c, o, true);
      });
    });
  });
}

test('every call of the native run was made here too', () => {
  assert.equal(compared, native.size);
});
