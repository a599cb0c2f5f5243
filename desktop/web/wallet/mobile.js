// @ts-check
// The wallet page's light client, alerts and install help. The page follows
// the chain's headers itself from a checkpoint with the wallet module, and
// proves the user's balance and the owners of names against a header it
// verified; it watches accounts for delayed payments, protection changes and
// key recoveries, and offers to cancel them while there is time.
//
// Nothing here trusts the node: texts reach the page as text nodes, numbers
// through `fmtNum`, /status only after `checkStatus`. The answers the wallet
// module checks (headers, commits, validator sets, proofs) are read with
// `parseExact`, which keeps every integer exact (a plain JSON.parse rounds
// anything above 2^53), and handed to the module as `stringifyExact` writes
// them. Only the cancel buttons need the key; they ask the wallet page.
//
// The pure functions come first and are exported for `node --test`.
import { chainProblem, checkStatus, fmtNum, knownChain, trustingPeriod } from './guard.js';
import { deviceOf } from '../assets/site.js';
// The page's element helper and time limit; wallet.js is the page that loads this script (the same module instance).
import { el, limited, networkPin, NODE_TIMEOUT_MS } from './wallet.js';

export const LIGHT_KEY = 'quorvel.light.v2';
export const SEEN_KEY = 'quorvel.alerts.seen.v1';
export const SENT_KEY = 'quorvel.sent.v1';
export const WATCH_KEY = 'quorvel.watch.v1';
export const DISMISS_KEY = 'quorvel.install.dismissed';
export const SYNC_MS = 8_000;
export const ALERT_MS = 15_000;
export const SEEN_MAX = 500;
export const WATCH_MAX = 20;
export const SENT_KEEP_MS = 90 * 86_400_000;
const MAX_DEPTH = 64;

// ------------------------------------------------------------------ exact JSON

const WS = /[ \t\n\r]*/y;
const STR = /"(?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"/y;
const NUM = /-?(?:0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/y;

/**
 * JSON text to values, with every integer exact: a safe integer is a
 * number, a larger one a BigInt; other numbers are numbers. Nesting is
 * limited to 64 levels. Throws "not valid JSON at position {}".
 * @param {string} text
 * @returns {any}
 */
export function parseExact(text) {
  const t = String(text);
  let i = 0;
  const fail = () => new Error(`not valid JSON at position ${i}`);
  /** @param {RegExp} re */
  const match = (re) => {
    re.lastIndex = i;
    return re.exec(t);
  };
  const ws = () => {
    WS.lastIndex = i;
    WS.exec(t);
    i = WS.lastIndex;
  };
  /** @param {number} depth @returns {any} */
  const value = (depth) => {
    if (depth >= MAX_DEPTH) throw fail();
    ws();
    const c = t[i];
    if (c === '{' || c === '[') {
      const obj = c === '{';
      /** @type {any} */
      const out = obj ? {} : [];
      i++;
      ws();
      if (t[i] === (obj ? '}' : ']')) {
        i++;
        return out;
      }
      for (;;) {
        if (obj) {
          ws();
          const k = match(STR);
          if (!k) throw fail();
          i += k[0].length;
          ws();
          if (t[i] !== ':') throw fail();
          i++;
          // A member named "__proto__" is data, as JSON.parse makes it.
          Object.defineProperty(out, JSON.parse(k[0]), { value: value(depth + 1), enumerable: true, writable: true,
            configurable: true });
        } else {
          out.push(value(depth + 1));
        }
        ws();
        if (t[i] === ',') {
          i++;
          continue;
        }
        if (t[i] === (obj ? '}' : ']')) {
          i++;
          return out;
        }
        throw fail();
      }
    }
    if (c === '"') {
      const m = match(STR);
      if (!m) throw fail();
      i += m[0].length;
      return JSON.parse(m[0]);
    }
    for (const [word, v] of /** @type {[string, any][]} */ ([['true', true], ['false', false], ['null', null]])) {
      if (t.startsWith(word, i)) {
        i += word.length;
        return v;
      }
    }
    const m = match(NUM);
    if (!m) throw fail();
    i += m[0].length;
    if (m[1] === undefined && m[2] === undefined) {
      const n = Number(m[0]);
      return Number.isSafeInteger(n) ? n : BigInt(m[0]);
    }
    return Number(m[0]);
  };
  const v = value(0);
  ws();
  if (i !== t.length) throw fail();
  return v;
}

/**
 * Values to compact JSON text, BigInts as their digits.
 * @param {any} v
 * @returns {string}
 */
export function stringifyExact(v) {
  if (typeof v === 'bigint') return v.toString();
  if (Array.isArray(v)) return '[' + v.map(stringifyExact).join(',') + ']';
  if (v !== null && typeof v === 'object') {
    return '{' + Object.entries(v).map(([k, x]) => JSON.stringify(k) + ':' + stringifyExact(x)).join(',') + '}';
  }
  return JSON.stringify(v) ?? 'null';
}

// ------------------------------------------------------------------ texts

/**
 * The time left until `at`.
 * @param {number} at
 * @param {number} now
 */
export function left(at, now) {
  const ms = at - now;
  if (!(ms > 0)) return 'due now';
  if (ms >= 48 * 3_600_000) return `in ${Math.round(ms / 86_400_000)} days`;
  if (ms >= 3_600_000) {
    const min = Math.round(ms / 60_000);
    return `in ${Math.floor(min / 60)} h ${min % 60} min`;
  }
  return `in ${Math.round(ms / 60_000)} min`;
}

/**
 * The time since `at`.
 * @param {number} at
 * @param {number} now
 */
export function ago(at, now) {
  const s = Math.max(0, now - at) / 1000;
  if (s < 60) return `${Math.round(s)}s ago`;
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86_400) return `${Math.round(s / 3600)} h ago`;
  return `${Math.round(s / 86_400)} days ago`;
}

// ------------------------------------------------------------------ alerts

/**
 * @typedef {{id: string, account: string, own: boolean, at: number | null, level: 'info' | 'warn' | 'bad',
 *   title: string, note: string, pid?: number, recovery?: boolean, fresh?: boolean}} Alert
 * @typedef {{to: string, amount: string, at: number, asset?: number}} Sent a payment started on this device;
 *   `asset` is the asset's id for an asset payment, absent for coins
 */

/**
 * The alerts of one account's answer.
 * @param {string} account 66 hex
 * @param {any} acct the node's account answer
 * @param {boolean} own whether it is the user's own account
 * @param {Sent[]} sent payments started on this device
 * @param {(units: string) => string} coins
 * @param {(hex: string) => string} short
 * @returns {Alert[]}
 */
export function alertsOf(account, acct, own, sent, coins, short) {
  /** @type {Alert[]} */
  const out = [];
  for (const p of Array.isArray(acct?.pending) ? acct.pending : []) {
    const a = p?.action ?? {};
    const type = String(a.type ?? '');
    const at = typeof p.execute_at_ms === 'number' ? p.execute_at_ms : null;
    const here = own && sentHere(type, a, sent);
    const title = type === 'transfer' ? `Delayed payment of ${coins(String(a.amount))} to ${short(String(a.to))}`
      : type === 'set_safety' ? 'Change to protection settings' : `Delayed ${type.replace(/_/g, ' ')}`;
    const note = here ? 'Started on this device.'
      : own ? "Not started on this device. If it wasn't you, cancel it." : "On an account you watch. If the owner didn't make it, cancel it.";
    out.push({ id: `p:${account}:${p.id}`, account, own, at, level: here ? 'info' : 'warn', title, note,
      pid: Number(p.id) });
  }
  const r = acct?.recovery;
  if (r && typeof r === 'object') {
    const n = Array.isArray(r.approvals) ? r.approvals.length : 0;
    const at = typeof r.execute_at_ms === 'number' ? r.execute_at_ms : null;
    out.push({ id: `r:${account}:${r.new_key_hash}`, account, own, at, level: 'bad', recovery: true,
      title: own ? 'Someone is replacing the key of your account' : 'Key recovery in progress on an account you watch',
      note: `${n} guardian approval${n === 1 ? '' : 's'} so far${at === null ? ' (not enough yet)' : ''}. ` +
        "If this isn't a recovery you asked for, cancel it." });
  }
  return out;
}

/**
 * Whether a delayed action is a payment started on this device: a coin
 * transfer matches only a coin payment, an asset transfer only a payment of
 * the same asset, each with the same recipient and amount.
 * @param {string} type
 * @param {any} a the pending action
 * @param {Sent[]} sent
 */
