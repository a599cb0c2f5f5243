// @ts-check
// The wallet page: creates or imports a post-quantum key, keeps it encrypted
// in this browser, shows the account as a node reports it, and signs
// transactions in the page with the wallet module; only signed transactions
// go to the node. The node is not trusted: its texts reach the page only as
// text nodes, its /status only after `checkStatus`, and nothing is signed
// on a wrong network or above the wallet's fee limit.
//
// The pure functions (amounts, nonces, the record's form) come first and
// are exported for `node --test`; the page itself starts only in a browser.
import { checkStatus, chainProblem, esc, knownChain, MAX_FEE_PER_BYTE, trustingPeriod } from './guard.js';
import { deviceOf, requestFaucet } from '../assets/site.js';

export const COIN = 100_000_000n;
export const RECORD_KEY = 'quorvel.wallet.v1';
export const KDF_NAME = 'PBKDF2-SHA-256';
export const KDF_ITERATIONS = 600_000;
export const LEGACY_ITERATIONS = 310_000;
export const MAX_ITERATIONS = 10_000_000;
export const IDLE_LOCK_MS = 10 * 60_000;
const IDLE_CHECK_MS = 30_000;
const REFRESH_MS = 4_000;
const AFTER_SUBMIT_MS = 2_500;
const ALERTS_AFTER_MS = 3_000;
const FAUCET_WAIT_MS = 30_000;
export const NODE_TIMEOUT_MS = 10_000;
/** The envelope of an encrypted key backup. */
export const BACKUP_TYPE = 'quorveler-encrypted-key';

/**
 * The wallet module's functions that this page calls (the whole namespace
 * is handed on to the light-client view and the swap panel).
 * @typedef {object} WalletModule
 * @property {(alg: string) => string} keygen
 * @property {(keyJson: string) => string} address
 * @property {(keyJson: string) => string} check_key
 * @property {(keyJson: string) => string} account_key_of
 * @property {(accountKeyJson: string) => string} account_key_hash
 * @property {(hex: string, chainId: string) => string} display_address
 * @property {(text: string, chainId: string) => string} parse_address
 * @property {(name: string) => string} name_fee
 * @property {(key: string, chainId: string, genesis: string, from: string, nonce: string, kind: string,
 *   maxFee: string, tip: string, includePubkey: boolean) => string} sign_action_tip
 * @property {(key: string, chainId: string, genesis: string, from: string, nonce: string, kind: string,
 *   maxFee: string, includePubkey: boolean) => string} sign_action
 * @property {(txJson: string) => number} tx_size
 */

/**
 * @typedef {object} WalletRecord
 * @property {string} address
 * @property {string | null} account
 * @property {{name: string, iterations: number}} [kdf]
 * @property {string} salt
 * @property {string} iv
 * @property {string} ct
 * @property {{chain_id: string, genesis_hash: string, pinned_ms: number}} [chain]
 * @property {number} [aad] 1: address, account and chain are the ciphertext's additional data
 */

// ------------------------------------------------------------------ pure

/**
 * Amount text to units (decimal text), with `decimals` fraction digits at most.
 * @param {string} text
 * @param {number} [decimals]
 * @returns {string}
 */
export function toUnits(text, decimals = 8) {
  const t = String(text).trim();
  const m = decimals === 0 ? /^(\d+)$/.exec(t) : new RegExp(`^(\\d+)(?:\\.(\\d{1,${decimals}}))?$`).exec(t);
  if (!m) {
    throw new Error(decimals === 8 ? 'Enter an amount like 12.5 (up to 8 decimals).'
      : `Enter an amount with up to ${decimals} decimals.`);
  }
  const frac = (m[2] ?? '').padEnd(decimals, '0');
  return (BigInt(m[1]) * 10n ** BigInt(decimals) + BigInt(frac || '0')).toString();
}

/**
 * Units as a coin (or asset) amount: the whole part in the user's locale
 * grouping, then a point and the fraction without trailing zeros. "?" for
 * anything that is not a non-negative integer.
 * @param {unknown} units
 * @param {number} [decimals]
 * @returns {string}
 */
export function fmtUnits(units, decimals = 8) {
  const s = typeof units === 'bigint' ? units.toString()
    : typeof units === 'number' && Number.isSafeInteger(units) ? String(units) : units;
  if (typeof s !== 'string' || !/^\d+$/.test(s) || !Number.isSafeInteger(decimals) || decimals < 0 || decimals > 19) {
    return '?';
  }
  const v = BigInt(s);
  const scale = 10n ** BigInt(decimals);
  const whole = (v / scale).toLocaleString();
  const frac = decimals === 0 ? '' : (v % scale).toString().padStart(decimals, '0').replace(/0+$/, '');
  return frac ? `${whole}.${frac}` : whole;
}

/**
 * The nonce of the next transaction: the account's next nonce, or one past
 * the last one this page sent if that is higher.
 * @param {unknown} accountNonce
 * @param {number} lastNonceSent -1 when nothing was sent since unlocking
 * @returns {number}
 */
export function nextNonce(accountNonce, lastNonceSent) {
  const n = accountNonce ?? 0;
  if (typeof n !== 'number' || !Number.isSafeInteger(n) || n < 0) throw new Error('The node sent an invalid account nonce.');
  return Math.max(n, lastNonceSent + 1);
}

/**
 * Whether a node's refusal is about the nonce: the page's count of sent
 * transactions is then wrong (one was dropped) and starts again from the node's.
 * @param {string} message
 */
export function isNonceRefusal(message) {
  return /\bnonce\b/i.test(message);
}

/**
 * What a node's refusal of a transaction sent again at `nonce` says about
 * the first one: "held" when the node still holds a transaction at that
 * nonce (its pool takes one per nonce and replaces none), "used" when the
 * account's nonce has passed it (something at that nonce landed), null
 * for any other refusal. The texts are the node's admission refusals.
 * @param {string} message
 * @param {number} nonce
 * @returns {'held' | 'used' | null}
 */
export function resendRefusal(message, nonce) {
  if (/^already in mempool$/.test(message)) return 'held';
  const used = /^nonce (\d+) already used$/.exec(message);
  if (used) return Number(used[1]) === nonce ? 'used' : null;
  const queued = /^nonce (\d+) not accepted: the next nonce for this account is (\d+) \((\d+) queued\)$/.exec(message);
  if (!queued || Number(queued[1]) !== nonce) return null;
  const next = Number(queued[2]), account = next - Number(queued[3]);
  return nonce < account ? 'used' : nonce < next ? 'held' : null;
}

/**
 * The fee cap per byte that is signed, or a refusal when the node's base fee
 * is outside what this wallet signs.
 * @param {number} baseFee
 * @param {number} [mult]
 * @returns {number}
 */
export function feeCap(baseFee, mult = 2) {
  if (!Number.isSafeInteger(baseFee) || baseFee < 1 || baseFee > MAX_FEE_PER_BYTE) {
    throw new Error(`The node reports a base fee of ${Number(baseFee).toLocaleString()} units per byte, above this ` +
      `wallet's limit of ${MAX_FEE_PER_BYTE.toLocaleString()}. Refusing to sign.`);
  }
  return Math.min(baseFee * mult, MAX_FEE_PER_BYTE);
}

/**
 * The ledger's charge for every account a transaction creates (the
 * recipient of a payment to an address that has none yet), in units; added
 * to the network fee (exec: the surcharge per created account).
 */
export const NEW_ACCOUNT_FEE = 100_000n;

/**
 * Whether an account answer describes an account the ledger holds: the
 * node answers an address without one with every member at its default.
 * @param {any} a
 */
export function accountHeld(a) {
  if (!a || typeof a !== 'object') return false;
  const some = (/** @type {unknown} */ l) => Array.isArray(l) && l.length > 0;
  return a.key_on_chain === true || (typeof a.nonce === 'number' && a.nonce > 0) ||
    (a.balance_units !== undefined && String(a.balance_units) !== '0') || some(a.assets) || some(a.delegations) ||
    Boolean(a.name) || Boolean(a.safety);
}

/**
 * Everything a payment costs: the network fee at the node's base fee and at
 * the signed cap, the fee for creating the recipient's account, and the
 * totals with the amount (units). The creation fee counts in "at most"
 * unless the recipient's account is proven to exist, so that "at most" is
 * never below what the ledger charges.
 * @param {{amount: string, size: number, baseFee: number, cap: number, recipient: {held: boolean, proven: boolean}}} p
 */
export function paymentCost(p) {
  const size = BigInt(p.size);
  const create = p.recipient.held ? 0n : NEW_ACCOUNT_FEE;
  const createMax = p.recipient.held && p.recipient.proven ? 0n : NEW_ACCOUNT_FEE;
  const fee = size * BigInt(p.baseFee), feeMax = size * BigInt(p.cap);
  const amount = BigInt(p.amount);
  return { fee, feeMax, create, createMax, total: amount + fee + create, totalMax: amount + feeMax + createMax };
}

/**
 * What the page's own transactions that the chain has not taken yet move
 * out of the balance: the amount of each transfer, stake, delegation and
 * swap lock (what the ledger takes from the sender), or of each payment of
 * `asset`, read from the kind that was signed. Their fees are not counted,
 * so a review may pass that the node then refuses, never the other way.
 * @param {InFlight[]} list
 * @param {number} chainNonce
 * @param {number | null} [asset] an asset's id; null for the coin
 */
