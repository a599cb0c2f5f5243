// The explorer's and the page scripts' pure functions, under Node's test
// runner (no browser): the explorer's formats, its tables of untrusted
// answers, the lookup's targets, and the reading of SHA256SUMS.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { accountView, blockRows, fmtAge, fmtAmount, lookupTarget, peersOf, protection, short, validatorRows }
  from '../explorer.js';
import { isHtml, parseSums } from '../assets/page-download.js';

const XSS = '<img src=x onerror="window.__pwned=1">';
const n = (v) => v.toLocaleString();

test('amounts: the whole part in locale digits, at most 4 decimals, no trailing zeros', () => {
  for (const [text, shown] of [
    ['12.50000000', '12.5'], ['0.123456789', '0.1234'], ['1000.00000000', n(1000)], ['0', '0'], ['7', '7'],
    ['1.10001000', '1.1'], ['0.00001000', '0'], ['99990000.00000001', n(99_990_000)],
    ['123456789012345678901234567890.5', 123456789012345678901234567890n.toLocaleString() + '.5'],
  ]) assert.equal(fmtAmount(text), shown, text);
  for (const bad of ['-1.5', '1e3', '', '1.', '.5', 12.5, null, undefined, XSS, {}]) {
    assert.equal(fmtAmount(bad), '?', String(bad));
  }
});

test('ages: seconds below a minute, rounded minutes after, "?" for no number', () => {
  const now = 1_700_000_000_000;
  for (const [ago, shown] of [[0, '0s ago'], [59_000, '59s ago'], [59_999, '59s ago'], [60_000, '1m ago'],
    [90_000, '2m ago'], [149_000, '2m ago'], [3_600_000, '60m ago'], [-5_000, '0s ago']]) {
    assert.equal(fmtAge(now - ago, now), shown, String(ago));
  }
  for (const bad of ['1700000000000', NaN, Infinity, null, undefined]) assert.equal(fmtAge(bad, now), '?', String(bad));
});

test('hashes and addresses: 10 characters, "…", the last 6, the whole as the title, all escaped', () => {
  const h = '0123456789abcdef'.repeat(4);
  assert.equal(short(h), `<span class="mono" title="${h}">0123456789…abcdef</span>`);
  assert.equal(short('tqvlr1short'), '<span class="mono" title="tqvlr1short">tqvlr1short</span>');
  const hostile = short(XSS + 'x'.repeat(20));
  assert.ok(!hostile.includes('<img'), hostile);
  assert.match(hostile, /^<span class="mono" title="&lt;img src=x onerror=&quot;window\.__pwned=1&quot;&gt;x+">&lt;img src=x…xxxxxx<\/span>$/);
});

test('peers are counted when /status lists them, else "?"', () => {
  assert.equal(peersOf({ peers: [] }), '0');
  assert.equal(peersOf({ peers: [{}, {}, {}] }), '3');
  for (const s of [{}, { peers: 3 }, { peers: null }, { peers: 'x' }]) assert.equal(peersOf(s), '?', JSON.stringify(s));
});

test('protection: vault, guardians and heirs from the safety record', () => {
  assert.equal(protection(null), 'none');
  assert.equal(protection({ vault_limit: 0, guardians: [], heirs: [] }), 'none');
  assert.equal(protection({ vault_limit: 10000000000, guardians: ['a', 'b', 'c'], heirs: [{}] }),
    'vault, 3 guardians, heirs');
  assert.equal(protection({ vault_limit: '5', guardians: ['a'] }), 'vault, 1 guardians');
  assert.equal(protection({ vault_limit: XSS, guardians: XSS, heirs: XSS }), 'none');
});

test('lookup targets: @name (lower-cased), a height, else the account as typed', () => {
  assert.deepEqual(lookupTarget('@Alice'), { kind: 'name', name: 'alice' });
  assert.deepEqual(lookupTarget('42'), { kind: 'height', height: '42' });
  assert.deepEqual(lookupTarget('18446744073709551615'), { kind: 'height', height: '18446744073709551615' });
  const hex = '01' + '23'.repeat(32);
  for (const a of ['tqvlr1qxjneu9ge5lmku0r9h9g8yltzruxevmh50gjpe0tw5mjzz6he0yjs3hp4zm', hex, '1'.repeat(66), 'a/b?c']) {
    assert.deepEqual(lookupTarget(a), { kind: 'account', address: a }, a);
  }
});