function sentHere(type, a, sent) {
  const asset = type === 'transfer' ? undefined : type === 'asset_transfer' ? a.asset : null;
  if (asset === null) return false;
  return sent.some((s) => s.to === a.to && s.amount === String(a.amount) && s.asset === asset);
}

/**
 * "bad" first, then by execution time, soonest first (no time last).
 * @param {Alert[]} list
 */
export function sortAlerts(list) {
  const rank = (/** @type {Alert} */ a) => (a.level === 'bad' ? 0 : 1);
  return [...list].sort((x, y) => rank(x) - rank(y) || (x.at ?? Infinity) - (y.at ?? Infinity));
}

/**
 * Marks the alerts not seen before as fresh; the seen list with their ids
 * added, its last 500 kept.
 * @param {Alert[]} alerts
 * @param {string[]} seen
 */
export function markFresh(alerts, seen) {
  const known = new Set(seen);
  const next = [...seen];
  for (const a of alerts) {
    a.fresh = !known.has(a.id);
    if (a.fresh) {
      known.add(a.id);
      next.push(a.id);
    }
  }
  return next.slice(-SEEN_MAX);
}

/**
 * The sent list with a payment added (entries older than 90 days dropped).
 * @param {Sent[]} list
 * @param {string} to
 * @param {string} amount
 * @param {number} now
 * @param {number | null} [asset] the asset's id for an asset payment
 */
export function addSent(list, to, amount, now, asset = null) {
  /** @type {Sent} */
  const entry = { to, amount: String(amount), at: now };
  if (asset !== null) entry.asset = asset;
  return [...list.filter((s) => now - s.at <= SENT_KEEP_MS), entry];
}

/**
 * The watch list with an address added, unless it is there already, is the
 * user's own, or the list is full.
 * @param {string[]} list
 * @param {string} hex
 * @param {string | null} own
 */
export function addWatch(list, hex, own) {
  if (list.includes(hex) || hex === own) return list;
  return [...list, hex].slice(0, WATCH_MAX);
}

// ------------------------------------------------------------------ bisection

/**
 * @typedef {{header: any, commit: any, hash?: string, height?: number}} HeaderAnswer
 * @typedef {{trusted: string, header: string}} Verified
 */

/**
 * Follows the chain from a trusted state to the tip by bisection: the tip
 * first; a "need-bisection" refusal pushes the midpoint; every header that
 * verifies becomes the trusted state at once (`save`, which may throw to
 * stop the walk). Returns the number of headers fetched (the tip's answer
 * included) and the verified record.
 * @param {{w: any, from: Verified, tip: HeaderAnswer, header: (h: number) => Promise<HeaderAnswer>,
 *   set: (hash: string) => Promise<string>, now: () => number, period: number,
 *   save: (v: Verified) => void}} o
 */
export async function bisect(o) {
  let cur = o.from;
  let trustedHeight = Number(parseExact(cur.trusted).height);
  const tipHeight = Number(o.tip.header.height);
  /** @type {Map<number, HeaderAnswer>} */
  const got = new Map([[tipHeight, o.tip]]);
  let fetched = 1;
  const stack = tipHeight > trustedHeight ? [tipHeight] : [];
  while (stack.length) {
    const h = stack[stack.length - 1];
    let ans = got.get(h);
    if (!ans) {
      ans = await o.header(h);
      fetched++;
      got.set(h, ans);
    }
    const hd = ans.header;
    const headerText = stringifyExact(hd);
    let next;
    try {
      next = o.w.light_verify(cur.trusted, headerText, stringifyExact(ans.commit), await o.set(hd.validators_hash),
        await o.set(hd.next_validators_hash), o.now(), o.period);
    } catch (e) {
      const m = e instanceof Error ? e.message : String(e);
      if (m.startsWith('need-bisection')) {
        const mid = Math.floor((trustedHeight + h) / 2);
        if (mid <= trustedHeight || mid >= h) throw new Error(`block ${h}: ${m}`);
        stack.push(mid);
        continue;
      }
      throw new Error(`block ${h}: ${m}`);
    }
    stack.pop();
    cur = { trusted: next, header: headerText };
    trustedHeight = h;
    o.save(cur);
  }
  return { fetched, verified: cur };
}

// ------------------------------------------------------------------ first pin

/**
 * @typedef {import('./guard.js').KnownChain} KnownChain
 * @typedef {'genesis' | 'built in' | 'first use'} StartingPoint
 */

/**
 * Where the first pin of a chain may start, in the order tried. A chain
 * built into the app starts from what the app carries, never from a node's
 * word: block 1 checked against the genesis validators while the genesis is
 * within the trusting period, then the carried checkpoint while its block
 * is; none of them when both are older (or the app carries neither). Any
 * other chain starts from the node's block 1 ("first use"). An age is
 * measured as the light client measures it: a time ahead of `now` is 0 old,
 * and exactly the period passes.
 * @param {Readonly<KnownChain> | undefined} built
 * @param {number} now
 * @param {number} periodMs
 * @returns {StartingPoint[]}
 */
export function startingPoints(built, now, periodMs) {
  if (!built) return ['first use'];
  const fresh = (/** @type {unknown} */ t) => typeof t === 'number' && Number.isSafeInteger(t) && now - t <= periodMs;
  /** @type {StartingPoint[]} */
  const out = [];
  if (/^[0-9a-f]{64}$/.test(String(built.genesis_validators_hash ?? '')) && fresh(built.genesis_time_ms)) out.push('genesis');
  if (built.checkpoint && fresh(built.checkpoint.time_ms)) out.push('built in');
  return out;
}

/**
 * The trusted state that the genesis itself is: height 0, its hash the
 * genesis hash (which block 1 names as its parent), its time the genesis
 * time, and the genesis validators as the set expected to sign block 1.
 * `light_verify` from it checks block 1 as it checks any next block.
 * @param {string} chainId
 * @param {string} genesisHash
 * @param {number} genesisTimeMs
 * @param {string} validatorsJson the genesis validator set, as the node sent it
 */
export function genesisTrusted(chainId, genesisHash, genesisTimeMs, validatorsJson) {
  return `{"chain_id":${JSON.stringify(chainId)},"genesis_hash":${JSON.stringify(genesisHash)},"height":0,` +
    `"hash":${JSON.stringify(genesisHash)},"time_ms":${genesisTimeMs},"next_validators":${validatorsJson}}`;
}

// ------------------------------------------------------------------ what a proof may claim

/**
 * How old a proven block may be and still be shown as today's figure: by
 * the page's clock, and behind the node's own last block time. The node
 * chooses which block it proves and may hold newer ones back; the page's
 * clock is the one thing it cannot move.
 */
export const FRESH_MS = 3 * 60_000;
/** What a proof rests on when its chain's start is the node's word. */
export const FIRST_USE_WORDS = 'proven against a chain this device trusted on first use';
/** The starting points that are not the node's word: what the app carries, its own node, the user's entry. */
const ANCHORED_HOW = ['genesis', 'built in', 'app node', 'entered'];

/**
 * @typedef {{anchored: boolean, fresh: boolean, expired: boolean, mark: boolean, age: number}} ProofClaim
 */

/**
 * What a figure proven against a light record may claim. `anchored`: the
 * record starts from what the app carries, the app's own node or a
 * checkpoint the user entered, not from a node's word on first use.
 * `fresh`: the proven block is at most FRESH_MS old by the page's clock and
 * at most that far behind the node's last block time. `expired`: it is older
 * than the trusting period, so nothing newer can be verified from it.
 * `mark`: the figure may carry "✓" (anchored and fresh).
 * @param {{checkpoint?: {how?: unknown}} | null | undefined} rec
 * @param {number} blockMs the proven block's time
 * @param {number} now the page's clock
 * @param {{nodeLastMs?: unknown, periodMs?: number}} [o] the node's last block time, the trusting period
 * @returns {ProofClaim}
 */
export function proofClaim(rec, blockMs, now, o = {}) {
  const anchored = ANCHORED_HOW.includes(String(rec?.checkpoint?.how));
  const known = Number.isSafeInteger(blockMs);
  const age = known ? Math.max(0, now - blockMs) : Infinity;
  const last = typeof o.nodeLastMs === 'number' && Number.isSafeInteger(o.nodeLastMs) ? o.nodeLastMs : -Infinity;
  const expired = o.periodMs !== undefined && age > o.periodMs;
  const fresh = known && !expired && age <= FRESH_MS && last - blockMs <= FRESH_MS;
  return { anchored, fresh, expired, mark: anchored && fresh, age };
}