export function waitingSpend(list, chainNonce, asset = null) {
  let sum = 0n;
  for (const t of list) {
    if (t.nonce < chainNonce) continue;
    const type = /^\{"type":"([a-z_]+)"/.exec(t.kind ?? '')?.[1];
    const amount = /"amount":"?(\d+)/.exec(t.kind ?? '')?.[1];
    const coin = type === 'transfer' || type === 'bond' || type === 'delegate' || type === 'htlc_lock';
    const ofAsset = type === 'asset_transfer' && /"asset":(\d+)/.exec(t.kind ?? '')?.[1] === String(asset);
    if (amount && (asset === null ? coin : ofAsset)) sum += BigInt(amount);
    else if (!t.kind && t.paid && t.paid.asset === asset) sum += BigInt(t.paid.units);
  }
  return sum;
}

/**
 * The refusal of a spend that the balance the page shows cannot pay, in
 * words, or null when it can. `have` is that balance, `waiting` what the
 * page's transactions not yet taken move out of it, `parts` what this one
 * needs (units, each with what it is for: "to send", "for the network
 * fee"...; parts of 0 are not named); `who` whose balance it is.
 * @param {{have: bigint, waiting: bigint, parts: [string, bigint][], unit?: string, decimals?: number, who?: string}} c
 * @returns {string | null}
 */
export function spendRefusal({ have, waiting, parts, unit = 'QVLR', decimals = 8, who = 'You have' }) {
  const need = parts.reduce((s, [, u]) => s + u, 0n);
  const left = have > waiting ? have - waiting : 0n;
  if (need <= left) return null;
  const f = (/** @type {bigint} */ u) => fmtUnits(u, decimals);
  const named = parts.filter(([, u]) => u > 0n);
  const what = named.length === 1 ? ` ${named[0][0]}`
    : named.length ? ': ' + named.map(([w, u]) => `${f(u)} ${w}`).join(', ').replace(/, ([^,]*)$/, ' and $1') : '';
  const after = waiting > 0n ? ` once the transactions still waiting have taken ${f(waiting)} ${unit}` : '';
  return `${who} ${f(left)} ${unit}${after}; this needs ${f(need)} ${unit}${what}. Nothing was sent.`;
}

/** The refusal of an amount of 0, before anything is signed. */
export const ZERO_AMOUNT = 'Enter an amount above 0.';

/**
 * What the node's refusals of a transaction mean, for the sentence the
 * page shows: its text, and the reason in people's words.
 * @type {[RegExp, (m: RegExpExecArray) => string][]}
 */
const REFUSALS = [
  [/^balance does not cover this and the transactions already queued$/,
    () => 'your balance does not cover it together with the payments already waiting'],
  [/^balance does not cover the fee$/, () => 'your balance does not cover the network fee'],
  [/^insufficient (?:unlocked )?balance: need (\d+), have (\d+)$/,
    (m) => `it needs ${fmtUnits(m[1])} QVLR and your spendable balance is ${fmtUnits(m[2])} QVLR`],
  [/^zero transfer$/, () => 'the amount is 0'],
  [/^the fee \((\d+) units\) exceeds the vault's remaining daily allowance \((\d+) units\)$/,
    (m) => `its network fee of ${fmtUnits(m[1])} QVLR is more than your vault still lets you spend today ` +
      `(${fmtUnits(m[2])} QVLR)`],
  [/^max_fee_per_byte \d+ is below the base fee \d+$/, () => 'the network fee rose since it was signed; review it again'],
  [/\bnonce\b/, () => 'it was numbered out of turn for this account (its nonce); review it again'],
  [/^this account already has (\d+) transactions waiting$/,
    (m) => `this account already has ${m[1]} transactions waiting; send it once some of them are final`],
  [/^mempool full/, () => 'its queue is full; try again in a minute'],
  [/^wrong chain id$/, () => 'it is for another network'],
];

/**
 * A node's refusal of a transaction as a sentence: "The node refused the
 * payment: your balance does not cover it together with the payments
 * already waiting." A refusal the page has no words for is given as the
 * node wrote it, inside the same sentence.
 * @param {string} message the node's text
 * @param {string} what the transaction's label ("Payment", "Cancellation", ...)
 */
export function refusalText(message, what) {
  const base = String(what).replace(/\s*\(.*\)\s*$/, '');
  const subject = /payment/i.test(base) ? 'the payment' : `the transaction (${base})`;
  const text = String(message).trim().replace(/\.$/, '');
  let reason = text;
  for (const [re, words] of REFUSALS) {
    const m = re.exec(text);
    if (m) {
      reason = words(m);
      break;
    }
  }
  return `The node refused ${subject}: ${reason}.`;
}

/**
 * How long a submitted transaction may take to become final before the page
 * reports that it did not land: a few block times of the node's chain, held
 * between 8 and 60 seconds whatever the node says its block time is.
 * @param {any} status
 */
export function landingBound(status) {
  const bt = status?.params?.block_time_ms;
  const ms = typeof bt === 'number' && Number.isSafeInteger(bt) && bt > 0 ? 5 * bt : 0;
  return Math.min(Math.max(ms, 8_000), 60_000);
}

/**
 * How long a node's pool keeps a transaction waiting: 30 minutes after it
 * arrived (or 900 blocks after, which can only come sooner). Until then a
 * transaction that has not landed may still land.
 */
export const POOL_LIFE_MS = 30 * 60_000;

/**
 * @typedef {{nonce: number, what: string, hash: string, at: number, kind: string | null, feeMult: number,
 *   tip: string, paid: Paid | null, text: string, late?: boolean, reported?: boolean, note?: string,
 *   replaces?: string}} InFlight a transaction submitted and not yet final: `at` is when it was last sent;
 *   `late` while the page reports it as not landed; `reported` once it did; `note` what became of sending
 *   it again; `replaces` what was sent before at its nonce
 * @typedef {{to: string, units: string, asset: number | null}} Paid the payment a transaction makes
 */

/**
 * The submitted transactions against the chain's nonce: those below it are
 * final; once one of the others has waited past the bound, it and every
 * later nonce (which cannot land before it) are lost: not landed yet, but
 * they may still land until the pools would have dropped them (`life`
 * after they were last sent); then they are dropped, again with every
 * later nonce.
 * @param {InFlight[]} list
 * @param {number} chainNonce
 * @param {number} now
 * @param {number} bound
 * @param {number} [life]
 */
export function landing(list, chainNonce, now, bound, life = POOL_LIFE_MS) {
  const final = list.filter((t) => t.nonce < chainNonce);
  const open = list.filter((t) => t.nonce >= chainNonce);
  const from = (/** @type {number} */ age) => Math.min(...open.filter((t) => now - t.at > age).map((t) => t.nonce));
  const lostFrom = from(bound), droppedFrom = from(life);
  return { final, lost: open.filter((t) => t.nonce >= lostFrom && t.nonce < droppedFrom),
    waiting: open.filter((t) => t.nonce < lostFrom), dropped: open.filter((t) => t.nonce >= droppedFrom) };
}

/**
 * Where the page keeps the transactions it watches, so that a reload or a
 * lock does not forget one that has not landed: a list of entries, each
 * with the account (`from`) and chain it was sent on.
 */
export const SENDING_KEY = 'quorvel.sending.v1';

/**
 * The watched transactions of one account on one chain in the stored list:
 * the well-formed entries still within the pools' life.
 * @param {unknown} stored
 * @param {string} from
 * @param {string} chainId
 * @param {number} now
 * @returns {InFlight[]}
 */
export function storedSending(stored, from, chainId, now) {
  const units = (/** @type {unknown} */ u) => typeof u === 'string' && /^\d+$/.test(u);
  const paidOk = (/** @type {any} */ p) => p === null || (p && typeof p.to === 'string' && units(p.units) &&
    (p.asset === null || (Number.isSafeInteger(p.asset) && p.asset >= 0)));
  return (Array.isArray(stored) ? stored : []).filter((e) => e && e.from === from && e.chain_id === chainId &&
    Number.isSafeInteger(e.nonce) && e.nonce >= 0 && Number.isSafeInteger(e.at) && now - e.at <= POOL_LIFE_MS &&
    typeof e.what === 'string' && typeof e.hash === 'string' && typeof e.kind === 'string' &&
    Number.isSafeInteger(e.fee_mult) && e.fee_mult > 0 && units(e.tip) && paidOk(e.paid ?? null))
    .map((e) => ({ nonce: e.nonce, what: e.what, hash: e.hash, at: e.at, kind: e.kind, feeMult: e.fee_mult, tip: e.tip,
      paid: e.paid ?? null, text: '', reported: e.reported === true, replaces: typeof e.replaces === 'string' ? e.replaces
        : undefined }));
}

/**
 * Whether the page offers to send a transaction again: not a swap's (the
 * swap panel sends its own, and a claim carries the swap's secret, which is
 * never stored in the clear).
 * @param {InFlight} t
 */
export const canSendAgain = (t) => t.kind !== null && !t.kind.startsWith('{"type":"htlc_');

/**
 * The stored list with one account's watched transactions on one chain
 * replaced by those of `list` that can be sent again, and every entry past
 * the pools' life dropped.
 * @param {unknown} stored
 * @param {string} from
 * @param {string} chainId
 * @param {InFlight[]} list
 * @param {number} now
 */
export function withSending(stored, from, chainId, list, now) {
  const others = (Array.isArray(stored) ? stored : []).filter((e) => e && typeof e === 'object' &&
    !(e.from === from && e.chain_id === chainId) && Number.isSafeInteger(e.at) && now - e.at <= POOL_LIFE_MS);
  return [...others, ...list.filter(canSendAgain).map((t) => ({ from, chain_id: chainId, nonce: t.nonce,
    what: t.what, hash: t.hash, at: t.at, kind: t.kind, fee_mult: t.feeMult, tip: t.tip, paid: t.paid,
    reported: Boolean(t.reported), ...(t.replaces ? { replaces: t.replaces } : {}) }))];
}

/**
 * The stored record, or null when there is none or it is not JSON.
 * @param {string | null} text
 * @returns {WalletRecord | null}
 */
export function parseRecord(text) {
  if (text == null) return null;
  try {
    const r = JSON.parse(text);
    return r && typeof r === 'object' && typeof r.ct === 'string' ? r : null;
  } catch {
    return null;
  }
}

/**
 * The iteration count a record was written with.
 * @param {{kdf?: {name?: unknown, iterations?: unknown}}} rec
 * @returns {number}
 */
export function kdfIterations(rec) {
  if (!rec.kdf) return LEGACY_ITERATIONS;
  const it = rec.kdf.iterations;
  if (rec.kdf.name !== KDF_NAME || typeof it !== 'number' || !Number.isSafeInteger(it) ||
      it < LEGACY_ITERATIONS || it > MAX_ITERATIONS) {
    throw new Error('Unsupported key-derivation settings in the stored wallet.');
  }
  return it;
}

/**
 * The additional data that binds a record's address, account and network
 * pin to its ciphertext.
 * @param {Pick<WalletRecord, 'address' | 'account' | 'chain'>} rec
 */
export function bindingData(rec) {
  const c = rec.chain;
  return JSON.stringify([RECORD_KEY, rec.address, rec.account ?? null,
    c ? [c.chain_id, c.genesis_hash, c.pinned_ms ?? null] : null]);
}

// ------------------------------------------------------------------ safety settings

export const HOUR_MS = 3_600_000;
export const DAY_MS = 86_400_000;
export const RECOVERY_TYPE = 'quorveler-recovery-request';

/**
 * Comma-separated items, trimmed, empty ones dropped.
 * @param {string} text
 */
export function listItems(text) {
  return String(text).split(',').map((x) => x.trim()).filter((x) => x !== '');
}

/**
 * A number typed into a field; an empty field counts as `empty`.
 * @param {string} text
 * @param {number} empty
 */
const fieldNumber = (text, empty) => (String(text).trim() === '' ? empty : Number(text));

/**
 * Heirs typed as "ADDRESS:PERCENT, ...": each item splits at its last ":",
 * the percent becomes basis points (rounded), and the shares of a non-empty
 * list must add up to 10,000.
 * @param {string} text
 * @param {(text: string, what: string) => string} parse a typed address to 66 hex
 * @returns {{address: string, share_bps: number}[]}
 */
export function parseHeirs(text, parse) {
  const heirs = listItems(text).map((item) => {
    const at = item.lastIndexOf(':');
    const pct = at < 0 ? NaN : Number(item.slice(at + 1).trim());
    if (at < 0 || item.slice(at + 1).trim() === '' || !Number.isFinite(pct) || pct <= 0) {
      throw new Error('Heirs must be ADDRESS:PERCENT');
    }
    return { address: parse(item.slice(0, at), 'heir address'), share_bps: Math.round(pct * 100) };
  });
  if (heirs.length && heirs.reduce((sum, h) => sum + h.share_bps, 0) !== 10_000) {
    throw new Error('Heir percentages must add up to 100.');
  }
  return heirs;
}

/**
 * The protection settings of the form, as the ledger's `safety` record
 * (`vault_limit` as decimal text of units).
 * @param {{guardians: string, cancel: string, heirs: string, limit: string, delayHours: string,
 *   threshold: string, recoveryHours: string, inactivityDays: string}} f the fields' texts
 * @param {(text: string, what: string) => string} parse a typed address to 66 hex
 */
export function protectionSettings(f, parse) {
  const guardians = listItems(f.guardians).map((g) => parse(g, 'guardian address'));
  const cancel = String(f.cancel).trim();
  const canceller = cancel ? parse(cancel, 'cancel key address') : null;
  const heirs = parseHeirs(f.heirs, parse);
  const vault_limit = toUnits(String(f.limit).trim() === '' ? '0' : f.limit);
  let typed = Math.round(fieldNumber(f.threshold, 1));
  if (!Number.isFinite(typed) || typed === 0) typed = 1;
  const threshold = guardians.length ? Math.min(typed, guardians.length) : 0;
  const recovery_delay_ms = guardians.length ? Math.round(Number(f.recoveryHours) * HOUR_MS) : 0;
  const vault_delay_ms = vault_limit === '0' ? 0 : Math.round(Number(f.delayHours) * HOUR_MS);
  const inactivity_ms = heirs.length ? Math.round(Number(f.inactivityDays) * DAY_MS) : 0;
  for (const v of [threshold, recovery_delay_ms, vault_delay_ms, inactivity_ms]) {
    if (!Number.isSafeInteger(v) || v < 0) throw new Error('Enter whole, positive numbers of hours, days and guardians.');
  }
  return { guardians, threshold, recovery_delay_ms, vault_limit, vault_delay_ms, canceller, heirs, inactivity_ms };
}

/**
 * The `set_safety` kind's JSON: members in the ledger's order, integers bare
 * (the vault limit written from its decimal text, exact at any size).
 * @param {ReturnType<typeof protectionSettings>} s
 */
export function setSafetyKind(s) {
  const heirs = s.heirs.map((h) => `{"address":${JSON.stringify(h.address)},"share_bps":${h.share_bps}}`).join(',');
  return `{"type":"set_safety","safety":{"guardians":${JSON.stringify(s.guardians)},"threshold":${s.threshold},` +
    `"recovery_delay_ms":${s.recovery_delay_ms},"vault_limit":${BigInt(s.vault_limit)},"vault_delay_ms":${s.vault_delay_ms},` +
    `"canceller":${JSON.stringify(s.canceller)},"heirs":[${heirs}],"inactivity_ms":${s.inactivity_ms}}}`;
}

/**
 * The state of a recovery in progress: scheduled, or waiting for approvals.
 * @param {any} recovery the account answer's `recovery`
 * @param {any} safety the account answer's `safety`
 * @param {(ms: number) => string} time
 */
export function recoveryProgress(recovery, safety, time) {
  if (recovery.execute_at_ms != null) return `completes ${time(recovery.execute_at_ms)}`;
  const approvals = Array.isArray(recovery.approvals) ? recovery.approvals.length : 0;
  return `waiting for guardians (${approvals} of ${Number(safety?.threshold) || 0} approved)`;
}

/**
 * A recovery request file's content, read: the account (66 hex), the new
 * key's AccountKey written back as JSON, and its hash.
 * @param {string} text
 * @param {(text: string, what: string) => string} parse
 * @param {(accountKeyJson: string) => string} hash
 */
export function readRecoveryRequest(text, parse, hash) {
  let req;
  try {
    req = JSON.parse(text);
  } catch {
    req = null;
  }
  if (!req || typeof req !== 'object' || req.type !== RECOVERY_TYPE) throw new Error("That isn't a Quorveler recovery request.");
  const account = parse(String(req.account), 'account in the request');
  const newKey = JSON.stringify(req.new_key);
  return { account, newKey, newKeyHash: hash(newKey) };
}

/**
 * What a guardian's approval of a request would do, given the account's recovery.
 * @param {any} recovery the account answer's `recovery` (null when none)
 * @param {any} safety
 * @param {string} newKeyHash the request's
 * @param {string} me this wallet's account
 */
export function approvalStatus(recovery, safety, newKeyHash, me) {
  const same = Boolean(recovery) && recovery.new_key_hash === newKeyHash;
  const approvals = recovery && Array.isArray(recovery.approvals) ? recovery.approvals : [];
  if (same && approvals.includes(me)) return { kind: 'approved', text: 'You already approved this recovery.' };
  if (same) return { kind: 'same', text: `${approvals.length} of ${Number(safety?.threshold) || 0} guardians approved.` };
  if (recovery) {
    return { kind: 'other', text: 'A different recovery is in progress. Your approval starts this one instead; check ' +
      'with the owner first.' };
  }
  return { kind: 'none', text: 'No recovery yet. Yours starts it.' };
}

// ------------------------------------------------------------------ encryption

const te = new TextEncoder();
const td = new TextDecoder();

/** @param {Uint8Array} b */
const b64 = (b) => btoa(String.fromCharCode(...b));
/** @param {string} s */
const unb64 = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));

/**
 * @param {string} password
 * @param {BufferSource} salt
 * @param {number} iterations
 */
