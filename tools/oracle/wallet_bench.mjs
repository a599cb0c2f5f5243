// Times the wallet module (the WebAssembly build, through its binding) side
// by side with @noble/post-quantum, the field's JavaScript implementation,
// in one Node run: loading and instantiating the module (in fresh
// processes), signing and verifying with ML-DSA-44, ML-DSA-65 and
// SLH-DSA-SHA2-128s, light_verify of a header signed by 50 ML-DSA-65
// validators (the next block, and a skip to a set of which a third is new),
// and the module's size, raw and Brotli-compressed.
//
// Usage: node tools/oracle/wallet_bench.mjs PKG_DIR BENCH_INPUTS.json
// (`make wallet-bench` builds both and runs it). Prints one JSON object,
// then the same figures as lines of text.
import { execFileSync } from 'node:child_process';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';
import { ml_dsa44, ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { slh_dsa_sha2_128s } from '@noble/post-quantum/slh-dsa.js';

const [pkg, inputsPath] = process.argv.slice(2);
const wasmPath = join(pkg, 'wallet_wasm_bg.wasm');
const scriptUrl = pathToFileURL(join(pkg, 'wallet_wasm.js')).href;
const ctx = new TextEncoder().encode('quorveler-v1');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Milliseconds per call, the median of `rounds` rounds of `n` calls.
function time(n, rounds, f) {
  const per = [];
  for (let r = 0; r < rounds; r++) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < n; i++) f(i);
    per.push(Number(process.hrtime.bigint() - start) / 1e6 / n);
  }
  return median(per);
}

// Load and instantiate in a fresh process each time: import the binding,
// read the bytes, initialise. Wall time, and the CPU time of all the
// process's threads over the same span (V8 compiles on several): on a
// loaded machine the wall time grows, the CPU time hardly, and on an idle
// one the wall time is at most the CPU time.
const child = `
  const t0 = performance.now();
  const c0 = process.cpuUsage();
  const w = await import(${JSON.stringify(scriptUrl)});
  const bytes = (await import('node:fs')).readFileSync(${JSON.stringify(wasmPath)});
  await w.default(bytes);
  const c = process.cpuUsage(c0);
  process.stdout.write(JSON.stringify([performance.now() - t0, (c.user + c.system) / 1000]));`;
const loads = [];
const loadCpu = [];
for (let i = 0; i < 11; i++) {
  const [wall, cpu] = JSON.parse(execFileSync(process.execPath, ['--input-type=module', '-e', child], { encoding: 'utf8' }));
  loads.push(wall);
  loadCpu.push(cpu);
}

const wallet = await import(scriptUrl);
await wallet.default(readFileSync(wasmPath));
const raw = statSync(wasmPath).size;
const compressed = brotliCompressSync(readFileSync(wasmPath), {
  params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw },
}).length;

const GENESIS = '11'.repeat(32);
const OFFER = '{"asset":"gold","give":"100","sig":"","want":"0.5"}';
const schemes = [
  ['ml-dsa-44', ml_dsa44, 200],
  ['ml-dsa-65', ml_dsa65, 200],
  ['slh-dsa-sha2-128s', slh_dsa_sha2_128s, 2],
];
const signatures = {};
for (const [alg, noble, n] of schemes) {
  const key = wallet.keygen(alg);
  const to = wallet.display_address(wallet.check_key(wallet.keygen('ml-dsa-44')), 'quorveler-testnet-1');
  const offer = JSON.parse(wallet.sign_offer(key, OFFER));
  const rounds = n > 10 ? 5 : 1;
  // Warm-up, so that both sides run compiled code when timed.
  for (let i = 0; i < Math.min(n, 20); i++) wallet.verify_offer(OFFER, offer.alg, offer.pubkey, offer.sig);
  const module = {
    sign_transfer_ms: time(n, rounds, (i) => wallet.sign_transfer(key, 'quorveler-testnet-1', GENESIS, String(i), to,
                                                                 '1000', '10', true)),
    sign_offer_ms: time(n, rounds, () => wallet.sign_offer(key, OFFER)),
    verify_offer_ms: time(n, rounds, () => wallet.verify_offer(OFFER, offer.alg, offer.pubkey, offer.sig)),
  };
  const keys = noble.keygen(new Uint8Array(noble === slh_dsa_sha2_128s ? 48 : 32).fill(7));
  const msg = new TextEncoder().encode('QVLR-SWAP-OFFER-v1' + OFFER);
  const sig = noble.sign(msg, keys.secretKey, { context: ctx });
  for (let i = 0; i < Math.min(n, 20); i++) noble.verify(sig, msg, keys.publicKey, { context: ctx });
  const peer = {
    sign_ms: time(n, rounds, () => noble.sign(msg, keys.secretKey, { context: ctx })),
    verify_ms: time(n, rounds, () => {
      if (!noble.verify(sig, msg, keys.publicKey, { context: ctx })) throw new Error('noble refused its signature');
    }),
  };
  signatures[alg] = { module, noble: peer };
}

const inputs = JSON.parse(readFileSync(inputsPath, 'utf8'));
const light = {};
for (const which of ['next', 'skip']) {
  const args = [...inputs[which], inputs.now_ms, inputs.trusting_period_ms];
  wallet.light_verify(...args);
  light[which] = time(1, 15, () => wallet.light_verify(...args));
}

const out = {
  size: { raw_bytes: raw, brotli_bytes: compressed },
  load_and_instantiate_ms: { median: median(loads), min: Math.min(...loads), max: Math.max(...loads),
                            cpu_median: median(loadCpu) },
  signatures,
  light_verify_ms: { next_block_50_ml_dsa_65: light.next, skip_two_sets: light.skip },
};
process.stdout.write(JSON.stringify(out) + '\n');
const f = (x) => x.toFixed(2);
console.log(`size: ${raw} bytes, ${compressed} Brotli-compressed`);
console.log(`load and instantiate: median ${f(median(loads))} ms, min ${f(Math.min(...loads))} ms, max ${f(Math.max(...loads))} ms, ` +
            `CPU median ${f(median(loadCpu))} ms (11 fresh processes)`);
for (const [alg, s] of Object.entries(signatures)) {
  console.log(`${alg}: module sign_transfer ${f(s.module.sign_transfer_ms)} ms, sign_offer ${f(s.module.sign_offer_ms)} ms, ` +
              `verify_offer ${f(s.module.verify_offer_ms)} ms; noble sign ${f(s.noble.sign_ms)} ms, verify ${f(s.noble.verify_ms)} ms`);
}
console.log(`light_verify, 50 ML-DSA-65 validators: next block ${f(light.next)} ms, skip (two sets) ${f(light.skip)} ms`);