/**
 * Which block a proven figure is of and how old it is: "at block {} ({} ago)"
 * while fresh, "as of {time} (block {}, {} ago)" once not.
 * @param {ProofClaim} claim @param {number} height @param {number} blockMs @param {number} now
 */
export function provenAt(claim, height, blockMs, now) {
  return claim.fresh ? `at block ${fmtNum(height)} (${ago(blockMs, now)})`
    : `as of ${new Date(blockMs).toLocaleString()} (block ${fmtNum(height)}, ${ago(blockMs, now)})`;
}

/**
 * Why a figure of block `height` is not today's, with how far the node
 * says it is ahead.
 * @param {ProofClaim} claim @param {number} height @param {unknown} [nodeHeight] the node's own height
 */
export function staleWhy(claim, height, nodeHeight) {
  if (claim.expired) {
    return 'that block is older than the trusting period, so nothing newer can be proven from it: enter a recent ' +
      'checkpoint in the light-client card';
  }
  return typeof nodeHeight === 'number' && nodeHeight > height
    ? `this node reports block ${fmtNum(nodeHeight)} but has let this device verify nothing after block ${fmtNum(height)}`
    : 'this node has let this device verify no newer block';
}

/**
 * A proven figure's words, as the pages write them beside it: what the proof
 * rests on, its block and its age, and "✓" only when it may carry one:
 * "✓ proven on this device at block {} ({} ago)", "proven on this device as
 * of {time} (…)", or the first-use words with either.
 * @param {ProofClaim} claim @param {number} height @param {number} blockMs @param {number} now
 */
export function provenWords(claim, height, blockMs, now) {
  const at = provenAt(claim, height, blockMs, now);
  if (!claim.anchored) return `${FIRST_USE_WORDS}, ${at}`;
  return `${claim.mark ? '✓ ' : ''}proven on this device ${at}`;
}

/**
 * All of the above for a figure proven at `height` against a record pinned
 * as `how`, for the pages that show one (the wallet's headline and name
 * check, the swaps page): the claim, its words, what it rests on alone
 * ("proven on this device" or the first-use words) and why it is not
 * today's (when it is not).
 * @param {unknown} how the record's `checkpoint.how`
 * @param {number} height @param {number} blockMs @param {number} now
 * @param {{nodeLastMs?: unknown, periodMs?: number, nodeHeight?: unknown}} [o] the node's last block time and
 *   height, the trusting period
 * @returns {ProofClaim & {words: string, basis: string, why: string}}
 */
export function describeProof(how, height, blockMs, now, o = {}) {
  const claim = proofClaim({ checkpoint: { how } }, blockMs, now, o);
  return { ...claim, words: provenWords(claim, height, blockMs, now),
    basis: claim.anchored ? 'proven on this device' : FIRST_USE_WORDS,
    why: claim.fresh ? '' : staleWhy(claim, height, o.nodeHeight) };
}

// ------------------------------------------------------------------ the page

/**
 * The wallet page's context (see wallet.js).
 * @typedef {{w: any, API: any, fmtUnits: (u: unknown, d?: number) => string, address: () => string | null,
 *   display: (hex: string) => string, unlocked: () => boolean, cancel: (account: string, id: number) => Promise<unknown>,
 *   cancelRecovery: (account: string) => Promise<unknown>, onStatus: (st: any) => void,
 *   sign?: unknown, account?: unknown}} Ctx
 * @typedef {'genesis' | 'built in' | 'app node' | 'entered' | 'first use'} PinHow
 * @typedef {{genesis_hash: string, chain_id: string, checkpoint: {height: number, hash: string, how: PinHow},
 *   trusted: string, header: string, gen?: string}} LightRecord
 */

const M = {
  /** @type {Ctx | null} */ ctx: null,
  /** @type {Map<string, string>} */ sets: new Map(),
  /** A synchronisation or a pin is running; the timer's next one skips. */
  busy: false,
  /** @type {Promise<void> | null} The running synchronisation. */ running: null,
  /** Set while a pin waits for the running synchronisation to stop. */
  cancel: false,
  /** @type {any} */ view: { state: 'starting' },
  /** @type {Alert[]} */ alerts: [],
  /** @type {number | null} */ proofHeight: null,
  /** @type {Map<number, number>} The block times of the last few account proofs, by height. */ proofTimes: new Map(),
  /** @type {any} */ installPrompt: null,
  /** @type {ServiceWorkerRegistration | null} */ sw: null,
  /** Headers fetched by the last synchronisation, and the time of the last first pin (the page's figures read them). */
  lastFetched: 0,
  /** @type {number | null} */ lastPinMs: null,
};

/** @returns {any} */
const native = () => (typeof window !== 'undefined' ? /** @type {any} */ (window).QuorvelerNative : undefined);
const ctx = () => /** @type {Ctx} */ (M.ctx);
/** @param {unknown} e */
const errText = (e) => (e instanceof Error ? e.message : String(e));

/** @param {string} key @param {any} fallback */
function load(key, fallback) {
  try {
    const t = localStorage.getItem(key);
    if (t == null) return fallback;
    const v = JSON.parse(t);
    return v ?? fallback;
  } catch {
    return fallback;
  }
}

/** @param {string} key @param {unknown} value */
function store(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // a failed write is ignored
  }
}

/** @returns {Record<string, LightRecord>} */
function records() {
  const r = load(LIGHT_KEY, {});
  return r && typeof r === 'object' && !Array.isArray(r) ? r : {};
}

/** The record of the current node address, or null. */
function record() {
  const r = records()[ctx().API.base()];
  return r && typeof r === 'object' && typeof r.trusted === 'string' && typeof r.header === 'string' ? r : null;
}

/** @param {LightRecord | null} rec */
function setRecord(rec) {
  const all = records();
  const base = ctx().API.base();
  if (rec) all[base] = rec;
  else delete all[base];
  store(LIGHT_KEY, all);
}

/**
 * The node could not be reached, did not answer in time, or answered that it
 * is busy or failing (HTTP 429 or 5xx): shown as offline, never as a
 * verification failure.
 */
export class Unreachable extends Error {}
/** A node's answer that carries an `error` member (a block it does not have, a set it does not know). */
class NodeRefusal extends Error {}
/** A synchronisation that stopped because a new pin replaced the record it was following. */
class Superseded extends Error {}

/**
 * A node route read exactly: the answer's JSON through `parseExact`; an
 * answer with an `error` member throws its text (NodeRefusal); a node that
 * cannot be reached or is failing throws Unreachable.
 * @param {string} path
 */
async function getExact(path) {
  let text;
  try {
    const res = await fetch(ctx().API.base() + path, { signal: AbortSignal.timeout(NODE_TIMEOUT_MS) });
    if (res.status === 429 || res.status >= 500) throw new Unreachable(`the node answered with HTTP ${res.status}`);
    text = await res.text();
  } catch (e) {
    if (e instanceof Unreachable) throw e;
    const late = e instanceof DOMException && e.name === 'TimeoutError';
    throw new Unreachable(late ? `the node did not answer within ${NODE_TIMEOUT_MS / 1000} s` : errText(e));
  }
  const v = parseExact(text);
  if (v && typeof v === 'object' && 'error' in v) throw new NodeRefusal(String(v.error));
  return v;
}

const status = async () => checkStatus(await getExact('/status'));

/** The JSON text of a validator set, fetched once per hash. @param {unknown} hash */
async function validatorSet(hash) {
  const h = String(hash);
  const hit = M.sets.get(h);
  if (hit !== undefined) return hit;
  const ans = await getExact('/validator_set/' + encodeURIComponent(h));
  if (!ans || !Array.isArray(ans.validators)) throw new Error('the node sent no validator set ' + h.slice(0, 16));
  const text = stringifyExact(ans.validators);
  M.sets.set(h, text);
  return text;
}

/** @param {number} h @returns {Promise<HeaderAnswer>} */
async function headerAt(h) {
  const ans = await getExact(`/header/${h}`);
  if (!ans || typeof ans !== 'object' || !ans.header || typeof ans.header !== 'object') {
    throw new Error(`the node sent no header for block ${h}`);
  }
  return ans;
}

/** The trusted height of a record's trusted state. @param {LightRecord} rec */
const trustedHeight = (rec) => Number(parseExact(rec.trusted).height);