async function deriveKey(password, salt, iterations) {
  const base = await crypto.subtle.importKey('raw', te.encode(password), 'PBKDF2', false, ['deriveKey']);
  return crypto.subtle.deriveKey({ name: 'PBKDF2', salt, iterations, hash: 'SHA-256' }, base,
    { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

/**
 * @param {CryptoKey} aes
 * @param {string} plain
 * @param {string} [ad]
 */
async function seal(aes, plain, ad) {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  /** @type {AesGcmParams} */
  const p = ad === undefined ? { name: 'AES-GCM', iv } : { name: 'AES-GCM', iv, additionalData: te.encode(ad) };
  return { iv: b64(iv), ct: b64(new Uint8Array(await crypto.subtle.encrypt(p, aes, te.encode(plain)))) };
}

/**
 * @param {CryptoKey} aes
 * @param {{iv: string, ct: string}} box
 * @param {string} [ad]
 */
async function open(aes, box, ad) {
  const iv = unb64(box.iv);
  /** @type {AesGcmParams} */
  const p = ad === undefined ? { name: 'AES-GCM', iv } : { name: 'AES-GCM', iv, additionalData: te.encode(ad) };
  return td.decode(await crypto.subtle.decrypt(p, aes, unb64(box.ct)));
}

/** @param {Storage} storage @param {WalletRecord} rec */
function writeRecord(storage, rec) {
  storage.setItem(RECORD_KEY, JSON.stringify(rec));
}

/**
 * Encrypts a key file under a password and stores it as the wallet record,
 * replacing any earlier one. Returns the record and the AES key, which the
 * page keeps while unlocked to rewrite the record when its pin is set.
 * @param {Storage} storage
 * @param {string} keyJson
 * @param {string} address the account acted for
 * @param {string} password
 * @param {string | null} account
 * @param {WalletRecord['chain'] | null} chain
 */
export async function saveEncrypted(storage, keyJson, address, password, account = null, chain = null) {
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const aes = await deriveKey(password, salt, KDF_ITERATIONS);
  const rec = await sealRecord(aes, b64(salt), keyJson, address, account, chain);
  writeRecord(storage, rec);
  return { rec, aes };
}

/**
 * @param {CryptoKey} aes
 * @param {string} salt base64
 * @param {string} keyJson
 * @param {string} address
 * @param {string | null} account
 * @param {WalletRecord['chain'] | null} chain
 * @returns {Promise<WalletRecord>}
 */
async function sealRecord(aes, salt, keyJson, address, account, chain) {
  /** @type {WalletRecord} */
  const rec = { address, account, kdf: { name: KDF_NAME, iterations: KDF_ITERATIONS }, salt, iv: '', ct: '', aad: 1 };
  if (chain) rec.chain = chain;
  const box = await seal(aes, keyJson, bindingData(rec));
  rec.iv = box.iv;
  rec.ct = box.ct;
  return rec;
}

/**
 * Decrypts a record: the key file's JSON text and the AES key. Throws the
 * key-derivation message for settings it does not take, and "Wrong
 * password." when the tag does not verify (a wrong password, or a record
 * whose address, account or pin was changed).
 * @param {WalletRecord} rec
 * @param {string} password
 */
export async function openRecord(rec, password) {
  const iterations = kdfIterations(rec);
  const aes = await deriveKey(password, unb64(rec.salt), iterations);
  try {
    const keyJson = await open(aes, rec, rec.aad === 1 ? bindingData(rec) : undefined);
    return { keyJson, aes };
  } catch {
    throw new Error('Wrong password.');
  }
}

/**
 * An encrypted backup of a key file: the record's envelope (PBKDF2, 600,000
 * iterations, AES-GCM) with its own salt, bound to the address.
 * @param {string} keyJson
 * @param {string} address
 * @param {string} password
 */
export async function encryptedBackup(keyJson, address, password) {
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const aes = await deriveKey(password, salt, KDF_ITERATIONS);
  const box = await seal(aes, keyJson, BACKUP_TYPE + ':' + address);
  return { type: BACKUP_TYPE, version: 1, address, kdf: { name: KDF_NAME, iterations: KDF_ITERATIONS },
    salt: b64(salt), iv: box.iv, ct: box.ct };
}

/**
 * The key file inside an encrypted backup.
 * @param {any} backup
 * @param {string} password
 */
export async function openBackup(backup, password) {
  const aes = await deriveKey(password, unb64(String(backup.salt)), kdfIterations(backup));
  try {
    return await open(aes, backup, BACKUP_TYPE + ':' + backup.address);
  } catch {
    throw new Error('Wrong password for this backup.');
  }
}

// ------------------------------------------------------------------ the page

/**
 * The light-client view and alerts (wallet/mobile.js) and the swap panel
 * (wallet/swap.js), when they are served. Until then the wallet runs
 * without them; these are the calls it makes.
 * @typedef {object} LightClientPart
 * @property {(ctx: object) => void} start
 * @property {() => void} checkAlerts
 * @property {(to: string, units: string, asset?: number | null) => void} rememberSent
 * @property {(name: string, proof: unknown) => Promise<string>} proveName
 * @property {(hex: string) => Promise<any>} proveAccount
 * @property {typeof import('./mobile.js').proveAccountAt} proveAccountAt
 * @property {typeof import('./mobile.js').verifiedTip} verifiedTip
 * @property {typeof import('./mobile.js').describeProof} describeProof
 * @property {() => void} nodeChanged
 * @typedef {{mount: (ctx: object) => void}} SwapPart
 */

/** @type {LightClientPart} */
const NO_LIGHT_CLIENT = {
  start() {},
  checkAlerts() {},
  rememberSent() {},
  proveName: async () => { throw new Error('no light client on this page'); },
  proveAccount: async () => { throw new Error('no light client on this page'); },
  proveAccountAt: async () => { throw new Error('no light client on this page'); },
  verifiedTip: () => null,
  describeProof: () => { throw new Error('no light client on this page'); },
  nodeChanged() {},
};

/**
 * @param {string} path
 * @returns {Promise<any>}
 */
async function optionalPart(path) {
  try {
    return await import(path);
  } catch (e) {
    console.warn(`${path} is not available: ${e instanceof Error ? e.message : e}`);
    return null;
  }
}

/** Page state; the key exists only in memory, only while unlocked. */
const S = {
  /** @type {WalletModule | null} */ w: null,
  /** @type {any} */ API: null,
  /** @type {LightClientPart} */ mobile: NO_LIGHT_CLIENT,
  /** @type {string | null} */ key: null,
  /** @type {CryptoKey | null} */ aes: null,
  /** @type {string | null} */ addr: null,
  /** @type {string | null} */ keyAddr: null,
  /** @type {import('./guard.js').Status | null} */ status: null,
  /** @type {any} */ acct: null,
  lastNonceSent: -1,
  /** @type {ReturnType<typeof setInterval> | null} */ timer: null,
  lastActivity: 0,
  /** @type {{tx: string, to: string, units: string} | null} */ pendingSend: null,
  /** @type {any} */ assetSel: null,
  refreshSeq: 0,
  appliedSeq: 0,
  /** The last proof of the account acted for: its figures, its block and what the light record it rests on is. */
  /** @type {ProvenAccount | null} */ proof: null,
  /** The account's next nonce on the chain: the proven one where the light client has it, else the node's. */
  /** @type {number | null} */ chainNonce: null,
  /** The kind, fee multiplier and tip of each transaction signed since unlocking, for sending it again. */
  /** @type {Map<string, {kind: string, feeMult: number, tip: string}>} */ signed: new Map(),
  /** @type {InFlight[]} */ inflight: [],
  /** A faucet request whose coins have not arrived yet: the balance before it, when, and its message. */
  /** @type {{units: bigint | null, at: number, text: string} | null} */ faucetWait: null,
};

/** @param {string} id */
const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));
/** @param {string} id */
const input = (id) => /** @type {HTMLInputElement} */ (document.getElementById(id));
/** @param {string} id @param {boolean} on */
const show = (id, on) => $(id).classList.toggle('hidden', !on);

/**
 * @param {string} tag
 * @param {{class?: string, text?: string, id?: string}} [o]
 * @param {(Node | string)[]} [children]
 */
export function el(tag, o = {}, children = []) {
  const e = document.createElement(tag);
  if (o.class) e.className = o.class;
  if (o.id) e.id = o.id;
  if (o.text !== undefined) e.textContent = o.text;
  for (const c of children) e.append(c);
  return e;
}

/** @param {string} label @param {() => unknown} onClick */
function button(label, onClick, cls = 'small') {
  const b = /** @type {HTMLButtonElement} */ (el('button', { class: cls, text: label }));
  b.type = 'button';
  b.addEventListener('click', () => { void guarded(onClick); });
  return b;
}

/**
 * Runs an action; its failure goes to the message area beside its form.
 * @param {() => unknown} f
 * @param {string} [where] the message area's id
 */
async function guarded(f, where = 'msg') {
  try {
    await f();
  } catch (e) {
    msg(failureText(e), 'bad', where);
  }
}

/** @param {unknown} e */
const errText = (e) => (e instanceof Error ? e.message : String(e));

/** A failure that did not reach the node, or whose answer did not come: no refusal of the node's. */
const UNREACHED = /failed to fetch|load failed|networkerror|did not answer within/i;

/**
 * A failure of POST /tx, marked as the node's refusal of `what` when the
 * node answered it with an error (its text stays the node's, for callers
 * that read it); a failure to reach the node, or an answer that is not
 * JSON, stays unmarked: it may have been taken.
 * @param {unknown} e
 * @param {string} what
 */
export function refused(e, what) {
  if (e instanceof Error && !(e instanceof TypeError) && !(e instanceof SyntaxError) && !UNREACHED.test(e.message)) {
    return Object.assign(e, { refused: what });
  }
  return e;
}

/** What a failure shows: a refusal of the node's as a sentence, anything else as its text. @param {unknown} e */
function failureText(e) {
  const what = e instanceof Error ? /** @type {{refused?: unknown}} */ (e).refused : undefined;
  return typeof what === 'string' ? refusalText(errText(e), what) : errText(e);
}

/** Where the page runs, in its texts' words: "this app" in the desktop app's window, else "this browser". */
const here = () => (deviceOf(window) === 'app' ? 'this app' : 'this browser');

/**
 * Writes the message area of the dashboard (`msg`), or of another form.
 * @param {string} text
 * @param {'ok' | 'bad' | ''} [kind]
 * @param {string} [id]
 */
function msg(text, kind = '', id = 'msg') {
  const m = $(id);
  m.textContent = text;
  m.className = 'msg' + (kind ? ' ' + kind : '');
}

/** The message areas of the forms outside the dashboard, each beside its form. */
const FORM_MSGS = ['create-msg', 'import-msg', 'rc-msg', 'unlock-msg', 'as-msg'];

function storage() {
  return window.localStorage;
}

function record() {
  try {
    return parseRecord(storage().getItem(RECORD_KEY));
  } catch {
    return null;
  }
}

/**
 * A node call with the page's time limit, so that a node that never answers
 * cannot hold up a refresh or the light client's synchronisation.
 * @template T @param {Promise<T>} p @returns {Promise<T>}
 */
export function limited(p) {
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let t;
  const late = new Promise((_, reject) => {
    t = setTimeout(() => reject(new Error(`the node did not answer within ${NODE_TIMEOUT_MS / 1000} s`)), NODE_TIMEOUT_MS);
  });
  return /** @type {Promise<T>} */ (Promise.race([p, late]).finally(() => clearTimeout(t)));
}

/** The network id for addresses: the node's, else the pin's. */
function networkId() {
  return S.status?.chain_id ?? record()?.chain?.chain_id ?? null;
}

/** An address in its checksummed form for this network, else as given. @param {string} hex */
function display(hex) {
  const id = networkId();
  if (!id || !S.w) return String(hex);
  try {
    return S.w.display_address(String(hex), id);
  } catch {
    return String(hex);
  }
}

/** @param {string} hex */
const short = (hex, n = 14) => display(hex).slice(0, n) + '…';

/**
 * A typed address as 66 hex for this network.
 * @param {string} text
 * @param {string} what
 */
function parseAddr(text, what) {
  const id = networkId();
  if (!id || !S.w) throw new Error('Not connected to a node yet.');
  try {
    return S.w.parse_address(text, id);
  } catch (e) {
    // This network's prefix, as the page writes its own address ("tqvlr" of "tqvlr1...").
    const own = S.addr ? display(S.addr) : '';
    throw new Error(addressRefusal(text, errText(e), what, own.includes('1') ? own.slice(0, own.lastIndexOf('1')) : null));
  }
}

/**
 * A typed address the page cannot read, in the command line's form: what
 * was given, what is wrong with it, and what would be right. `why` is the
 * wallet module's reason; `prefix` the network's ("tqvlr"), or null when the
 * page does not know it yet. An address is 33 bytes: 59 characters after
 * its prefix and "1".
 * @param {string} typed @param {string} why @param {string} what @param {string | null} prefix
 */
export function addressRefusal(typed, why, what, prefix) {
  const t = String(typed).trim();
  const shown = t.length > 72 ? t.slice(0, 72) + '…' : t;
  const forms = prefix ? `${prefix}1...` : 'tqvlr1... or qvlr1...';
  let reason;
  if (!t) reason = 'it is empty';
  else if (prefix && t.toLowerCase().startsWith(prefix + '1') && t.length !== prefix.length + 60) {
    reason = `it has ${t.length} characters, and a ${prefix}1... address has ${prefix.length + 60}`;
  } else if (/no separator/.test(why) || !t.includes('1')) {
    reason = `it is not a checksummed address (${forms})`;
  } else {
    reason = why.replace(/^not a bech32m address \((.*)\)$/, '$1').replace(/^./, (c) => c.toLowerCase());
  }
  return `'${shown}' is not a valid ${what} (${reason}); copy it again whole, as the wallet it belongs to shows it.`;
}

// ----- views

function route() {
  for (const id of ['loading', 'setup', 'locked', 'dash']) show(id, false);
  for (const id of FORM_MSGS) msg('', '', id);
  show('emergency', !S.key && safety.emergency);
  const rec = record();
  if (S.key) {
    show('dash', true);
  } else if (rec) {
    $('locked-addr').textContent = display(rec.address);
    show('locked', true);
  } else {
    show('setup', true);
  }
}

/** The connection line: a dot and a text node, never markup. @param {string | null} error */
function drawConn(error) {
  const c = $('conn');
  const st = S.status;
  // A node that answers but reaches no peer of its network (it says so in /status) is not shown as fine:
  // it cannot learn of new blocks or pass a payment on.
  const alone = !error && st && typeof st.no_peer_reachable === 'object' && st.no_peer_reachable !== null;
  const dot = el('span', { class: 'dot ' + (error ? 'off' : alone ? 'warn' : 'on') });
  const text = error ?? (st ? `${st.chain_id} · block ${st.height.toLocaleString()}` + (alone ? ' · no peer reachable' : '') : '');
  c.replaceChildren(dot, document.createTextNode(text));
}

/** @param {unknown} e */
function connError(e) {
  const m = errText(e);
  return m.startsWith('The node sent an invalid /status') ? m : `node not reachable at ${S.API.base()}`;
}

async function readStatus() {
  try {
    S.status = checkStatus(await limited(S.API.get('/status')));
    drawConn(null);
  } catch (e) {
    drawConn(connError(e));
  }
}

// ----- wallet record and unlocking

/** @param {string} keyJson @param {CryptoKey} aes @param {WalletRecord} rec */
function unlocked(keyJson, aes, rec) {
  if (!S.w) return;
  S.key = keyJson;
  S.aes = aes;
  S.keyAddr = S.w.address(keyJson);
  S.addr = rec.account ?? S.keyAddr;
  S.lastNonceSent = -1;
  S.acct = null;
  forgetAccount();
  S.lastActivity = Date.now();
  $('addr').textContent = display(S.addr);
  route();
  void refresh();
  if (S.timer) clearInterval(S.timer);
  S.timer = setInterval(() => { void refresh(); }, REFRESH_MS);
  S.mobile.checkAlerts();
}

/** What the page holds about the account acted for, beyond its answer: dropped at every unlock and lock. */
function forgetAccount() {
  S.proof = null;
  S.chainNonce = null;
  S.signed.clear();
  S.inflight = [];
  S.faucetWait = null;
}

function lockNow() {
  S.key = null;
  S.aes = null;
  S.addr = null;
  S.keyAddr = null;
  S.acct = null;
  S.lastNonceSent = -1;
  S.pendingSend = null;
  forgetAccount();
  if (S.timer) clearInterval(S.timer);
  S.timer = null;
  show('confirm', false);
  // The forms of this wallet are not handed to the next one: a recipient, an amount or a cancel key typed here.
  for (const id of ['to', 'amt', 'as-to', 'as-amt', 'name-in', 'pr-cancel', 'pr-guardians', 'pr-heirs', 'ih-addr']) {
    const f = /** @type {HTMLInputElement | null} */ (document.getElementById(id));
    if (f) f.value = '';
  }
  for (const id of ['confirm-list', 'confirm-note', 'ih-out', 'gd-out']) $(id).replaceChildren();
  S.assetSel = null;
  show('asset-send', false);
  for (const s of document.querySelectorAll('.sheet')) s.classList.add('hidden');
  route();
}

async function createWallet() {
  const p1 = input('pw1').value, p2 = input('pw2').value;
  if (p1.length < 10) throw new Error('Use a password of at least 10 characters.');
  if (p1 !== p2) throw new Error("The passwords don't match.");
  const w = /** @type {WalletModule} */ (S.w);
  const keyJson = w.keygen('ml-dsa-44');
  const { rec, aes } = await saveEncrypted(storage(), keyJson, w.address(keyJson), p1);
  input('pw1').value = input('pw2').value = '';
  unlocked(keyJson, aes, rec);
  openSheet('backup');
  msg('Wallet created. Download a backup of your key file now, and keep it safe.', 'ok');
}

async function importWallet() {
  const f = input('file').files?.[0];
  if (!f) throw new Error('Choose a key file first.');
  const pw = input('pw3').value;
  if (pw.length < 10) throw new Error('Use a password of at least 10 characters.');
  const w = /** @type {WalletModule} */ (S.w);
  try {
    let text = (await f.text()).trim();
    const parsed = (() => { try { return JSON.parse(text); } catch { return null; } })();
    if (parsed && parsed.type === BACKUP_TYPE) text = (await openBackup(parsed, pw)).trim();
    const address = w.check_key(text);
    const { rec, aes } = await saveEncrypted(storage(), text, address, pw);
    input('pw3').value = '';
    unlocked(text, aes, rec);
  } catch (e) {
    throw new Error("That doesn't look like a Quorveler key file: " + errText(e));
  }
}

async function unlockWallet() {
  const rec = record();
  if (!rec) return route();
  const pw = input('pw').value;
  // A failure (the key-derivation message, or "Wrong password.") is shown beside the field.
  const opened = await openRecord(rec, pw);
  input('pw').value = '';
  let { aes } = opened;
  let current = rec;
  if (!rec.kdf || rec.aad !== 1) {
    try {
      ({ rec: current, aes } = await saveEncrypted(storage(), opened.keyJson, rec.address, pw, rec.account ?? null,
        pinOf(rec)));
    } catch (e) {
      console.error('could not rewrite the wallet record in its current form', e);
    }
  }
  unlocked(opened.keyJson, aes, current);
}

function removeWallet() {
  if (!confirm(`Remove the encrypted wallet from ${here()}? Without a backup of the key file, its coins are lost.`)) return;
  storage().removeItem(RECORD_KEY);
  route();
}

// ----- network pin

/** The network this wallet is pinned to (the light client verifies only that one), or null. */
export const networkPin = () => pinOf(record());

/** @param {WalletRecord | null} rec */
function pinOf(rec) {
  const c = rec?.chain;
  return c && typeof c.chain_id === 'string' && typeof c.genesis_hash === 'string' ? c : null;
}

/**
 * Rewrites the record with another pin under the unlocked key (same salt,
 * new IV: the pin is bound to the ciphertext).
 * @param {NonNullable<WalletRecord['chain']>} chain
 */
async function writePin(chain) {
  const rec = record();
  if (!rec || !S.key || !S.aes) return;
  writeRecord(storage(), await sealRecord(S.aes, rec.salt, S.key, rec.address, rec.account ?? null, chain));
}

/** Sets the pin from the node's status when the record has none. */
async function pinChain() {
  const st = S.status;
  if (!st || pinOf(record())) return;
  await writePin({ chain_id: st.chain_id, genesis_hash: st.genesis_hash, pinned_ms: Date.now() });
}

function drawChainState() {
  const box = $('chain-state');
  const st = S.status;
  if (!st) return box.replaceChildren();
  const pin = pinOf(record());
  const problem = chainProblem(st, pin);
  if (!problem) return box.replaceChildren();
  const note = el('div', { class: 'note bad' }, [el('strong', { text: 'Wrong network: signing is blocked. ' }),
    problem + ' Connect to a node of your network.']);
  const built = knownChain(st.chain_id);
  if (pin && !(built && built.genesis_hash !== st.genesis_hash)) {
    note.append(' If the network was really reset or you meant to move this wallet, ', button(
      `switch this wallet to ${st.chain_id}`, async () => {
        if (!confirm(`Switch this wallet from network ${pin.chain_id} to ${st.chain_id} (genesis ` +
          `${st.genesis_hash.slice(0, 16)}…)?\n\nOnly do this if you know the network was reset. A fake node could ` +
          'otherwise get payments signed for the wrong network.')) return;
        await writePin({ chain_id: st.chain_id, genesis_hash: st.genesis_hash, pinned_ms: Date.now() });
        drawChainState();
      }));
  }
  box.replaceChildren(note);
}

// ----- signing and submitting

/** The fee cap per byte to sign, after every check that must pass first. */
function signingCheck(mult = 2) {
  const st = S.status;
  if (!st) throw new Error('Not connected to a node yet.');
  const problem = chainProblem(st, pinOf(record()));
  if (problem) throw new Error(problem + ' Refusing to sign.');
  return feeCap(st.base_fee_per_byte, mult);
}

/**
 * A signed transaction of the unlocked key, as the wallet module writes it.
 * @param {string} kindJson
 * @param {number} [feeMult]
 * @param {number | string} [tip]
 * @param {number} [nonce] the nonce to sign at (a transaction sent again keeps its own), else the next one
 * @returns {Promise<string>}
 */
export async function signTx(kindJson, feeMult = 2, tip = 0, nonce = undefined) {
  if (!S.key || !S.w || !S.addr) throw new Error('Unlock your wallet first.');
  const cap = signingCheck(feeMult);
  await pinChain();
  const st = /** @type {import('./guard.js').Status} */ (S.status);
  const own = S.addr === S.keyAddr;
  const n = nonce ?? nextNonce(S.chainNonce ?? S.acct?.nonce, S.lastNonceSent);
  const tx = S.w.sign_action_tip(S.key, st.chain_id, st.genesis_hash, own ? '' : S.addr, String(n), kindJson,
    String(cap), String(tip), own && S.acct?.key_on_chain === false);
  S.signed.set(tx, { kind: kindJson, feeMult, tip: String(tip) });
  // Only the newest few are kept: a review that is cancelled leaves its transaction here.
  for (const old of S.signed.keys()) if (S.signed.size > 16) S.signed.delete(old);
  return tx;
}

/**
 * Posts a signed transaction and reports it. The nonce counted as sent is
 * the one inside the transaction; a nonce refusal forgets the count, so a
 * transaction the pool dropped does not block every later one. The page
 * then watches it (kept in storage, so that a reload does not forget it):
 * the report says when it is final, or, when the chain has not taken it
 * within the landing bound, that it has not landed yet, with the offer to
 * send it again at its own nonce (`again`: the watched transaction this one
 * is sent again for). A transaction that takes the nonce of another still
 * watched takes its place in the watch. Every submission checks the alerts
 * 3 seconds later; a new payment (`paid`) is remembered on this device
 * with its asset.
 * @param {string} txJson
 * @param {string} what
 * @param {Paid | null} [paid]
 * @param {InFlight | null} [again]
 */
export async function submit(txJson, what, paid = null, again = null) {
  const w = /** @type {WalletModule} */ (S.w);
  const size = w.tx_size(txJson);
  const nonce = Number(JSON.parse(txJson).nonce);
  let res;
  try {
    res = await limited(S.API.post('/tx', txJson));
  } catch (e) {
    if (isNonceRefusal(errText(e))) S.lastNonceSent = -1;
    throw refused(e, what);
  }
  if (Number.isSafeInteger(nonce)) S.lastNonceSent = Math.max(S.lastNonceSent, nonce);
  const hash = String(res?.tx_hash ?? '');
  const chain = S.status?.chain_id ?? '?';
  const before = again ? undefined : S.inflight.find((t) => t.nonce === nonce);
  const text = again
    ? `${what} sent again on ${chain} (${size.toLocaleString()} bytes) with its own nonce (${nonce}): it replaces the ` +
      `one sent before, and only one of the two can be taken. ${hash.slice(0, 16)}…`
    : `${what} submitted on ${chain} (${size.toLocaleString()} bytes). Final in about 2 seconds. ${hash.slice(0, 16)}…` +
      (before ? ` It takes the nonce (${nonce}) of ${before.what}, which has not landed: only one of the two can be taken.` : '');
  msg(text, 'ok');
  const signed = S.signed.get(txJson);
  S.signed.delete(txJson);
  if (again) {
    Object.assign(again, { hash, at: Date.now(), text, late: false, note: '' });
    // Taken meanwhile: watched again, so that the report says so.
    if (!S.inflight.includes(again)) S.inflight.push(again);
  } else if (Number.isSafeInteger(nonce)) {
    S.inflight = [...S.inflight.filter((t) => t !== before), { nonce, what, hash, at: Date.now(), kind: signed?.kind ?? null,
      feeMult: signed?.feeMult ?? 2, tip: signed?.tip ?? '0', paid, text, ...(before ? { replaces: before.what } : {}) }];
  }
  keepSending();
  if (paid && !again) S.mobile.rememberSent(paid.to, paid.units, paid.asset);
  setTimeout(() => { void refresh(); }, AFTER_SUBMIT_MS);
  setTimeout(() => S.mobile.checkAlerts(), ALERTS_AFTER_MS);
  return res;
}

/** The watched list as stored; anything unreadable counts as none. */
function readSending() {
  try {
    return JSON.parse(storage().getItem(SENDING_KEY) ?? '[]');
  } catch {
    return [];
  }
}

/** Stores what the page watches for the account acted for (a failed write is ignored). */
function keepSending() {
  if (!S.status || !S.addr) return;
  try {
    storage().setItem(SENDING_KEY, JSON.stringify(withSending(readSending(), S.addr, S.status.chain_id, S.inflight,
      Date.now())));
  } catch {
    // the watch then lasts as long as the page
  }
}

/** Takes back the stored transactions of the account acted for that the page does not hold (after a reload or a lock). */
function restoreSending() {
  if (!S.status || !S.addr) return;
  const held = new Set(S.inflight.map((t) => t.nonce));
  const more = storedSending(readSending(), S.addr, S.status.chain_id, Date.now()).filter((t) => !held.has(t.nonce));
  if (more.length) S.inflight = [...S.inflight, ...more].sort((x, y) => x.nonce - y.nonce);
}

/** The landing report drawn last: the message area shows it while it holds this element. */
/** @type {{note: HTMLElement | null}} */
const landingReport = { note: null };
const reportShown = () => landingReport.note !== null && $('msg').contains(landingReport.note);

/**
 * What became of the submitted transactions, by the chain's nonce. A final
 * one's report says so, as proven or as the node reports it; one reported
 * as not landed that the chain then takes "landed after all" (and the
 * offer to send it again goes). One that did not land within the bound is
 * reported as not landed yet, with the offer to send it again at its own
 * nonce, and watched until the pools would have dropped it; the count of
 * sent nonces starts from the chain's again, so what is sent next takes
 * its nonce too.
 * @param {number} chainNonce
 * @param {string | null} proven what the nonce is proven on ("proven on this device", or the first-use words),
 *   or null when it is the node's word
 */
function drawLanding(chainNonce, proven) {
  restoreSending();
  if (!S.inflight.length) return;
  const { final, lost, waiting, dropped } = landing(S.inflight, chainNonce, Date.now(), landingBound(S.status));
  S.inflight = [...waiting, ...lost];
  const m = $('msg');
  for (const t of final) if (t.reported || (t.text && m.textContent === t.text)) msg(landedText(t, proven), 'ok');
  const gone = dropped.filter((t) => t.reported);
  if (gone.length && reportShown()) msg(droppedText(gone), '');
  const fresh = lost.filter((t) => !t.late);
  for (const t of fresh) Object.assign(t, { late: true, reported: true });
  if (final.length || dropped.length || fresh.length) keepSending();
  if (fresh.length) S.lastNonceSent = -1;
  if (fresh.length || (lost.length && reportShown())) drawLost(lost);
}

/**
 * The report of a transaction whose nonce the chain has taken.
 * @param {InFlight} t
 * @param {string | null} proven what the nonce is proven on, or null
 */
function landedText(t, proven) {
  const chain = S.status?.chain_id ?? '?';
  const which = t.replaces ? `${t.what} or the ${t.replaces} before it` : t.what;
  if (!t.reported) {
    return proven ? `${which} is final on ${chain} (${proven}).`
      : `The node reports ${which} final on ${chain} (not proven on this device).`;
  }
  return `${which} landed after all: the chain has taken its nonce (${t.nonce}) on ${chain}` +
    (proven ? ` (${proven})` : ', as the node reports it (not proven on this device)') +
    '. Only one transaction can take a nonce, so it was not taken twice.';
}

/** @param {InFlight[]} gone transactions past the pools' life */
function droppedText(gone) {
  const one = gone.length === 1;
  return `${gone.map((t) => t.what).join(', ')} did not land within ${POOL_LIFE_MS / 60_000} minutes, the longest a ` +
    `node keeps a transaction waiting, so ${one ? 'it was' : 'they were'} most likely dropped. What you send next ` +
    `takes ${one ? 'its' : 'the first one\'s'} nonce (${gone[0].nonce}), so the two can never both be taken.`;
}

/**
 * Reports the transactions that have not landed yet, each that can be sent
 * again with the offer to send it at its own nonce; redrawn only when its
 * text changes.
 * @param {InFlight[]} lost
 */
function drawLost(lost) {
  const one = lost.length === 1;
  const left = Math.max(...lost.map((t) => POOL_LIFE_MS - (Date.now() - t.at)));
  const mins = Math.max(1, Math.ceil(left / 60_000));
  // The nonce the next transaction is signed with, when it is the first of these.
  const next = Math.max(S.chainNonce ?? 0, S.lastNonceSent + 1);
  const text = `${lost.map((t) => t.what).join(', ')} ${one ? 'has' : 'have'} not landed yet; ${one ? 'it' : 'they'} ` +
    `may still land within ${mins} minute${mins === 1 ? '' : 's'}; Send again replaces ${one ? 'it' : 'each'}, and only ` +
    'one of the two can be taken.' + (next === lost[0].nonce ? ` What you send next takes ${one ? 'its' : 'the first ' +
    'one\'s'} nonce (${next}) as well.` : '') + lost.map((t) => (t.note ? ' ' + t.note : '')).join('') + ' ';
  if (reportShown() && landingReport.note?.textContent === text) return;
  const note = el('span', { text });
  const again = lost.filter(canSendAgain).map((t) => button(
    one ? 'Send again' : `Send again: ${t.what}`, () => sendAgain(t)));
  const m = $('msg');
  m.replaceChildren(note, ...again);
  m.className = 'msg bad';
  landingReport.note = note;
}

/**
 * Sends a transaction that has not landed again, signed anew (at the
 * node's base fee now) with its own nonce: the node takes it only where
 * the first one is not held, and at most one of the two can ever be taken.
 * A refusal is reported beside the offer.
 * @param {InFlight} t
 */
async function sendAgain(t) {
  // Taken or dropped meanwhile: the report says so, or will at the next refresh.
  if (!S.inflight.includes(t) || (S.chainNonce !== null && S.chainNonce > t.nonce)) return;
  const tx = await signTx(/** @type {string} */ (t.kind), t.feeMult, t.tip, t.nonce);
  try {
    await submit(tx, t.what, t.paid, t);
  } catch (e) {
    const why = resendRefusal(errText(e), t.nonce);
    // Without a clear refusal the node may have taken it: its pools' life starts again.
    if (why === null) t.at = Date.now();
    t.note = why === 'held'
      ? `Sent again: the node refused it, because it still holds the ${t.what} sent before at this nonce (${t.nonce}).`
      : why === 'used' ? `Sent again: the node refused it, because nonce ${t.nonce} is already used; it says the ` +
        `${t.what} has landed, which this page checks on the chain.`
      : `Sending it again failed: ${errText(e)}`;
    keepSending();
    if (!S.inflight.includes(t)) return;
    drawLost(S.inflight.filter((x) => x.late));
    if (why === 'used') void refresh();
  }
}

/**
 * Cancels a delayed action of an account (the chain decides whether this key may).
 * @param {string} account 66 hex, or a typed address
 * @param {number} id
 */
export async function cancelFor(account, id) {
  const a = /^[0-9a-f]{66}$/.test(account) ? account : parseAddr(account, 'account');
  if (!Number.isSafeInteger(id) || id < 0) throw new Error('Invalid pending id.');
  return submit(await signSpend(`{"type":"cancel_pending","account":${JSON.stringify(a)},"id":${id}}`), 'Cancellation');
}

/** @param {string} account */
export async function cancelRecovery(account) {
  const a = /^[0-9a-f]{66}$/.test(account) ? account : parseAddr(account, 'account');
  return submit(await signSpend(`{"type":"cancel_recovery","account":${JSON.stringify(a)}}`), 'Recovery cancellation');
}

// ----- recipients

/**
 * The recipient of a payment. An @name is looked up at the node and its
 * owner proven with the proof the node sent: a name that the proof shows
 * free, or owned by another address, is refused; one that cannot be proven
 * is marked so, and the review asks the user to confirm the address itself.
 * A name is proven only by a recent block (`proveName` refuses an old one:
 * the name's earlier owner would pass on it) of a light record on this
 * wallet's network; `basis` says what the proof rests on.
 * @param {string} text
 * @returns {Promise<{hex: string, label: string, name: string | null, proven: boolean, why: string, basis: string}>}
 */
async function resolveTo(text) {
  const t = text.trim();
  if (!t.startsWith('@')) {
    return { hex: parseAddr(t, 'recipient address'), label: t, name: null, proven: false, why: '', basis: '' };
  }
  const name = t.slice(1).toLowerCase();
  const w = /** @type {WalletModule} */ (S.w);
  try {
    w.name_fee(name);
  } catch (e) {
    throw new Error(`@${name}: ${errText(e)}`);
  }
  // A proof of a block older than the one the light client verified meanwhile cannot be checked: the name is
  // asked for once more, and its newer answer proven.
  let ans, hex = '', owner = null, why = '';
  for (let attempt = 0; attempt < 2 && owner === null; attempt++) {
    ans = await limited(S.API.get('/name/' + encodeURIComponent(name)));
    if (!ans || typeof ans.address !== 'string') throw new Error(`@${name} is not registered.`);
    try {
      hex = w.parse_address(String(ans.display), /** @type {string} */ (networkId()));
    } catch {
      throw new Error("The node's answer for this name is inconsistent.");
    }
    if (hex !== ans.address) throw new Error("The node's answer for this name is inconsistent.");
    if (!ans.proof || typeof ans.proof !== 'object') {
      why = 'the node sent no proof';
      break;
    }
    try {
      owner = await S.mobile.proveName(name, ans.proof);
    } catch (e) {
      why = errText(e);
    }
  }
  // What the proof rests on: the light record it was verified against, which must be of this wallet's network.
  const tip = owner === null ? null : S.mobile.verifiedTip();
  const net = pinOf(record()) ?? S.status;
  if (tip && !(net && tip.chain_id === net.chain_id && tip.genesis_hash === net.genesis_hash)) {
    [owner, why] = [null, AWAY];
  }
  if (owner === null) console.warn(`@${name} not proven: ${why}`);
  if (owner === '') {
    throw new Error(`@${name}: the node says it belongs to ${display(hex)}, but the node's own proof shows that the name ` +
      'is not registered. Nothing was signed. Connect to another node.');
  }
  if (owner !== null && owner !== hex) {
    throw new Error(`@${name}: the node says it belongs to ${display(hex)}, but the node's own proof shows another ` +
      `owner, ${display(owner)}. Nothing was signed. Connect to another node.`);
  }
  const basis = tip ? S.mobile.describeProof(tip.checkpoint?.how, tip.height, tip.time, Date.now()).basis : '';
  return { hex, label: `@${name} = ${display(hex)}`, name, proven: owner === hex, why, basis };
}

// ----- refresh

async function refresh() {
  if (!S.key || !S.addr) return;
  const seq = ++S.refreshSeq;
  const addr = S.addr;
  let st, acct;
  try {
    [st, acct] = await Promise.all([
      limited(S.API.get('/status')).then(checkStatus),
      // The answer with its proof, both of one state of the node.
      limited(S.API.get('/account/' + addr + '?proof=1')),
    ]);
  } catch (e) {
    if (seq > S.appliedSeq && S.addr === addr) drawConn(connError(e));
    return;
  }
  if (!acct || typeof acct !== 'object') return;
  const proof = await provenFigures(addr, acct, st);
  // A later answer wins; an answer for a wallet locked meanwhile is dropped.
  if (seq < S.appliedSeq || S.addr !== addr) return;
  S.appliedSeq = seq;
  S.status = st;
  S.acct = acct;
  drawConn(null);
  if (!chainProblem(st, pinOf(record()))) await pinChain();
  drawChainState();
  $('addr').textContent = display(addr);
  $('recv-addr').textContent = display(addr);
  drawNameBox();
  drawBalance(acct, proof);
  const nodeNonce = Number.isSafeInteger(acct.nonce) ? acct.nonce : null;
  S.chainNonce = proof.state === 'lie' ? proof.nonce
    : proof.state === 'differs' ? Math.max(proof.nonce, nodeNonce ?? 0) : nodeNonce;
  if (S.chainNonce !== null) {
    const proven = proof.state === 'proven' || proof.state === 'lie';
    drawLanding(S.chainNonce, proven ? S.mobile.describeProof(proof.how, proof.height, proof.time, Date.now()).basis : null);
  }
  drawFaucetWait(proof.state === 'unverified' ? String(acct.balance_units ?? '') : proof.units);
  drawProtection();
  drawPending();
  drawAssets();
  drawDelegations();
  safety.drawRecovery(acct);
}

/**
 * @typedef {{addr: string, units: string, nonce: number, height: number, time: number, how: unknown,
 *   chain_id: string, genesis_hash: string}} ProvenAccount a proof of an account: its figures, its block and its
 *   time, and the chain and starting point of the light record it was verified against
 * @typedef {({state: 'proven' | 'lie' | 'differs', behind?: string} & ProvenAccount)
 *   | {state: 'unverified', reason: string}} ProvenFigures
 */

/** Why nothing is proven for this wallet while its node is on another network. */
const AWAY = "this node is not on this wallet's network";

/**
 * The account's balance and nonce as the light client proves them, beside
 * the node's answer: "proven" when they agree; "lie" when the answer's own
 * proof (of the same state) shows other figures; "differs" when a proof of
 * another height does (the account may have changed in between);
 * "unverified" when nothing could be proven. A proof is verified when the
 * node's figures are not those proven last, or when the light client has
 * verified a newer block than the last proof's, so that the balance follows
 * the verified tip; when that fails, the last proof stands with the reason
 * (`behind`). Nothing is proven for this wallet while the node is not on the
 * wallet's network, nor by a light record of another chain than its pin.
 * @param {string} addr
 * @param {any} acct
 * @param {import('./guard.js').Status} st
 * @returns {Promise<ProvenFigures>}
 */
async function provenFigures(addr, acct, st) {
  const pin = pinOf(record());
  if (chainProblem(st, pin)) return { state: 'unverified', reason: AWAY };
  const net = pin ?? st;
  const ours = (/** @type {{chain_id: string, genesis_hash: string}} */ r) =>
    r.chain_id === net.chain_id && r.genesis_hash === net.genesis_hash;
  const units = String(acct.balance_units ?? '');
  const last = S.proof && S.proof.addr === addr && ours(S.proof) ? S.proof : null;
  const still = Boolean(last && last.units === units && last.nonce === acct.nonce);
  const tip = S.mobile.verifiedTip();
  // Proven again when the light client verified a newer block, or was pinned anew, since the last proof.
  const moved = Boolean(last && tip && (tip.height > last.height || (tip.checkpoint?.how ?? null) !== last.how));
  if (last && still && !moved) return { state: 'proven', ...last };
  const own = acct.proof && typeof acct.proof === 'object';
  let got;
  try {
    got = await S.mobile.proveAccountAt(addr, own ? acct.proof : null);
  } catch (e) {
    if (last && still) return { state: 'proven', ...last, behind: errText(e) };
    return { state: 'unverified', reason: errText(e) };
  }
  if (S.addr !== addr) return { state: 'unverified', reason: 'locked' };
  if (!ours(got)) return { state: 'unverified', reason: AWAY };
  const a = got.account;
  /** @type {ProvenAccount} */
  const p = { addr, units: a ? String(a.balance) : '0', nonce: a ? Number(a.nonce) : 0, height: got.height,
    time: got.time, how: got.how, chain_id: got.chain_id, genesis_hash: got.genesis_hash };
  S.proof = p;
  const agree = p.units === units && p.nonce === acct.nonce;
  return { state: agree ? 'proven' : own ? 'lie' : 'differs', ...p };
}

/**
 * The headline: the proven balance where the page holds a proof, with a
 * warning when the node's figure disagrees; the node's, marked unverified,
 * only while nothing is proven. The proof's words say what it rests on
 * ("✓" only on a record anchored by the app or the user), its block and
 * that block's age ("as of {time}" once it is not today's), and how far the
 * light client has verified past it.
 * @param {any} acct
 * @param {ProvenFigures} proof
 */
function drawBalance(acct, proof) {
  const nodeText = coinText(acct.balance);
  const note = $('bal-note');
  if (proof.state === 'unverified') {
    $('bal').textContent = nodeText;
    note.replaceChildren(`As reported by the node (unverified${proof.reason === AWAY ? `: ${AWAY}` : ''}).`);
    return;
  }
  const st = S.status;
  const d = S.mobile.describeProof(proof.how, proof.height, proof.time, Date.now(),
    { nodeLastMs: st?.last_block_time_ms, periodMs: st ? trustingPeriod(st).ms : undefined, nodeHeight: st?.height });
  $('bal').textContent = fmtUnits(proof.units);
  const tip = S.mobile.verifiedTip();
  const gap = tip && tip.height > proof.height ? ` This device has verified ${(tip.height - proof.height).toLocaleString()} ` +
    `block${tip.height - proof.height === 1 ? '' : 's'} since, up to block ${tip.height.toLocaleString()}; the balance is ` +
    `not proven there yet: ${proof.behind ?? 'it is proven again at the next refresh'}.` : '';
  const proven = d.words.replace(/^(✓ )?[a-z]/, (m) => m.toUpperCase()) + (d.why ? `; ${d.why}` : '') + '.' + gap;
  if (proof.state === 'proven') return note.replaceChildren(proven);
  const figures = (/** @type {string} */ bal, /** @type {unknown} */ nonce) => `${bal} QVLR (nonce ${nonce})`;
  const said = figures(nodeText, acct.nonce), shown = figures(fmtUnits(proof.units), proof.nonce);
  note.replaceChildren(proof.state === 'lie'
    ? el('div', { class: 'note bad', text: `The node reports ${said}, but its own proof shows ${shown}, ` +
      `${d.words.replace(/^✓ /, '')}. This page shows the proven figures and signs with them. Don't trust this ` +
      "node's other answers; connect to another node." })
    : el('div', { class: 'note', text: `${proven} The node reports ${said}; this device proved ${shown}. It may have ` +
      'changed since that block.' }));
}

/**
 * The faucet's report, once its coins arrived (the balance rose) or once it
 * has waited too long for them.
 * @param {string} units the balance now (units)
 */
function drawFaucetWait(units) {
  const f = S.faucetWait;
  if (!f || !/^\d+$/.test(units)) return;
  const now = BigInt(units);
  if (f.units === null) f.units = now;
  const shown = $('msg').textContent === f.text;
  if (now > f.units) {
    S.faucetWait = null;
    if (shown) msg(`Test coins arrived: ${fmtUnits(String(now - f.units))} QVLR. Your balance is ${fmtUnits(units)} QVLR.`, 'ok');
  } else if (Date.now() - f.at > Math.max(landingBound(S.status), FAUCET_WAIT_MS)) {
    S.faucetWait = null;
    if (shown) {
      msg(`The test coins have not arrived after ${Math.round((Date.now() - f.at) / 1000)} s. The faucet may be busy; ` +
        'try again in a minute.', 'bad');
    }
  }
}

function drawProtection() {
  const s = S.acct?.safety;
  const box = $('protect-state');
  const parts = [];
  if (s && typeof s === 'object') {
    const limit = String(s.vault_limit ?? '0');
    if (/^\d+$/.test(limit) && BigInt(limit) > 0n) {
      parts.push(`vault on (limit ${fmtUnits(limit)}/day, delay ${fmtHours(s.vault_delay_ms)} h)`);
    }
    if (s.canceller) parts.push('cancel key set');
    if (Array.isArray(s.guardians) && s.guardians.length) {
      parts.push(`${Number(s.threshold) || 0} of ${s.guardians.length} guardians`);
    }
    if (Array.isArray(s.heirs) && s.heirs.length) parts.push(`${s.heirs.length} heir${s.heirs.length === 1 ? '' : 's'}`);
  }
  if (parts.length) return box.replaceChildren('🛡️ Protected: ' + parts.join(' · '));
  const link = /** @type {HTMLAnchorElement} */ (el('a', { text: 'Turn on protection' }));
  link.href = '#sheet-protect';
  link.addEventListener('click', (e) => {
    e.preventDefault();
    if ($('sheet-protect').classList.contains('hidden')) openSheet('protect');
  });
  box.replaceChildren('Not protected yet. ', link);
}

/** @param {unknown} ms */
const fmtHours = (ms) => (typeof ms === 'number' && Number.isFinite(ms) ? +(ms / 3_600_000).toFixed(2) : '?');

/** @param {unknown} t */
const localTime = (t) => (typeof t === 'number' && Number.isFinite(t) ? new Date(t).toLocaleString() : '?');

/** An asset amount with the asset's decimals and symbol, when held. @param {unknown} amount @param {unknown} id */
function assetAmount(amount, id) {
  const held = Array.isArray(S.acct?.assets) ? S.acct.assets.find((/** @type {any} */ a) => a.asset === id) : null;
  return held ? `${fmtUnits(String(amount), Number(held.decimals))} ${held.symbol}`
    : `${fmtUnits(String(amount), 0)} units of asset #${id}`;
}

/** @param {any} a */
function describeAction(a) {
  const t = String(a?.type ?? '');
  const amt = () => fmtUnits(String(a.amount));
  switch (t) {
    case 'transfer': return `Send ${amt()} to ${short(a.to)}`;
    case 'asset_transfer': return `Send ${assetAmount(a.amount, a.asset)} to ${short(a.to)}`;
    case 'htlc_lock': return `Swap lock of ${amt()} for ${short(a.recipient)}`;
    case 'bond': return `Stake ${amt()} as a validator`;
    case 'delegate': return `Delegate ${amt()} to ${short(a.validator)}`;
    case 'mint': return `Mint ${assetAmount(a.amount, a.asset)} to ${short(a.to)}`;
    case 'burn': return `Burn ${assetAmount(a.amount, a.asset)}`;
    case 'update_asset': {
      const changes = [];
      if (a.renounce_freeze) changes.push('give up freezing');
      if (a.renounce_clawback) changes.push('give up clawback');
      if (a.mint_allowance != null) changes.push('raise the mint allowance');
      return `Asset ${a.asset}: ${changes.join(', ')}`;
    }
    case 'unfreeze': return `Unfreeze ${short(a.account)} for asset ${a.asset}`;
    case 'set_safety': return 'Change of protection settings';
    default: return `Delayed ${t.replace(/_/g, ' ')}`;
  }
}

function drawPending() {
  const list = $('pending');
  const pending = Array.isArray(S.acct?.pending) ? S.acct.pending : [];
  if (!pending.length) return list.replaceChildren(el('div', { class: 'small', text: 'None.' }));
  list.replaceChildren(...pending.map((/** @type {any} */ p) => el('div', { class: 'item' }, [
    el('div', { class: 'what' }, [el('span', { text: describeAction(p.action) }),
      el('span', { class: 'badge', text: `executes ${localTime(p.execute_at_ms)} · id ${p.id}` })]),
    button('Cancel', async () => { await cancelFor(/** @type {string} */ (S.addr), Number(p.id)); }),
  ])));
}

function drawAssets() {
  const list = $('assets');
  const assets = Array.isArray(S.acct?.assets) ? S.acct.assets : [];
  if (!assets.length) return list.replaceChildren(el('div', { class: 'small', text: 'None.' }));
  list.replaceChildren(...assets.map((/** @type {any} */ a) => {
    const powers = a.issuer_can_freeze && a.issuer_can_clawback ? 'freeze and take back'
      : a.issuer_can_freeze ? 'freeze' : a.issuer_can_clawback ? 'take back' : '';
    const what = el('div', { class: 'what' }, [
      el('strong', { text: `${fmtUnits(String(a.balance_units), Number(a.decimals))} ${a.symbol}` }),
      el('span', { class: 'badge', text: `${a.name} · asset #${a.asset}` }),
      el('span', { class: 'badge', text: powers ? `issuer can ${powers} this asset` : 'issuer cannot freeze or take back' }),
      el('span', { class: 'badge', text: `issuer ${display(String(a.issuer)).slice(0, 18)} · ${a.issuer_powers}` }),
    ]);
    if (a.frozen_by_issuer) {
      what.append(el('div', { class: 'note bad', text: 'Frozen by its issuer. You cannot send this asset until the ' +
        'issuer unfreezes it. Your Quorveler coins are not affected.' }));
    }
    const row = el('div', { class: 'item' }, [what]);
    if (!a.frozen_by_issuer && String(a.balance_units) !== '0') {
      row.append(button('Send', () => {
        S.assetSel = a;
        $('as-what').textContent = `Send ${a.symbol} (asset #${a.asset})`;
        msg('', '', 'as-msg');
        show('asset-send', true);
      }));
    }
    return row;
  }));
}

async function sendAsset() {
  msg('', '', 'as-msg');
  const a = S.assetSel;
  if (!a) return;
  const to = await resolveTo(input('as-to').value);
  const decimals = Number(a.decimals);
  if (!Number.isSafeInteger(decimals) || decimals < 0 || decimals > 19) throw new Error('The node sent an invalid asset.');
  if (!Number.isSafeInteger(a.asset) || a.asset < 0) throw new Error('The node sent an invalid asset.');
  const units = toUnits(input('as-amt').value, decimals);
  if (units === '0') throw new Error(ZERO_AMOUNT);
  // The asset's balance as the assets list shows it now, less the payments of it still waiting.
  const shown = (Array.isArray(S.acct?.assets) ? S.acct.assets : []).find((/** @type {any} */ x) => x.asset === a.asset) ?? a;
  if (/^\d+$/.test(String(shown.balance_units))) {
    const short = spendRefusal({ have: BigInt(shown.balance_units), waiting: waitingSpend(S.inflight, chainNonceNow(), a.asset),
      parts: [['to send', BigInt(units)]], unit: String(a.symbol), decimals });
    if (short) throw new Error(short);
  }
  if (to.name && !confirm(`Send ${fmtUnits(units, decimals)} ${a.symbol} to ${to.label}` +
    `${to.proven ? ` (${to.basis})` : ' (as the node reports it: not proven)'}?`)) return;
  const vault = vaultOn();
  const recipient = await recipientAccount(to.hex);
  const tx = await signSpend(`{"type":"asset_transfer","asset":${a.asset},"to":${JSON.stringify(to.hex)},"amount":${units}}`,
    [[NEW_ACCOUNT_PART, recipient.held ? 0n : NEW_ACCOUNT_FEE]]);
  await submit(tx, `${a.symbol} payment` + (vault ? " (held for your vault delay; cancel it below if it wasn't you)" : ''),
    { to: to.hex, units, asset: a.asset });
  input('as-amt').value = '';
  msg('', '', 'as-msg');
  show('asset-send', false);
}

function vaultOn() {
  const l = String(S.acct?.safety?.vault_limit ?? '0');
  return /^\d+$/.test(l) && BigInt(l) > 0n;
}

function drawDelegations() {
  const list = $('delegations');
  const ds = Array.isArray(S.acct?.delegations) ? S.acct.delegations : [];
  if (!ds.length) {
    return list.replaceChildren(el('div', { class: 'small', text: "Delegated coins earn a validator's rewards minus its " +
      "commission, share its slashing risk and take 21 days to unbond. The command-line wallet's delegate serves for now." }));
  }
  list.replaceChildren(...ds.map((/** @type {any} */ d) => {
    let line = `rewards ready ${coinText(d.accrued_rewards)} · commission ${Number(d.commission_bps) / 100}%`;
    if (Array.isArray(d.pending_commission) && d.pending_commission.length === 2) {
      line += ` → ${Number(d.pending_commission[0]) / 100}% from ${localTime(d.pending_commission[1])}`;
    }
    if (d.validator_jailed) line += ' · validator jailed (slashed)';
    return el('div', { class: 'item' }, [
      el('div', { class: 'what' }, [el('strong', { text: `${coinText(d.value)} QVLR to ${display(String(d.validator)).slice(0, 18)}` }),
        el('span', { class: 'badge', text: line })]),
      button('Claim rewards', async () => {
        if (typeof d.validator !== 'string' || !/^[0-9a-f]{66}$/.test(d.validator)) throw new Error('Invalid validator address.');
        await submit(await signSpend(`{"type":"claim_rewards","validator":"${d.validator}"}`), 'Reward claim');
      }),
    ]);
  }));
}

/** A node's coin text, shown through toUnits and fmtUnits. @param {unknown} t */
function coinText(t) {
  try {
    return fmtUnits(toUnits(String(t)));
  } catch {
    return '?';
  }
}

function drawNameBox() {
  const box = $('name-box');
  const name = S.acct?.name;
  if (typeof name === 'string' && name) {
    box.replaceChildren(el('p', { text: `Your name: @${name}. People can pay you by typing it.` }), button('Release', async () => {
      const tx = await signSpend('{"type":"release_name"}');
      if (!confirm('Release your name? Anyone may register it afterwards.')) return;
      await submit(tx, 'Name released');
    }));
    return;
  }
  if (box.dataset.form === '1') return;
  box.dataset.form = '1';
  const field = /** @type {HTMLInputElement} */ (el('input', { class: 'mono-in' }));
  field.id = 'name-in';
  field.placeholder = 'yourname';
  box.replaceChildren(el('h3', { text: 'Register a name' }),
    el('p', { class: 'small', text: 'Names have 3 to 20 letters a-z and digits. The fee is 1 QVLR for 5 or more ' +
      'characters, 10 for 4 and 100 for 3.' }), field, el('div', { class: 'row' }, [button('Register', async () => {
      const name = field.value.trim().toLowerCase().replace(/^@/, '');
      const w = /** @type {WalletModule} */ (S.w);
      let fee;
      try {
        fee = w.name_fee(name);
      } catch (e) {
        throw new Error(`@${name}: ${errText(e)}`);
      }
      const taken = await limited(S.API.get('/name/' + encodeURIComponent(name)));
      if (taken && taken.address) throw new Error(`@${name} is taken.`);
      // Refused before the dialog when the balance shown cannot pay the name's fee and the network fee.
      const tx = await signSpend(`{"type":"register_name","name":${JSON.stringify(name)}}`, [['for the name', BigInt(fee)]]);
      if (!confirm(`Register @${name} for this account? The fee of ${fmtUnits(fee)} Quorveler goes to the reserve ` +
        '(plus the network fee).')) return;
      await submit(tx, `Name @${name}`);
      field.value = '';
      box.dataset.form = '';
    }, 'small primary')]));
}

// ----- send

/**
 * The coin balance the headline shows (units): the proven one while the
 * headline holds it, else the node's (a proof made before, of another node
 * or an older state, that the headline no longer shows does not count);
 * null before the first answer.
 */
function shownBalance() {
  const p = S.proof && S.proof.addr === S.addr ? S.proof.units : null;
  const u = p !== null && $('bal').textContent === fmtUnits(p) ? p : S.acct?.balance_units;
  return typeof u === 'string' && /^\d+$/.test(u) ? BigInt(u) : null;
}

/** The account's nonce on the chain as last read: the page's transactions from it on are still waiting. */
const chainNonceNow = () => S.chainNonce ?? (Number.isSafeInteger(S.acct?.nonce) ? S.acct.nonce : 0);

const NEW_ACCOUNT_PART = "to create the recipient's account";

/**
 * Refuses a signed transaction that the balance the page shows cannot pay:
 * `parts` (named units) and its network fee at the node's base fee, besides
 * what the page's waiting transactions take. The refused transaction is
 * dropped here: it is neither held for a confirmation nor sent.
 * @param {string} tx
 * @param {[string, bigint][]} parts
 */
function affordable(tx, parts) {
  const have = shownBalance();
  const st = S.status;
  if (have === null || !st) return;
  const fee = BigInt(/** @type {WalletModule} */ (S.w).tx_size(tx)) * BigInt(st.base_fee_per_byte);
  const short = spendRefusal({ have, waiting: waitingSpend(S.inflight, chainNonceNow()),
    parts: [...parts, ['for the network fee', fee]] });
  if (!short) return;
  S.signed.delete(tx);
  throw new Error(short);
}

/**
 * A signed transaction that spends `parts` besides its fee, once the
 * balance pays for it (`affordable`; the signature measures its size).
 * @param {string} kindJson
 * @param {[string, bigint][]} [parts]
 */
async function signSpend(kindJson, parts = []) {
  const tx = await signTx(kindJson);
  affordable(tx, parts);
  return tx;
}

async function review() {
  S.pendingSend = null;
  show('confirm', false);
  // An error of an earlier try does not stay above this review.
  if ($('msg').classList.contains('bad')) msg('');
  const to = await resolveTo(input('to').value);
  if (to.hex === S.addr) throw new Error("You can't send to yourself.");
  const units = toUnits(input('amt').value);
  if (units === '0') throw new Error(ZERO_AMOUNT);
  const cap = signingCheck();
  const st = /** @type {import('./guard.js').Status} */ (S.status);
  const tx = await signTx(`{"type":"transfer","to":${JSON.stringify(to.hex)},"amount":${units}}`);
  const size = /** @type {WalletModule} */ (S.w).tx_size(tx);
  const recipient = await recipientAccount(to.hex);
  const cost = paymentCost({ amount: units, size, baseFee: st.base_fee_per_byte, cap, recipient });
  affordable(tx, [['to send', BigInt(units)], [NEW_ACCOUNT_PART, cost.create]]);
  S.pendingSend = { tx, to: to.hex, units };
  const pin = pinOf(record());
  const where = knownChain(st.chain_id) ? ', built into this app' : pin ? ', pinned by this wallet' : ', not pinned yet';
  /** @type {[string, string][]} */
  const rows = [['Network', `${st.chain_id} (genesis ${st.genesis_hash.slice(0, 12)}…${where})`]];
  if (to.name) {
    rows.push(['Name', `@${to.name} ${to.proven ? `(owner ${to.basis})` : '(owner as the node reports it; not proven)'}`]);
  }
  const coins = (/** @type {bigint} */ u) => fmtUnits(String(u));
  rows.push(['To', display(to.hex)], ['Amount', `${fmtUnits(units)} QVLR`],
    ['Network fee', `≈ ${coins(cost.fee)}, at most ${coins(cost.feeMax)} (${size.toLocaleString()} bytes, up to ` +
      `${cap.toLocaleString()} units/byte)`]);
  if (!recipient.held) {
    rows.push(['New account', `${coins(NEW_ACCOUNT_FEE)}: the recipient has no account yet` +
      `${recipient.proven ? '' : ' (as the node reports it)'}, and this payment creates it`]);
  } else if (!recipient.proven) {
    rows.push(['New account', `none as the node reports it; at most ${coins(NEW_ACCOUNT_FEE)} if the recipient has no ` +
      'account yet (not proven on this device)']);
  }
  rows.push(['Total', `≈ ${coins(cost.total)} QVLR, at most ${coins(cost.totalMax)} QVLR`]);
  $('confirm-list').replaceChildren(...rows.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v })]));
  const limit = String(S.acct?.safety?.vault_limit ?? '0');
  /** @type {(Node | string)[]} */
  const notes = [];
  if (to.name && !to.proven) {
    notes.push(el('div', { class: 'note', text: `The owner of @${to.name} is not proven on this device` +
      `${to.why ? ` (${to.why})` : ''}. Check that the address above is the one its owner gave you, then confirm it.` }));
  }
  if (vaultOn() && BigInt(units) > BigInt(limit)) {
    notes.push(el('div', { class: 'note', text: `Above your daily limit: it will wait ${fmtHours(S.acct.safety.vault_delay_ms)} h and can be cancelled.` }));
  }
  $('confirm-note').replaceChildren(...notes);
  $('send-go').textContent = to.name && !to.proven ? 'Confirm this address and send' : 'Confirm and send';
  show('confirm', true);
}

