// ML-DSA-44 keys and signatures for the transaction-execution vectors, through
// @noble/post-quantum (the independent implementation the oracles rely on).
//
// Usage: node exec_sign.mjs < requests.json > answers.json
// Input: a JSON array of requests, byte strings in lowercase hex:
//   {"op":"keygen","seed":S}          -> {"pubkey":PK}
//   {"op":"sign","seed":S,"msg":M}    -> {"sig":SIG}
//   {"op":"verify","pubkey":PK,"msg":M,"sig":SIG} -> {"ok":true|false}
// Output: a JSON array of the answers, in order. Keys come from the 32-byte
// seed by the standard key generation; signatures are deterministic (no extra
// entropy) over the message in pure mode with the context "quorveler-v1", so
// rerunning gives the same bytes.
import { readFileSync } from 'node:fs';
import { ml_dsa44 } from '@noble/post-quantum/ml-dsa.js';

const CONTEXT = new TextEncoder().encode('quorveler-v1');
const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));

const keys = new Map();
function keyOf(seed) {
  let k = keys.get(seed);
  if (!k) {
    const s = bytes(seed);
    if (s.length !== 32) throw new Error(`seed of ${s.length} bytes, expected 32`);
    k = ml_dsa44.keygen(s);
    keys.set(seed, k);
  }
  return k;
}

const requests = JSON.parse(readFileSync(0, 'utf8'));
const answers = requests.map((r) => {
  switch (r.op) {
    case 'keygen':
      return { pubkey: hex(keyOf(r.seed).publicKey) };
    case 'sign':
      return {
        sig: hex(ml_dsa44.sign(bytes(r.msg), keyOf(r.seed).secretKey,
          { context: CONTEXT, extraEntropy: false })),
      };
    case 'verify':
      return { ok: ml_dsa44.verify(bytes(r.sig), bytes(r.msg), bytes(r.pubkey), { context: CONTEXT }) };
    default:
      throw new Error(`unknown request ${r.op}`);
  }
});
process.stdout.write(JSON.stringify(answers));
