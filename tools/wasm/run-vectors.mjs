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
let passed = 0, failed = 0, skipped = 0;
for (const file of readdirSync(vectorDir).filter(f => f.endsWith('.tsv')).sort()) {
  const lines = readFileSync(join(vectorDir, file), 'utf8').split('\n')
    .map((line, i) => [line, i])
    .filter(([line]) => line && !line.startsWith('#'));
  // A file whose operations are not all built yet is skipped whole, as in
  // the native vector test.
  const missing = [...new Set(lines.map(([line]) => line.split('\t')[0]))]
    .filter(op => core.call(op, '').startsWith('error:unknown operation '));
  if (missing.length) {
    console.log(`skipped ${file}: operations not built yet: ${missing.join(' ')}`);
    skipped += lines.length;
    continue;
  }
  lines.forEach(([line, i]) => {
    const [op, input, expected] = line.split('\t');
    const got = core.call(op, input);
    if (got === expected) { passed++; return; }
    failed++;
    if (failed <= 20) console.error(`${file}:${i + 1} ${op}: expected ${expected.slice(0, 200)}\n  got ${got.slice(0, 200)}`);
  });
}
console.log(`wasm vectors: ${passed} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
