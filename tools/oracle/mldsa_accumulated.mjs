// The accumulated ML-DSA known-answer digest computed with @noble/post-quantum,
// to check the native test's figure for iteration counts that have no
// published value. Usage: node mldsa_accumulated.mjs [N]
// Prints `accumulated ML-DSA-44 N=<n>: <hex>` and the same for ML-DSA-65.
import { ml_dsa44, ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { shake128 } from '@noble/hashes/sha3.js';

const n = Number(process.argv[2] ?? 100);
for (const [name, s] of [['ML-DSA-44', ml_dsa44], ['ML-DSA-65', ml_dsa65]]) {
  // The seed stream is SHAKE128 of the empty string; read it all at once.
  const source = shake128(new Uint8Array(0), { dkLen: 32 * n });
  const acc = shake128.create();
  for (let i = 0; i < n; i++) {
    const { publicKey, secretKey } = s.keygen(source.subarray(32 * i, 32 * i + 32));
    acc.update(publicKey);
    acc.update(s.sign(new Uint8Array(0), secretKey, { extraEntropy: false }));
  }
  const out = Buffer.from(acc.xof(32)).toString('hex');
  console.log(`accumulated ${name} N=${n}: ${out}`);
}
