// Times our WebAssembly builds of ML-DSA-44/65 and SLH-DSA-SHA2-128s against
// @noble/post-quantum in one Node run, the way node/bench/mldsa_bench.cpp
// times the native code: key generation over distinct seeds, deterministic
// signing as the mean over distinct messages (the rejection loop makes one
// signature's time vary several-fold), verification of those signatures.
// Each implementation is also timed on its first calls after loading (a
// fresh module, no calls before), which is what a page that signs once
// pays. Our calls go through the vector operations (hex text in and out),
// so their figures include that conversion.
//
// The means are medians over ROUNDS rounds that take the implementations
// in turn (a loaded machine disturbs single runs).
//
// Usage: node wasm_bench.mjs [SIGNATURES_PER_SET] [ROUNDS] [MODULE.js ...]
// (default: 200 and 5, with the SIMD core module and the portable crypto
// module of build/wasm). Prints a table, then one JSON object per line of
// it.
import { ml_dsa44, ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { slh_dsa_sha2_128s as slh } from '@noble/post-quantum/slh-dsa.js';
import { dirname, join, basename } from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadCore } from '../wasm/load-core.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const count = Number(process.argv[2] ?? 200);
const rounds = Number(process.argv[3] ?? 5);
const modules = process.argv.length > 4 ? process.argv.slice(4)
  : ['qvl_core.js', 'qvl_crypto_portable.js'].map((m) => join(here, '../../build/wasm/node/wasm', m));

const enc = new TextEncoder();
const ctx = enc.encode('quorveler-v1');
const hex = (b) => Buffer.from(b).toString('hex');
const seed = (i, n = 32) => Uint8Array.from({ length: n }, (_, j) => (i ^ j) & 255);
const message = (i) => enc.encode(`message ${i}`);
const now = () => process.hrtime.bigint();
const us = (start) => Number(now() - start) / 1e3;

function mean(n, f) {
  const start = now();
  for (let i = 0; i < n; i++) f(i);
  return us(start) / n;
}

// Our operations through one module: [keygen(i), sign(i), verify(i)] for a
// set, with the key of seed 1.
function ours(core, op) {
  const call = (name, input) => {
    const out = core.call(name, input);
    if (out.startsWith('error:')) throw new Error(`${name}: ${out}`);
    return out;
  };
  const [pk, sk] = call(`${op}_keygen`, hex(seed(1))).split(',');
  const sigs = [];
  return {
    keygen: (i) => call(`${op}_keygen`, hex(seed(i))),
    sign: (i) => { sigs[i] = call(`${op}_sign`, `${sk},${hex(message(i))},${hex(ctx)}`); },
    verify: (i) => {
      if (call(`${op}_verify`, `${pk},${hex(message(i))},${hex(ctx)},${sigs[i]}`) !== 'true') throw new Error(`${op}: refused`);
    },
  };
}

function noble(s) {
  const keys = s.keygen(seed(1));
  const sigs = [];
  return {
    keygen: (i) => s.keygen(seed(i)),
    sign: (i) => { sigs[i] = s.sign(message(i), keys.secretKey, { context: ctx, extraEntropy: false }); },
    verify: (i) => {
      if (!s.verify(sigs[i], message(i), keys.publicKey, { context: ctx })) throw new Error('noble refused');
    },
  };
}

function slhOurs(core) {
  const [pk, sk] = core.call('slhdsa_keygen', hex(seed(1, 48))).split(',');
  let sig;
  return {
    keygen: () => core.call('slhdsa_keygen', hex(seed(2, 48))),
    sign: () => { sig = core.call('slhdsa_sign', `${sk},${hex(message(0))},${hex(ctx)}`); },
    verify: () => { if (core.call('slhdsa_verify', `${pk},${hex(message(0))},${hex(ctx)},${sig}`) !== 'true') throw new Error('slh refused'); },
  };
}

function slhNoble() {
  const keys = slh.keygen(seed(1, 48));
  let sig;
  return {
    keygen: () => slh.keygen(seed(2, 48)),
    sign: () => { sig = slh.sign(message(0), keys.secretKey, { context: ctx }); },
    verify: () => { if (!slh.verify(sig, message(0), keys.publicKey, { context: ctx })) throw new Error('noble refused'); },
  };
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

// An implementation's first calls (keygen, sign, verify once each, in that
// order, on a fresh instance), then warm-up calls; `warm()` times one round.
function prepare(make, warmup) {
  const impl = make();
  const first = {};
  for (const op of ['keygen', 'sign', 'verify']) {
    const start = now();
    impl[op](0);
    first[op] = us(start);
  }
  for (let i = 0; i < warmup; i++) { impl.keygen(i); impl.sign(i); impl.verify(i); }
  return { first, calls: impl };
}

// Rows of one set: its implementations measured in turn, round after round.
async function measure(set, makers, n, warmup) {
  const entries = [];
  for (const [name, make] of makers) entries.push({ set, impl: name, ...prepare(await make(), warmup), runs: [] });
  for (let r = 0; r < rounds; r++) {
    for (const e of (r % 2 ? [...entries].reverse() : entries)) {
      const run = {};
      for (const op of ['keygen', 'sign', 'verify']) run[op] = mean(n, e.calls[op]);
      e.runs.push(run);
    }
  }
  return entries.map((e) => ({
    set: e.set, impl: e.impl, first: e.first,
    warm: Object.fromEntries(['keygen', 'sign', 'verify'].map((op) => [op, median(e.runs.map((x) => x[op]))])),
  }));
}

const name = (path) => basename(path, '.js');
const rows = [];
for (const [set, op, s] of [['ML-DSA-44', 'ml_dsa44', ml_dsa44], ['ML-DSA-65', 'ml_dsa65', ml_dsa65]]) {
  // A fresh module for each: its first calls are cold.
  const makers = modules.map((path) => [name(path), async () => { const core = await loadCore(path); return () => ours(core, op); }]);
  makers.push(['noble', async () => () => noble(s)]);
  rows.push(...await measure(set, makers, count, 20));
}
{
  const makers = modules.map((path) => [name(path), async () => { const core = await loadCore(path); return () => slhOurs(core); }]);
  makers.push(['noble', async () => slhNoble]);
  rows.push(...await measure('SLH-DSA-SHA2-128s', makers, 1, 1));
}

const ms = (v) => (v / 1000).toFixed(3).padStart(9);
console.log(`medians of ${rounds} rounds; the first calls in brackets`);
console.log('set                 implementation          keygen ms   sign ms  verify ms   (first call: keygen, sign, verify ms)');
for (const r of rows) {
  console.log(`${r.set.padEnd(20)}${r.impl.padEnd(22)}${ms(r.warm.keygen)} ${ms(r.warm.sign)} ${ms(r.warm.verify)}   ` +
              `(${ms(r.first.keygen)} ${ms(r.first.sign)} ${ms(r.first.verify)})`);
}
for (const r of rows) console.log(JSON.stringify(r));
