// One wallet-module function from the command line, through the
// WebAssembly binding: the twin of wallet_call.cpp, with the same
// arguments and output.
//
// Usage: node wallet_call.mjs PKG_DIR FUNCTION ARG...
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [pkg, fn, ...raw] = process.argv.slice(2);
const wallet = await import(pathToFileURL(join(pkg, 'wallet_wasm.js')).href);
await wallet.default(readFileSync(join(pkg, 'wallet_wasm_bg.wasm')));
if (typeof wallet[fn] !== 'function' || fn === 'default') {
  process.stderr.write(`no function ${fn}\n`);
  process.exit(2);
}
// The kinds of the arguments, from the function's own signature text.
const kinds = { include_pubkey: 'b', now_ms: 'n', trusting_period_ms: 'n' };
const names = wallet[fn].toString().match(/\(([^)]*)\)/)[1].split(',').map((s) => s.trim());
const args = raw.map((a, i) => (kinds[names[i]] === 'b' ? a === 'true' : kinds[names[i]] === 'n' ? Number(a) : a));
try {
  process.stdout.write(`${wallet[fn](...args)}\n`);
} catch (e) {
  process.stderr.write(`${e.message}\n`);
  process.exit(1);
}
