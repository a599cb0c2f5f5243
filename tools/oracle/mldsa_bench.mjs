// Times @noble/post-quantum's ML-DSA-44/65 the way node/bench/mldsa_bench.cpp
// times ours: key generation over distinct seeds, deterministic signing as
// the mean over distinct messages, verification over those signatures.
// Prints one JSON object: {"44": {"keygen_us": .., "sign_us": .., "verify_us": ..}, "65": {..}}.
// Usage: node mldsa_bench.mjs [SIGNATURES_PER_SET]
import { ml_dsa44, ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const count = Number(process.argv[2] ?? 200);
const ctx = new TextEncoder().encode('quorveler-v1');

function time(n, f) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) f(i);
  return Number(process.hrtime.bigint() - start) / 1e3 / n;  // microseconds per call
}

const result = {};
for (const [name, s] of [['44', ml_dsa44], ['65', ml_dsa65]]) {
  const seed = (i) => new Uint8Array(32).fill(i & 255).map((b, j) => b ^ j);
  const message = (i) => new TextEncoder().encode(`message ${i}`);
  const keys = s.keygen(seed(1));
  // Warm-up, so that the JIT has compiled the hot paths before timing.
  for (let i = 0; i < 20; i++) s.verify(s.sign(message(i), keys.secretKey, { context: ctx, extraEntropy: false }), message(i), keys.publicKey, { context: ctx });
  const keygen_us = time(count, (i) => s.keygen(seed(i)));
  const sigs = [];
  const sign_us = time(count, (i) => sigs.push(s.sign(message(i), keys.secretKey, { context: ctx, extraEntropy: false })));
  const verify_us = time(count, (i) => {
    if (!s.verify(sigs[i], message(i), keys.publicKey, { context: ctx })) throw new Error('noble refused its own signature');
  });
  result[name] = { keygen_us, sign_us, verify_us };
}
process.stdout.write(JSON.stringify(result) + '\n');