/**
 * Whether the recipient already has an account (a payment to one that has
 * none pays for creating it): proven by the light client where it can,
 * else as the node's account answer shows it.
 * @param {string} hex
 * @returns {Promise<{held: boolean, proven: boolean}>}
 */
async function recipientAccount(hex) {
  try {
    return { held: (await S.mobile.proveAccount(hex)) !== null, proven: true };
  } catch {
    const a = await limited(S.API.get('/account/' + hex)).catch(() => null);
    return { held: accountHeld(a), proven: false };
  }
}

async function confirmSend() {
  const p = S.pendingSend;
  if (!p) return;
  S.pendingSend = null;
  show('confirm', false);
  await submit(p.tx, 'Payment', { to: p.to, units: p.units, asset: null });
  input('amt').value = '';
}

// ----- backup, faucet, copy

/**
 * Saves an object as a pretty-printed JSON file.
 * @param {string} name
 * @param {unknown} object
 */
export function download(name, object) {
  const url = URL.createObjectURL(new Blob([JSON.stringify(object, null, 2)], { type: 'application/json' }));
  const a = /** @type {HTMLAnchorElement} */ (el('a'));
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

/** The key file once the password typed again decrypts the record. */
async function backupGate() {
  const rec = record();
  const pw = input('bk-pw').value;
  if (!rec || !S.key) throw new Error('Enter your wallet password to download the key file.');
  try {
    await openRecord(rec, pw);
  } catch {
    throw new Error('Enter your wallet password to download the key file.');
  }
  input('bk-pw').value = '';
  return { key: S.key, pw };
}

const fileStem = () => 'quorveler-' + display(/** @type {string} */ (S.addr)).slice(0, 14);

async function backupEncrypted() {
  const { key, pw } = await backupGate();
  download(fileStem() + '.backup.json', await encryptedBackup(key, /** @type {string} */ (S.keyAddr), pw));
  msg('Encrypted backup downloaded. You need your wallet password to restore it (Import a key file).', 'ok');
}

async function backupPlain() {
  if (!input('bk-plain-ok').checked) throw new Error('Tick the box to confirm that the plain key file is not encrypted.');
  const { key } = await backupGate();
  download(fileStem() + '.key.json', JSON.parse(key));
  input('bk-plain-ok').checked = false;
  msg('Plain key file downloaded. It is not encrypted: delete it once the command line has it.', 'ok');
}

async function faucet() {
  const addr = /** @type {string} */ (S.addr);
  const before = S.proof?.addr === addr ? S.proof.units : S.acct?.balance_units;
  const res = await limited(requestFaucet(addr, (path) => S.API.post(path)));
  const text = `Test coins on the way. ${String(res?.tx_hash ?? '').slice(0, 16)}…`;
  msg(text, 'ok');
  S.faucetWait = { units: typeof before === 'string' && /^\d+$/.test(before) ? BigInt(before) : null, at: Date.now(), text };
  setTimeout(() => { void refresh(); }, AFTER_SUBMIT_MS);
}

async function copyAddress() {
  try {
    await navigator.clipboard.writeText(display(/** @type {string} */ (S.addr)));
    msg('Address copied.', 'ok');
  } catch {
    msg('Select the address and copy it manually.', 'bad');
  }
}

/** @param {string} name */
function openSheet(name) {
  const target = $('sheet-' + name);
  const open = target.classList.contains('hidden');
  for (const s of document.querySelectorAll('.sheet')) s.classList.add('hidden');
  target.classList.toggle('hidden', !open);
  msg('');
}

// ----- safety flows: protection, cancel key, proof of life, recovery, inheritance, emergency cancel

const safety = {
  emergency: true,
  /** @param {any} acct */
  drawRecovery(acct) { drawRecoveryState(acct); },
};

/** A red note, or a plain one. @param {string} text @param {'ok' | 'bad' | ''} [kind] */
const note = (text, kind = 'bad') => el('div', { class: 'note' + (kind ? ' ' + kind : ''), text });

/** @param {unknown} t */
const localDate = (t) => (typeof t === 'number' && Number.isFinite(t) ? new Date(t).toLocaleDateString() : '?');

/** The key file chosen in a file field: a plain key file, or an encrypted backup opened with the password. */
async function keyFromFile(/** @type {File} */ f, /** @type {string} */ pw) {
  const text = (await f.text()).trim();
  let parsed = null;
  try {
    parsed = JSON.parse(text);
  } catch {
    // not JSON: check_key says so
  }
  return parsed && parsed.type === BACKUP_TYPE ? (await openBackup(parsed, pw)).trim() : text;
}

/** The account answer of an address (66 hex). @param {string} hex */
const accountOf = (hex) => limited(S.API.get('/account/' + hex));

async function saveProtection() {
  const v = (/** @type {string} */ id) => input(id).value;
  const s = protectionSettings({ guardians: v('pr-guardians'), cancel: v('pr-cancel'), heirs: v('pr-heirs'),
    limit: v('pr-limit'), delayHours: v('pr-delay'), threshold: v('pr-threshold'), recoveryHours: v('pr-rdelay'),
    inactivityDays: v('pr-inactivity') }, parseAddr);
  const had = Boolean(S.acct?.safety);
  await submit(await signSpend(setSafetyKind(s)), had ? 'Protection change (waits for your current delay)' : 'Protection');
}

/** The unlocked key's password, typed again, when it opens the record. @param {string} id */
async function passwordGate(id) {
  const rec = record();
  const pw = input(id).value;
  try {
    if (!rec) throw new Error();
    await openRecord(rec, pw);
  } catch {
    throw new Error('Enter your wallet password: it encrypts the cancel key file.');
  }
  input(id).value = '';
  return pw;
}

async function createCancelKey() {
  const w = /** @type {WalletModule} */ (S.w);
  const plain = input('pr-ck-plain').checked;
  const pw = plain ? null : await passwordGate('pr-ck-pw');
  const keyJson = w.keygen('slh-dsa-sha2-128s');
  const hex = w.address(keyJson);
  const stem = 'quorveler-CANCEL-KEY-' + display(hex).slice(0, 14);
  if (plain) {
    download(stem + '.key.json', JSON.parse(keyJson));
    input('pr-ck-plain').checked = false;
  } else {
    download(stem + '.backup.json', await encryptedBackup(keyJson, hex, /** @type {string} */ (pw)));
  }
  input('pr-cancel').value = display(hex);
  const units = String(S.acct?.balance_units ?? '0');
  if (/^\d+$/.test(units) && BigInt(units) > 2n * COIN &&
      confirm('Your cancel key file was downloaded. Keep it offline, away from this device.\n\n' +
        'Send it 1 QVLR now so it can pay the network fee if you ever need it?')) {
    await submit(await signSpend(`{"type":"transfer","to":${JSON.stringify(hex)},"amount":${COIN}}`,
      [['to send', COIN], ["to create the cancel key's account", NEW_ACCOUNT_FEE]]), '1 QVLR to your cancel key',
    { to: hex, units: String(COIN), asset: null });
  }
  msg('Cancel key created. Its address is filled in below. Now tap Save protection. Keep the downloaded file offline.',
    'ok');
}

async function heartbeat() {
  await submit(await signSpend('{"type":"heartbeat"}'), 'Proof of life (inheritance timer reset)');
}

/** @param {any} acct */
function drawRecoveryState(acct) {
  const box = $('recovery-state');
  const parts = [];
  const s = acct?.safety;
  if (s && Array.isArray(s.heirs) && s.heirs.length && Number(s.inactivity_ms) > 0) {
    parts.push(el('div', { class: 'small', text: `Heirs can claim after ${localDate(Number(acct.last_active_ms) +
      Number(s.inactivity_ms))} unless you use your account or tap I'm still here.` }));
  }
  const forOther = S.addr !== S.keyAddr;
  if (acct?.recovery && typeof acct.recovery === 'object') {
    const state = recoveryProgress(acct.recovery, s, localTime);
    if (forOther) {
      parts.push(note(`Your recovery is in progress: ${state}. Keep this page; your new key takes over automatically.`, ''));
    } else {
      const n = note(`A recovery of this account is in progress: ${state}. If you didn't ask for it, stop it now. `);
      n.append(button('Stop recovery', async () => { await cancelRecovery(/** @type {string} */ (S.addr)); }));
      parts.push(n);
    }
  } else if (forOther && S.key && S.w) {
    const mine = S.w.account_key_hash(S.w.account_key_of(S.key));
    parts.push(acct?.key_hash === mine ? note('Recovered. This new key now controls your account.', 'ok')
      : note("Waiting for your guardians. Send them your recovery request file. This wallet can't spend until they " +
        'approve and the waiting period ends.', ''));
  }
  box.replaceChildren(...parts);
}

async function startRecovery() {
  const again = ' Enter your old Quorveler address (tqvlr1… or qvlr1…).';
  let account;
  try {
    if (!S.status) S.status = checkStatus(await limited(S.API.get('/status')));
    account = parseAddr(input('rc-acct').value, 'address');
  } catch (e) {
    throw new Error(errText(e) + again);
  }
  const p1 = input('rc-pw1').value, p2 = input('rc-pw2').value;
  if (p1.length < 10) throw new Error('Use a password of at least 10 characters.');
  if (p1 !== p2) throw new Error("The passwords don't match.");
  let acct;
  try {
    acct = await accountOf(account);
  } catch (e) {
    throw new Error("Couldn't start recovery: " + errText(e));
  }
  const s = acct?.safety;
  if (!s || !Array.isArray(s.guardians) || !s.guardians.length) {
    throw new Error("That account has no guardians, so it can't be recovered this way. Use your key file backup instead.");
  }
  try {
    const w = /** @type {WalletModule} */ (S.w);
    const keyJson = w.keygen('ml-dsa-44');
    const accountKey = w.account_key_of(keyJson);
    const { rec, aes } = await saveEncrypted(storage(), keyJson, account, p1, account);
    const stem = display(account).slice(0, 14);
    download(`quorveler-recovery-request-${stem}.json`, { type: RECOVERY_TYPE, version: 2, account: display(account),
      new_key: JSON.parse(accountKey), new_key_hash: w.account_key_hash(accountKey) });
    download(`quorveler-NEW-KEY-${stem}.backup.json`, await encryptedBackup(keyJson, w.address(keyJson), p1));
    input('rc-pw1').value = input('rc-pw2').value = '';
    unlocked(keyJson, aes, rec);
    msg(`Recovery request created. Send the recovery-request file to your guardians (${Number(s.threshold) || 0} of ` +
      `${s.guardians.length} must approve). Keep the NEW-KEY file safe: it's your new backup (encrypted with your new ` +
      'password).', 'ok');
  } catch (e) {
    throw new Error("Couldn't start recovery: " + errText(e));
  }
}

async function guardianFile() {
  const out = $('gd-out');
  const f = input('gd-file').files?.[0];
  if (!f) return out.replaceChildren();
  const w = /** @type {WalletModule} */ (S.w);
  let req, acct, status;
  try {
    req = readRecoveryRequest(await f.text(), parseAddr, (k) => w.account_key_hash(k));
    acct = await accountOf(req.account);
    const guardians = Array.isArray(acct?.safety?.guardians) ? acct.safety.guardians : [];
    if (!guardians.includes(S.addr)) throw new Error('This wallet is not a guardian of that account.');
    status = approvalStatus(acct.recovery ?? null, acct.safety, req.newKeyHash, /** @type {string} */ (S.addr));
  } catch (e) {
    return out.replaceChildren(note(errText(e)));
  }
  const r = /** @type {NonNullable<typeof req>} */ (req);
  const rows = [['Account', display(r.account)], ['New key fingerprint', r.newKeyHash.slice(0, 16) + '…'],
    ['Status', status.text]];
  const list = el('dl', {}, rows.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v })]));
  const parts = [list];
  if (status.kind !== 'approved') {
    parts.push(el('div', { class: 'row' }, [button('Approve recovery', async () => {
      const kind = status.kind === 'same'
        ? `{"type":"approve_recovery","account":${JSON.stringify(r.account)},"new_key_hash":${JSON.stringify(r.newKeyHash)}}`
        : `{"type":"propose_recovery","account":${JSON.stringify(r.account)},"new_key":${r.newKey}}`;
      await submit(await signSpend(kind), status.kind === 'same' ? 'Recovery approval' : 'Recovery started');
      input('gd-file').value = '';
      out.replaceChildren();
    }, 'small primary')]));
  }
  out.replaceChildren(...parts);
}

