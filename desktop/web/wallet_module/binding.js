
// ---------------------------------------------------------------------------
// The binding of the wallet module (desktop/web/wallet_module/binding.js),
// appended to emscripten's loader above: together they are wallet_wasm.js,
// one ES module. Its default export loads and instantiates the module once;
// the 26 named exports call it. Nothing here evaluates text as code or
// fetches anything but the module it is given.
//
//   import init, * as wallet from './pkg/wallet_wasm.js';
//   await init();                       // wallet_wasm_bg.wasm beside this file
//   await init(bytes);                  // or the module's bytes (Node)
//   wallet.name_fee('alice');           // '100000000'
//
// Arguments are text, but for include_pubkey (a boolean) and the two times
// of light_verify (numbers); results are text, but for is_valid_address (a
// boolean) and tx_size (a number). A failure throws an Error whose message
// is one line. JSON results keep every integer exact: parse the members
// that may pass 2^53 (balances, amounts, 128-bit counters) as BigInt or
// text, never with a plain JSON.parse.

// name, argument kinds (t text, b boolean, n number) and result kind, in
// the module's own order; start() checks them against the module's table.
const FUNCTIONS = [
  ['account_key_hash', 't', 't'],
  ['account_key_of', 't', 't'],
  ['address', 't', 't'],
  ['address_hrp', 't', 't'],
  ['check_key', 't', 't'],
  ['display_address', 'tt', 't'],
  ['header_hash', 't', 't'],
  ['is_valid_address', 't', 'b'],
  ['keccak256_hex', 't', 't'],
  ['keygen', 't', 't'],
  ['light_init', 'ttt', 't'],
  ['light_verify', 'tttttnn', 't'],
  ['name_fee', 't', 't'],
  ['parse_address', 'tt', 't'],
  ['sign_action', 'tttttttb', 't'],
  ['sign_action_tip', 'ttttttttb', 't'],
  ['sign_offer', 'tt', 't'],
  ['sign_transfer', 'tttttttb', 't'],
  ['tx_id', 'tt', 't'],
  ['tx_size', 't', 'n'],
  ['verify_account_proof', 'tttt', 't'],
  ['verify_asset_balance_proof', 'ttttt', 't'],
  ['verify_name_proof', 'tttt', 't'],
  ['verify_offer', 'tttt', 't'],
  ['verify_validator_proof', 'tttt', 't'],
  ['verify_htlc_proof', 'tttt', 't'],
];
const KIND_NAMES = { t: 'text', b: 'a boolean', n: 'a number' };

let loading = null;
let core = null;
const encoder = new TextEncoder();
const decoder = new TextDecoder();

function bytesOf(source) {
  if (source instanceof ArrayBuffer) return new Uint8Array(source);
  if (ArrayBuffer.isView(source)) return new Uint8Array(source.buffer, source.byteOffset, source.byteLength);
  return null;
}

async function instantiate(source, imports) {
  if (source instanceof WebAssembly.Module) {
    return { module: source, instance: await WebAssembly.instantiate(source, imports) };
  }
  const bytes = bytesOf(source);
  if (bytes) return WebAssembly.instantiate(bytes, imports);
  const response = await fetch(source instanceof Request ? source : String(source));
  if (!response.ok) throw new Error(`cannot load the wallet module: ${response.status} ${response.statusText}`);
  const type = response.headers.get('content-type') || '';
  if (typeof WebAssembly.instantiateStreaming === 'function' && type.startsWith('application/wasm')) {
    return WebAssembly.instantiateStreaming(response, imports);
  }
  // Compiled only once it has all arrived, rather than while it arrives.
  console.warn(`wallet_wasm.js: the module came as "${type}", not application/wasm, so it loads more slowly`);
  return WebAssembly.instantiate(await response.arrayBuffer(), imports);
}

async function start(input) {
  const source = input ?? new URL('wallet_wasm_bg.wasm', import.meta.url);
  let failed;
  const failure = new Promise((_, reject) => { failed = reject; });
  const created = createWalletCore({
    instantiateWasm(imports, done) {
      instantiate(source, imports).then((r) => done(r.instance, r.module), failed);
      return {};
    },
    onAbort(what) { failed(new Error(`the wallet module stopped: ${what}`)); },
  });
  const m = await Promise.race([created, failure]);
  const table = readText(m.HEAPU8, m._qvl_wallet_signature());
  const expected = FUNCTIONS.map(([name, args, result]) => `${name}:${args}>${result}`).join(';');
  if (table !== expected) throw new Error('wallet_wasm.js does not match the module it loaded');
  core = m;
  return functions;
}

// The module's memory as it is now: a call may grow it, which replaces the
// view.
function heap() { return core.HEAPU8; }

function readText(h, ptr) {
  let end = ptr;
  while (h[end] !== 0) end++;
  return decoder.decode(h.subarray(ptr, end));
}

