// Runs every golden vector file through the WebAssembly build of the pure
// core, under Node. Usage: node run-vectors.mjs MODULE.js VECTOR_DIR
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { loadCore } from './load-core.mjs';

const [modulePath, vectorDir] = process.argv.slice(2);
if (!existsSync(modulePath)) {
  console.error(`wasm module ${modulePath} is missing: run \`make wasm\` first`);
  process.exit(1);
}
const core = await loadCore(modulePath);
let passed = 0, failed = 0;
for (const file of readdirSync(vectorDir).filter(f => f.endsWith('.tsv')).sort()) {
  const lines = readFileSync(join(vectorDir, file), 'utf8').split('\n');
  lines.forEach((line, i) => {
    if (!line || line.startsWith('#')) return;
    const [op, input, expected] = line.split('\t');
    const got = core.call(op, input);
    if (got === expected) { passed++; return; }
    failed++;
    if (failed <= 20) console.error(`${file}:${i + 1} ${op}: expected ${expected.slice(0, 200)}\n  got ${got.slice(0, 200)}`);
  });
}
console.log(`wasm vectors: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
