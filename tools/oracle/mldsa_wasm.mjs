// Runs vector operations through the WebAssembly build of the pure core, so
// that native tests can hand work to the wasm build and check its answers
// (keys and signatures made on one side, verified on the other).
// Usage: node mldsa_wasm.mjs MODULE.js REQUESTS_FILE
// Each request line is `op<TAB>input`; each answer line is the op's output
// text (or `error:<message>`), in order.
import { readFileSync } from 'node:fs';
import { loadCore } from '../wasm/load-core.mjs';

const [modulePath, requestsPath] = process.argv.slice(2);
const core = await loadCore(modulePath);
const answers = readFileSync(requestsPath, 'utf8')
  .split('\n')
  .filter((l) => l.length > 0)
  .map((l) => {
    const tab = l.indexOf('\t');
    return tab < 0 ? core.call(l, '') : core.call(l.slice(0, tab), l.slice(tab + 1));
  });
process.stdout.write(answers.join('\n') + '\n');