/**
 * Why a chain is not the wallet's own network, or null: the wallet keeps the
 * network it signs for with its record, and this device pins, follows and
 * proves nothing of another chain for it (no wallet, or none pinned yet:
 * null).
 * @param {{chain_id: string, genesis_hash: string}} chain
 */
function offNetwork(chain) {
  const pin = networkPin();
  if (!pin || (pin.chain_id === chain.chain_id && pin.genesis_hash === chain.genesis_hash)) return null;
  return chainProblem(/** @type {import('./guard.js').Status} */ (chain), pin) +
    " This device verifies and proves only the wallet's own network.";
}

/**
 * Stores a new pin under the current node address: a new generation of its
 * light record, which every later write of a synchronisation or a proof
 * checks (they store nothing into a record pinned after they started).
 * @param {Omit<LightRecord, 'gen'>} rec
 */
function pinRecord(rec) {
  const wrong = offNetwork(rec);
  if (wrong) throw new Error(wrong);
  const gen = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');
  setRecord({ ...rec, gen });
  M.view = { state: 'ok' };
}

/**
 * Stores a newer trusted state of the record `from` under `base`, reading
 * the stored record again first: nothing is written into another generation
 * (a pin made meanwhile, here or in another tab), nor over a state that is
 * already as high. Returns whether the generation is still the stored one.
 * @param {string} base @param {LightRecord} from @param {Verified} v
 */
function storeVerified(base, from, v) {
  const all = records();
  const now = all[base];
  if (!now || now.gen !== from.gen) return false;
  if (trustedHeight(now) < Number(parseExact(v.trusted).height)) {
    all[base] = { ...now, trusted: v.trusted, header: v.header };
    store(LIGHT_KEY, all);
  }
  return true;
}

// ----- pinning and synchronisation

/**
 * Trusts a header of the node as the checkpoint, by the hash given or, when
 * none is, the hash the node sent. With `maxAgeMs`, a header older than that
 * is not pinned (false); else true. A block the node does not have is its
 * refusal (NodeRefusal), not another chain. The header must name the node's
 * genesis, and the checkpoint this app carries (how "built in") must be the
 * block it says: its time is what told the page it is fresh.
 * @param {number} height
 * @param {string | null} hash
 * @param {PinHow} how
 * @param {number} [maxAgeMs]
 */
export async function lcPin(height, hash, how, maxAgeMs) {
  const w = ctx().w;
  const st = await status();
  const built = knownChain(st.chain_id);
  if (built && built.genesis_hash !== st.genesis_hash) {
    throw new Error("this node's genesis is not the one built into the app for " + st.chain_id);
  }
  let ans;
  try {
    ans = await headerAt(height);
  } catch (e) {
    if (e instanceof NodeRefusal) throw new NodeRefusal(`the node does not have block ${height} (${e.message})`);
    throw e;
  }
  const hd = ans.header;
  if (hd.chain_id !== st.chain_id) throw new Error("the node's header is for a different chain");
  if (hd.genesis_hash !== st.genesis_hash) throw new Error(`block ${height} names another genesis than this node's`);
  if (height === 1 && hd.parent_hash !== st.genesis_hash) throw new Error('block 1 does not follow this chain\'s genesis');
  if (maxAgeMs !== undefined && !(Date.now() - Number(hd.timestamp_ms) <= maxAgeMs)) return false;
  const header = stringifyExact(hd);
  const trusted = w.light_init(header, hash ?? String(ans.hash), await validatorSet(hd.next_validators_hash));
  if (how === 'built in' && Number(hd.timestamp_ms) !== built?.checkpoint?.time_ms) {
    throw new Error(`the checkpoint built into this app gives another time than block ${height} has`);
  }
  pinRecord({ genesis_hash: st.genesis_hash, chain_id: st.chain_id,
    checkpoint: { height, hash: String(parseExact(trusted).hash), how }, trusted, header });
  return true;
}

/**
 * Throws unless a validator set hashes to `hash` (and is well formed), by the
 * wallet module's own rule: `light_init` checks a header's next set against
 * the header's `next_validators_hash`, so it is given a header made for the
 * check that names `hash` there, with that header's own hash.
 * @param {any} w @param {any} header any header of the chain @param {string} hash @param {string} setJson
 */
function setHashesTo(w, header, hash, setJson) {
  const probe = stringifyExact({ ...header, next_validators_hash: hash });
  w.light_init(probe, w.header_hash(probe), setJson);
}

/**
 * Pins block 1 of a built-in chain as the genesis that the app carries
 * vouches for it: signed by more than two thirds of the weight of the
 * genesis validators (the set whose hash the app carries), as the next block
 * after the genesis, while the genesis is within the trusting period.
 * @param {import('./guard.js').Status} st
 * @param {Readonly<KnownChain>} built
 * @param {number} period
 */
async function pinGenesis(st, built, period) {
  const w = ctx().w;
  const ans = await headerAt(1);
  const hd = ans.header;
  if (hd.chain_id !== st.chain_id) throw new Error("the node's header is for a different chain");
  if (!ans.commit || typeof ans.commit !== 'object') throw new NodeRefusal('the node sent no commit for block 1');
  if (hd.validators_hash !== built.genesis_validators_hash) {
    throw new Error('block 1 is not signed by the genesis validators built into this app');
  }
  const genesisSet = await validatorSet(built.genesis_validators_hash);
  try {
    setHashesTo(w, hd, String(built.genesis_validators_hash), genesisSet);
  } catch (e) {
    throw new Error('the genesis validator set this node sent is not the one built into this app: ' + errText(e));
  }
  const header = stringifyExact(hd);
  const next = await validatorSet(hd.next_validators_hash);
  let trusted;
  try {
    trusted = w.light_verify(genesisTrusted(st.chain_id, built.genesis_hash, Number(built.genesis_time_ms), genesisSet),
      header, stringifyExact(ans.commit), genesisSet, next, Date.now(), period);
  } catch (e) {
    throw new Error('block 1: ' + errText(e));
  }
  pinRecord({ genesis_hash: st.genesis_hash, chain_id: st.chain_id,
    checkpoint: { height: 1, hash: String(parseExact(trusted).hash), how: 'genesis' }, trusted, header });
}

/**
 * The API base of the desktop app's own node when the page talks to it:
 * that node follows the chain itself from the network profile's checkpoint.
 * @returns {string | null}
 */
function appNode() {
  const desk = typeof window !== 'undefined' ? /** @type {any} */ (window).__QUORVELER_DESKTOP__ : undefined;
  return desk && typeof desk.api === 'string' && desk.api === ctx().API.base() ? desk.api : null;
}

/**
 * The first pin of the node's chain, from the first starting point that
 * works; block 1 that the node no longer serves gives way to the next. On a built-in chain with no fresh starting point, inside the
 * desktop app the app's own node's newest block (once that is within the
 * trusting period); otherwise nothing is pinned and the view says why (false).
 * @param {import('./guard.js').Status} st
 */
async function firstPin(st) {
  const t0 = performance.now();
  try {
    return await pinFrom(st);
  } finally {
    M.lastPinMs = performance.now() - t0;
  }
}

/**
 * Pins from the first starting point that works; false (and the view says
 * why) when a built-in chain has none. On a chain not built in, block 1 and
 * the node's newest block are both the node's word: block 1 while it is
 * within the trusting period, else the newest block while that is, since
 * nothing could be verified from a block 1 past it.
 * @param {import('./guard.js').Status} st
 * @returns {Promise<boolean>}
 */
async function pinFrom(st) {
  const built = knownChain(st.chain_id);
  const period = trustingPeriod(st).ms;
  let refused = '';
  for (const p of startingPoints(built, Date.now(), period)) {
    try {
      if (p === 'first use') {
        // Both past it (a chain that stopped, or this device's clock): block 1, which the view shows expired.
        if (!await lcPin(1, null, 'first use', period) && !await lcPin(st.height, null, 'first use', period)) {
          await lcPin(1, null, 'first use');
        }
        return true;
      }
      if (p === 'genesis') await pinGenesis(st, /** @type {KnownChain} */ (built), period);
      else {
        const cp = /** @type {NonNullable<KnownChain['checkpoint']>} */ (built?.checkpoint);
        await lcPin(cp.height, cp.hash, 'built in');
      }
      return true;
    } catch (e) {
      // A node that no longer serves block 1 (pruned) leaves the carried checkpoint to try; one that
      // lacks both is waited out like an old anchor.
      if (!(e instanceof NodeRefusal) || p === 'first use') throw e;
      refused = errText(e);
    }
  }
  const own = appNode();
  if (own && st.height >= 1 && await lcPin(st.height, null, 'app node', period)) return true;
  const carried = Boolean(built?.genesis_validators_hash || built?.checkpoint);
  M.view = { state: 'unanchored', carried, refused, catchingUp: Boolean(own) };
  return false;
}

