// @ts-check
// Atomic swaps of QVLR for ether, in both directions, inside the wallet page.
// Both sides are hash time-locked: here with htlc_lock / htlc_claim /
// htlc_refund (SHA-256 hash lock, timeout in chain ms), on Ethereum with the
// audited swap contract reached through the page's EIP-1193 provider. Either
// both transfers happen or neither does: whoever locks first uses the longer
// timeout, and the secret becomes public only when it is used to claim.
//
// Rules kept in every state: the lock on this chain expires well before the
// ether lock; no claim inside the claim cut-off; the secret is revealed only
// for a lock proven open against a header this device verified, never on a
// node's word; every record is saved before an irreversible step (and a
// marker before an ether lock is sent, from which a reload finds it); "not
// found" is never concluded from a scan. Nothing a node or a maker sends is
// trusted: texts reach the page only as text nodes, kinds are written by
// JSON.stringify, and Ethereum facts come from Ethereum itself.
//
// The pure parts (canonical form, ABI words, amounts) come first and are
// exported for `node --test`; the panel starts only when the wallet page
// mounts it.
import { checkStatus, trustingPeriod } from './guard.js';

export const SWAPS_KEY = 'quorvel.swaps.v1';
/** Where the light-client view keeps what it verified, per node address. */
export const LIGHT_KEY = 'quorvel.light.v2';
/** Keccak-256 of the audited swap contract's runtime code. */
export const HTLC_CODE_HASH = '0x08c80e362ee4011b32cbda82c16627c11df0917f1263417e1eeae9f88ec63776';
export const ZERO_ADDRESS = '0x0000000000000000000000000000000000000000';
/** The first topic of the contract's Locked event; its second topic is the lock id. */
export const LOCKED_TOPIC = '0x114047c75cfbf58ed5a7bfc41259c626bfd41cf63c6d7e2d1a7ae6d6dde16288';
export const SELECTORS = Object.freeze({ lock: '34e1fd00', claim: '84cc9dfb', refund: '7249fbb6', locks: 'ed5e8437' });
export const LOCAL_ETH_CHAIN = 31337;
/** The page's own timing rules whenever it locks QVLR (seconds; ext_confirmations in blocks). */
export const ETH_POLICY = Object.freeze({
  ext_timeout: 86_400, gap: 43_200, min_gap: 14_400, qvlr_min_window: 10_800, claim_cutoff: 3_600,
  ext_confirmations: 12, urgent: 7_200, bump_after: 180, max_feerate: 500, fee_cap_pct: 10, poll: 15,
});
const COIN = 100_000_000n;
const TICK_MS = 4_000;
const RECEIPT_EVERY_MS = 2_000;
const RECEIPT_TRIES = 600;
const CLAIM_AGAIN_S = 30;
const NODE_TIMEOUT_MS = 10_000;
const MAX_QVLR_WINDOW_MS = 2_591_940_000;
const LOG_LINES = 30;
const SETTLED = 'the node cannot find how the swap lock was settled; connect to a node that keeps all blocks';
const NO_PROVIDER = 'No Ethereum wallet found in this browser. Install MetaMask (or another wallet) and reload.';
/**
 * The node's own refusals of a transaction as signed (its checks found it
 * unpayable or invalid), the only answers to a lock's submission that are
 * read as "not taken". Every other failure (no answer, a time-out, a page
 * that is not the node's JSON, a busy or failing node, a nonce refusal,
 * which the lock itself may have caused) means it may have been taken.
 */
const DEFINITIVE = new RegExp('^(insufficient|balance does not cover|zero lock|lock to self|wrong chain id|bad signature|' +
  'algorithm does not match|public key|first transaction from an account|this exact transaction was already rejected)', 'i');

// ------------------------------------------------------------------ pure

/**
 * A JSON string with only the double quote, the backslash and control
 * characters escaped; every other character as it is.
 * @param {string} s
 */
function jsonString(s) {
  const named = /** @type {Record<string, string>} */ ({ '"': '\\"', '\\': '\\\\', '\b': '\\b', '\f': '\\f',
    '\n': '\\n', '\r': '\\r', '\t': '\\t' });
  return '"' + s.replace(/["\\\u0000-\u001f]/g,
    (c) => named[c] ?? '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')) + '"';
}

/**
 * The canonical JSON text of a value: object keys sorted in code-unit
 * order, integers in plain digits, no white space. Offers are signed and
 * verified over it.
 * @param {unknown} v
 * @returns {string}
 */
export function canonical(v) {
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) throw new Error('a number in an offer must be finite');
    return Number.isInteger(v) ? BigInt(v).toString() : JSON.stringify(v);
  }
  if (typeof v === 'string') return jsonString(v);
  if (v === null || typeof v === 'boolean') return String(v);
  if (typeof v === 'object') {
    const o = /** @type {Record<string, unknown>} */ (v);
    const keys = Object.keys(o).filter((k) => o[k] !== undefined).sort();
    return '{' + keys.map((k) => jsonString(k) + ':' + canonical(o[k])).join(',') + '}';
  }
  throw new Error(`${typeof v} has no canonical form`);
}

/**
 * An unsigned integer as one 32-byte ABI word (64 hex digits).
 * @param {bigint | number | string} n
 */
export function uintWord(n) {
  const v = BigInt(n);
  if (v < 0n || v >= 1n << 256n) throw new Error('a word holds 0 to 2^256 - 1');
  return v.toString(16).padStart(64, '0');
}

/**
 * An address or a hash as one word: right-aligned, lower-case, zero-padded.
 * @param {string} hex "0x" and 40 (address) or 64 (hash) hex digits
 */
export function hexWord(hex) {
  const m = /^0x([0-9a-fA-F]{40}|[0-9a-fA-F]{64})$/.exec(String(hex));
  if (!m) throw new Error(`not an address or a hash: ${String(hex).slice(0, 70)}`);
  return m[1].toLowerCase().padStart(64, '0');
}

/**
 * @param {string} recipient @param {string} token @param {bigint} wei
 * @param {string} hash 64 hex (no "0x") @param {number} timelock Unix seconds
 */
export function abiLock(recipient, token, wei, hash, timelock) {
  return '0x' + SELECTORS.lock + hexWord(recipient) + hexWord(token) + uintWord(wei) + hexWord('0x' + hash) +
    uintWord(timelock);
}
/** @param {string} id "0x" + 64 hex @param {string} preimage 64 hex */
export const abiClaim = (id, preimage) => '0x' + SELECTORS.claim + hexWord(id) + hexWord('0x' + preimage);
/** @param {string} id */
export const abiRefund = (id) => '0x' + SELECTORS.refund + hexWord(id);
/** @param {string} id */
export const abiLocks = (id) => '0x' + SELECTORS.locks + hexWord(id);

/**
 * The eight words of `locks(id)`.
 * @param {string} hex
 */
export function decodeLock(hex) {
  const body = String(hex).replace(/^0x/, '');
  if (!/^[0-9a-fA-F]*$/.test(body) || body.length < 8 * 64) throw new Error('The swap contract sent an invalid lock.');
  const w = (/** @type {number} */ i) => body.slice(i * 64, (i + 1) * 64).toLowerCase();
  const addr = (/** @type {number} */ i) => '0x' + w(i).slice(24);
  return {
    sender: addr(0), recipient: addr(1), token: addr(2), amount: BigInt('0x' + w(3)), hashlock: w(4),
    timelock: BigInt('0x' + w(5)), state: Number(BigInt('0x' + w(6))), preimage: w(7),
  };
}

/**
 * The data words of a Locked event: sender, recipient, token, amount,
 * hash lock, timelock.
 * @param {string} hex
 */
export function decodeLocked(hex) {
  const l = decodeLock(String(hex) + '0'.repeat(128));
  return { sender: l.sender, recipient: l.recipient, token: l.token, amount: l.amount, hashlock: l.hashlock,
    timelock: l.timelock };
}

/**
 * Wei for an amount of units at a price in wei per whole QVLR, rounded up.
 * @param {bigint | string | number} units @param {bigint | string | number} price
 */
export function extAmount(units, price) {
  const p = BigInt(units) * BigInt(price);
  return (p + COIN - 1n) / COIN;
}

/**
 * Wei as ether text: "1.5 ETH", "2 ETH".
 * @param {bigint | string} wei
 */
export function fmtWei(wei) {
  const v = BigInt(wei);
  const unit = 10n ** 18n;
  const frac = (v % unit).toString().padStart(18, '0').replace(/0+$/, '');
  return (v / unit).toString() + (frac ? '.' + frac : '') + ' ETH';
}

/**
 * Seconds left as text: "expired", "3 h 5 min", "4 min 10 s".
 * @param {number} s
 */
export function fmtLeft(s) {
  const t = Math.floor(Number(s));
  if (!(t > 0)) return 'expired';
  if (t >= 3600) return `${Math.floor(t / 3600)} h ${Math.floor((t % 3600) / 60)} min`;
  return `${Math.floor(t / 60)} min ${t % 60} s`;
}

/**
 * Whether a failed submission is the node's clear refusal of that very
 * transaction (see DEFINITIVE), after which it was not taken; anything else
 * may have reached the chain.
 * @param {string} message
 */
