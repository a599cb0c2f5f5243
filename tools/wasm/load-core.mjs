// Loads the emscripten build of the pure core under Node. Node 20's fetch
// refuses plain file paths, so the .wasm bytes are passed in directly.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';

export async function loadCore(modulePath) {
  modulePath = resolve(modulePath);
  const require = createRequire(import.meta.url);
  const factory = require(modulePath);
  const wasmBinary = readFileSync(modulePath.replace(/\.js$/, '.wasm'));
  const m = await factory({ wasmBinary });
  const call = m.cwrap('qvl_call', 'string', ['string', 'string']);
  return { module: m, call: (op, input) => call(op, input) };
}