/**
 * One synchronisation to the node's tip; at most one runs at a time (a call
 * while one runs, or while a pin is made, does nothing).
 * @returns {Promise<void>}
 */
export function lcSync() {
  if (M.busy || native()) return Promise.resolve();
  M.busy = true;
  const run = syncToTip().finally(() => {
    M.busy = false;
    M.running = null;
    drawView();
  });
  M.running = run;
  return run;
}

/**
 * Runs `pin` once no synchronisation runs: the running one is told to stop
 * (it stores nothing after that) and waited for; timer ticks skip meanwhile.
 * @template T @param {() => Promise<T>} pin @returns {Promise<T>}
 */
async function exclusive(pin) {
  M.cancel = true;
  while (M.running) await M.running.catch(() => {});
  M.cancel = false;
  M.busy = true;
  try {
    return await pin();
  } finally {
    M.busy = false;
  }
}

async function syncToTip() {
  try {
    const st = await status();
    ctx().onStatus(st);
    const built = knownChain(st.chain_id);
    if (built && built.genesis_hash !== st.genesis_hash) {
      M.view = { state: 'different', msg: 'This node says it is on ' + st.chain_id + ", but its genesis is not the one " +
        "built into this app for that network. It may be a fake network or a reset testnet that this app version doesn't know yet." };
      return;
    }
    const wrong = offNetwork(st);
    if (wrong) {
      M.view = { state: 'different', msg: wrong };
      return;
    }
    const period = trustingPeriod(st);
    let rec = record();
    if (rec && rec.genesis_hash !== st.genesis_hash) {
      M.view = { state: 'different', msg: 'This node reports a different genesis than the chain you verified before ' +
        '(a reset testnet, or a different network).' };
      return;
    }
    if (!rec) {
      if (st.height < 1) {
        M.view = { state: 'starting' };
        return;
      }
      await firstPin(st);
      rec = record();
      if (!rec) return;
    } else if (rec.checkpoint?.how === 'first use' && built && startingPoints(built, Date.now(), period.ms).length) {
      // Pinned on the node's word while this app carried no fresh start for the chain: pinned again from
      // that start, which fails when the node's chain is not the one it leads to.
      await firstPin(st);
      rec = record() ?? rec;
    }
    const tip = await getExact('/header/latest');
    if (!tip || !tip.header || !Number.isSafeInteger(tip.header.height)) throw new Error('the node sent an invalid header height');
    const base = ctx().API.base();
    const current = /** @type {LightRecord} */ (rec);
    const live = () => {
      if (M.cancel) throw new Superseded('a new checkpoint was pinned');
    };
    const { fetched, verified } = await bisect({
      w: ctx().w, from: { trusted: current.trusted, header: current.header }, tip, set: validatorSet,
      header: async (h) => {
        live();
        return headerAt(h);
      },
      now: () => Date.now(), period: period.ms,
      // Stored under the node it came from, even if the user switched meanwhile.
      save: (v) => {
        live();
        if (!storeVerified(base, current, v)) throw new Superseded('a new checkpoint was pinned');
      },
    });
    live();
    M.lastFetched = fetched;
    const T = parseExact(verified.trusted);
    /** @type {{kind: string, units?: string, height?: number | null, reason?: string}} */
    let balance = { kind: 'none' };
    const addr = ctx().address();
    if (addr) {
      try {
        const acct = await proveAccount(addr);
        balance = { kind: 'proven', units: acct ? String(acct.balance) : '0', height: M.proofHeight };
      } catch (e) {
        balance = { kind: 'unverified', reason: errText(e) };
      }
    }
    live();
    const tipIsTrusted = Number(T.height) === tip.header.height;
    M.view = { state: 'ok', height: Number(T.height), hash: String(T.hash), time: Number(T.time_ms),
      validators: Array.isArray(T.next_validators) ? T.next_validators.length : 0, nodeHeight: st.height,
      tipMatch: st.height === Number(T.height) && st.last_block_hash ? st.last_block_hash === T.hash : null,
      sigs: tipIsTrusted && Array.isArray(tip.commit?.sigs) ? tip.commit.sigs.length : null,
      builtIn: period.pinned, checkpoint: current.checkpoint, base, balance };
  } catch (e) {
    // A pin made meanwhile draws its own view.
    if (!(e instanceof Superseded)) M.view = failureView(e);
  }
}

/**
 * The verified record for a proof of `height`: the stored one when it is of
 * that height, else one header further verified from it in one step, stored
 * unless a new pin replaced the record meanwhile (then the proof is refused).
 * @param {number} height
 * @returns {Promise<Verified>}
 */
async function verifiedAt(height) {
  const rec = record();
  if (!rec) throw new Error('no verified block yet');
  const wrong = offNetwork(rec);
  if (wrong) throw new Error(wrong);
  const w = ctx().w;
  const T = parseExact(rec.trusted);
  if (Number(T.height) === height && w.header_hash(rec.header) === T.hash) return rec;
  if (height < Number(T.height)) throw new Error('the proof is for an older block than this device verified');
  const base = ctx().API.base();
  const st = await status();
  const ans = await headerAt(height);
  const header = stringifyExact(ans.header);
  const trusted = w.light_verify(rec.trusted, header, stringifyExact(ans.commit), await validatorSet(ans.header.validators_hash),
    await validatorSet(ans.header.next_validators_hash), Date.now(), trustingPeriod(st).ms);
  if (!storeVerified(base, rec, { trusted, header })) throw new Error('a new checkpoint was pinned meanwhile; try again');
  // The badge follows the newest block this device verified, whichever check verified it.
  drawView();
  return { trusted, header };
}

/**
 * An account proven against a verified header: the proven record (integers
 * exact: BigInts past 2^53), or null when it is proven not to exist.
 * @param {string} hex
 */
export async function proveAccount(hex) {
  const proof = await getExact('/proof/account/' + encodeURIComponent(hex));
  const at = await verifiedAt(Number(proof?.height));
  const out = ctx().w.verify_account_proof(at.trusted, at.header, hex, stringifyExact(proof));
  M.proofHeight = Number(proof.height);
  M.proofTimes.set(M.proofHeight, blockTime(at));
  for (const h of M.proofTimes.keys()) if (M.proofTimes.size > 8) M.proofTimes.delete(h);
  return parseExact(out);
}

/**
 * The owner (66 hex) of a name, proven with the proof the node sent with
 * it, or "" when the name is proven free.
 * @param {string} name
 * @param {unknown} proof
 */
export async function proveName(name, proof) {
  if (native()) throw new Error('verified by the phone app');
  // The proof as the name route sent it went through JSON.parse: its integers are heights and times, all safe.
  const p = /** @type {any} */ (proof);
  const at = await verifiedAt(Number(p?.height));
  const owner = ctx().w.verify_name_proof(at.trusted, at.header, name, stringifyExact(p));
  // A name changes owners: only a recent block says who owns it now, and a node may hold newer ones back.
  const time = blockTime(at);
  if (!proofClaim(null, time, Date.now()).fresh) {
    throw new Error(`the node's proof is of block ${fmtNum(p.height)}, ${ago(time, Date.now())}: too old to show who ` +
      'owns the name now');
  }
  return owner;
}

/** The time of a verified record's header. @param {Verified} v */
const blockTime = (v) => Number(parseExact(v.header).timestamp_ms);

/**
 * What this device verified last from the current node: its block (height,
 * hash, time) and the record's chain and checkpoint; null before the first
 * pin. The wallet's headline compares its proof with it.
 * @returns {{height: number, hash: string, time: number, chain_id: string, genesis_hash: string,
 *   checkpoint: LightRecord['checkpoint']} | null}
 */
export function verifiedTip() {
  if (!M.ctx) return null;
  const rec = record();
  if (!rec) return null;
  try {
    const T = parseExact(rec.trusted);
    return { height: Number(T.height), hash: String(T.hash), time: Number(T.time_ms), chain_id: rec.chain_id,
      genesis_hash: rec.genesis_hash, checkpoint: rec.checkpoint };
  } catch {
    return null;
  }
}

/** Where this page keeps what it verified, in the words of the place it runs. */
const here = () => (typeof window !== 'undefined' && /** @type {any} */ (window).__QUORVELER_DESKTOP__ ? 'this app'
  : 'this browser');