export function definitiveRefusal(message) {
  return DEFINITIVE.test(String(message));
}

/**
 * Whether timing rules are safe: gap >= min_gap, ext_timeout > gap +
 * qvlr_min_window, qvlr_min_window > claim_cutoff, all whole seconds.
 * @param {any} p
 */
export function policySafe(p) {
  if (!p || typeof p !== 'object') return false;
  const keys = ['ext_timeout', 'gap', 'min_gap', 'qvlr_min_window', 'claim_cutoff', 'ext_confirmations'];
  if (!keys.every((k) => Number.isSafeInteger(p[k]) && p[k] >= 0)) return false;
  return p.gap >= p.min_gap && p.ext_timeout > p.gap + p.qvlr_min_window && p.qvlr_min_window > p.claim_cutoff;
}

/**
 * The claim cut-off in seconds: the policy's, at least an hour (two
 * minutes on a local test chain).
 * @param {any} policy @param {number} ethChainId
 */
export function claimCutoff(policy, ethChainId) {
  const floor = Number(ethChainId) === LOCAL_ETH_CHAIN ? 120 : 3_600;
  const c = Number(policy?.claim_cutoff);
  return Math.max(Number.isSafeInteger(c) ? c : 0, floor);
}

/**
 * The raw text of a top-level member of a JSON object text, so that the
 * wallet module reads a node's numbers as the node wrote them (a plain
 * JSON.parse rounds those above 2^53). Undefined when absent.
 * @param {string} text @param {string} name
 */
export function rawMember(text, name) {
  let depth = 0;
  let i = 0;
  const n = text.length;
  /** @param {number} k */
  const skipString = (k) => {
    for (k++; k < n; k++) {
      if (text[k] === '\\') k++;
      else if (text[k] === '"') return k + 1;
    }
    throw new Error('unterminated string in an answer');
  };
  while (i < n) {
    const c = text[i];
    if (c === '"') {
      const end = skipString(i);
      if (depth === 1) {
        let j = end;
        while (/\s/.test(text[j] ?? '')) j++;
        if (text[j] === ':') {
          const key = JSON.parse(text.slice(i, end));
          j++;
          while (/\s/.test(text[j] ?? '')) j++;
          const start = j;
          let d = 0;
          while (j < n) {
            const ch = text[j];
            if (ch === '"') { j = skipString(j); if (d === 0) break; continue; }
            if (ch === '{' || ch === '[') d++;
            else if (ch === '}' || ch === ']') { if (d === 0) break; d--; if (d === 0) { j++; break; } }
            else if (ch === ',' && d === 0) break;
            j++;
          }
          if (key === name) return text.slice(start, j).trim();
          i = j;
          continue;
        }
      }
      i = end;
      continue;
    }
    if (c === '{' || c === '[') depth++;
    else if (c === '}' || c === ']') depth--;
    i++;
  }
  return undefined;
}

/** @param {Uint8Array} b */
const toHex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
/** @param {string} h */
const fromHex = (h) => Uint8Array.from(String(h).match(/../g) ?? [], (x) => parseInt(x, 16));
/** @param {Uint8Array} b */
const b64 = (b) => btoa(String.fromCharCode(...b));
/** @param {string} s */
const unb64 = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));

/**
 * SHA-256 of the bytes a hex text stands for, as lowercase hex.
 * @param {string} hex
 */
export async function sha256hex(hex) {
  return toHex(new Uint8Array(await crypto.subtle.digest('SHA-256', fromHex(hex))));
}

// The secret at rest: AES-GCM under a key derived (HKDF-SHA-256) from the
// unlocked wallet's secret key, the record's hash as additional data. A
// record keeps `secret_enc` {iv, ct}; the plain secret exists only in memory
// while the wallet is unlocked.
const SECRET_INFO = new TextEncoder().encode('quorvel.swaps.v1 secret');

/** @param {string} keyJson */
async function secretKey(keyJson) {
  const k = JSON.parse(keyJson);
  if (!/^[0-9a-f]+$/i.test(String(k.secret_key ?? ''))) throw new Error('The wallet key has no secret part.');
  const base = await crypto.subtle.importKey('raw', fromHex(String(k.secret_key).toLowerCase()), 'HKDF', false,
    ['deriveKey']);
  return crypto.subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(32), info: SECRET_INFO },
    base, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

/**
 * @param {string} keyJson @param {string} hash @param {string} secret 64 hex
 * @returns {Promise<{iv: string, ct: string}>}
 */
export async function sealSecret(keyJson, hash, secret) {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const ct = await crypto.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: new TextEncoder().encode(hash) },
    await secretKey(keyJson), fromHex(secret));
  return { iv: b64(iv), ct: b64(new Uint8Array(ct)) };
}

/**
 * @param {string} keyJson @param {string} hash @param {{iv: string, ct: string}} sealed
 * @returns {Promise<string>}
 */
export async function openSecret(keyJson, hash, sealed) {
  try {
    const pt = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: unb64(sealed.iv),
      additionalData: new TextEncoder().encode(hash) }, await secretKey(keyJson), unb64(sealed.ct));
    return toHex(new Uint8Array(pt));
  } catch {
    throw new Error('This swap\'s secret was sealed by another key; open the wallet that started the swap.');
  }
}

// ------------------------------------------------------------------ the panel

/**
 * What the wallet page hands over (its `mount` call).
 * @typedef {object} SwapContext
 * @property {any} w
 * @property {(text: string, kind?: 'ok' | 'bad' | '') => void} msg
 * @property {(text: string) => string} toUnits
 * @property {(units: unknown) => string} fmtUnits
 * @property {(name: string, object: unknown) => void} download
 * @property {(kind: string, feeMult?: number, tip?: number | string) => Promise<string>} signTx
 * @property {(tx: string, what: string) => Promise<any>} submit
 * @property {() => string | null} getKey
 * @property {() => any} getAcct
 * @property {() => any} getStatus
 * @property {() => string | null} getAddr
 * @property {(tag: string, o?: {class?: string, text?: string, id?: string}, kids?: (Node | string)[]) => HTMLElement} el
 * @property {(label: string, f: () => unknown, cls?: string) => HTMLButtonElement} button
 */

/** @type {SwapContext} */
let C;
/** @type {any[]} */
let records = [];
/** Secrets of initiator swaps, by hash, only while the wallet is unlocked. @type {Map<string, string>} */
const secrets = new Map();
let busy = false;
/** Swaps a button is working on; the step loop leaves them alone meanwhile. */
const inHand = new Set();
let drawn = '';
/** @type {any} */
let offer = null;

const API = () => /** @type {any} */ (window).QuorvelerAPI;

/** The wallet page's own element and button makers. */
const el = /** @type {SwapContext['el']} */ ((tag, o, kids) => C.el(tag, o, kids));
const button = /** @type {SwapContext['button']} */ ((label, f, cls) => C.button(label, f, cls));

/** @param {unknown} e */
const errText = (e) => (e instanceof Error ? e.message : String(e));
const nowS = () => Math.floor(Date.now() / 1000);
/** @param {number} n */
const hexQty = (n) => '0x' + BigInt(n).toString(16);

// ----- storage

