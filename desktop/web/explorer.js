// @ts-check
// The explorer: the chain's stats, its recent blocks and its validators,
// refreshed every 2 seconds, and a lookup of accounts (by address or
// @name) and blocks (by height) with the test faucet. Every value from the
// node is untrusted: texts reach markup only through `esc`, numbers only
// through `fmtCount` or `fmtAmount` (one grouped format), and /status only after `checkStatus`.
// The formatting functions are pure and exported for the unit tests.
import { checkStatus, esc, fmtNum } from './wallet/guard.js';
import { defaultBaseFor, readAnswer, requestFaucet } from './assets/site.js';

const API_KEY = 'quorvel.api';
export const REFRESH_MS = 2000;
/** A node call that has not answered by then has failed. */
export const CALL_LIMIT_MS = 10_000;
const RECENT = 12;

/**
 * Digits in groups of three with commas ("1,010,007"): the explorer's one
 * way of writing a number, as its fixed supply cap is written, whatever
 * locale data the browser has (one without grouping wrote "1010007").
 * @param {string} digits
 */
export const grouped = (digits) => digits.replace(/^0+(?=\d)/, '').replace(/\B(?=(\d{3})+$)/g, ',');

/**
 * A count from the node (a height, a number of signatures): a non-negative
 * integer grouped as `grouped` does; anything else as `fmtNum` writes it.
 * @param {unknown} v
 */
export function fmtCount(v) {
  if (typeof v === 'bigint' && v >= 0n) return grouped(v.toString());
  if (typeof v === 'number' && Number.isSafeInteger(v) && v >= 0) return grouped(String(v));
  if (typeof v === 'string' && /^\d+$/.test(v)) return grouped(v);
  return fmtNum(v);
}

/**
 * An amount text ("12.50000000") as its whole part grouped (`grouped`)
 * and, when the fraction is not zero, a point and at most 4 of its digits
 * without trailing zeros. Anything that is not such a text is "?".
 * @param {unknown} v
 */
export function fmtAmount(v) {
  const m = typeof v === 'string' ? /^(\d+)(?:\.(\d+))?$/.exec(v) : null;
  if (!m) return '?';
  const whole = grouped(m[1]);
  const frac = (m[2] ?? '').slice(0, 4).replace(/0+$/, '');
  return frac ? `${whole}.${frac}` : whole;
}

/**
 * How long ago a time in ms was: "{}s ago" below a minute, else "{}m ago"
 * in rounded minutes; "?" when the time is not a number.
 * @param {unknown} ms
 * @param {number} now
 */
export function fmtAge(ms, now) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '?';
  const s = Math.max(0, Math.floor((now - ms) / 1000));
  return s < 60 ? `${s}s ago` : `${Math.round(s / 60)}m ago`;
}

/**
 * A hash or address as markup: its first 10 characters, "…" and its last
 * 6, with the whole value as the element's title.
 * @param {unknown} v
 */
export function short(v) {
  const s = typeof v === 'string' ? v : String(v ?? '?');
  const shown = s.length > 17 ? `${s.slice(0, 10)}…${s.slice(-6)}` : s;
  return `<span class="mono" title="${esc(s)}">${esc(shown)}</span>`;
}

/**
 * The number of peers when /status lists them, else "?".
 * @param {Record<string, unknown>} status
 */
export const peersOf = (status) => (Array.isArray(status.peers) ? fmtCount(status.peers.length) : '?');

/**
 * An account's protections from its `safety` record: "vault", "{} guardians"
 * and "heirs", joined by ", ", or "none".
 * @param {unknown} safety
 */
export function protection(safety) {
  if (!safety || typeof safety !== 'object') return 'none';
  const s = /** @type {Record<string, unknown>} */ (safety);
  const parts = [];
  const limit = s.vault_limit;
  if ((typeof limit === 'number' && limit > 0) || (typeof limit === 'string' && /^0*[1-9]\d*$/.test(limit))) {
    parts.push('vault');
  }
  if (Array.isArray(s.guardians) && s.guardians.length > 0) parts.push(`${fmtCount(s.guardians.length)} guardians`);
  if (Array.isArray(s.heirs) && s.heirs.length > 0) parts.push('heirs');
  return parts.length ? parts.join(', ') : 'none';
}

/** @param {unknown} v @returns {Record<string, any>} */
const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? /** @type {any} */ (v) : {});
/** @param {unknown} v @returns {unknown[]} */
const list = (v) => (Array.isArray(v) ? v : []);

/**
 * The rows of the recent-blocks table (at most the 12 asked for).
 * @param {unknown} recent the answer of /blocks/recent
 * @param {number} now
 */