function invoke(index, args) {
  const [name, kinds] = FUNCTIONS[index];
  if (!core) throw new Error('the wallet module is not loaded yet: await its initialiser first');
  if (args.length !== kinds.length) throw new TypeError(`${name} takes ${kinds.length} arguments`);
  const parts = [];
  let size = 0;
  for (let i = 0; i < kinds.length; i++) {
    const kind = kinds[i];
    const v = args[i];
    const type = kind === 't' ? 'string' : kind === 'b' ? 'boolean' : 'number';
    if (typeof v !== type) throw new TypeError(`argument ${i + 1} of ${name} must be ${KIND_NAMES[kind]}`);
    const bytes = kind === 't' ? encoder.encode(v) : null;
    parts.push(bytes);
    size += kind === 't' ? 5 + bytes.length : kind === 'b' ? 2 : 9;
  }
  const ptr = core._malloc(Math.max(size, 1));
  if (!ptr) throw new Error('the wallet module is out of memory');
  try {
    const h = heap();
    const view = new DataView(h.buffer);
    let at = ptr;
    for (let i = 0; i < kinds.length; i++) {
      const kind = kinds[i];
      if (kind === 't') {
        h[at] = 0;
        view.setUint32(at + 1, parts[i].length, true);
        h.set(parts[i], at + 5);
        at += 5 + parts[i].length;
      } else if (kind === 'b') {
        h[at] = 1;
        h[at + 1] = args[i] ? 1 : 0;
        at += 2;
      } else {
        h[at] = 2;
        view.setFloat64(at + 1, args[i], true);
        at += 9;
      }
    }
    const out = core._qvl_wallet_call(index, ptr, size);
    const view2 = new DataView(heap().buffer);
    const ok = view2.getUint8(out) === 1;
    const kind = view2.getUint8(out + 1);
    const length = view2.getUint32(out + 2, true);
    const text = decoder.decode(heap().subarray(out + 6, out + 6 + length));
    if (!ok) throw new Error(text);
    return kind === 1 ? text === 'true' : kind === 2 ? Number(text) : text;
  } finally {
    // The arguments may hold a secret key.
    heap().fill(0, ptr, ptr + size);
    core._free(ptr);
  }
}

// Loads and instantiates the module once: `input` is its URL (a string, URL
// or Request), its bytes or a compiled WebAssembly.Module; by default
// wallet_wasm_bg.wasm beside this script. Later calls give the same
// instance; after a failure the next call tries again.
export default function init(input) {
  if (!loading) {
    loading = start(input);
    loading.catch(() => { loading = null; });
  }
  return loading;
}

export function account_key_hash(account_key_json) { return invoke(0, [account_key_json]); }
export function account_key_of(key_json) { return invoke(1, [key_json]); }
export function address(key_json) { return invoke(2, [key_json]); }
export function address_hrp(chain_id) { return invoke(3, [chain_id]); }
export function check_key(key_json) { return invoke(4, [key_json]); }
export function display_address(hex_addr, chain_id) { return invoke(5, [hex_addr, chain_id]); }
export function header_hash(header_json) { return invoke(6, [header_json]); }
export function is_valid_address(addr) { return invoke(7, [addr]); }
export function keccak256_hex(data_hex) { return invoke(8, [data_hex]); }
export function keygen(alg) { return invoke(9, [alg]); }
export function light_init(header_json, expected_hash, next_validators_json) {
  return invoke(10, [header_json, expected_hash, next_validators_json]);
}
export function light_verify(trusted_json, header_json, commit_json, validators_json, next_validators_json,
                             now_ms, trusting_period_ms) {
  return invoke(11, [trusted_json, header_json, commit_json, validators_json, next_validators_json, now_ms,
                     trusting_period_ms]);
}
export function name_fee(name) { return invoke(12, [name]); }
export function parse_address(text, chain_id) { return invoke(13, [text, chain_id]); }
export function sign_action(key_json, chain_id, genesis_hash, from, nonce, kind_json, max_fee_per_byte,
                            include_pubkey) {
  return invoke(14, [key_json, chain_id, genesis_hash, from, nonce, kind_json, max_fee_per_byte, include_pubkey]);
}
export function sign_action_tip(key_json, chain_id, genesis_hash, from, nonce, kind_json, max_fee_per_byte, tip,
                                include_pubkey) {
  return invoke(15, [key_json, chain_id, genesis_hash, from, nonce, kind_json, max_fee_per_byte, tip,
                     include_pubkey]);
}
export function sign_offer(key_json, canonical_json) { return invoke(16, [key_json, canonical_json]); }
export function sign_transfer(key_json, chain_id, genesis_hash, nonce, to, amount_units, max_fee_per_byte,
                              include_pubkey) {
  return invoke(17, [key_json, chain_id, genesis_hash, nonce, to, amount_units, max_fee_per_byte, include_pubkey]);
}
export function tx_id(tx_json, genesis_hash) { return invoke(18, [tx_json, genesis_hash]); }
export function tx_size(tx_json) { return invoke(19, [tx_json]); }
export function verify_account_proof(trusted_json, header_json, address, proof_json) {
  return invoke(20, [trusted_json, header_json, address, proof_json]);
}
export function verify_asset_balance_proof(trusted_json, header_json, asset, holder, proof_json) {
  return invoke(21, [trusted_json, header_json, asset, holder, proof_json]);
}
export function verify_name_proof(trusted_json, header_json, name, proof_json) {
  return invoke(22, [trusted_json, header_json, name, proof_json]);
}
export function verify_offer(canonical_json, alg, pubkey_hex, sig_hex) {
  return invoke(23, [canonical_json, alg, pubkey_hex, sig_hex]);
}
export function verify_validator_proof(trusted_json, header_json, address, proof_json) {
  return invoke(24, [trusted_json, header_json, address, proof_json]);
}
export function verify_htlc_proof(trusted_json, header_json, id, proof_json) {
  return invoke(25, [trusted_json, header_json, id, proof_json]);
}

const functions = Object.freeze({
  account_key_hash, account_key_of, address, address_hrp, check_key, display_address, header_hash,
  is_valid_address, keccak256_hex, keygen, light_init, light_verify, name_fee, parse_address, sign_action,
  sign_action_tip, sign_offer, sign_transfer, tx_id, tx_size, verify_account_proof, verify_asset_balance_proof,
  verify_name_proof, verify_offer, verify_validator_proof, verify_htlc_proof,
});