async function lookUpInheritance() {
  const out = $('ih-out');
  const account = parseAddr(input('ih-addr').value, 'address');
  const acct = await accountOf(account);
  const s = acct?.safety;
  if (!s || !Array.isArray(s.heirs) || !s.heirs.length) throw new Error('That account has not named any heirs.');
  const at = Number(acct.last_active_ms) + Number(s.inactivity_ms);
  const ready = Date.now() >= at;
  const mine = s.heirs.find((/** @type {any} */ h) => h.address === S.addr);
  const pct = (/** @type {any} */ h) => `${Number(h.share_bps) / 100}%`;
  const rows = [['Balance', `${coinText(acct.balance)} QVLR`],
    ['Heirs', s.heirs.map((/** @type {any} */ h) => `${display(String(h.address)).slice(0, 18)} ${pct(h)}`).join(', ')],
    ['Your share', mine ? pct(mine) : 'you are not named'],
    ['Claimable', ready ? 'now' : `after ${localDate(at)}`]];
  const parts = [el('dl', {}, rows.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v })]))];
  if (ready) {
    parts.push(el('div', { class: 'row' }, [button('Claim for all heirs', async () => {
      await submit(await signSpend(`{"type":"claim_inheritance","account":${JSON.stringify(account)}}`), 'Inheritance claim');
    }, 'small primary')]));
  }
  out.replaceChildren(...parts);
}