export function blockRows(recent, now) {
  const blocks = list(obj(recent).blocks).slice(0, RECENT).map(obj);
  if (blocks.length === 0) {
    return '<tr><td colspan="7" class="small">No blocks yet. The first appears when a transaction arrives or after ' +
      'the heartbeat.</td></tr>';
  }
  return blocks.map((b) => `<tr><td>${fmtCount(b.height)}</td><td>${esc(fmtAge(b.time_ms, now))}</td>` +
    `<td>${fmtCount(b.txs)}</td><td>${fmtCount(b.tx_bytes)}</td><td>${fmtCount(b.signatures)}</td>` +
    `<td>${short(b.proposer_display ?? b.proposer)}</td><td>${short(b.hash)}</td></tr>`).join('');
}

/**
 * The rows of the validators table.
 * @param {unknown} answer the answer of /validators
 */
export function validatorRows(answer) {
  const vals = list(obj(answer).validators).map(obj);
  if (vals.length === 0) return '<tr><td colspan="7" class="small">No validators.</td></tr>';
  return vals.map((v) => {
    const status = v.jailed === true ? '<span class="tag soon">jailed</span>'
      : v.active === true ? '<span class="tag live">active</span>' : 'inactive';
    const uptime = v.uptime_pct === '-' ? '-' : `${esc(v.uptime_pct)}%`;
    return `<tr><td>${short(v.display ?? v.address)}</td><td>${fmtAmount(v.stake)}</td>` +
      `<td>${esc(v.voting_power_pct ?? '–')}%</td><td>${fmtCount(v.signed_blocks)}</td><td>${uptime}</td>` +
      `<td>${fmtAmount(v.rewards_earned)}</td><td>${status}</td></tr>`;
  }).join('');
}

/**
 * What a lookup text asks for: a name ("@alice"), a block height (decimal
 * digits that fit a height), or an account, sent as typed.
 * @param {string} text trimmed, not empty
 * @returns {{kind: 'name', name: string} | {kind: 'height', height: string} | {kind: 'account', address: string}}
 */
export function lookupTarget(text) {
  if (text.startsWith('@')) return { kind: 'name', name: text.slice(1).toLowerCase() };
  if (/^\d{1,20}$/.test(text)) return { kind: 'height', height: text };
  return { kind: 'account', address: text };
}

/** @param {string} k @param {string} v */
const stat = (k, v) => `<div class="stat"><div class="k">${esc(k)}</div><div class="v">${v}</div></div>`;
/** @param {unknown} v */
const pretty = (v) => `<pre class="json">${esc(JSON.stringify(v, null, 2))}</pre>`;

/**
 * The lookup's view of an account answer.
 * @param {unknown} answer the answer of /account/{address}
 */
export function accountView(answer) {
  const a = obj(answer);
  const who = short(a.display ?? a.address) + (typeof a.name === 'string' ? ` · @${esc(a.name)}` : '');
  const key = a.key_on_chain === true ? `yes (${esc(a.key_alg)})` : 'not yet';
  return `<h3>${who}</h3><div class="stats">` +
    stat('Balance', fmtAmount(a.balance)) + stat('Nonce', fmtCount(a.nonce)) + stat('Key on-chain', key) +
    stat('Protection', esc(protection(a.safety))) + stat('Pending actions', fmtCount(list(a.pending).length)) +
    `</div>${pretty(answer)}`;
}

/**
 * The lookup's view of a block, from the answer of /header/{height}.
 * @param {unknown} answer
 * @param {number} now
 */
export function blockView(answer, now) {
  const a = obj(answer);
  const h = obj(a.header);
  return `<h3>Block ${fmtCount(a.height)}</h3><div class="stats">` +
    stat('Age', esc(fmtAge(h.timestamp_ms, now))) + stat('Proposer', short(h.proposer)) +
    stat('Signatures', fmtCount(list(obj(a.commit).sigs).length)) + stat('Hash', short(a.hash)) +
    `</div>${pretty(a.header)}`;
}

/**
 * The page: its own node base (`quorvel.api`, else the site's default),
 * its own GET and POST with a time limit, the refresh and the lookup.
 * @param {Document} doc
 */