/** @param {unknown} e */
function failureView(e) {
  const m = errText(e);
  if (e instanceof Unreachable || (typeof navigator !== 'undefined' && navigator.onLine === false) ||
      /failed to fetch|load failed|networkerror/i.test(m)) {
    return { state: 'offline' };
  }
  if (/JSON/.test(m)) {
    return { state: 'error', msg: "this node doesn't serve light-client data (no /header endpoint). It runs an older " +
      'version; use an upgraded node.' };
  }
  if (m.includes('expired')) return { state: 'expired' };
  return { state: 'error', msg: m };
}

// ----- the view

/** @param {string} id */
const $ = (id) => document.getElementById(id);

/**
 * Writes a form's message area, beside the form it is about ('' clears it).
 * @param {string} id @param {string} text @param {'bad' | ''} [kind]
 */
function formMsg(id, text, kind = '') {
  const m = $(id);
  if (!m) return;
  m.textContent = text;
  m.className = 'msg' + (kind ? ' ' + kind : '');
}

/** @param {string} label @param {() => unknown} onClick */
function button(label, onClick, cls = 'small') {
  const b = /** @type {HTMLButtonElement} */ (el('button', { class: cls, text: label }));
  b.type = 'button';
  b.addEventListener('click', () => { void onClick(); });
  return b;
}

function drawView() {
  const badge = $('verified');
  const box = $('lc-status');
  if (!badge || !box) return;
  const v = M.view;
  const now = Date.now();
  /** @type {(Node | string)[]} */
  let lines = [];
  let badgeText = 'Verifying…';
  let badgeClass = 'badge';
  if (v.state === 'ok' && typeof v.height === 'number') {
    ({ badgeText, badgeClass, lines } = verifiedView(v, now));
  } else if (v.state === 'different') {
    badgeText = 'not verified';
    badgeClass = 'badge bad';
    lines = [el('strong', { text: "Can't verify: different chain" }), el('div', { class: 'note bad', text: v.msg })];
  } else if (v.state === 'expired') {
    badgeText = 'not verified';
    badgeClass = 'badge bad';
    lines = [el('strong', { text: "Can't verify: your checkpoint is too old" }), el('div', { class: 'note bad', text:
      'Your last verified block is older than the trusting period (two-thirds of the unbonding time). Validators from ' +
      'back then may have withdrawn their stake, so their signatures no longer prove anything. Get a recent block hash ' +
      'from a source you trust and enter it below.' })];
  } else if (v.state === 'unanchored') {
    badgeText = 'not verified';
    badgeClass = 'badge bad';
    lines = [el('strong', { text: "Can't verify: no trusted starting point" }), el('div', { class: 'note bad', text:
      (v.refused ? `This node can't serve the start of the chain that this app carries (${v.refused}).`
        : v.carried ? "This network's first block and the checkpoint built into this app are older than the trusting " +
        'period (two-thirds of the unbonding time): validators from back then may have withdrawn their stake, so their ' +
        'signatures no longer prove anything.'
        : 'This app carries no starting point for this network (its genesis validators or a checkpoint).') +
      " The page does not take this node's word for where the chain starts. Get a recent block hash from a source you " +
      'trust and enter it below, or re-pin from this node if you trust it.' }),
    ...(v.catchingUp ? [el('div', { class: 'small', text: "This app's own node is still catching up; verification " +
      'starts from its newest block once that is recent.' })] : [])];
  } else if (v.state === 'offline') {
    const rec = record();
    let h = null, t = null;
    try {
      if (rec) {
        const T = parseExact(rec.trusted);
        h = Number(T.height);
        t = Number(T.time_ms);
      }
    } catch {
      // shown without them
    }
    badgeText = `offline · last verified ${h == null ? '–' : fmtNum(h)}`;
    lines = [el('strong', { text: 'Offline' }),
      el('div', { class: 'small', text: h == null ? 'Nothing verified yet.' : `Last verified block ${fmtNum(h)}, ${ago(Number(t), now)}` }),
      el('div', { class: 'small', text: 'Verification resumes when the node is reachable again.' })];
  } else if (v.state === 'error') {
    badgeText = 'verification failed';
    badgeClass = 'badge bad';
    lines = [el('strong', { text: 'Verification failed' }), el('div', { class: 'note bad', text: v.msg }),
      el('div', { class: 'small', text: "Don't trust this node's data until this is resolved. Try another node." })];
  } else {
    lines = [el('div', { class: 'small', text: 'Verifying…' })];
  }
  badge.textContent = badgeText;
  badge.className = badgeClass;
  box.replaceChildren(...lines);
}

/**
 * The badge and the card once a synchronisation finished: the newest block
 * this device verified (a proof verified since may have moved it on past the
 * synchronisation's), what it rests on and how old it is. "✓" only for a
 * record anchored by the app or the user, whose block is fresh, on the
 * wallet's own network.
 * @param {any} v the view @param {number} now
 * @returns {{badgeText: string, badgeClass: string, lines: (Node | string)[]}}
 */
function verifiedView(v, now) {
  const tip = verifiedTip();
  const at = tip && tip.height >= v.height ? tip
    : { height: v.height, hash: v.hash, time: v.time, checkpoint: v.checkpoint, chain_id: '', genesis_hash: '' };
  const pin = networkPin();
  const other = Boolean(pin && tip && (tip.chain_id !== pin.chain_id || tip.genesis_hash !== pin.genesis_hash));
  const claim = proofClaim(at, at.time, now);
  const block = `block ${fmtNum(at.height)}`;
  const where = here();
  const ahead = v.nodeHeight - at.height;
  const b = v.balance;
  let badgeText = `✓ verified · ${block}`, badgeClass = 'badge ok';
  if (other) [badgeText, badgeClass] = ["not this wallet's network", 'badge bad'];
  else if (!claim.mark) {
    [badgeText, badgeClass] = [`verified · ${block} · ` + (claim.fresh ? 'chain trusted on first use'
      : `as of ${new Date(at.time).toLocaleTimeString()}`), 'badge'];
  }
  /** @returns {Node} */
  const balance = () => {
    if (other) return el('div', { class: 'note bad', text: "Balance: not proven for this wallet: this node's chain is not " +
      "the wallet's network" });
    if (b.kind === 'unverified') return el('div', { class: 'note bad', text: `Balance unverified: ${b.reason}` });
    if (b.kind !== 'proven') return el('div', { class: 'small', text: 'Balance: unlock or open a wallet to prove its balance' });
    const time = M.proofTimes.get(b.height) ?? at.time;
    const c = proofClaim(at, time, now);
    return el('div', { class: c.mark ? 'note ok' : 'note', text: `Balance ${c.mark ? '✓ proven' : c.anchored ? 'proven'
      : FIRST_USE_WORDS}: ${ctx().fmtUnits(b.units)} QVLR ${provenAt(c, b.height, time, now)}` });
  };
  const lines = [
    el('strong', { text: `Block ${fmtNum(at.height)} verified on this device` +
      (claim.fresh ? '' : `, as of ${new Date(at.time).toLocaleString()}`) }),
    el('div', { class: 'small mono', text: `hash ${String(at.hash).slice(0, 16)}… · ${ago(at.time, now)}` +
      (v.sigs != null && at.height === v.height ? ` · ${fmtNum(v.sigs)} validator signatures verified` : '') }),
    el('div', { class: 'small', text: `${fmtNum(v.validators)} validators, followed from the checkpoint` }),
    v.tipMatch === false ? el('div', { class: 'note', text: `Node's tip: different from what ${where} verified` })
      : ahead > 0 ? el('div', { class: 'small', text: `Node's tip: block ${fmtNum(v.nodeHeight)}, ${fmtNum(ahead)} ` +
        `block${ahead === 1 ? '' : 's'} ahead of what ${where} verified (it verifies the node's newest block every ` +
        `${SYNC_MS / 1000} s)` })
        : el('div', { class: 'small', text: `Node's tip: matches what ${where} verified` }),
    el('div', { class: 'small', text: `Checkpoint: block ${fmtNum(v.checkpoint?.height)}, ${pinnedHow(v.checkpoint?.how, v.base)}` }),
    v.builtIn ? el('div', { class: 'small', text: 'Network: genesis and trusting period built into this app' })
      : el('div', { class: 'note', text: 'Network: not built into this app: genesis trusted on first use, trusting ' +
        'period from the node (capped)' }),
    ...(other ? [el('div', { class: 'note bad', text: `This node's chain (${tip?.chain_id}) is not the network this wallet ` +
      `is pinned to (${pin?.chain_id}): nothing proven here is this wallet's.` })] : []),
    ...(claim.fresh ? [] : [el('div', { class: 'note', text: `Not today's figures: ${staleWhy(claim, at.height, v.nodeHeight)}.` })]),
    balance(),
  ];
  return { badgeText, badgeClass, lines };
}