test('the tables escape every text of a hostile node and read its numbers only as numbers', () => {
  const rows = blockRows({ blocks: [{ height: XSS, time_ms: XSS, txs: 1e400, tx_bytes: '12', signatures: 1,
    proposer: XSS, hash: XSS }] }, 0);
  assert.ok(!rows.includes('<img'), rows);
  assert.match(rows, /<td>\?<\/td><td>\?<\/td><td>\?<\/td><td>12<\/td><td>1<\/td>/);
  assert.match(blockRows({ blocks: [] }, 0), /No blocks yet\. The first appears when a transaction arrives or after the heartbeat\./);
  assert.match(blockRows({ blocks: XSS }, 0), /No blocks yet/);
  assert.equal((blockRows({ blocks: Array.from({ length: 50 }, (_, i) => ({ height: i })) }, 0).match(/<tr>/g) ?? []).length, 12);

  const vals = validatorRows({ validators: [
    { display: XSS, stake: '10000.00000000', voting_power_pct: XSS, signed_blocks: 5, uptime_pct: XSS,
      rewards_earned: '0.12340000', jailed: true, active: true },
    { address: 'ab'.repeat(33), stake: XSS, voting_power_pct: null, signed_blocks: XSS, uptime_pct: '-',
      rewards_earned: '1', active: true },
    { address: 'cd'.repeat(33), stake: '1', voting_power_pct: '12.50', uptime_pct: '99.00', active: false },
  ] });
  assert.ok(!vals.includes('<img'), vals);
  const [jailed, active, inactive] = vals.split('</tr>');
  assert.match(jailed, /<span class="tag soon">jailed<\/span>/);
  assert.match(jailed, /<td>10,000<\/td><td>&lt;img[^<]*%<\/td><td>5<\/td><td>&lt;img[^<]*%<\/td><td>0\.1234<\/td>/);
  assert.match(active, /<td>\?<\/td><td>–%<\/td><td>\?<\/td><td>-<\/td><td>1<\/td><td><span class="tag live">active<\/span>/);
  assert.match(inactive, /<td>12\.50%<\/td>.*<td>99\.00%<\/td>.*<td>inactive<\/td>/);
});

test('the account view: name, balance, key, protection, pending actions and the answer, escaped', () => {
  const html = accountView({ address: 'ab'.repeat(33), display: 'tqvlr1' + 'q'.repeat(56), name: 'alice',
    balance: '12.50000000', nonce: 3, key_on_chain: true, key_alg: 'ml-dsa44', pending: [{}, {}],
    safety: { vault_limit: 100, guardians: ['x'], heirs: [] }, note: XSS });
  assert.match(html, /…qqqqqq<\/span> · @alice<\/h3>/);
  for (const [k, v] of [['Balance', '12.5'], ['Nonce', '3'], ['Key on-chain', 'yes \\(ml-dsa44\\)'],
    ['Protection', 'vault, 1 guardians'], ['Pending actions', '2']]) {
    assert.match(html, new RegExp(`<div class="k">${k}</div><div class="v">${v}</div>`), k);
  }
  assert.match(html, /<pre class="json">\{\n {2}&quot;address&quot;/);
  assert.ok(!html.includes('<img'));
  assert.match(accountView({ key_on_chain: false, name: null }), /<div class="v">not yet<\/div>/);
});

test('SHA256SUMS: one row per line, hex-only hashes, names as written; HTML answers are recognised', () => {
  const h = 'ab'.repeat(32);
  assert.deepEqual(parseSums(`${h}  Quorveler-0.1.0.dmg\n\n  ${h.toUpperCase()} *two words.zip  \r\n${h}<b>x  ${XSS}\nonly\n`), [
    { hash: h, name: 'Quorveler-0.1.0.dmg' },
    { hash: h.toUpperCase(), name: '*two words.zip' },
    { hash: h + 'b', name: XSS },
  ]);
  assert.deepEqual(parseSums(''), []);
  for (const t of ['text/html', 'text/html; charset=utf-8', 'application/xhtml+xml']) assert.ok(isHtml(t), t);
  for (const t of ['text/plain', 'application/octet-stream', '']) assert.ok(!isHtml(t), t);
});