function explorer(doc) {
  /** @param {string} id */
  const $ = (id) => /** @type {HTMLElement} */ (doc.getElementById(id));
  const stored = () => {
    try {
      return window.localStorage.getItem(API_KEY);
    } catch {
      return null;
    }
  };
  let base = stored() || defaultBaseFor(location.hostname);
  /** @param {string} path @param {RequestInit} [init] */
  const call = async (path, init = {}) =>
    readAnswer(await fetch(base + path, { ...init, signal: AbortSignal.timeout(CALL_LIMIT_MS) }));
  /** @param {string} path */
  const get = (path) => call(path);
  /** @param {string} path */
  const post = (path) => call(path, { method: 'POST' });

  const conn = $('conn');
  const api = /** @type {HTMLInputElement} */ ($('api'));
  const addr = /** @type {HTMLInputElement} */ ($('addr'));
  const out = $('acct-out');
  api.value = base;

  let busy = false;
  let again = false;
  // One refresh at a time: a tick that finds one under way is skipped, a
  // changed base is refreshed as soon as the one under way ends.
  async function refresh(changed = false) {
    if (busy) {
      again ||= changed;
      return;
    }
    busy = true;
    const from = base;
    try {
      const [status, recent, vals] = await Promise.all([
        get('/status').then(checkStatus), get(`/blocks/recent?n=${RECENT}`), get('/validators')]);
      if (from !== base) return;
      const now = Date.now();
      conn.className = 'conn ok';
      conn.innerHTML = `<span class="dot on"></span>connected · ${esc(status.chain_id)}`;
      $('s-height').textContent = fmtCount(status.height);
      $('s-age').textContent = 'last_block_time_ms' in status ? fmtAge(status.last_block_time_ms, now) : '–';
      $('s-vals').textContent = fmtCount(status.active_validators);
      $('s-peers').textContent = peersOf(status);
      $('s-fee').textContent = `${fmtCount(status.base_fee_per_byte)} units/byte`;
      const supply = obj(status.supply);
      $('s-circ').textContent = fmtAmount(supply.circulating);
      $('s-res').textContent = fmtAmount(supply.reserve);
      $('blocks').innerHTML = blockRows(recent, now);
      $('vals').innerHTML = validatorRows(vals);
    } catch (e) {
      if (from !== base) return;
      const m = e instanceof Error ? e.message : String(e);
      conn.className = 'conn bad';
      conn.innerHTML = m.startsWith('The node sent an invalid /status')
        ? `<span class="dot off"></span>${esc(m)}`
        : `<span class="dot off"></span>node not reachable at ${esc(base)}. Start it with <code>make run</code>`;
    } finally {
      busy = false;
      if (again) {
        again = false;
        void refresh();
      }
    }
  }

  /** The address a lookup text names: a name resolved at the node, else the text as typed. @param {string} text */
  async function resolve(text) {
    if (!text.startsWith('@')) return text;
    const r = obj(await get(`/name/${encodeURIComponent(text.slice(1).toLowerCase())}`));
    if (typeof r.address !== 'string' || r.address === '') throw new Error(`${text} is not registered`);
    return r.address;
  }

  let asked = 0;
  /** Shows `html` in the lookup output unless a later lookup or faucet request was made. @param {number} n @param {string} html */
  const show = (n, html) => {
    if (n === asked) out.innerHTML = html;
  };
  async function lookup() {
    const text = addr.value.trim();
    if (!text) return;
    const n = ++asked;
    show(n, '<p class="small">Looking up…</p>');
    try {
      const t = lookupTarget(text);
      if (t.kind === 'height') {
        show(n, blockView(await get(`/header/${t.height}`), Date.now()));
      } else {
        const a = await resolve(text);
        show(n, accountView(await get(`/account/${encodeURIComponent(a)}`)));
      }
    } catch (e) {
      show(n, `<p class="note bad">Error: ${esc(e instanceof Error ? e.message : e)}</p>`);
    }
  }

  async function faucet() {
    const text = addr.value.trim();
    const n = ++asked;
    if (!text) {
      show(n, '<p class="note">Paste your address first (<code>quorveler-node address --key me.key.json</code>).</p>');
      return;
    }
    try {
      const a = await resolve(text);
      const r = obj(await requestFaucet(a, post));
      show(n, `<p class="note ok">Sent. Transaction ${esc(String(r.tx_hash ?? '').slice(0, 16))}… will be final in a ` +
        'few seconds.</p>');
      setTimeout(() => {
        if (n === asked) void lookup();
      }, 4000);
    } catch (e) {
      show(n, `<p class="note bad">Faucet: ${esc(e instanceof Error ? e.message : e)}</p>`);
    }
  }

  $('lookup').addEventListener('click', () => void lookup());
  addr.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') void lookup();
  });
  $('faucet').addEventListener('click', () => void faucet());
  api.addEventListener('change', () => {
    base = api.value.trim().replace(/\/$/, '');
    api.value = base;
    try {
      window.localStorage.setItem(API_KEY, base);
    } catch {
      // The explorer keeps its own base when storage fails.
    }
    void refresh(true);
  });

  void refresh();
  setInterval(() => void refresh(), REFRESH_MS);
}

if (typeof document !== 'undefined' && document.getElementById('blocks')) explorer(document);
