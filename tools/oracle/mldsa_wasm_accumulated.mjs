// The accumulated ML-DSA known-answer digest (as node/tests/crypto/
// mldsa_kat_test.cpp computes it natively) with key generation and signing
// run in one of our WebAssembly builds, the seed stream and the
// accumulator on @noble/post-quantum's SHAKE128.
// Usage: node mldsa_wasm_accumulated.mjs MODULE.js N
// Prints `accumulated ML-DSA-44 N=<n>: <hex>` and the same for ML-DSA-65.
import { shake128 } from '@noble/hashes/sha3.js';
import { loadCore } from '../wasm/load-core.mjs';

const [modulePath, count] = process.argv.slice(2);
const n = Number(count ?? 100);
const core = await loadCore(modulePath);
const call = (op, input) => {
  const out = core.call(op, input);
  if (out.startsWith('error:')) throw new Error(`${op}: ${out}`);
  return out;
};
for (const [name, op] of [['ML-DSA-44', 'ml_dsa44'], ['ML-DSA-65', 'ml_dsa65']]) {
  const source = shake128(new Uint8Array(0), { dkLen: 32 * n });
  const acc = shake128.create();
  for (let i = 0; i < n; i++) {
    const seed = Buffer.from(source.subarray(32 * i, 32 * i + 32)).toString('hex');
    const [pk, sk] = call(`${op}_keygen`, seed).split(',');
    acc.update(Buffer.from(pk, 'hex'));
    acc.update(Buffer.from(call(`${op}_sign`, `${sk},,`), 'hex'));
  }
  console.log(`accumulated ${name} N=${n}: ${Buffer.from(acc.xof(32)).toString('hex')}`);
}