/** The emergency panel's state: the cancel key, the account it protects, and the panel's own nonce. */
const EM = {
  /** @type {string | null} */ key: null,
  /** @type {string | null} */ account: null,
  nonce: 0,
  firstUse: false,
  /** The cancel key's balance when loaded, and the fees the panel has sent since (units). */
  have: 0n,
  spent: 0n,
  /** @type {import('./guard.js').Status | null} */ status: null,
};

async function emergencyLoad() {
  const out = $('em-out');
  const w = /** @type {WalletModule} */ (S.w);
  EM.key = null;
  let ck, acct, cka, status;
  try {
    const f = input('em-file').files?.[0];
    if (!f) throw new Error('Choose your cancel key file first.');
    const keyJson = await keyFromFile(f, input('em-pw').value);
    ck = w.check_key(keyJson);
    status = checkStatus(await limited(S.API.get('/status')));
    let account;
    try {
      account = w.parse_address(input('em-acct').value, status.chain_id);
    } catch (e) {
      throw new Error('Enter the account to protect (tqvlr1… or qvlr1…): ' + errText(e));
    }
    [acct, cka] = await Promise.all([accountOf(account), accountOf(ck)]);
    if (acct?.safety?.canceller !== ck) throw new Error('This key is not the cancel key of that account.');
    EM.key = keyJson;
    EM.account = account;
  } catch (e) {
    return out.replaceChildren(note(errText(e)));
  }
  input('em-pw').value = '';
  EM.status = status;
  EM.nonce = Number(cka?.nonce ?? 0);
  EM.firstUse = !cka?.key_on_chain;
  EM.have = /^\d+$/.test(String(cka?.balance_units)) ? BigInt(cka.balance_units) : 0n;
  EM.spent = 0n;
  const st = status;
  const net = st.chain_id + ` (genesis ${st.genesis_hash.slice(0, 12)}…)`;
  const top = [];
  const problem = chainProblem(st, pinOf(record()));
  if (problem) top.push(note(problem + ' Cancelling is blocked on this node.'));
  if (String(cka?.balance_units ?? '0') === '0') {
    top.unshift(note('This cancel key has no coins for the network fee. Ask anyone to send it a little QVLR, then try again.'));
  }
  const rows = [];
  const pending = Array.isArray(acct.pending) ? acct.pending : [];
  for (const p of pending) {
    const a = p?.action ?? {};
    const what = a.type === 'transfer' ? `Send ${fmtUnits(String(a.amount))} to ${display(String(a.to)).slice(0, 18)}…`
      : String(a.type ?? '').replace(/_/g, ' ');
    rows.push(el('div', { class: 'item' }, [el('div', { class: 'what' }, [el('span', { text: what }),
      el('span', { class: 'badge', text: `executes ${localTime(p.execute_at_ms)}` })]),
    button('Stop it', () => emergencySend(`{"type":"cancel_pending","account":${JSON.stringify(EM.account)},"id":${
      Number(p.id)}}`, 'Cancellation'))]));
  }
  if (acct.recovery && typeof acct.recovery === 'object') {
    const n = Array.isArray(acct.recovery.approvals) ? acct.recovery.approvals.length : 0;
    rows.push(el('div', { class: 'item' }, [el('div', { class: 'what' }, [el('span', { text: 'Recovery in progress' }),
      el('span', { class: 'badge', text: `${n} approval(s)` })]),
    button('Stop recovery', () => emergencySend(`{"type":"cancel_recovery","account":${JSON.stringify(EM.account)}}`,
      'Recovery stopped'))]));
  }
  const topBox = el('div', {}, top);
  topBox.id = 'em-top';
  out.replaceChildren(topBox, el('div', { class: 'small', text: `Network: ${net}` }),
    ...(rows.length ? rows : [el('div', { class: 'small', text: 'Nothing is pending on that account.' })]));
}

