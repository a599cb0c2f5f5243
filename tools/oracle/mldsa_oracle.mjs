// ML-DSA-44/65 through @noble/post-quantum, the independent implementation
// that the differential tests compare against.
//
// Usage: node mldsa_oracle.mjs REQUESTS_FILE
// Each line of the file is one request, fields separated by tabs, byte
// strings in hex (an empty field is the empty string); each answer is one
// line on stdout, in order:
//   keygen      SET SEED               -> PUBLIC_KEY \t SECRET_KEY
//   sign        SET SK MSG CTX         -> deterministic signature
//   sign_random SET SK MSG CTX         -> hedged signature (fresh randomness)
//   verify      SET PK MSG CTX SIG     -> true | false (a refused input is false)
// SET is 44 or 65; the context is that of the pure mode.
import { readFileSync } from 'node:fs';
import { ml_dsa44, ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const schemes = { 44: ml_dsa44, 65: ml_dsa65 };
const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h ?? '', 'hex'));

function answer(fields) {
  const [op, set, ...args] = fields;
  const s = schemes[set];
  if (!s) throw new Error(`unknown parameter set ${set}`);
  switch (op) {
    case 'keygen': {
      const { publicKey, secretKey } = s.keygen(bytes(args[0]));
      return `${hex(publicKey)}\t${hex(secretKey)}`;
    }
    case 'sign':
    case 'sign_random': {
      const [sk, msg, ctx] = args.map(bytes);
      const opts = { context: ctx };
      if (op === 'sign') opts.extraEntropy = false;
      return hex(s.sign(msg, sk, opts));
    }
    case 'verify': {
      const [pk, msg, ctx, sig] = args.map(bytes);
      try {
        return s.verify(sig, msg, pk, { context: ctx }) ? 'true' : 'false';
      } catch {
        return 'false';
      }
    }
    default:
      throw new Error(`unknown request ${op}`);
  }
}

const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const out = lines.map((l) => answer(l.split('\t')));
process.stdout.write(out.join('\n') + '\n');
