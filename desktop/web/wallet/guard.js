// @ts-check
// What every page checks in a node's answers before using them. A node is
// never trusted: its texts reach markup only through `esc`, its numbers only
// through `fmtNum`, and its /status only after `checkStatus`. This module is
// pure (no DOM, no storage, no network), so the pages and `node --test` share it.

/**
 * A network built into the app: its genesis hash and the unbonding period
 * the light client trusts, and what authenticates its start without any
 * node's word: the genesis time and the hash of the genesis validator set
 * (the set that signs block 1), and the network profile's checkpoint with
 * its block time when it has one. A retired network may lack the last three.
 * @typedef {{genesis_hash: string, unbonding_ms: number, genesis_time_ms?: number,
 *   genesis_validators_hash?: string, checkpoint?: {height: number, hash: string, time_ms: number}}} KnownChain
 */
/** @typedef {{chain_id: string, genesis_hash: string, pinned_ms?: number}} NetworkPin */
/**
 * A /status answer that passed `checkStatus`.
 * @typedef {{chain_id: string, genesis_hash: string, height: number, base_fee_per_byte: number,
 *   last_block_hash?: string, last_block_time_ms?: number, active_validators?: number,
 *   params?: {unbonding_ms?: number}} & Record<string, unknown>} Status
 */

/** The longest unbonding period taken from a node for a chain not built in: 21 days. */
export const TOFU_MAX_UNBONDING_MS = 1_814_400_000;
/** The highest fee per byte the wallet ever signs, whatever a node reports. */
export const MAX_FEE_PER_BYTE = 10_000;

/**
 * The networks whose identity is built into the app: chain id to the
 * expected genesis hash, the unbonding period the light client trusts and
 * the anchor its first pin starts from. The build fills it in from the
 * app's network profile (desktop/network).
 * @type {Readonly<Record<string, Readonly<KnownChain>>>}
 */
export const KNOWN_CHAINS = freezeChains(/* KNOWN_CHAINS: filled in by the asset build */ {});

/**
 * @param {Record<string, KnownChain>} table
 * @returns {Readonly<Record<string, Readonly<KnownChain>>>}
 */
function freezeChains(table) {
  /** @type {Record<string, Readonly<KnownChain>>} */
  const out = Object.create(null);
  for (const [id, c] of Object.entries(table)) {
    out[id] = Object.freeze({ ...c, ...(c.checkpoint ? { checkpoint: Object.freeze({ ...c.checkpoint }) } : {}) });
  }
  return Object.freeze(out);
}

/**
 * The built-in entry of a chain id, or undefined; never an inherited member
 * ("constructor", "__proto__" are chain ids like any other).
 * @param {unknown} chainId
 * @param {Readonly<Record<string, Readonly<KnownChain>>>} [known]
 * @returns {Readonly<KnownChain> | undefined}
 */
export function knownChain(chainId, known = KNOWN_CHAINS) {
  return typeof chainId === 'string' && Object.prototype.hasOwnProperty.call(known, chainId)
    ? known[chainId]
    : undefined;
}

const ESCAPES = /** @type {Record<string, string>} */ ({
  '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
});

/**
 * Any value as text safe inside markup and quoted attributes.
 * @param {unknown} v
 * @returns {string}
 */
export function esc(v) {
  let s;
  try {
    s = String(v);
  } catch {
    s = '?';
  }
  return s.replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

/**
 * A value as a number in the user's locale, or "?" when it is not a finite
 * number (a decimal text counts as its number).
 * @param {unknown} v
 * @returns {string}
 */
export function fmtNum(v) {
  if (typeof v === 'bigint') return v.toLocaleString();
  let n = NaN;
  if (typeof v === 'number') n = v;
  else if (typeof v === 'string' && /^-?\d+(\.\d+)?$/.test(v)) n = Number(v);
  return Number.isFinite(n) ? n.toLocaleString() : '?';
}

/** @param {unknown} v */
const safeCount = (v) => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;
/** @param {unknown} v */
const hex64 = (v) => typeof v === 'string' && /^[0-9a-f]{64}$/.test(v);

/**
 * The answer of /status, unchanged, once it has the shape the pages rely
 * on; otherwise throws naming the first test that failed.
 * @param {unknown} s
 * @returns {Status}
 */
export function checkStatus(s) {
  /** @param {string} what */
  const bad = (what) => new Error(`The node sent an invalid /status (${what}). Don't trust this node.`);
  if (typeof s !== 'object' || s === null || Array.isArray(s)) throw bad('not an object');
  const o = /** @type {Record<string, unknown>} */ (s);
  if (typeof o.chain_id !== 'string' || !/^[A-Za-z0-9._-]{1,64}$/.test(o.chain_id)) throw bad('chain_id');
  if (!hex64(o.genesis_hash)) throw bad('genesis_hash');
  if (!safeCount(o.height)) throw bad('height');
  if (!safeCount(o.base_fee_per_byte)) throw bad('base_fee_per_byte');
  if ('last_block_hash' in o && !hex64(o.last_block_hash)) throw bad('last_block_hash');
  if ('last_block_time_ms' in o && !safeCount(o.last_block_time_ms)) throw bad('last_block_time_ms');
  if ('active_validators' in o && !safeCount(o.active_validators)) throw bad('active_validators');
  if ('params' in o) {
    const p = o.params;
    if (typeof p !== 'object' || p === null) throw bad('params');
    const q = /** @type {Record<string, unknown>} */ (p);
    if ('unbonding_ms' in q && !safeCount(q.unbonding_ms)) throw bad('params');
  }
  return /** @type {Status} */ (s);
}

/**
 * Why this node's network must not be used, or null.
 * @param {Status} status
 * @param {NetworkPin | null | undefined} pin
 * @param {Readonly<Record<string, Readonly<KnownChain>>>} [known]
 * @returns {string | null}
 */
export function chainProblem(status, pin, known = KNOWN_CHAINS) {
  const built = knownChain(status.chain_id, known);
  if (built && built.genesis_hash !== status.genesis_hash) {
    return `This node says it is on ${status.chain_id}, but its genesis (${status.genesis_hash.slice(0, 12)}…) ` +
      `is not that network's (${built.genesis_hash.slice(0, 12)}…). It may be a fake or a reset network.`;
  }
  if (pin && (pin.chain_id !== status.chain_id || pin.genesis_hash !== status.genesis_hash)) {
    return `This wallet is pinned to network ${pin.chain_id} (genesis ${String(pin.genesis_hash).slice(0, 12)}…), ` +
      `but this node is on ${status.chain_id} (genesis ${status.genesis_hash.slice(0, 12)}…).`;
  }
  return null;
}

/**
 * The light client's trusting period: two thirds of the unbonding period,
 * built in for a known chain, else the node's (capped) on first use.
 * @param {Status} status
 * @param {Readonly<Record<string, Readonly<KnownChain>>>} [known]
 * @returns {{ms: number, pinned: boolean}}
 */
export function trustingPeriod(status, known = KNOWN_CHAINS) {
  const built = knownChain(status.chain_id, known);
  if (built) return { ms: Math.floor((built.unbonding_ms * 2) / 3), pinned: true };
  const u = status.params?.unbonding_ms;
  const ms = typeof u === 'number' && Number.isSafeInteger(u) && u > 0
    ? Math.min(u, TOFU_MAX_UNBONDING_MS)
    : TOFU_MAX_UNBONDING_MS;
  return { ms: Math.floor((ms * 2) / 3), pinned: false };
}