/** Signs with the offline cancel key and posts; the panel's nonce moves on. @param {string} kind @param {string} label */
async function emergencySend(kind, label) {
  try {
    const w = /** @type {WalletModule} */ (S.w);
    const st = EM.status;
    if (!EM.key || !st) throw new Error('Load your cancel key first.');
    const problem = chainProblem(st, pinOf(record()));
    if (problem) throw new Error(problem + ' Refusing to sign.');
    const cap = feeCap(st.base_fee_per_byte, 2);
    const tx = w.sign_action(EM.key, st.chain_id, st.genesis_hash, '', String(EM.nonce), kind, String(cap), EM.firstUse);
    const fee = BigInt(w.tx_size(tx)) * BigInt(st.base_fee_per_byte);
    const short = spendRefusal({ have: EM.have, waiting: EM.spent, parts: [['for the network fee', fee]],
      who: 'The cancel key has' });
    if (short) throw new Error(short);
    let res;
    try {
      res = await limited(S.API.post('/tx', tx));
    } catch (e) {
      throw refused(e, label);
    }
    EM.nonce += 1;
    EM.firstUse = false;
    EM.spent += fee;
    document.getElementById('em-top')?.prepend(note(`${label} sent on ${st.chain_id}. ${String(res?.tx_hash ?? '').slice(0, 16)}…`, 'ok'));
  } catch (e) {
    // Shown in the panel, above its list, as its other answers are.
    document.getElementById('em-top')?.prepend(note(failureText(e)));
  }
}

