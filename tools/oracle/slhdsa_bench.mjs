// Times SLH-DSA-SHA2-128s in @noble/post-quantum for node/bench/slhdsa_bench:
// prints {"keygen": s, "sign": s, "verify": s}, the median seconds of each
// operation after one warm-up run, on one core.
import { slh_dsa_sha2_128s as slh } from '@noble/post-quantum/slh-dsa.js';

const median = (fn, runs) => {
  fn();
  const t = [];
  for (let i = 0; i < runs; i++) {
    const start = process.hrtime.bigint();
    fn();
    t.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  return t.sort((a, b) => a - b)[Math.floor(runs / 2)];
};

const seed = Uint8Array.from({ length: 48 }, (_, i) => i);
const { publicKey, secretKey } = slh.keygen(seed);
const msg = new Uint8Array(200).fill(7);
const context = new TextEncoder().encode('quorveler-v1');
const sig = slh.sign(msg, secretKey, { context });
const out = {
  keygen: median(() => slh.keygen(seed), 5),
  sign: median(() => slh.sign(msg, secretKey, { context }), 3),
  verify: median(() => slh.verify(sig, msg, publicKey, { context }), 51),
};
process.stdout.write(JSON.stringify(out) + '\n');