/**
 * How the checkpoint was pinned, as the view says it.
 * @param {unknown} how @param {string} base the node address of the record
 */
function pinnedHow(how, base) {
  switch (how) {
    case 'genesis': return 'checked against the genesis built into this app';
    case 'built in': return 'built into this app';
    case 'app node': {
      // The node follows from the profile's checkpoint only where the network has one; else it checks every block from the genesis.
      const carried = knownChain(records()[base]?.chain_id)?.checkpoint;
      return `from this app's own node (${base}), which ` +
        (carried ? "follows the chain from the network's checkpoint" : 'checks every block of the chain from its genesis itself');
    }
    case 'entered': return 'entered by you';
    default: return 'pinned from this node on first use';
  }
}

function setUpCheckpointForm() {
  const lc = $('lc');
  if (!lc) return;
  const statusBox = el('div');
  statusBox.id = 'lc-status';
  const num = /** @type {HTMLInputElement} */ (el('input', { class: 'mono-in' }));
  num.id = 'lc-height';
  num.inputMode = 'numeric';
  num.setAttribute('aria-label', 'Block number');
  const hash = /** @type {HTMLInputElement} */ (el('input', { class: 'mono-in' }));
  hash.id = 'lc-hash';
  hash.setAttribute('aria-label', 'Block hash');
  hash.spellcheck = false;
  const out = el('div', { class: 'small' });
  out.id = 'lc-form-msg';
  const say = (/** @type {string} */ t, /** @type {string} */ kind = '') => {
    out.textContent = t;
    out.className = 'small' + (kind ? ' note ' + kind : '');
  };
  const trust = button('Trust this checkpoint', async () => {
    const n = num.value.trim();
    const hx = hash.value.trim().toLowerCase();
    if (!/^\d+$/.test(n) || !/^[0-9a-f]{64}$/.test(hx)) return say('Enter a block number and a 64-character hash.', 'bad');
    try {
      // The record stays in place until the new pin replaces it: a failed entry changes nothing, and no
      // record is put back over a pin another tab made meanwhile.
      await exclusive(() => lcPin(Number(n), hx, 'entered'));
    } catch (e) {
      return say('Not accepted: ' + errText(e), 'bad');
    }
    say(`Checkpoint trusted. Verifying from block ${n}…`, 'ok');
    await lcSync();
  });
  trust.id = 'lc-trust';
  const repin = button('Re-pin from this node', async () => {
    if (!confirm("Trust this node's current chain as your new starting point? Only do this if you have no better source.")) {
      return;
    }
    try {
      await exclusive(async () => {
        const st = await status();
        setRecord(null);
        // A built-in chain starts again from what this app carries; the node's current block is taken on
        // the user's word only where that has no fresh start.
        if (!(knownChain(st.chain_id) && await pinFrom(st))) await lcPin(st.height, null, 'first use');
      });
    } catch (e) {
      return say('Not accepted: ' + errText(e), 'bad');
    }
    const cp = record()?.checkpoint;
    say(!cp || cp.how === 'first use' ? 'Re-pinned from this node.'
      : `Re-pinned: block ${fmtNum(cp.height)}, ${pinnedHow(cp.how, ctx().API.base())}.`, 'ok');
    await lcSync();
  });
  repin.id = 'lc-repin';
  const details = el('details', { class: 'small' }, [el('summary', { text: 'Use a checkpoint from someone you trust' }),
    el('label', { text: 'Block number' }), num, el('label', { text: 'Block hash' }), hash,
    el('div', { class: 'row' }, [trust, repin]), out]);
  lc.replaceChildren(statusBox, details);
}

// ----- alerts

/** @returns {string[]} */
const watched = () => {
  const l = load(WATCH_KEY, []);
  return Array.isArray(l) ? l.filter((x) => typeof x === 'string' && /^[0-9a-f]{66}$/.test(x)).slice(0, WATCH_MAX) : [];
};

/** @returns {Sent[]} */
const sentList = () => {
  const l = load(SENT_KEY, []);
  return Array.isArray(l) ? l.filter((x) => x && typeof x === 'object') : [];
};

/** @param {string} hex */
const shortAddr = (hex) => ctx().display(hex).slice(0, 14) + '…';

/**
 * Records a payment started on this device.
 * @param {string} to
 * @param {string} amount units
 * @param {number | null} [asset] the asset's id for an asset payment
 */
export function rememberSent(to, amount, asset = null) {
  store(SENT_KEY, addSent(sentList(), String(to), String(amount), Date.now(), asset));
}

/** One alert check: the user's account and every watched one, read together. */
export async function checkAlerts() {
  if (!M.ctx) return;
  const own = ctx().address();
  if (!own) return;
  const accounts = [own, ...watched().filter((a) => a !== own)];
  try {
    const answers = await Promise.all(accounts.map((a) => limited(ctx().API.get('/account/' + a)).catch(() => null)));
    const sent = sentList();
    /** @type {Alert[]} */
    let all = [];
    answers.forEach((acct, i) => {
      if (acct && typeof acct === 'object') {
        all = all.concat(alertsOf(accounts[i], acct, accounts[i] === own, sent, (u) => ctx().fmtUnits(u), shortAddr));
      }
    });
    const seen = load(SEEN_KEY, []);
    store(SEEN_KEY, markFresh(all, Array.isArray(seen) ? seen.filter((x) => typeof x === 'string') : []));
    for (const a of all) if (a.fresh && a.level !== 'info') announce(a);
    M.alerts = sortAlerts(all);
  } catch (e) {
    // The alerts shown before stay until a later check succeeds.
    console.warn('alert check failed: ' + errText(e));
    return;
  }
  drawAlerts();
}

/** @param {Alert} a */
function announce(a) {
  try {
    navigator.vibrate?.(200);
  } catch {
    // no vibration here
  }
  if (typeof Notification === 'undefined' || Notification.permission !== 'granted' ||
      document.visibilityState === 'visible') return;
  const title = 'Quorveler: ' + a.title;
  const opts = { body: `${a.note} Executes ${a.at == null ? 'when approved' : left(a.at, Date.now())}.`,
    icon: 'icons/icon-192.png', badge: 'icons/favicon-32.png', tag: a.id };
  if (M.sw) {
    void M.sw.showNotification(title, opts).catch(() => {});
  } else {
    try {
      new Notification(title, opts);
    } catch {
      // this browser shows notifications only through a service worker
    }
  }
}

function drawAlerts() {
  const list = $('alerts-list');
  const banner = $('alert-banner');
  if (!list || !banner) return;
  const urgent = M.alerts.filter((a) => a.level !== 'info');
  const nav = /** @type {any} */ (navigator);
  try {
    if (urgent.length) void nav.setAppBadge?.(urgent.length)?.catch?.(() => {});
    else void nav.clearAppBadge?.()?.catch?.(() => {});
  } catch {
    // no app badge here
  }
  const locked = !ctx().unlocked();
  if (urgent.length) {
    const first = urgent[0];
    const link = /** @type {HTMLAnchorElement} */ (el('a', { text: `${urgent.length} alert${urgent.length > 1 ? 's' : ''}: ` +
      `${first.title} · executes ${first.at == null ? 'when approved' : left(first.at, Date.now())}` +
      (locked ? ' · unlock to review or cancel' : '') }));
    link.href = locked ? '#locked' : '#alerts';
    banner.replaceChildren(el('div', { class: 'note bad' }, [link]));
  } else {
    banner.replaceChildren();
  }
  if (!M.alerts.length) {
    list.replaceChildren(el('div', { class: 'small', text: 'Nothing waiting. Delayed payments, protection changes and key ' +
      'recoveries will show up here.' }));
  } else {
    list.replaceChildren(...M.alerts.map((a) => {
      const row = el('div', { class: 'item alert-' + a.level }, [el('div', { class: 'what' }, [
        el('strong', { text: a.title }), el('span', { class: 'small', text: a.note }),
        el('span', { class: 'badge', text: a.at == null ? 'executes when approved' : `executes ${new Date(a.at).toLocaleString()}` }),
        ...(a.own ? [] : [el('span', { class: 'small', text: `Account ${shortAddr(a.account)}.` })]),
      ])]);
      row.append(button(a.level === 'info' ? 'Cancel' : 'Cancel it', async () => {
        if (!ctx().unlocked()) return formMsg('alerts-msg', 'Unlock your wallet to sign the cancellation.', 'bad');
        formMsg('alerts-msg', '');
        try {
          if (a.recovery) await ctx().cancelRecovery(a.account);
          else await ctx().cancel(a.account, /** @type {number} */ (a.pid));
        } catch (e) {
          return formMsg('alerts-msg', `Couldn't cancel ${a.title}: ${errText(e)}`, 'bad');
        }
        setTimeout(() => { void checkAlerts(); }, 3_000);
      }));
      return row;
    }));
  }
  drawNotifState();
}

