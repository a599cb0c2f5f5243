// The swap contract as solc compiles it from HashedTimelock.sol beside this
// file (no chain needed: the pure tests check the page's constants with it).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
export const CONTRACT_SOURCE = join(here, 'HashedTimelock.sol');

/**
 * The contract as solc compiles it: its ABI, creation code, runtime code and
 * the Keccak-256 of the runtime code (the page's HTLC_CODE_HASH).
 */
export function compile() {
  const solc = require('solc');
  const { keccak256 } = require('js-sha3');
  const input = {
    language: 'Solidity',
    sources: { 'HashedTimelock.sol': { content: readFileSync(CONTRACT_SOURCE, 'utf8') } },
    settings: {
      evmVersion: 'shanghai',
      optimizer: { enabled: true, runs: 200 },
      outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object', 'evm.deployedBytecode.object', 'evm.methodIdentifiers'] } },
    },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (out.errors ?? []).filter((e) => e.severity === 'error');
  if (errors.length) throw new Error(errors.map((e) => e.formattedMessage).join('\n'));
  const c = out.contracts['HashedTimelock.sol'].HashedTimelock;
  const runtime = c.evm.deployedBytecode.object;
  return {
    abi: c.abi, bytecode: '0x' + c.evm.bytecode.object, runtime: '0x' + runtime,
    codeHash: '0x' + keccak256(Buffer.from(runtime, 'hex')), methods: c.evm.methodIdentifiers, keccak256,
    solcVersion: solc.version(),
  };
}

/** Creation code that deploys `runtime` (hex with "0x") as it is. */
export function deployerOf(runtime) {
  const n = (runtime.length - 2) / 2;
  if (n > 0xffff) throw new Error('runtime too large');
  const len = n.toString(16).padStart(4, '0');
  // PUSH2 len, DUP1, PUSH1 12, PUSH1 0, CODECOPY, PUSH1 0, RETURN; then the runtime.
  return '0x61' + len + '80600c6000396000f3' + runtime.slice(2);
}