function stored() {
  try {
    const v = JSON.parse(localStorage.getItem(SWAPS_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((r) => r && typeof r === 'object' && typeof r.hash === 'string') : [];
  } catch {
    return [];
  }
}

/**
 * Saves one record whole (found by `key`, by default its hash), keeping
 * every other record as stored, so that two tabs do not undo each other.
 * A failed write throws: nothing irreversible follows a save that failed.
 * @param {any} rec @param {string} [key]
 */
function save(rec, key = rec.hash) {
  const list = stored();
  const at = list.findIndex((r) => r.hash === key);
  const copy = { ...rec };
  delete copy.secret;
  if (at >= 0) list[at] = copy;
  else list.push(copy);
  localStorage.setItem(SWAPS_KEY, JSON.stringify(list));
  const mine = records.findIndex((r) => r.hash === key);
  if (mine >= 0) records[mine] = rec;
  else records.push(rec);
}

/** @param {any} rec @param {string} line */
function log(rec, line) {
  rec.log = [...(Array.isArray(rec.log) ? rec.log : []), `${new Date().toLocaleString()} ${line}`].slice(-LOG_LINES);
}

/** @param {any} rec @param {string} outcome */
function done(rec, outcome) {
  rec.state = 'done';
  rec.status = 'Done: ' + outcome;
  rec.action = null;
  log(rec, 'DONE: ' + outcome);
}

// ----- node and Ethereum

/** @param {string} path */
async function nodeText(path) {
  const r = await fetch(API().base() + path, { signal: AbortSignal.timeout(NODE_TIMEOUT_MS) });
  const text = await r.text();
  let v;
  try {
    v = JSON.parse(text);
  } catch {
    throw new Error(`the node's answer to ${path.split('?')[0]} is not JSON`);
  }
  if (v && typeof v === 'object' && 'error' in v) throw new Error(String(v.error));
  return { text, v };
}

/** @param {string} path */
const node = async (path) => (await nodeText(path)).v;

async function status() {
  return checkStatus(await node('/status'));
}

/** @param {string} method @param {unknown[]} [params] @returns {Promise<any>} */
async function eth(method, params = []) {
  const p = /** @type {any} */ (window).ethereum;
  if (!p || typeof p.request !== 'function') throw new Error(NO_PROVIDER);
  return p.request({ method, params });
}

async function ethAccount() {
  const accounts = await eth('eth_requestAccounts');
  const a = Array.isArray(accounts) ? String(accounts[0] ?? '').toLowerCase() : '';
  if (!/^0x[0-9a-f]{40}$/.test(a)) throw new Error('No Ethereum account connected.');
  return a;
}

async function ethTip() {
  const b = await eth('eth_getBlockByNumber', ['latest', false]);
  const number = Number(BigInt(b?.number));
  const timestamp = Number(BigInt(b?.timestamp));
  if (!Number.isSafeInteger(number) || !Number.isSafeInteger(timestamp)) throw new Error('The Ethereum wallet sent an invalid block.');
  return { number, timestamp };
}

/**
 * Refuses unless the provider is on Ethereum chain `chainId`: whatever the
 * page reads or sends through it is about that chain only (a log scan of
 * another chain finds nothing, which must never read as "nothing locked").
 * @param {unknown} chainId
 */
async function onChain(chainId) {
  const chain = Number(BigInt(await eth('eth_chainId')));
  if (chain !== Number(chainId)) throw new Error(`Switch your Ethereum wallet to chain ${String(chainId)}.`);
}

/**
 * Sends a transaction through the provider, on Ethereum chain `chainId`
 * only: the chain is asked right before (the user may have switched
 * networks while a confirmation was open), and the transaction names it, so
 * that a wallet on another chain refuses to sign it.
 * @param {unknown} chainId @param {Record<string, string>} tx
 */
async function ethSend(chainId, tx) {
  await onChain(chainId);
  return String(await eth('eth_sendTransaction', [{ ...tx, chainId: hexQty(Number(chainId)) }]));
}

/** @param {any} ethInfo {chain_id, contract} */
async function checkContract(ethInfo) {
  const contract = String(ethInfo?.contract ?? '');
  if (!/^0x[0-9a-fA-F]{40}$/.test(contract)) throw new Error('Bad contract address.');
  await onChain(ethInfo.chain_id);
  const code = String(await eth('eth_getCode', [contract, 'latest']) ?? '');
  if (!/^0x[0-9a-fA-F]*$/.test(code) || code.length <= 2) throw new Error('There is no contract at the offer\'s address on this chain.');
  if (C.w.keccak256_hex(code) !== HTLC_CODE_HASH) {
    throw new Error('The offer names a contract that is not the audited swap contract. Do not use this offer.');
  }
}

/** @param {any} t the ticket */
async function readLock(t) {
  return decodeLock(await eth('eth_call', [{ to: t.eth.contract, data: abiLocks(t.eth.id) }, 'latest']));
}

/**
 * The Locked events of the swap contract with these topics, from Ethereum.
 * @param {string} contract @param {(string | null)[]} topics @param {number} fromBlock
 */
async function lockedLogs(contract, topics, fromBlock) {
  const logs = await eth('eth_getLogs', [{ address: contract, topics: [LOCKED_TOPIC, ...topics],
    fromBlock: hexQty(fromBlock), toBlock: 'latest' }]);
  return (Array.isArray(logs) ? logs : []).filter((l) => l && !l.removed &&
    String(l.address).toLowerCase() === contract.toLowerCase() && l.topics?.[0] === LOCKED_TOPIC);
}

/** @param {string} tx */
async function waitReceipt(tx) {
  for (let i = 0; i < RECEIPT_TRIES; i++) {
    const r = await eth('eth_getTransactionReceipt', [tx]);
    if (r) {
      if (r.status !== '0x1') throw new Error('The Ethereum transaction failed (reverted).');
      return r;
    }
    await new Promise((res) => setTimeout(res, RECEIPT_EVERY_MS));
  }
  throw new Error('The Ethereum transaction was not mined after 20 minutes. Speed it up in your Ethereum wallet, then reload.');
}

/** @param {any} st a checked /status */
const chainMs = (st) => Number(st.last_block_time_ms ?? 0);

/** @param {any} st */
const settleTip = (st) => String(Math.max(0, Number(st.base_fee_per_byte)) * 4_000);

// ----- the lock proven before the secret is revealed

function lightRecord() {
  try {
    const all = JSON.parse(localStorage.getItem(LIGHT_KEY) ?? '{}');
    const r = all?.[API().base()];
    return r && typeof r.trusted === 'string' && typeof r.header === 'string' ? r : null;
  } catch {
    return null;
  }
}

/** @param {string} hash */
async function validatorSet(hash) {
  if (!/^[0-9a-f]{64}$/.test(String(hash))) throw new Error('the node sent a header without its validator sets');
  const list = rawMember((await nodeText(`/validator_set/${hash}`)).text, 'validators');
  if (!list) throw new Error('the node sent no validator set');
  return list;
}

/**
 * The trusted state and header at `height`, verified from the stored ones
 * in memory (by bisection when the validators changed too much to skip).
 * The light-client view's own record is left as it is.
 * @param {string} trusted @param {string} header @param {number} height @param {any} st
 */
async function verifiedAt(trusted, header, height, st) {
  const w = C.w;
  const period = trustingPeriod(st).ms;
  const heightOf = (/** @type {string} */ t) => Number(JSON.parse(t).height);
  let t = trusted;
  let h = header;
  const stack = [height];
  while (stack.length) {
    const at = stack[stack.length - 1];
    const ans = (await nodeText(`/header/${at}`)).text;
    const hj = rawMember(ans, 'header');
    const cj = rawMember(ans, 'commit');
    if (!hj || !cj || cj === 'null') throw new Error(`the node sent no header and commit for block ${at}`);
    const ho = JSON.parse(hj);
    try {
      t = w.light_verify(t, hj, cj, await validatorSet(ho.validators_hash), await validatorSet(ho.next_validators_hash),
        Date.now(), period);
      h = hj;
      stack.pop();
    } catch (e) {
      const m = errText(e);
      const mid = Math.floor((heightOf(t) + at) / 2);
      if (!m.startsWith('need-bisection') || mid <= heightOf(t)) throw new Error(`block ${at}: ${m}`);
      stack.push(mid);
    }
  }
  return { trusted: t, header: h };
}

/**
 * The QVLR chain a swap runs on: the offer's (kept in the record), never
 * the node's of the moment. A buyer's record stored before it was kept
 * takes the chain of the first verified blocks its proofs rest on.
 * @param {any} rec
 * @returns {string | undefined}
 */
function swapChain(rec) {
  return rec.role === 'participant' ? rec.request_offer?.qvlr_chain_id : rec.qvlr_chain_id;
}

/**
 * Refuses to sign for a swap on a node that names another chain than the
 * swap's.
 * @param {any} rec @param {any} st
 */
function onSwapChain(rec, st) {
  const chain = swapChain(rec);
  if (chain !== undefined && st.chain_id !== chain) {
    throw new Error(`the node is on ${st.chain_id}, but this swap runs on ${chain}; nothing is sent there`);
  }
}

/**
 * A proof the node sends for `path`, with the verified header it must lead
 * to: the stored one, or one verified from it in memory at the proof's
 * height. Refused when this device verified another chain than the swap's,
 * or an older block than it already holds.
 * @param {any} swap @param {string} path @param {any} st
 */
async function proofAt(swap, path, st) {
  const rec = lightRecord();
  if (!rec) {
    throw new Error('this device has not verified this node\'s blocks yet (light client), so the swap\'s QVLR lock ' +
      'cannot be proven; the swap waits until it can');
  }
  const T = JSON.parse(rec.trusted);
  const chain = swapChain(swap) ?? (swap.qvlr_chain_id = String(T.chain_id));
  if (String(T.chain_id) !== chain) {
    throw new Error(`this device verified blocks of ${String(T.chain_id)}, but this swap runs on ${chain}; connect to a ` +
      `node of ${chain}`);
  }
  const proof = (await nodeText(path)).text;
  const height = Number(rawMember(proof, 'height'));
  let { trusted, header } = rec;
  if (!Number.isSafeInteger(height) || height < Number(T.height)) {
    throw new Error('the node\'s proof is for an older block than this device verified');
  }
  if (height > Number(T.height)) ({ trusted, header } = await verifiedAt(trusted, header, height, st));
  return { proof, trusted, header, height, time: Number(JSON.parse(header).timestamp_ms) };
}

/**
 * A QVLR lock as the chain's own validators prove it: `lock` the contract as
 * its leaf says, or null when the proof shows nothing open under the id, in
 * the verified block of `height` and `time`. Throws when the node cannot be
 * verified.
 * @param {any} swap @param {number} id @param {any} st
 * @returns {Promise<{lock: any, time: number, height: number}>}
 */
async function provenLock(swap, id, st) {
  const p = await proofAt(swap, `/proof/htlc/${id}`, st);
  const out = C.w.verify_htlc_proof(p.trusted, p.header, String(id), p.proof);
  if (out === 'null') return { lock: null, time: p.time, height: p.height };
  const v = JSON.parse(out);
  // The amount as the module wrote it, exactly.
  v.amount = /"amount":(\d+)/.exec(out)?.[1] ?? '0';
  return { lock: v, time: p.time, height: p.height };
}

/**
 * The wallet's balance in units, proven in the verified block of `height`
 * (a proof of another block is tried again at the next step).
 * @param {any} swap @param {any} st @param {number} height
 */
async function provenBalance(swap, st, height) {
  const me = /** @type {string} */ (C.getAddr());
  const p = await proofAt(swap, `/proof/account/${me}`, st);
  if (p.height !== height) throw new Error('the node\'s proofs are of different blocks; trying again');
  const out = C.w.verify_account_proof(p.trusted, p.header, me, p.proof);
  const balance = out === 'null' ? '0' : String(rawMember(out, 'balance') ?? '');
  if (!/^\d+$/.test(balance)) throw new Error('the account proof holds no balance');
  return BigInt(balance);
}

// ----- offers

/** @param {unknown} v */
const priceOf = (v) => {
  if (typeof v === 'number' && Number.isSafeInteger(v) && v > 0) return BigInt(v);
  if (typeof v === 'string' && /^[1-9]\d*$/.test(v)) return BigInt(v);
  throw new Error('The offer\'s price is not a whole number of wei.');
};

/** @param {string} text */
async function examine(text) {
  let o;
  try {
    o = JSON.parse(text);
  } catch {
    throw new Error('That is not an offer (not JSON).');
  }
  if (!o || typeof o !== 'object' || o.chain !== 'eth') {
    throw new Error('This page does Ethereum swaps. For Bitcoin, use the swap app (see the Bitcoin tab).');
  }
  if (o.v !== 1) throw new Error('Unknown offer version.');
  let signer = '';
  try {
    signer = C.w.verify_offer(canonical({ ...o, sig: '' }), String(o.alg), String(o.pubkey), String(o.sig));
  } catch {
    // the same refusal as a signature of another address
  }
  if (!signer || signer !== o.qvlr_address) throw new Error('The offer\'s signature does not match its Quorveler address.');
  if (!(Number(o.expires_unix) > nowS())) throw new Error('This offer has expired.');
  const st = await status();
  if (o.qvlr_chain_id !== st.chain_id) {
    throw new Error(`This offer is for Quorveler network ${String(o.qvlr_chain_id)}; you are on ${st.chain_id}.`);
  }
  if (!policySafe(o.policy)) throw new Error('The offer\'s timing rules are unsafe.');
  if (String(o.eth?.token ?? '').toLowerCase() !== ZERO_ADDRESS) {
    throw new Error('This page swaps ETH only; use the swap app for ERC-20 tokens.');
  }
  priceOf(o.price);
  C.toUnits(String(o.min_qvlr));
  C.toUnits(String(o.max_qvlr));
  await checkContract(o.eth);
  return o;
}

/** @param {any} o @param {string} amount */
function units(o, amount) {
  const u = BigInt(C.toUnits(amount));
  if (u < BigInt(C.toUnits(String(o.min_qvlr))) || u > BigInt(C.toUnits(String(o.max_qvlr))) || u === 0n) {
    throw new Error(`Choose between ${String(o.min_qvlr)} and ${String(o.max_qvlr)} QVLR.`);
  }
  return u;
}

function randomHex(/** @type {number} */ n) {
  return toHex(crypto.getRandomValues(new Uint8Array(n)));
}

function key() {
  const k = C.getKey();
  if (!k || !C.getAddr()) throw new Error('Unlock your wallet first.');
  return k;
}

/** Buying QVLR: make the secret, lock the ether, hand the ticket to the maker. */
async function startBuy(/** @type {string} */ amount) {
  const o = offer;
  const keyJson = key();
  const u = units(o, amount.trim());
  const account = await ethAccount();
  await checkContract(o.eth);
  const wei = extAmount(u, priceOf(o.price));
  if (!confirm(`Lock ${fmtWei(wei)} for ${C.fmtUnits(u)} QVLR?\n\nIf the maker never delivers, you can take the ETH back ` +
    `after ${fmtLeft(o.policy.ext_timeout)}.`)) return;
  if (u > BigInt(Number.MAX_SAFE_INTEGER)) throw new Error('Amount too large.');
  const secret = randomHex(32);
  const hash = await sha256hex(secret);
  const tip = await ethTip();
  const timelock = tip.timestamp + Number(o.policy.ext_timeout);
  const rec = {
    hash, role: 'initiator', chain: 'eth', state: 'locking', status: 'Locking ETH…', action: null,
    maker: o.qvlr_address, qvlr_chain_id: o.qvlr_chain_id,
    secret_enc: await sealSecret(keyJson, hash, secret),
    ticket: {
      v: 1, chain: 'eth', hash, qvlr_amount: Number(u), qvlr_recipient: C.getAddr(), ext_amount: wei.toString(),
      policy: o.policy,
      eth: { chain_id: Number(o.eth.chain_id), contract: String(o.eth.contract).toLowerCase(), id: '', token: ZERO_ADDRESS,
        timelock, recipient: String(o.eth.address).toLowerCase(), sender: account, block: 0 },
    },
    // Set before the lock is sent: a page closed before it saved the
    // transaction's hash finds the lock from here (see the locking step).
    eth_sending: { from_block: tip.number, timelock },
    log: [],
  };
  log(rec, `secret made and saved; locking ${fmtWei(wei)} until ${new Date(timelock * 1000).toLocaleString()}`);
  secrets.set(hash, secret);
  save(rec);
  draw();
  inHand.add(hash);
  try {
    await lockEth(rec, account, wei);
  } finally {
    inHand.delete(hash);
  }
}

/** @param {any} rec @param {string} account @param {bigint} wei */
async function lockEth(rec, account, wei) {
  const { hash, ticket } = rec;
  const timelock = ticket.eth.timelock;
  let tx;
  try {
    tx = await ethSend(ticket.eth.chain_id, { from: account, to: ticket.eth.contract,
      data: abiLock(ticket.eth.recipient, ZERO_ADDRESS, wei, hash, timelock), value: '0x' + wei.toString(16) });
  } catch (e) {
    delete rec.eth_sending;
    done(rec, `aborted: your Ethereum wallet did not send the lock (${errText(e)}); nothing was locked`);
    save(rec);
    draw();
    throw new Error(`Your Ethereum wallet did not send the lock: ${errText(e)}`);
  }
  rec.eth_tx = String(tx);
  log(rec, `ETH lock sent: ${rec.eth_tx}`);
  save(rec);
  draw();
  C.msg('ETH lock sent; waiting for it to be mined. Keep this page open.', 'ok');
  let receipt;
  try {
    receipt = await waitReceipt(rec.eth_tx);
  } catch (e) {
    await runOne(rec);
    throw e;
  }
  adoptReceipt(rec, receipt);
  save(rec);
  draw();
  if (rec.state === 'locked') {
    downloadTicket(rec);
    C.msg('ETH locked. Send the downloaded ticket to the maker. Keep this page open.', 'ok');
  }
}

/** @param {any} rec @param {any} receipt */
function adoptReceipt(rec, receipt) {
  if (receipt.status !== '0x1') {
    delete rec.eth_sending;
    done(rec, 'aborted: the ETH lock transaction failed (reverted); nothing was locked');
    return;
  }
  const contract = rec.ticket.eth.contract;
  const ev = (Array.isArray(receipt.logs) ? receipt.logs : []).find((/** @type {any} */ l) =>
    String(l?.address).toLowerCase() === contract && l.topics?.[0] === LOCKED_TOPIC);
  if (!ev || !/^0x[0-9a-f]{64}$/i.test(String(ev.topics[1]))) throw new Error('No Locked event in the receipt.');
  lockedAt(rec, String(ev.topics[1]).toLowerCase(), Number(BigInt(receipt.blockNumber)));
}

/** @param {any} rec @param {string} id @param {number} block */
function lockedAt(rec, id, block) {
  rec.ticket.eth.id = id;
  rec.ticket.eth.block = block;
  delete rec.eth_sending;
  rec.state = 'locked';
  rec.status = 'ETH locked. Send the ticket to the maker; this page claims your QVLR when the maker locks it.';
  log(rec, `ETH locked in block ${block}, lock ${id}`);
}

/** @param {any} rec */
function downloadTicket(rec) {
  C.download(`swap-ticket-${rec.hash.slice(0, 10)}.json`, rec.ticket);
}

/** Selling QVLR: a signed request for the maker, who locks ether first. */
async function startSell(/** @type {string} */ amount) {
  const o = offer;
  const keyJson = key();
  const text = amount.trim();
  const u = units(o, text);
  if (BigInt(String(C.getAcct()?.balance_units ?? '0')) < u) throw new Error('Not enough QVLR.');
  const account = await ethAccount();
  await checkContract(o.eth);
  const st = await status();
  const k = JSON.parse(keyJson);
  const request = {
    v: 1, chain: 'eth', side: 'sell_qvlr', price: o.price, min_qvlr: text, max_qvlr: text, qvlr_chain_id: st.chain_id,
    qvlr_address: C.getAddr(), eth: { chain_id: Number(o.eth.chain_id), contract: String(o.eth.contract).toLowerCase(),
      token: ZERO_ADDRESS, address: account }, policy: { ...ETH_POLICY }, expires_unix: nowS() + 6 * 3600,
    alg: k.alg, pubkey: k.public_key, sig: '',
  };
  let signer = '';
  try {
    const s = JSON.parse(C.w.sign_offer(keyJson, canonical(request)));
    Object.assign(request, { alg: s.alg, pubkey: s.pubkey, sig: '' });
    signer = C.w.verify_offer(canonical(request), s.alg, s.pubkey, s.sig);
    request.sig = s.sig;
  } catch {
    // refused below
  }
  if (signer !== C.getAddr()) {
    throw new Error('Could not sign the request with this wallet\'s key (after a guardian recovery, use the swap app).');
  }
  const rec = {
    hash: 'req-' + randomHex(8), role: 'participant', chain: 'eth', state: 'requested',
    status: 'Request ready: send it to the maker, then load the ticket it sends back.', action: null,
    maker: o.qvlr_address, request_offer: request, request: { max_units: u.toString() }, log: [],
  };
  log(rec, `request made: sell ${text} QVLR for ${fmtWei(extAmount(u, priceOf(o.price)))}`);
  save(rec);
  draw();
  C.download(`swap-request-${rec.hash}.json`, request);
  C.msg('Request ready. Send the downloaded file to the maker, then load the ticket it sends back.', 'ok');
}

/** The maker's ticket for a requested swap. @param {string} id @param {any} t */
async function loadTicket(id, t) {
  const rec = records.find((r) => r.hash === id);
  if (!rec) throw new Error('Swap not found.');
  if (!t || typeof t !== 'object' || t.v !== 1 || t.chain !== 'eth' || !t.eth || typeof t.eth !== 'object') {
    throw new Error('That is not an Ethereum swap ticket.');
  }
  const req = rec.request_offer;
  if (t.qvlr_recipient === C.getAddr()) throw new Error('The ticket pays QVLR to you; it must pay the maker.');
  if (!/^[0-9a-f]{66}$/.test(String(t.qvlr_recipient))) throw new Error('That is not an Ethereum swap ticket.');
  if (!Number.isSafeInteger(t.qvlr_amount) || String(t.qvlr_amount) !== String(rec.request.max_units)) {
    throw new Error('The ticket is for another amount.');
  }
  if (!/^\d+$/.test(String(t.ext_amount)) || BigInt(t.ext_amount) < extAmount(t.qvlr_amount, priceOf(req.price))) {
    throw new Error('The ticket pays less than the agreed price.');
  }
  if (String(t.eth.contract).toLowerCase() !== req.eth.contract || String(t.eth.recipient).toLowerCase() !== req.eth.address) {
    throw new Error('The ticket\'s ETH lock is not the agreed contract or does not pay your address.');
  }
  if (Number(t.eth.chain_id) !== Number(req.eth.chain_id) || String(t.eth.token).toLowerCase() !== ZERO_ADDRESS) {
    throw new Error('The ticket\'s ETH lock is on another chain or holds a token.');
  }
  await checkContract(req.eth);
  const tip = await ethTip();
  if (!Number.isSafeInteger(t.eth.timelock) || t.eth.timelock > tip.timestamp + req.policy.ext_timeout + 3_600) {
    throw new Error('The maker\'s ETH lock runs much longer than your request allows.');
  }
  if (!/^[0-9a-f]{64}$/.test(String(t.hash))) throw new Error('Bad hash.');
  if (!/^0x[0-9a-fA-F]{64}$/.test(String(t.eth.id))) throw new Error('That is not an Ethereum swap ticket.');
  if (records.some((r) => r.hash === t.hash)) throw new Error('This ticket\'s swap is already in the list.');
  const next = { ...rec, hash: t.hash, ticket: { ...t, eth: { ...t.eth, id: String(t.eth.id).toLowerCase(),
    contract: req.eth.contract, recipient: req.eth.address }, policy: req.policy }, state: 'accepted',
    status: 'Checking the maker\'s ETH lock…' };
  log(next, `ticket loaded: lock ${next.ticket.eth.id}`);
  save(next, id);
  records = records.filter((r) => r.hash !== id || r === next);
  draw();
  C.msg('Ticket accepted. This page locks your QVLR once the maker\'s ETH lock is confirmed.', 'ok');
}

// ----- the step loop

const STEPS = /** @type {Record<string, Record<string, (rec: any, st: any) => Promise<void>>>} */ ({
  initiator: {
    async locking(rec) {
      await onChain(rec.ticket.eth.chain_id);
      if (rec.eth_tx) {
        const r = await eth('eth_getTransactionReceipt', [rec.eth_tx]);
        if (!r) {
          rec.status = 'Waiting for the ETH lock to be mined.';
          return;
        }
        adoptReceipt(rec, r);
        return;
      }
      if (!rec.eth_sending) return;
      // The page stopped between sending the lock and saving its hash:
      // Ethereum itself says whether the lock was made.
      const t = rec.ticket;
      const found = (await lockedLogs(t.eth.contract, [], rec.eth_sending.from_block)).find((l) => {
        const d = decodeLocked(l.data);
        return d.sender === t.eth.sender && d.hashlock === rec.hash;
      });
      if (found) {
        rec.eth_tx = String(found.transactionHash);
        lockedAt(rec, String(found.topics[1]).toLowerCase(), Number(BigInt(found.blockNumber)));
        return;
      }
      const tip = await ethTip();
      if (tip.timestamp >= rec.eth_sending.timelock) {
        delete rec.eth_sending;
        done(rec, 'nothing was locked: the ETH lock was never mined before its timelock');
        return;
      }
      rec.status = 'Looking for your ETH lock on Ethereum (this page closed while it was sent). If your Ethereum ' +
        'wallet shows it pending, wait: the swap goes on once it is mined.';
    },
    async locked(rec, st) {
      const t = rec.ticket;
      await onChain(t.eth.chain_id);
      const tip = await ethTip();
      if (tip.timestamp >= t.eth.timelock) {
        rec.state = 'refund';
        rec.action = 'Refund my ETH';
        rec.status = 'The maker didn\'t deliver in time. Take your ETH back.';
        return;
      }
      const me = C.getAddr();
      const ans = await node(`/htlcs?hash=${rec.hash}`);
      const cutoff = claimCutoff(t.policy, t.eth.chain_id) * 1000;
      const late = (/** @type {number} */ timeout) => Math.max(chainMs(st), Date.now()) + cutoff >= timeout;
      let tooClose = false;
      for (const l of Array.isArray(ans?.open) ? ans.open : []) {
        if (l?.recipient !== me || !/^\d+$/.test(String(l.amount)) || BigInt(l.amount) < BigInt(t.qvlr_amount)) continue;
        if (!Number.isSafeInteger(l.id) || late(Number(l.timeout_ms))) {
          tooClose = true;
          continue;
        }
        const { lock: p, height } = await provenLock(rec, l.id, st);
        if (!p || p.recipient !== me || p.hash_sha256 !== rec.hash || BigInt(p.amount) < BigInt(t.qvlr_amount)) {
          throw new Error(`the node shows QVLR lock ${l.id}, but the chain's state does not prove it; not claiming`);
        }
        if (late(Number(p.timeout_ms))) {
          tooClose = true;
          continue;
        }
        const secret = secrets.get(rec.hash);
        if (!secret) throw new Error('the secret is not open; unlock the wallet that started this swap');
        rec.qvlr_id = l.id;
        rec.qvlr_from = Number(p.created_height);
        rec.qvlr_open_at = height;
        rec.qvlr_timeout = Number(p.timeout_ms);
        rec.state = 'claiming';
        rec.status = 'Claiming your QVLR…';
        log(rec, `QVLR lock ${l.id} proven open (block ${p.created_height}); claiming`);
        save(rec);
        await claim(rec, secret, st, 'QVLR claim');
        return;
      }
      rec.status = tooClose
        ? 'The maker\'s QVLR lock is too close to its timeout to claim safely; your ETH comes back after its timeout.'
        : `ETH locked; waiting for the maker's QVLR lock (${fmtLeft(t.eth.timelock - tip.timestamp)} before you can refund).`;
    },
    // The node's word ("claimed") is not taken: the secret is out, so a node
    // that withheld the claim could let the maker take both sides. The lock
    // was proven open in a verified block, paying this wallet, with its
    // timeout; it leaves the contracts tree only by a claim (which pays its
    // recipient) or by a refund, and a refund cannot come before the
    // timeout. So a proof that it is gone, in a verified block above the
    // highest that proved it open and older than the timeout, proves the
    // claim. A proof of an older block proves nothing (ids are sequential:
    // every block before the lock lacks it, and a node that holds its
    // headers back keeps the stored record down there); meanwhile, and while
    // a proof shows the lock open, the claim is sent again.
    async claiming(rec, st) {
      const { lock, time, height } = await provenLock(rec, rec.qvlr_id, st);
      const timeout = Number(rec.qvlr_timeout);
      // A record stored before the height was kept: the lock's creation block, where it was open.
      const openAt = Math.max(Number(rec.qvlr_open_at ?? 0), Number(rec.qvlr_from ?? 0));
      const news = lock !== null || height > openAt;
      if (lock) rec.qvlr_open_at = Math.max(openAt, height);
      if (!lock && news && time < timeout) {
        done(rec, `received ${C.fmtUnits(rec.ticket.qvlr_amount)} QVLR`);
        return;
      }
      if (news && time >= timeout) {
        rec.state = 'refund_wait';
        log(rec, lock ? 'WARNING: the claim did not go through before the timeout'
          : 'WARNING: the QVLR lock was settled only after its timeout; this device cannot prove your claim took it');
        return;
      }
      rec.status = 'QVLR claim sent; waiting until a block this device verifies shows it.';
      if (nowS() - Number(rec.claim_sent ?? 0) >= CLAIM_AGAIN_S) {
        const secret = secrets.get(rec.hash);
        if (!secret) throw new Error('the secret is not open; unlock the wallet that started this swap');
        await claim(rec, secret, st, 'QVLR claim (again)');
      }
    },
    async refund(rec) { await refundState(rec); },
    async refund_wait(rec) { await refundState(rec); },
  },
  participant: {
    async requested() {},
    async accepted(rec, st) {
      const t = rec.ticket;
      await onChain(t.eth.chain_id);
      const l = await readLock(t);
      if (l.state === 0) {
        rec.status = 'Waiting for the maker\'s ETH lock to appear.';
        return;
      }
      const why = l.state !== 1 ? 'the ETH lock is not open'
        : l.recipient !== rec.request_offer.eth.address ? 'the ETH lock does not pay you'
          : l.hashlock !== rec.hash ? 'the ETH lock has another hash'
            : l.amount < BigInt(t.ext_amount) ? 'the ETH lock holds less than promised'
              : l.token !== ZERO_ADDRESS ? 'the ETH lock holds a token'
                : l.timelock !== BigInt(t.eth.timelock) ? 'the ETH lock has another timelock' : '';
      if (why) {
        done(rec, 'rejected, nothing locked: ' + why);
        return;
      }
      // Confirmations count from the block Ethereum names for the lock, not
      // from the one the maker wrote in the ticket.
      const ev = (await lockedLogs(t.eth.contract, [t.eth.id], 0))[0];
      if (!ev) {
        rec.status = 'Maker\'s ETH lock found; waiting for its Locked event.';
        return;
      }
      const block = Number(BigInt(ev.blockNumber));
      if (rec.eth_block !== block) {
        if (block !== Number(t.eth.block)) log(rec, `the ticket names block ${String(t.eth.block)}; Ethereum says ${block}`);
        rec.eth_block = block;
      }
      const tip = await ethTip();
      const confirmations = tip.number + 1 - block;
      const need = Number(t.policy.ext_confirmations);
      if (confirmations < need) {
        rec.status = `Maker's ETH lock found; waiting for ${need} confirmations (${Math.max(0, confirmations)}).`;
        return;
      }
      const window = t.eth.timelock - tip.timestamp - Number(t.policy.gap);
      if (window < Number(t.policy.qvlr_min_window)) {
        done(rec, 'aborted: the maker\'s ETH lock is too close to its timeout; nothing was locked');
        return;
      }
      const timeout = chainMs(st) + Math.min(window * 1000, MAX_QVLR_WINDOW_MS);
      const kind = JSON.stringify({ type: 'htlc_lock', recipient: t.qvlr_recipient, amount: t.qvlr_amount,
        hash_sha256: rec.hash, timeout_ms: timeout });
      // The swap's one lock: every sending of it is these bytes, at this nonce, so that it can land once at most.
      onSwapChain(rec, st);
      rec.qvlr_tx = await C.signTx(kind);
      rec.state = 'locking';
      rec.qvlr_timeout = timeout;
      rec.qvlr_sent_height = st.height;
      rec.status = 'Locking your QVLR…';
      log(rec, `ETH lock confirmed (${confirmations} blocks); locking QVLR until ${new Date(timeout).toLocaleString()}`);
      await sendLock(rec, 'QVLR lock');
    },
    // Waits for the user (try the lock again, or cancel the swap), and for
    // the refused lock in case it lands after all.
    async lock_refused(rec) {
      if (await watchLock(rec)) log(rec, 'the refused QVLR lock landed after all');
    },
    // Cancelled after a refusal: the lock is not sent again, but a lock that
    // lands after all is still the user's, so the page watches for it as long
    // as the maker's ether lock runs.
    async cancelled(rec) {
      if (await watchLock(rec)) {
        log(rec, 'the refused QVLR lock landed after all; the swap goes on');
        return;
      }
      const t = rec.ticket;
      await onChain(t.eth.chain_id);
      if ((await ethTip()).timestamp >= t.eth.timelock) done(rec, 'cancelled after the node refused your QVLR lock; nothing was locked');
    },
    async locking(rec) {
      const found = await watchLock(rec);
      if (found) return;
      if (found === null) {
        rec.status = 'Your QVLR lock is held by your vault delay; it opens when the delay ends.';
        return;
      }
      if (rec.qvlr_tx && nowS() - Number(rec.lock_sent ?? 0) >= CLAIM_AGAIN_S) {
        await sendLock(rec, 'QVLR lock (again)');
        if (rec.state !== 'locking') return;
      }
      rec.status = rec.lock_unclear
          ? `Your QVLR lock may have been locked: the node's answer was unclear (${rec.lock_unclear}). This page ` +
            'looks for it on the chain and sends the same lock again; it cannot lock twice.'
          : 'Waiting for your QVLR lock to be final.';
    },
    // The node's "claimed" carries the secret, which proves itself. Its
    // "refunded" is not taken: a node in league with the maker could hide the
    // claim so that the page stops looking for the secret. A refund counts
    // only on proofs: the lock open in a verified block at or past its
    // timeout (from there no claim can take it: a claim needs a block before
    // the timeout), then gone in a later verified block, with the refund in
    // the wallet's balance proven there.
    async qvlr_locked(rec, st) {
      const from = Math.max(Number(rec.qvlr_from ?? 1), Number(rec.qvlr_seen ?? 0) - 1);
      // A node that cannot say how the lock ended may still serve the proofs below.
      /** @type {any} */
      let a = {};
      let failed = null;
      try {
        a = await node(`/htlc/${rec.qvlr_id}?from_height=${from}`);
      } catch (e) {
        failed = e;
      }
      if (a.status === 'claimed') {
        if (!/^[0-9a-f]{64}$/.test(String(a.preimage)) || (await sha256hex(a.preimage)) !== rec.hash) throw new Error('bad preimage');
        learnt(rec, String(a.preimage));
        return;
      }
      const { lock, time, height } = await provenLock(rec, rec.qvlr_id, st);
      if (lock) {
        if (lock.sender !== C.getAddr() || lock.hash_sha256 !== rec.hash) {
          throw new Error(`QVLR lock ${rec.qvlr_id} is not this swap's`);
        }
        rec.qvlr_seen = Math.max(Number(rec.qvlr_seen ?? 0), height);
        const timeout = Number(lock.timeout_ms);
        if (time < timeout) {
          rec.status = `QVLR locked; waiting for the maker to claim it (${fmtLeft((timeout - Math.max(time, chainMs(st))) / 1000)} left).`;
          return;
        }
        rec.qvlr_past = { height, balance: (await provenBalance(rec, st, height)).toString() };
        rec.status = 'The maker didn\'t claim in time: refunding your QVLR.';
        if (nowS() - Number(rec.refund_sent ?? 0) >= CLAIM_AGAIN_S) {
          const tx = await C.signTx(JSON.stringify({ type: 'htlc_refund', id: rec.qvlr_id }), 10, settleTip(st));
          // The most the refund costs this wallet, which its proven balance may lack.
          rec.refund_cost = String(BigInt(rec.refund_cost ?? 0) > txCost(tx) ? BigInt(rec.refund_cost ?? 0) : txCost(tx));
          rec.refund_sent = nowS();
          save(rec);
          await C.submit(tx, 'QVLR refund');
          log(rec, 'QVLR refund sent');
        }
        return;
      }
      const past = rec.qvlr_past;
      if (past && height > Number(past.height)) {
        const balance = await provenBalance(rec, st, height);
        if (balance + BigInt(rec.refund_cost ?? 0) >= BigInt(past.balance) + BigInt(rec.ticket.qvlr_amount)) {
          done(rec, 'QVLR refunded to you');
          return;
        }
        rec.status = 'Your QVLR lock is gone, but the refund does not show in your proven balance; still looking for ' +
          'the maker\'s claim (its secret).';
        return;
      }
      if (failed) throw failed;
      if (a.status === 'settled') throw new Error(SETTLED);
      rec.status = a.status === 'refunded'
        ? 'The node says your QVLR lock was refunded, but this device cannot prove it; still looking for the maker\'s ' +
          'claim (its secret).'
        : 'A verified block shows no open QVLR lock of yours; looking for the maker\'s claim (its secret).';
    },
    async claim_eth(rec) {
      const t = rec.ticket;
      await onChain(t.eth.chain_id);
      const l = await readLock(t);
      if (l.state === 2) {
        done(rec, 'received ' + fmtWei(t.ext_amount));
        return;
      }
      if (l.state === 3) {
        done(rec, 'LOST: the ETH was refunded to the maker before your claim');
        return;
      }
      const tip = await ethTip();
      rec.action = 'Claim my ETH';
      rec.status = `Claim your ETH now (${fmtLeft(t.eth.timelock - tip.timestamp)} left). Anyone can submit the claim for ` +
        'you; the ETH always goes to your address.';
    },
  },
});

/** @param {any} rec @param {string} secret @param {any} st @param {string} what */
async function claim(rec, secret, st, what) {
  onSwapChain(rec, st);
  const kind = JSON.stringify({ type: 'htlc_claim', id: rec.qvlr_id, preimage: secret });
  rec.claim_sent = nowS();
  save(rec);
  await C.submit(await C.signTx(kind, 10, settleTip(st)), what);
  log(rec, `${what} sent`);
}

/**
 * The most a signed transaction can cost its payer: its fee cap per byte
 * times its size, and its tip.
 * @param {string} tx
 */
function txCost(tx) {
  const cap = /"max_fee_per_byte":(\d+)/.exec(tx)?.[1] ?? '0';
  const tip = /"tip":"?(\d+)/.exec(tx)?.[1] ?? '0';
  return BigInt(cap) * BigInt(C.w.tx_size(tx)) + BigInt(tip);
}

/**
 * Sends the seller's one signed lock (again). A definitive refusal of it
 * ends in `lock_refused`; any other failure leaves the swap looking for the
 * lock, which may have been taken, and sending the same bytes again.
 * @param {any} rec @param {string} what
 */
async function sendLock(rec, what) {
  rec.lock_sent = nowS();
  save(rec);
  try {
    await C.submit(rec.qvlr_tx, what);
  } catch (e) {
    const why = errText(e).slice(0, 160);
    if (definitiveRefusal(why)) {
      lockRefused(rec, why);
    } else {
      rec.lock_unclear = why;
      log(rec, `${what}: the node's answer was unclear (${why}); it may have been locked`);
    }
    return;
  }
  delete rec.lock_unclear;
  log(rec, `${what} sent`);
}

/**
 * Looks on the chain for the seller's own lock (or the maker's claim of it,
 * which the scan may show before the lock was ever seen open): true when the
 * swap moved on, null when only a lock held by the vault delay is there.
 * @param {any} rec
 * @returns {Promise<boolean | null>}
 */
async function watchLock(rec) {
  const since = Number(rec.qvlr_scan ?? rec.qvlr_sent_height ?? 1) || 1;
  const a = await node(`/htlcs?hash=${rec.hash}&claimed_since=${since}`);
  if (a.scanned_to === null || a.scanned_to === undefined) throw new Error('the node is too old for swaps; upgrade it');
  rec.qvlr_scan = Math.max(1, Number(a.scanned_to) - 1);
  const c = Array.isArray(a.claimed) ? a.claimed[0] : null;
  if (c && /^[0-9a-f]{64}$/.test(String(c.preimage)) && (await sha256hex(c.preimage)) === rec.hash) {
    learnt(rec, String(c.preimage));
    return true;
  }
  const me = C.getAddr();
  const open = (Array.isArray(a.open) ? a.open : []).find((/** @type {any} */ l) => l?.sender === me && l.hash_sha256 === rec.hash);
  if (open && Number.isSafeInteger(open.id)) {
    rec.state = 'qvlr_locked';
    rec.action = null;
    rec.qvlr_id = open.id;
    rec.qvlr_from = Number(open.created_height);
    rec.qvlr_timeout = Number(open.timeout_ms);
    rec.status = 'QVLR locked; waiting for the maker to claim it.';
    log(rec, `QVLR lock ${open.id} open (block ${open.created_height})`);
    return true;
  }
  return (Array.isArray(a.delayed_by_vault) ? a.delayed_by_vault : []).some((/** @type {any} */ d) => d?.sender === me)
    ? null : false;
}

/**
 * The node refused the seller's QVLR lock: nothing is locked on either side
 * that the user could lose, and the page says why and what can be done.
 * @param {any} rec @param {string} why
 */
function lockRefused(rec, why) {
  rec.state = 'lock_refused';
  rec.action = 'Try the lock again';
  rec.status = `The node refused your QVLR lock: ${why}. Nothing of yours is locked (this page still watches for ` +
    'the lock in case it lands after all). Fix the cause (for example, add QVLR to cover the amount and the fee) and ' +
    'try the lock again while the maker\'s ETH lock runs, or cancel this swap: the maker takes its ETH back after its ' +
    'timelock. Trying again sends the same lock, which cannot lock twice.';
  log(rec, `QVLR lock refused: ${why}`);
}

/** The user's answer to a refused lock. @param {any} rec @param {'retry' | 'cancel'} what */
function afterRefusal(rec, what) {
  if (rec.state !== 'lock_refused') return;
  if (what === 'cancel') {
    if (!confirm('Cancel this swap? Your refused QVLR lock is not sent again; the maker takes its ETH back after its ' +
      'timelock.')) return;
    rec.state = 'cancelled';
    rec.action = null;
    rec.status = 'Cancelled: your refused QVLR lock is not sent again. This page watches for it until the maker\'s ETH ' +
      'lock ends, in case it lands after all.';
    log(rec, 'cancelled by you after the refusal');
  } else if (rec.qvlr_tx) {
    // The same signed lock, at its nonce: if the refused one lands after all, this one cannot too.
    rec.state = 'locking';
    rec.action = null;
    rec.lock_sent = 0;
    rec.status = 'Sending your QVLR lock again…';
    log(rec, 'the QVLR lock is tried again');
  } else {
    // A refusal stored before the signed lock was kept.
    // The ETH lock, its confirmations and the window are checked again before the lock is sent.
    rec.state = 'accepted';
    rec.action = null;
    rec.status = 'Checking the maker\'s ETH lock…';
    log(rec, 'the QVLR lock is tried again');
  }
  save(rec);
  draw();
  void tick();
}

/** @param {any} rec @param {string} preimage */
function learnt(rec, preimage) {
  rec.preimage = preimage;
  rec.state = 'claim_eth';
  rec.action = 'Claim my ETH';
  rec.status = 'The maker claimed your QVLR. Claim your ETH now.';
  log(rec, 'the maker claimed the QVLR; secret learnt');
}

/** @param {any} rec */
async function refundState(rec) {
  const t = rec.ticket;
  await onChain(t.eth.chain_id);
  const l = await readLock(t);
  if (l.state === 3) {
    done(rec, 'ETH refunded to you');
    return;
  }
  if (l.state === 2) {
    done(rec, 'the maker claimed the ETH');
    return;
  }
  const tip = await ethTip();
  if (tip.timestamp < t.eth.timelock) {
    rec.action = null;
    rec.status = `Your ETH can be refunded in ${fmtLeft(t.eth.timelock - tip.timestamp)}.`;
    return;
  }
  rec.state = 'refund';
  rec.action = 'Refund my ETH';
  rec.status = 'Take your ETH back.';
}

/** Opens the secrets of this wallet's swaps, and moves a plain stored secret into its sealed form. */
async function openSecrets() {
  const keyJson = C.getKey();
  if (!keyJson) {
    secrets.clear();
    return;
  }
  for (const rec of records) {
    if (rec.role !== 'initiator' || secrets.has(rec.hash)) continue;
    if (typeof rec.secret === 'string' && /^[0-9a-f]{64}$/.test(rec.secret)) {
      secrets.set(rec.hash, rec.secret);
      rec.secret_enc = await sealSecret(keyJson, rec.hash, rec.secret);
      delete rec.secret;
      save(rec);
    } else if (rec.secret_enc && rec.state !== 'done') {
      try {
        secrets.set(rec.hash, await openSecret(keyJson, rec.hash, rec.secret_enc));
      } catch {
        // shown when the step needs it
      }
    }
  }
}

/** @param {any} rec */
async function runOne(rec) {
  const step = STEPS[rec.role]?.[rec.state];
  if (!step) return;
  try {
    const st = await status();
    await step(rec, st);
  } catch (e) {
    rec.status = 'Waiting: ' + errText(e);
  }
  save(rec);
}

async function tick() {
  if (busy || !C.getKey() || !C.getStatus()) {
    if (!C.getKey()) secrets.clear();
    return;
  }
  busy = true;
  try {
    records = stored();
    await openSecrets();
    for (const rec of records.slice()) if (rec.state !== 'done' && !inHand.has(rec.hash)) await runOne(rec);
  } finally {
    busy = false;
    draw();
  }
}

/** A button's Ethereum call, then a pass of the steps. @param {any} rec @param {'claim' | 'refund'} what */
async function ethAction(rec, what) {
  if (inHand.has(rec.hash)) return;
  inHand.add(rec.hash);
  try {
    await ethCall(rec, what);
  } catch (e) {
    inHand.delete(rec.hash);
    throw e;
  }
}

/** @param {any} rec @param {'claim' | 'refund'} what */
async function ethCall(rec, what) {
  const account = await ethAccount();
  const t = rec.ticket;
  const data = what === 'claim' ? abiClaim(t.eth.id, rec.preimage) : abiRefund(t.eth.id);
  const tx = await ethSend(t.eth.chain_id, { from: account, to: t.eth.contract, data, value: '0x0' });
  log(rec, `${what === 'claim' ? 'ETH claim' : 'ETH refund'} sent: ${tx}`);
  rec.action = null;
  rec.status = what === 'claim' ? 'Claim sent; waiting for it to be mined.' : 'Refund sent; waiting for it to be mined.';
  save(rec);
  draw();
  try {
    await waitReceipt(tx);
  } finally {
    inHand.delete(rec.hash);
    await tick();
  }
}

// ----- drawing

function title(/** @type {any} */ rec) {
  const amount = rec.ticket ? C.fmtUnits(rec.ticket.qvlr_amount)
    : C.fmtUnits(String(rec.request?.max_units ?? '0'));
  const wei = rec.ticket ? fmtWei(rec.ticket.ext_amount) : 'ETH';
  return `${rec.role === 'initiator' ? 'Buy' : 'Sell'} ${amount} QVLR for ${wei}`;
}

function draw() {
  const list = document.getElementById('swap-list');
  if (!list) return;
  const view = records.slice().reverse();
  const sig = JSON.stringify(view.map((r) => [r.hash, r.state, r.status, r.action, r.log?.length, r.ticket?.eth?.id]));
  if (sig === drawn) return;
  drawn = sig;
  const live = records.filter((r) => r.state !== 'done').length;
  /** @type {HTMLElement} */ (document.getElementById('swap-live')).textContent =
    `${live} in progress. Keep this page open (or come back) until each one says Done.`;
  if (!view.length) {
    list.replaceChildren(el('p', { class: 'muted', text: 'No swaps yet.' }));
    return;
  }
  list.replaceChildren(...view.map((rec) => {
    const card = el('div', { class: 'item swap' });
    card.dataset.hash = rec.hash;
    card.dataset.state = rec.state;
    const what = el('div', { class: 'what' }, [el('strong', { text: title(rec) }),
      el('div', { class: 'swap-status', text: String(rec.status ?? '') })]);
    card.append(what);
    const row = el('div', { class: 'actions' });
    if (rec.action === 'Refund my ETH') row.append(button('Refund my ETH', () => ethAction(rec, 'refund')));
    if (rec.action === 'Claim my ETH') row.append(button('Claim my ETH', () => ethAction(rec, 'claim')));
    if (rec.state === 'lock_refused') {
      row.append(button('Try the lock again', () => afterRefusal(rec, 'retry')),
        button('Cancel this swap', () => afterRefusal(rec, 'cancel')));
    }
    if (rec.role === 'initiator' && rec.state === 'locked') row.append(button('Ticket for the maker', () => downloadTicket(rec)));
    if (rec.state === 'requested') {
      row.append(button('Request file', () => C.download(`swap-request-${rec.hash}.json`, rec.request_offer)),
        button('Load the maker\'s ticket', () => pickTicket(rec.hash)));
    }
    const details = el('details', {}, [el('summary', { text: 'Details' })]);
    details.append(el('pre', { text: (rec.log ?? []).join('\n') }));
    what.append(details);
    if (row.childNodes.length) card.append(row);
    return card;
  }));
}

/** @type {string | null} */
let ticketFor = null;
function pickTicket(/** @type {string} */ id) {
  ticketFor = id;
  const f = /** @type {HTMLInputElement} */ (document.getElementById('swap-ticket-file'));
  f.value = '';
  f.click();
}

/** An address as its owner reads it on this network. @param {unknown} hex */
function shown(hex) {
  try {
    return C.w.display_address(String(hex), String(C.getStatus()?.chain_id ?? ''));
  } catch {
    return String(hex);
  }
}

function showOffer(/** @type {any} */ o) {
  const out = /** @type {HTMLElement} */ (document.getElementById('swap-offer-out'));
  const sells = o.side === 'sell_qvlr';
  const price = priceOf(o.price);
  const amount = /** @type {HTMLInputElement} */ (el('input', { id: 'swap-amount' }));
  amount.placeholder = `${String(o.min_qvlr)} to ${String(o.max_qvlr)}`;
  const quote = el('div', { id: 'swap-quote', class: 'muted' });
  const requote = () => {
    try {
      const wei = extAmount(C.toUnits(amount.value), price);
      quote.textContent = `${sells ? 'You pay' : 'You receive'} ${fmtWei(wei)} (plus Ethereum gas).`;
    } catch {
      quote.textContent = '';
    }
  };
  amount.addEventListener('input', requote);
  const note = sells
    ? 'How this protects you: the ETH can only be claimed by revealing a secret that this page keeps until the ' +
      'maker\'s QVLR is locked (and proven on this chain), and it comes back to you after the ETH lock\'s lifetime.'
    : 'How this protects you: the maker locks ETH first; this page locks your QVLR only after checking that lock, ' +
      'with a timeout shorter by this page\'s own gap, and claims the ETH as soon as the maker claims.';
  out.replaceChildren(
    el('h3', { text: 'Valid offer' }),
    el('div', { text: `Signed by ${shown(o.qvlr_address)}; it ${sells ? 'sells' : 'buys'} QVLR at ` +
      `${fmtWei(price)} per QVLR, ${String(o.min_qvlr)} to ${String(o.max_qvlr)} QVLR, on Ethereum chain ${String(o.eth.chain_id)}.` }),
    el('label', { text: 'Amount (QVLR)' }), amount, quote,
    el('p', { class: 'note', text: note }),
    el('p', { class: 'note', text: 'Keep this page open (or come back) until the swap says Done. Your Ethereum wallet ' +
      'will ask you to approve each Ethereum step.' }),
    button(sells ? 'Lock ETH and start' : 'Create my request', () => (sells ? startBuy(amount.value) : startSell(amount.value)),
      'primary'),
  );
}

function bitcoinTab() {
  const base = API().base();
  const cmd = (/** @type {string} */ t) => el('pre', { text: t });
  return el('div', { id: 'swap-btc', class: 'hidden' }, [
    el('p', { text: 'Swaps with Bitcoin run in the separate swap program quorveler-swap, which signs the Bitcoin ' +
      'transactions and bumps their fees; the QVLR arrives in this wallet.' }),
    el('ol', {}, [
      el('li', { text: 'Download your key file (Backup) and keep it private.' }),
      el('li', {}, ['Make a Bitcoin key for refunds:', cmd('quorveler-swap btc-keygen --out my-btc.json --network testnet')]),
      el('li', {}, ['Buy from a maker\'s offer:', cmd(`quorveler-swap buy --offer offer.json --amount 10 --qvlr-key my.key.json ` +
        `--qvlr-rpc ${base} --btc-key my-btc.json --btc-rpc http://127.0.0.1:8332 --ticket-out ticket.json`)]),
      el('li', { text: 'Send the ticket file it writes to the maker and leave the program running: it claims the QVLR, ' +
        'or refunds the bitcoin after the timeout.' }),
    ]),
  ]);
}

/**
 * Builds the panel in `swap-root` and starts the step loop.
 * @param {SwapContext} ctx
 */
export function mount(ctx) {
  C = ctx;
  const root = /** @type {HTMLElement} */ (document.getElementById('swap-root'));
  const file = /** @type {HTMLInputElement} */ (el('input', { id: 'swap-ticket-file', class: 'hidden' }));
  file.type = 'file';
  file.accept = '.json,application/json';
  file.addEventListener('change', () => {
    const f = file.files?.[0];
    const id = ticketFor;
    if (!f || !id) return;
    f.text().then((text) => {
      let t;
      try {
        t = JSON.parse(text);
      } catch {
        throw new Error('That is not an Ethereum swap ticket.');
      }
      return loadTicket(id, t);
    }).catch((e) => C.msg(errText(e), 'bad'));
  });
  const offerText = /** @type {HTMLTextAreaElement} */ (el('textarea', { id: 'swap-offer' }));
  offerText.placeholder = 'Paste a maker\'s offer (JSON)';
  offerText.rows = 5;
  const ethTab = el('div', { id: 'swap-eth' }, [
    el('label', { text: 'Maker\'s offer' }), offerText,
    button('Check offer', async () => {
      offer = null;
      /** @type {HTMLElement} */ (document.getElementById('swap-offer-out')).replaceChildren();
      offer = await examine(offerText.value);
      showOffer(offer);
      C.msg('');
    }),
    el('div', { id: 'swap-offer-out' }),
  ]);
  const btc = bitcoinTab();
  const wizard = el('div', { id: 'swap-wizard', class: 'hidden' });
  const tabs = el('div', { class: 'row' }, [
    button('Ethereum (in this browser)', () => { ethTab.classList.remove('hidden'); btc.classList.add('hidden'); }),
    button('Bitcoin (swap app)', () => { btc.classList.remove('hidden'); ethTab.classList.add('hidden'); }),
  ]);
  wizard.append(tabs, ethTab, btc);
  root.replaceChildren(
    el('p', { id: 'swap-live', class: 'muted' }),
    el('div', { class: 'row' }, [
      button('New swap', () => { wizard.classList.toggle('hidden'); }),
      button('Download swap backup', () => C.download(`quorveler-swaps-${Date.now()}.json`, stored())),
    ]),
    file, wizard, el('div', { id: 'swap-list', class: 'list' }));
  records = stored();
  draw();
  setInterval(() => { tick().catch(() => {}); }, TICK_MS);
}
