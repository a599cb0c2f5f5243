// SLH-DSA-SHA2-128s (FIPS 205, pure mode) from @noble/post-quantum, as an
// independent oracle for the differential tests of node/src/crypto/slhdsa.
//
// Reads requests from stdin, one per line, fields separated by a space, byte
// strings in hex ("-" for an empty one); writes one answer line per request:
//   keygen SEEDS(48: SK.seed||SK.prf||PK.seed)  -> PK SK
//   sign SK MSG CTX RAND                         -> SIG   (RAND: 16 bytes, or "det" for
//                                                          opt_rand = PK.seed, or "random")
//   verify PK MSG CTX SIG                        -> true | false | reject
// "reject" means the library threw (its way of refusing a malformed key or
// context); a failing sign answers "error <message>".
import { createInterface } from 'node:readline';
import { slh_dsa_sha2_128s as slh } from '@noble/post-quantum/slh-dsa.js';

const unhex = (s) => (s === '-' ? new Uint8Array(0) : Uint8Array.from(Buffer.from(s, 'hex')));
const hex = (b) => (b.length === 0 ? '-' : Buffer.from(b).toString('hex'));

function answer(line) {
  const [op, ...f] = line.trim().split(' ');
  switch (op) {
    case 'keygen': {
      const { publicKey, secretKey } = slh.keygen(unhex(f[0]));
      return `${hex(publicKey)} ${hex(secretKey)}`;
    }
    case 'sign': {
      const opts = { context: unhex(f[2]) };
      if (f[3] === 'det') opts.extraEntropy = false;
      else if (f[3] !== 'random') opts.extraEntropy = unhex(f[3]);
      try {
        return hex(slh.sign(unhex(f[1]), unhex(f[0]), opts));
      } catch (e) {
        return `error ${e.message}`;
      }
    }
    case 'verify': {
      try {
        return String(slh.verify(unhex(f[3]), unhex(f[1]), unhex(f[0]), { context: unhex(f[2]) }));
      } catch {
        return 'reject';
      }
    }
    default:
      throw new Error(`unknown request ${op}`);
  }
}

const out = [];
for await (const line of createInterface({ input: process.stdin })) {
  if (line.trim() !== '') out.push(answer(line));
}
process.stdout.write(out.join('\n') + '\n');