function drawNotifState() {
  const box = $('notif-state');
  if (!box) return;
  const where = deviceOf(window);
  // The app's window answers every notification request with no: its alerts are the ones on this page.
  if (where === 'app') return box.replaceChildren('Alerts show here and in the banner at the top while the app is open.');
  const phone = where === 'phone';
  if (typeof Notification === 'undefined') {
    return box.replaceChildren(phone ? "This browser can't show notifications. On iPhone, install the app first (iOS 16.4+)."
      : "This browser can't show notifications.");
  }
  if (Notification.permission === 'granted') {
    return box.replaceChildren(phone ? 'Phone notifications are on while the app is open or in the background.'
      : 'Notifications are on while this page is open, also in a background tab.');
  }
  if (Notification.permission === 'denied') return box.replaceChildren("Notifications are blocked in this browser's settings.");
  box.replaceChildren(button(phone ? 'Turn on phone notifications' : 'Turn on notifications', async () => {
    try {
      await Notification.requestPermission();
    } catch {
      // the answer is read below
    }
    drawNotifState();
  }));
}

function drawWatch() {
  const box = $('watch-list');
  if (!box) return;
  box.replaceChildren(...watched().map((hex) => el('div', { class: 'item' }, [
    el('span', { class: 'mono', text: ctx().display(hex) }),
    button('Stop watching', () => {
      store(WATCH_KEY, watched().filter((x) => x !== hex));
      drawWatch();
      void checkAlerts();
    }),
  ])));
}

function setUpWatch() {
  const go = $('watch-go');
  const field = /** @type {HTMLInputElement | null} */ ($('watch-addr'));
  if (!go || !field) return;
  go.addEventListener('click', () => {
    let chain = 'quorveler-testnet-2';
    try {
      const rec = record();
      if (rec) chain = String(parseExact(rec.trusted).chain_id);
    } catch {
      // the test-network prefix
    }
    let hex;
    try {
      hex = ctx().w.parse_address(field.value, chain);
    } catch (e) {
      return formMsg('watch-msg', "That isn't a valid Quorveler address: " + errText(e), 'bad');
    }
    formMsg('watch-msg', '');
    store(WATCH_KEY, addWatch(watched(), hex, ctx().address()));
    field.value = '';
    drawWatch();
    void checkAlerts();
  });
}

// ----- install help

function setUpInstall() {
  const box = $('install-box');
  if (native() || !box) return;
  if ('serviceWorker' in navigator && window.isSecureContext) {
    navigator.serviceWorker.register('sw.js').then((reg) => { M.sw = reg; }).catch((e) => {
      console.warn('the offline service worker is not registered: ' + errText(e));
    });
  }
  const where = deviceOf(window);
  if (!window.isSecureContext) {
    box.replaceChildren(el('div', { class: 'note' }, [el('strong', { text: 'Not a secure connection. ' }),
      `${where === 'phone' ? 'Phones' : 'Browsers'} only allow the wallet's encryption, offline mode and install over ` +
      'HTTPS (or on localhost). Open this page through an https:// address.']));
    return;
  }
  // The app is installed already.
  if (where === 'app') return;
  const standalone = window.matchMedia?.('(display-mode: standalone)').matches || /** @type {any} */ (navigator).standalone;
  if (standalone || load(DISMISS_KEY, false) === true) return;
  const notNow = button('Not now', () => {
    store(DISMISS_KEY, true);
    box.replaceChildren();
  });
  const ua = navigator.userAgent;
  if (/iPhone|iPad|iPod/.test(ua) || (/Macintosh/.test(ua) && navigator.maxTouchPoints > 1)) {
    box.replaceChildren(el('div', { class: 'note' }, [el('strong', { text: 'Install on your iPhone' }),
      el('p', { class: 'small', text: 'In Safari, tap Share (the square with an arrow, ⬆) then "Add to Home Screen". ' +
        'It opens full-screen, works offline, and can show alerts (iOS 16.4+).' }), notNow]));
    return;
  }
  window.addEventListener('beforeinstallprompt', (e) => {
    e.preventDefault();
    M.installPrompt = e;
    const install = button('Install', async () => {
      const p = M.installPrompt;
      M.installPrompt = null;
      if (!p) return;
      try {
        await p.prompt();
        await p.userChoice;
      } finally {
        box.replaceChildren();
      }
    }, 'small primary');
    box.replaceChildren(el('div', { class: 'note' }, [el('strong', { text: 'Install the Quorveler app' }),
      el('p', { class: 'small', text: where === 'phone' ? 'Adds an icon to your home screen. Opens full-screen and works offline.'
        : "Adds the wallet to this computer's apps. Opens in its own window and works offline." }), install,
      notNow]));
  });
}

// ----- start

/**
 * Starts the light client, the alerts and install help on the wallet page.
 * @param {Ctx} c
 */
export function start(c) {
  M.ctx = c;
  const hook = native();
  if (hook && typeof hook.attach === 'function') {
    try {
      hook.attach(c);
    } catch (e) {
      console.warn('the phone app refused the page: ' + errText(e));
    }
  }
  for (const id of ['alerts', 'lc-panel']) $(id)?.classList.remove('hidden');
  setUpInstall();
  setUpWatch();
  setUpCheckpointForm();
  drawView();
  drawAlerts();
  drawWatch();
  const both = () => {
    void lcSync();
    void checkAlerts();
  };
  both();
  setInterval(() => { void lcSync(); }, SYNC_MS);
  setInterval(() => { void checkAlerts(); }, ALERT_MS);
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') both(); });
  window.addEventListener('online', both);
}

/** The user entered another node address. */
export function nodeChanged() {
  if (!M.ctx) return;
  M.sets.clear();
  // What was proven came from the node before: nothing of it is shown for this one.
  M.proofHeight = null;
  M.view = { state: 'starting' };
  drawView();
  // A synchronisation of the node before stops first (what it verified
  // stays stored under that node), so that it cannot draw over this one.
  void exclusive(async () => {}).then(() => lcSync());
  void checkAlerts();
}

/** What the page's figures read: headers fetched by the last synchronisation, the last first pin's time. */
export const lastSync = () => ({ fetched: M.lastFetched, pinMs: M.lastPinMs, view: M.view, busy: M.busy });

// ------------------------------------------------------------------ the wallet page's headline

/**
 * An account proven against a verified header, with the proof's height: the
 * proof the node sent with its account answer (GET /account/{hex}?proof=1,
 * the same state as the answer), or without one the node's current proof.
 * The record is null when the account is proven not to exist; throws when
 * it cannot be proven. The wallet page shows this figure as its balance and
 * signs with this nonce. With it: the proven block's time, and the chain and
 * the starting point (`how`) of the record it was proven against, which say
 * what the figure may claim (`proofClaim`).
 * @param {string} hex
 * @param {unknown} [proof]
 * @returns {Promise<{account: any, height: number, time: number, how: unknown, chain_id: string, genesis_hash: string}>}
 */
export async function proveAccountAt(hex, proof = null) {
  if (native()) throw new Error('verified by the phone app');
  // A proof that came through JSON.parse: its integers are heights, all safe.
  const p = /** @type {any} */ (proof ?? await getExact('/proof/account/' + encodeURIComponent(hex)));
  if (!p || typeof p !== 'object' || !Number.isSafeInteger(p.height)) throw new Error('the node sent no account proof');
  const rec = record();
  const at = await verifiedAt(p.height);
  const account = parseExact(ctx().w.verify_account_proof(at.trusted, at.header, hex, stringifyExact(p)));
  return { account, height: p.height, time: blockTime(at), how: rec?.checkpoint?.how ?? null,
    chain_id: String(rec?.chain_id), genesis_hash: String(rec?.genesis_hash) };
}