/** A click on element `id` runs `f`; its failure goes to the message area `where`, beside the form. */
const onClick = (/** @type {string} */ id, /** @type {() => unknown} */ f, where = 'msg') =>
  $(id).addEventListener('click', () => { void guarded(f, where); });

function wireSafety() {
  const on = onClick;
  on('pr-save', saveProtection);
  on('pr-ck-go', createCancelKey);
  on('heartbeat', heartbeat);
  on('ih-look', lookUpInheritance);
  on('rc-go', startRecovery, 'rc-msg');
  $('em-load').addEventListener('click', () => { void emergencyLoad(); });
  $('gd-file').addEventListener('change', () => { void guardianFile(); });
}

// ----- start

function wire() {
  const on = onClick;
  on('create', createWallet, 'create-msg');
  on('import', importWallet, 'import-msg');
  on('unlock', unlockWallet, 'unlock-msg');
  input('pw').addEventListener('keydown', (e) => { if (e.key === 'Enter') void guarded(unlockWallet, 'unlock-msg'); });
  on('forget', removeWallet);
  on('lock', () => { lockNow(); msg(''); });
  on('copy', copyAddress);
  on('faucet', faucet);
  on('review', review);
  on('send-go', confirmSend);
  on('send-cancel', () => { S.pendingSend = null; show('confirm', false); });
  on('as-go', sendAsset, 'as-msg');
  on('as-cancel', () => { S.assetSel = null; show('asset-send', false); msg('', '', 'as-msg'); });
  on('bk-go', backupEncrypted);
  on('bk-plain', backupPlain);
  wireSafety();
  for (const b of document.querySelectorAll('[data-sheet]')) {
    b.addEventListener('click', () => openSheet(/** @type {string} */ (/** @type {HTMLElement} */ (b).dataset.sheet)));
  }
  input('api').addEventListener('change', () => {
    const v = input('api').value.trim().replace(/\/+$/, '');
    S.API.setBase(v);
    input('api').value = S.API.base();
    S.status = null;
    // The last proof was the node's before: the new node's answers are proven again.
    S.proof = null;
    void (S.key ? refresh() : readStatus());
    S.mobile.nodeChanged();
  });
  for (const ev of ['pointerdown', 'keydown', 'touchstart']) {
    document.addEventListener(ev, () => { S.lastActivity = Date.now(); }, { passive: true });
  }
  setInterval(() => {
    if (S.key && Date.now() - S.lastActivity > IDLE_LOCK_MS) {
      lockNow();
      msg('');
    }
  }, IDLE_CHECK_MS);
}

async function start() {
  for (const e of document.querySelectorAll('[data-here]')) e.textContent = here();
  S.API = /** @type {any} */ (window).QuorvelerAPI;
  input('api').value = S.API.base();
  wire();
  // The wallet module's binding script: its default export loads the module once.
  const binding = './pkg/wallet_wasm.js';
  const [mod, mobile, swap] = await Promise.all([import(binding), optionalPart('./mobile.js'), optionalPart('./swap.js')]);
  await mod.default();
  S.w = /** @type {WalletModule} */ (/** @type {unknown} */ (mod));
  if (mobile) S.mobile = { ...NO_LIGHT_CLIENT, ...mobile };
  route();
  performance.mark('wallet-ready');
  S.mobile.start({
    w: mod, API: S.API, fmtUnits,
    address: () => S.addr ?? record()?.address ?? null,
    display,
    unlocked: () => Boolean(S.key && S.acct && S.status),
    cancel: cancelFor,
    cancelRecovery,
    onStatus: (/** @type {import('./guard.js').Status} */ st) => { if (!S.key) { S.status = st; drawConn(null); } },
    sign: async (/** @type {string} */ kind, /** @type {string} */ label) => {
      if (!S.key) throw new Error('Unlock your wallet first.');
      return submit(await signTx(kind), label);
    },
    account: () => S.acct,
  });
  if (swap) {
    show('swap-panel', true);
    show('swap-jump', true);
    $('swap-jump').addEventListener('click', () => $('swap-panel').scrollIntoView({ behavior: 'smooth' }));
    swap.mount({
      w: mod, COIN, esc, msg, toUnits, fmtUnits, download, signTx, submit, el, button,
      getKey: () => S.key, getAcct: () => S.acct, getStatus: () => S.status, getAddr: () => S.addr,
    });
  }
  await readStatus();
}

if (typeof document !== 'undefined') {
  start().catch((e) => {
    $('loading').textContent = 'The wallet could not start: ' + errText(e);
  });
}
