// The pages' pure functions, under Node's test runner (no browser).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { checkStatus, chainProblem, esc, fmtNum, knownChain, trustingPeriod, TOFU_MAX_UNBONDING_MS }
  from '../wallet/guard.js';
import { bindingData, feeCap, fmtUnits, isNonceRefusal, kdfIterations, nextNonce, openBackup, openRecord,
  encryptedBackup, parseRecord, saveEncrypted, toUnits, LEGACY_ITERATIONS, RECORD_KEY, approvalStatus,
  protectionSettings, readRecoveryRequest, recoveryProgress, setSafetyKind, accountHeld, landing, landingBound,
  paymentCost, NEW_ACCOUNT_FEE } from '../wallet/wallet.js';
import { defaultBaseFor, makeAPI, QV_DEFAULT_API, PUBLIC_TESTNET_API } from '../assets/site.js';
import { addSent, addWatch, ago, alertsOf, bisect, genesisTrusted, left, markFresh, parseExact, sortAlerts,
  startingPoints, stringifyExact } from '../wallet/mobile.js';

const G1 = 'a'.repeat(64);
const G2 = 'b'.repeat(64);
const KNOWN = { 'quorveler-testnet-1': { genesis_hash: G1, unbonding_ms: 1_209_600_000 } };
const status = (over = {}) => ({ chain_id: 'quorveler-testnet-1', genesis_hash: G1, height: 5, base_fee_per_byte: 10,
  ...over });

test('toUnits reads coin amounts exactly and refuses everything else', () => {
  for (const [text, units] of [['12.5', '1250000000'], ['0', '0'], ['007.10', '710000000'], [' 1 ', '100000000'],
    ['0.00000001', '1'], ['184467440737.09551615', '18446744073709551615'], ['99999999999999999999', '9999999999999999999900000000']]) {
    assert.equal(toUnits(text), units, text);
  }
  for (const bad of ['1.123456789', '1,5', '', '.5', '5.', '-1', '1e3', '0x10', '1 000', '١']) {
    assert.throws(() => toUnits(bad), { message: 'Enter an amount like 12.5 (up to 8 decimals).' }, bad);
  }
  assert.equal(toUnits('12', 0), '12');
  assert.throws(() => toUnits('1.5', 0), { message: 'Enter an amount with up to 0 decimals.' });
  assert.equal(toUnits('1.25', 2), '125');
  assert.throws(() => toUnits('1.255', 2), { message: 'Enter an amount with up to 2 decimals.' });
});

test('fmtUnits groups the whole part and drops trailing zeros of the fraction', () => {
  assert.equal(fmtUnits('1250000000'), '12.5');
  assert.equal(fmtUnits('100000000000000'), (1_000_000).toLocaleString());
  assert.equal(fmtUnits('1'), '0.00000001');
  assert.equal(fmtUnits(0n), '0');
  assert.equal(fmtUnits('123456789012345678901234567890'), 1234567890123456789012n.toLocaleString() + '.3456789');
  assert.equal(fmtUnits('125', 2), '1.25');
  assert.equal(fmtUnits('7', 0), '7');
  for (const bad of ['-1', '1.5', 'abc', '', null, undefined, 1.5, {}]) assert.equal(fmtUnits(bad), '?', String(bad));
  assert.equal(fmtUnits('1', 1000), '?');
});

test('nextNonce takes the higher of the account and the last sent, and refuses a bad nonce', () => {
  assert.equal(nextNonce(0, -1), 0);
  assert.equal(nextNonce(7, -1), 7);
  assert.equal(nextNonce(7, 7), 8);
  assert.equal(nextNonce(3, 9), 10);
  assert.equal(nextNonce(undefined, -1), 0);
  for (const bad of [-1, 1.5, 2 ** 64, '3', NaN]) assert.throws(() => nextNonce(bad, -1), /invalid account nonce/);
  assert.ok(isNonceRefusal('nonce 4 not accepted: the next nonce for this account is 3 (0 queued)'));
  assert.ok(isNonceRefusal('bad nonce: expected 2, got 3'));
  assert.ok(!isNonceRefusal('insufficient funds'));
});

test('feeCap signs twice the base fee up to the limit and refuses a fee outside 1..10,000', () => {
  assert.equal(feeCap(10), 20);
  assert.equal(feeCap(6_000), 10_000);
  assert.equal(feeCap(10_000), 10_000);
  for (const bad of [0, 20_000, 1.5, NaN]) assert.throws(() => feeCap(bad), /Refusing to sign\.$/);
  assert.throws(() => feeCap(20_000), { message: `The node reports a base fee of ${(20000).toLocaleString()} units per byte, above this wallet's limit of ${(10000).toLocaleString()}. Refusing to sign.` });
});

test('checkStatus names the first failed test', () => {
  const cases = [
    [null, 'not an object'], [[], 'not an object'], ['x', 'not an object'],
    [status({ chain_id: '' }), 'chain_id'], [status({ chain_id: 'a b' }), 'chain_id'], [status({ chain_id: 'x'.repeat(65) }), 'chain_id'],
    [status({ chain_id: '<script>' }), 'chain_id'],
    [status({ genesis_hash: G1.toUpperCase() }), 'genesis_hash'], [status({ genesis_hash: 'zz' }), 'genesis_hash'],
    [status({ height: -1 }), 'height'], [status({ height: 2 ** 64 }), 'height'], [status({ height: '5' }), 'height'],
    [status({ base_fee_per_byte: 1.5 }), 'base_fee_per_byte'],
    [status({ last_block_hash: 'x' }), 'last_block_hash'], [status({ last_block_time_ms: -5 }), 'last_block_time_ms'],
    [status({ active_validators: null }), 'active_validators'], [status({ params: null }), 'params'],
    [status({ params: { unbonding_ms: 'x' } }), 'params'], [status({ height: -1, params: null }), 'height'],
  ];
  for (const [s, what] of cases) {
    assert.throws(() => checkStatus(s), { message: `The node sent an invalid /status (${what}). Don't trust this node.` },
      JSON.stringify(s));
  }
  const ok = status({ params: {}, extra: '<b>' });
  assert.equal(checkStatus(ok), ok);
});

test('chainProblem: a built-in chain with another genesis first, then the pin', () => {
  assert.equal(chainProblem(status(), null, KNOWN), null);
  assert.match(chainProblem(status({ genesis_hash: G2 }), null, KNOWN),
    /^This node says it is on quorveler-testnet-1, but its genesis \(bbbbbbbbbbbb…\) is not that network's \(aaaaaaaaaaaa…\)\./);
  const pin = { chain_id: 'other', genesis_hash: G2, pinned_ms: 1 };
  assert.equal(chainProblem(status({ chain_id: 'other', genesis_hash: G2 }), pin, KNOWN), null);
  assert.equal(chainProblem(status({ chain_id: 'local' }), pin, KNOWN),
    'This wallet is pinned to network other (genesis bbbbbbbbbbbb…), but this node is on local (genesis aaaaaaaaaaaa…).');
  // Inherited names are chain ids like any other.
  assert.equal(knownChain('constructor', KNOWN), undefined);
  assert.equal(chainProblem(status({ chain_id: '__proto__' }), null, KNOWN), null);
});

test('trustingPeriod: two thirds of the built-in unbonding, else the node\'s capped', () => {
  assert.deepEqual(trustingPeriod(status(), KNOWN), { ms: 806_400_000, pinned: true });
  assert.deepEqual(trustingPeriod(status({ chain_id: 'x', params: { unbonding_ms: 3_000 } }), KNOWN), { ms: 2_000, pinned: false });
  const cap = Math.floor((TOFU_MAX_UNBONDING_MS * 2) / 3);
  for (const u of [undefined, 0, -1, 2 ** 60, 'x']) {
    assert.deepEqual(trustingPeriod(status({ chain_id: 'x', params: { unbonding_ms: u } }), KNOWN), { ms: cap, pinned: false });
  }
});

test('esc and fmtNum keep node values out of markup', () => {
  assert.equal(esc(`<img src=x onerror="a('b')">&`), '&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;');
  assert.equal(esc(null), 'null');
  assert.equal(esc(5), '5');
  assert.equal(esc({ toString() { throw new Error('x'); } }), '?');
  assert.equal(fmtNum(1234567), (1234567).toLocaleString());
  assert.equal(fmtNum('42'), (42).toLocaleString());
  assert.equal(fmtNum(12n), '12');
  for (const bad of [NaN, Infinity, '<b>', '', null, undefined, {}, [], true, '0x10']) assert.equal(fmtNum(bad), '?', String(bad));
});

test('site API: the default base, the body of post and an error member', async () => {
  assert.equal(defaultBaseFor('127.0.0.1'), QV_DEFAULT_API);
  assert.equal(defaultBaseFor('wallet.quorveler.org'), PUBLIC_TESTNET_API);
  assert.equal(defaultBaseFor('quorveler.org'), PUBLIC_TESTNET_API);
  assert.equal(defaultBaseFor('notquorveler.org'), QV_DEFAULT_API);
  const calls = [];
  const answers = ['{"error":"x"}', '{"ok":1}', 'not json'];
  const api = makeAPI({ hostname: 'localhost', storage: () => { throw new Error('no storage'); },
    fetch: async (url, init) => { calls.push([url, init]); return new Response(answers.shift()); } });
  assert.equal(api.base(), QV_DEFAULT_API);
  api.setBase('http://x');
  await assert.rejects(api.get('/status'), { message: 'x' });
  assert.deepEqual(await api.post('/faucet/a'), { ok: 1 });
  assert.equal(calls[1][0], QV_DEFAULT_API + '/faucet/a');
  assert.equal(calls[1][1].body, '{}');
  assert.equal(calls[1][1].headers['content-type'], 'application/json');
  await assert.rejects(api.get('/status'), SyntaxError);
});

function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k) };
}

test('the wallet record: encrypted under the password, bound to its address, account and pin', async () => {
  const store = memoryStorage();
  const key = '{"alg":"ml-dsa44","public_key":"00","secret_key":"11"}';
  const chain = { chain_id: 'c', genesis_hash: G1, pinned_ms: 5 };
  const { rec } = await saveEncrypted(store, key, 'aa', 'correct horse', null, chain);
  assert.deepEqual(parseRecord(store.getItem(RECORD_KEY)), rec);
  assert.equal(rec.kdf.iterations, 600_000);
  assert.equal((await openRecord(rec, 'correct horse')).keyJson, key);
  await assert.rejects(openRecord(rec, 'wrong horse!'), { message: 'Wrong password.' });
  for (const changed of [{ ...rec, address: 'bb' }, { ...rec, account: 'cc' }, { ...rec, chain: { ...chain, genesis_hash: G2 } },
    { ...rec, chain: undefined }]) {
    await assert.rejects(openRecord(changed, 'correct horse'), { message: 'Wrong password.' });
  }
  assert.notEqual(bindingData(rec), bindingData({ ...rec, chain: undefined }));
  for (const kdf of [{ name: 'PBKDF2-SHA-256', iterations: 309_999 }, { name: 'PBKDF2-SHA-256', iterations: 10_000_001 },
    { name: 'scrypt', iterations: 600_000 }, { name: 'PBKDF2-SHA-256', iterations: '600000' }]) {
    await assert.rejects(openRecord({ ...rec, kdf }, 'correct horse'),
      { message: 'Unsupported key-derivation settings in the stored wallet.' });
  }
  assert.equal(kdfIterations({}), LEGACY_ITERATIONS);
  assert.equal(parseRecord('not json'), null);
  assert.equal(parseRecord(null), null);
});

test('the encrypted backup opens with its password only', async () => {
  const key = '{"alg":"ml-dsa44","public_key":"00","secret_key":"11"}';
  const b = await encryptedBackup(key, 'aa', 'correct horse');
  assert.equal(b.type, 'quorveler-encrypted-key');
  assert.ok(!JSON.stringify(b).includes('secret_key'));
  assert.equal(await openBackup(JSON.parse(JSON.stringify(b)), 'correct horse'), key);
  await assert.rejects(openBackup(b, 'wrong horse!'), { message: 'Wrong password for this backup.' });
  await assert.rejects(openBackup({ ...b, address: 'bb' }, 'correct horse'), { message: 'Wrong password for this backup.' });
});

// ----- the safety flows' settings and the light client's pure parts

const HEX = (n) => '01' + n.toString(16).padStart(2, '0').repeat(32);
// A typed address is 66 hex here; the page's parser (the wallet module's) is tested in the browser.
const parseHex = (text, what) => {
  const t = String(text).trim();
  if (!/^[0-9a-f]{66}$/.test(t)) throw new Error(`Invalid ${what}: not an address`);
  return t;
};
const form = (over = {}) => ({ guardians: '', cancel: '', heirs: '', limit: '100', delayHours: '24', threshold: '2',
  recoveryHours: '48', inactivityDays: '365', ...over });

test('protection settings: heirs in basis points, threshold and delays as the form gives them', () => {
  const two = protectionSettings(form({ heirs: `${HEX(1)}:60, ${HEX(2)}:40`, guardians: `${HEX(3)}, ,${HEX(4)}`,
    cancel: ` ${HEX(5)} ` }), parseHex);
  assert.deepEqual(two.heirs, [{ address: HEX(1), share_bps: 6000 }, { address: HEX(2), share_bps: 4000 }]);
  assert.deepEqual(two.guardians, [HEX(3), HEX(4)]);
  assert.equal(two.canceller, HEX(5));
  assert.equal(two.threshold, 2);
  assert.equal(two.recovery_delay_ms, 48 * 3_600_000);
  assert.equal(two.vault_limit, '10000000000');
  assert.equal(two.vault_delay_ms, 24 * 3_600_000);
  assert.equal(two.inactivity_ms, 365 * 86_400_000);
  assert.throws(() => protectionSettings(form({ heirs: `${HEX(1)}:60, ${HEX(2)}:30` }), parseHex),
    { message: 'Heir percentages must add up to 100.' });
  for (const bad of [HEX(1), `${HEX(1)}:`, `${HEX(1)}:0`, `${HEX(1)}:-5`, `${HEX(1)}:abc`]) {
    assert.throws(() => protectionSettings(form({ heirs: bad }), parseHex), { message: 'Heirs must be ADDRESS:PERCENT' }, bad);
  }
  assert.throws(() => protectionSettings(form({ heirs: 'nope:100' }), parseHex), { message: /^Invalid heir address/ });
  assert.throws(() => protectionSettings(form({ guardians: 'x' }), parseHex), { message: /^Invalid guardian address/ });
  assert.throws(() => protectionSettings(form({ cancel: 'x' }), parseHex), { message: /^Invalid cancel key address/ });
  // 33.33 + 33.33 + 33.34 rounds to whole basis points that add up.
  assert.equal(protectionSettings(form({ heirs: `${HEX(1)}:33.33,${HEX(2)}:33.33,${HEX(6)}:33.34` }), parseHex)
    .heirs.reduce((s, h) => s + h.share_bps, 0), 10_000);

  const three = protectionSettings(form({ guardians: [HEX(1), HEX(2), HEX(3)].join(','), threshold: '5' }), parseHex);
  assert.equal(three.threshold, 3);
  for (const typed of ['', '0']) {
    assert.equal(protectionSettings(form({ guardians: HEX(1) + ',' + HEX(2), threshold: typed }), parseHex).threshold, 1);
  }
  const none = protectionSettings(form({ threshold: '7', recoveryHours: '999' }), parseHex);
  assert.equal(none.threshold, 0);
  assert.equal(none.recovery_delay_ms, 0);
  assert.equal(none.inactivity_ms, 0, 'no heirs, no inactivity period');
  for (const limit of ['0', '', ' ']) {
    const s = protectionSettings(form({ limit }), parseHex);
    assert.equal(s.vault_limit, '0');
    assert.equal(s.vault_delay_ms, 0);
  }
  // A fraction of a day is rounded to whole milliseconds (the nodes apply their own minimums).
  assert.equal(protectionSettings(form({ heirs: HEX(1) + ':100', inactivityDays: '0.0002' }), parseHex).inactivity_ms, 17_280);
  assert.throws(() => protectionSettings(form({ limit: '1,5' }), parseHex), /Enter an amount/);
});

test('the set_safety kind keeps the ledger\'s member order and an exact vault limit', () => {
  const s = protectionSettings(form({ limit: '184467440737.09551615', guardians: HEX(1), threshold: '1',
    heirs: HEX(2) + ':100', cancel: HEX(3) }), parseHex);
  const kind = setSafetyKind(s);
  assert.equal(kind, `{"type":"set_safety","safety":{"guardians":["${HEX(1)}"],"threshold":1,"recovery_delay_ms":172800000,` +
    `"vault_limit":18446744073709551615,"vault_delay_ms":86400000,"canceller":"${HEX(3)}",` +
    `"heirs":[{"address":"${HEX(2)}","share_bps":10000}],"inactivity_ms":31536000000}}`);
  assert.match(setSafetyKind(protectionSettings(form({ limit: '0' }), parseHex)), /"canceller":null,"heirs":\[\]/);
});

test('recovery requests and what a guardian\'s approval does', () => {
  const hash = (k) => 'h:' + k;
  const req = JSON.stringify({ type: 'quorveler-recovery-request', version: 2, account: HEX(1),
    new_key: { alg: 'ml-dsa44', pubkey: 'ab' }, new_key_hash: 'ignored' });
  const r = readRecoveryRequest(req, parseHex, hash);
  assert.deepEqual(r, { account: HEX(1), newKey: '{"alg":"ml-dsa44","pubkey":"ab"}', newKeyHash: 'h:{"alg":"ml-dsa44","pubkey":"ab"}' });
  for (const bad of ['not json', '{"type":"quorveler-key"}', 'null', '[]']) {
    assert.throws(() => readRecoveryRequest(bad, parseHex, hash), { message: "That isn't a Quorveler recovery request." });
  }
  assert.throws(() => readRecoveryRequest(JSON.stringify({ type: 'quorveler-recovery-request', account: 'x' }), parseHex, hash),
    { message: /^Invalid account in the request/ });
  const safety = { threshold: 2 };
  const me = HEX(9);
  const rec = (approvals, h = 'K') => ({ new_key_hash: h, approvals, execute_at_ms: null });
  assert.equal(approvalStatus(null, safety, 'K', me).text, 'No recovery yet. Yours starts it.');
  assert.deepEqual(approvalStatus(rec([HEX(8)]), safety, 'K', me), { kind: 'same', text: '1 of 2 guardians approved.' });
  assert.equal(approvalStatus(rec([HEX(8), me]), safety, 'K', me).kind, 'approved');
  assert.equal(approvalStatus(rec([HEX(8)], 'OTHER'), safety, 'K', me).kind, 'other');
  const time = (ms) => `T${ms}`;
  assert.equal(recoveryProgress(rec([HEX(8)]), safety, time), 'waiting for guardians (1 of 2 approved)');
  assert.equal(recoveryProgress({ ...rec([1, 2]), execute_at_ms: 7 }, safety, time), 'completes T7');
  assert.equal(recoveryProgress(rec([]), null, time), 'waiting for guardians (0 of 0 approved)');
});

test('parseExact keeps every integer exact and stringifyExact writes it back', () => {
  const text = '{"balance":9500000000000000001,"nonce":3,"neg":-9007199254740993,"f":1.5,"e":1e3,' +
    '"s":"a\\"b\\u00e9","l":[true,false,null,{}],"__proto__":{"x":1}}';
  const v = parseExact(text);
  assert.equal(v.balance, 9_500_000_000_000_000_001n);
  assert.equal(v.nonce, 3);
  assert.equal(v.neg, -9_007_199_254_740_993n);
  assert.equal(v.f, 1.5);
  assert.equal(v.e, 1000);
  assert.equal(v.s, 'a"bé');
  assert.deepEqual(Object.keys(v), ['balance', 'nonce', 'neg', 'f', 'e', 's', 'l', '__proto__']);
  assert.equal(Object.getPrototypeOf(v), Object.prototype, 'a "__proto__" member is data');
  assert.equal(stringifyExact(v), text.replace('1e3', '1000').replace('\\u00e9', 'é'));
  assert.equal(stringifyExact(parseExact(' [ 18446744073709551615 , 0 ] ')), '[18446744073709551615,0]');
  for (const bad of ['', '{', '{"a":1,}', '[1 2]', '01', '"\\x"', '{"a" 1}', 'nul', '1 1', '"\u0001"', '<!doctype html>']) {
    assert.throws(() => parseExact(bad), /not valid JSON at position \d+/, bad);
  }
  assert.throws(() => parseExact('['.repeat(65) + ']'.repeat(65)), /not valid JSON/);
  assert.deepEqual(parseExact('['.repeat(64) + ']'.repeat(64)).length, 1);
});

test('time texts: left and ago', () => {
  const H = 3_600_000;
  assert.equal(left(0, 5), 'due now');
  assert.equal(left(5, 5), 'due now');
  assert.equal(left(48 * H, 0), 'in 2 days');
  assert.equal(left(47 * H + 59 * 60_000, 0), 'in 47 h 59 min');
  assert.equal(left(H, 0), 'in 1 h 0 min');
  assert.equal(left(59 * 60_000, 0), 'in 59 min');
  assert.equal(ago(0, 30_000), '30s ago');
  assert.equal(ago(0, 5 * 60_000), '5 min ago');
  assert.equal(ago(0, 3 * H), '3 h ago');
  assert.equal(ago(0, 72 * H), '3 days ago');
});

test('alerts: levels, titles, notes, order, and what was announced already', () => {
  const own = HEX(1), watched = HEX(2), to = HEX(3);
  const coins = (u) => `${u}u`;
  const short = (h) => h.slice(0, 6) + '…';
  const acct = { pending: [{ id: 4, execute_at_ms: 2000, action: { type: 'transfer', to, amount: '500' } },
    { id: 5, execute_at_ms: 1000, action: { type: 'set_safety' } }, { id: 6, execute_at_ms: 3000, action: { type: 'htlc_lock' } }],
  recovery: { approvals: [HEX(7)], execute_at_ms: null, new_key_hash: 'KH' } };
  const sent = [{ to, amount: '500', at: 1 }];
  const mine = alertsOf(own, acct, true, sent, coins, short);
  assert.deepEqual(mine.map((a) => [a.id, a.level, a.title, a.note]), [
    [`p:${own}:4`, 'info', `Delayed payment of 500u to 010303…`, 'Started on this device.'],
    [`p:${own}:5`, 'warn', 'Change to protection settings', "Not started on this device. If it wasn't you, cancel it."],
    [`p:${own}:6`, 'warn', 'Delayed htlc lock', "Not started on this device. If it wasn't you, cancel it."],
    [`r:${own}:KH`, 'bad', 'Someone is replacing the key of your account',
      "1 guardian approval so far (not enough yet). If this isn't a recovery you asked for, cancel it."],
  ]);
  const theirs = alertsOf(watched, { ...acct, recovery: { ...acct.recovery, approvals: [1, 2], execute_at_ms: 9 } }, false,
    sent, coins, short);
  assert.equal(theirs[0].level, 'warn', 'a payment on a watched account was not started here');
  assert.equal(theirs[0].note, "On an account you watch. If the owner didn't make it, cancel it.");
  assert.equal(theirs[3].title, 'Key recovery in progress on an account you watch');
  assert.equal(theirs[3].note, "2 guardian approvals so far. If this isn't a recovery you asked for, cancel it.");
  assert.equal(alertsOf(own, acct, true, [{ to, amount: '501', at: 1 }], coins, short)[0].level, 'warn');
  assert.deepEqual(sortAlerts([...mine, { id: 'x', level: 'warn', at: null }]).map((a) => a.id),
    [`r:${own}:KH`, `p:${own}:5`, `p:${own}:4`, `p:${own}:6`, 'x']);

  const seen = markFresh(mine, [`p:${own}:4`]);
  assert.deepEqual(mine.map((a) => a.fresh), [false, true, true, true]);
  assert.deepEqual(markFresh(mine, seen), seen, 'announced once');
  assert.ok(mine.every((a) => !a.fresh));
  const many = markFresh(Array.from({ length: 600 }, (_, i) => ({ id: 'n' + i })), seen);
  assert.equal(many.length, 500);
  assert.ok(!many.includes(`p:${own}:4`), 'after 500 newer ids an old one may be announced again');
});

test('payments remembered here keep their asset: a coin transfer and an asset transfer never mark each other', () => {
  const own = HEX(1), to = HEX(3);
  const acct = { pending: [{ id: 1, action: { type: 'transfer', to, amount: '500' } },
    { id: 2, action: { type: 'asset_transfer', asset: 7, to, amount: '500' } }] };
  const levels = (sent) => alertsOf(own, acct, true, sent, (u) => u, (h) => h).map((a) => a.level);
  const coin = addSent([], to, '500', 1);
  const gold = addSent([], to, '500', 1, 7);
  assert.deepEqual(coin, [{ to, amount: '500', at: 1 }], 'a coin payment is stored as before');
  assert.deepEqual(gold, [{ to, amount: '500', at: 1, asset: 7 }]);
  assert.deepEqual(levels(coin), ['info', 'warn']);
  assert.deepEqual(levels(gold), ['warn', 'info']);
  assert.deepEqual(levels(addSent([], to, '500', 1, 8)), ['warn', 'warn'], 'another asset');
});

test('a payment\'s cost: the fee for a new account is shown, and "at most" covers what the ledger charges', () => {
  const p = { amount: '1250000000', size: 3913, baseFee: 10, cap: 20 };
  // Sending 12.5 to an address without an account took 0.0013913: 3,913 bytes at 10 units, plus the new account.
  const fresh = paymentCost({ ...p, recipient: { held: false, proven: false } });
  assert.equal(fresh.fee + fresh.create, 139_130n);
  assert.equal(fresh.total, 1_250_139_130n);
  assert.equal(fresh.totalMax, 1_250_000_000n + 78_260n + NEW_ACCOUNT_FEE);
  // An account the node says exists, not proven: "at most" still holds the creation fee.
  const said = paymentCost({ ...p, recipient: { held: true, proven: false } });
  assert.deepEqual([said.create, said.createMax], [0n, NEW_ACCOUNT_FEE]);
  const proven = paymentCost({ ...p, recipient: { held: true, proven: true } });
  assert.deepEqual([proven.create, proven.createMax, proven.totalMax], [0n, 0n, 1_250_078_260n]);
  // What the node's answer for an address says about an account there.
  assert.equal(accountHeld({ balance_units: '0', nonce: 0, key_on_chain: false, assets: [], delegations: [], name: null,
    safety: null }), false);
  for (const held of [{ balance_units: '1' }, { nonce: 2 }, { key_on_chain: true }, { assets: [{}] }, { name: 'x' }]) {
    assert.equal(accountHeld({ balance_units: '0', nonce: 0, ...held }), true, JSON.stringify(held));
  }
});

test('submitted transactions: final below the chain\'s nonce, not landed after the bound with every later one', () => {
  const t = (nonce, at) => ({ nonce, at, what: `n${nonce}` });
  const names = (l) => l.map((x) => x.what);
  const r = landing([t(4, 0), t(5, 1000), t(6, 2000)], 5, 5000, 8000);
  assert.deepEqual([names(r.final), names(r.lost), names(r.waiting)], [['n4'], [], ['n5', 'n6']]);
  const late = landing([t(5, 1000), t(6, 9500)], 5, 10_000, 8000);
  assert.deepEqual([names(late.lost), names(late.waiting)], [['n5', 'n6'], []], 'nonce 6 cannot land before 5');
  assert.equal(landingBound({ params: { block_time_ms: 2000 } }), 10_000);
  assert.equal(landingBound({ params: { block_time_ms: 500 } }), 8_000);
  assert.equal(landingBound({ params: { block_time_ms: 3_600_000 } }), 60_000, 'a node cannot put the report off');
  assert.equal(landingBound({}), 8_000);
});

test('the watch list holds at most 20 and never the own account; sent payments are kept 90 days', () => {
  let list = [];
  for (let i = 0; i < 25; i++) list = addWatch(list, HEX(i + 10), HEX(1));
  assert.equal(list.length, 20);
  assert.equal(addWatch(list, HEX(200), HEX(1)).length, 20, 'a 21st is not added');
  assert.deepEqual(addWatch([], HEX(1), HEX(1)), [], 'the own account is not watched');
  assert.deepEqual(addWatch([HEX(2)], HEX(2), HEX(1)), [HEX(2)]);
  const day = 86_400_000;
  const kept = addSent([{ to: 'a', amount: '1', at: 0 }, { to: 'b', amount: '2', at: 10 * day }], 'c', '3', 91 * day);
  assert.deepEqual(kept.map((s) => s.to), ['b', 'c']);
});

test('bisection: the tip first, midpoints on need-bisection, each verified header saved at once', async () => {
  // A fake module: a header verifies from trusted height t when it is the next one, or when no set change
  // lies in (t, h]; changes at 40 and 70.
  const changes = [40, 70];
  const w = {
    light_verify(trusted, header) {
      const t = JSON.parse(trusted).height;
      const h = JSON.parse(header).height;
      if (h !== t + 1 && changes.some((c) => c > t && c <= h)) {
        throw new Error(`need-bisection: the validator set changed too much to skip to height ${h}`);
      }
      return JSON.stringify({ height: h });
    },
  };
  const answer = (h) => ({ header: { height: h, validators_hash: 'v', next_validators_hash: 'n' }, commit: { height: h } });
  const fetched = [];
  const saved = [];
  const { fetched: count, verified } = await bisect({ w, from: { trusted: '{"height":1}', header: '{}' }, tip: answer(100),
    header: async (h) => { fetched.push(h); return answer(h); }, set: async () => '[]', now: () => 0, period: 1,
    save: (v) => saved.push(JSON.parse(v.trusted).height) });
  assert.equal(JSON.parse(verified.trusted).height, 100);
  assert.equal(count, fetched.length + 1);
  assert.deepEqual(saved, [...saved].sort((a, b) => a - b), 'the trusted height only grows');
  assert.equal(saved.at(-1), 100);
  assert.ok(count <= 2 * Math.ceil(Math.log2(100)), `${count} headers for a gap of 99`);
  assert.equal(new Set(fetched).size, fetched.length, 'no header fetched twice');
  await assert.rejects(bisect({ w: { light_verify() { throw new Error('bad signature in commit'); } },
    from: { trusted: '{"height":1}', header: '{}' }, tip: answer(9), header: async (h) => answer(h), set: async () => '[]',
    now: () => 0, period: 1, save() {} }), { message: 'block 9: bad signature in commit' });
  const none = await bisect({ w, from: { trusted: '{"height":100}', header: '{}' }, tip: answer(100), header: async () => {
    throw new Error('not asked'); }, set: async () => '[]', now: () => 0, period: 1, save() { throw new Error('nothing'); } });
  assert.equal(none.fetched, 1);
});

test('the first pin starts from what the app carries for a built-in chain, while it is within the trusting period', () => {
  const period = 1_000;
  const now = 1_000_000;
  const anchored = { genesis_hash: G1, unbonding_ms: 1_500, genesis_time_ms: now - period,
    genesis_validators_hash: G2, checkpoint: { height: 50, hash: G2, time_ms: now - 10 } };
  const cases = [
    ['not built in: the node\'s block 1 on first use', undefined, ['first use']],
    ['the genesis exactly one period old, then the checkpoint', anchored, ['genesis', 'built in']],
    ['the genesis a millisecond too old', { ...anchored, genesis_time_ms: now - period - 1 }, ['built in']],
    ['a genesis ahead of the clock counts as new', { ...anchored, genesis_time_ms: now + 5_000 }, ['genesis', 'built in']],
    ['both too old: nothing to start from', { ...anchored, genesis_time_ms: 0, checkpoint: { height: 5, hash: G2, time_ms: 1 } }, []],
    ['a retired chain listed without its anchor', { genesis_hash: G1, unbonding_ms: 1_500 }, []],
    ['a genesis time without the set\'s hash is no anchor', { genesis_hash: G1, unbonding_ms: 1_500, genesis_time_ms: now }, []],
  ];
  for (const [what, built, want] of cases) assert.deepEqual(startingPoints(built, now, period), want, what);
  // The genesis as a trusted state: what the wallet module reads, with the set's text as it is.
  const t = parseExact(genesisTrusted('quorveler-testnet-2', G1, 1_797_483_149_050, '[{"weight":18446744073709551615}]'));
  assert.deepEqual({ ...t, next_validators: undefined }, { chain_id: 'quorveler-testnet-2', genesis_hash: G1, height: 0,
    hash: G1, time_ms: 1_797_483_149_050, next_validators: undefined });
  assert.equal(t.next_validators[0].weight, 18446744073709551615n);
});

// ----- what a spend needs against the balance shown, the node's refusals in words, the device, the explorer's digits

import { refusalText, refused, spendRefusal, waitingSpend, ZERO_AMOUNT } from '../wallet/wallet.js';
import { deviceOf } from '../assets/site.js';
import { fmtAmount, fmtCount } from '../explorer.js';

test('a spend the balance shown cannot pay is refused in words, with what it needs; one it can pay is not', () => {
  const coin = 100_000_000n;
  const fee = ['for the network fee', 26_010n];
  const cases = [
    ['the amount above the balance', { have: 98_749_860_870n, waiting: 0n, parts: [['to send', 5_000n * coin], fee] },
      'You have 987.4986087 QVLR; this needs 5,000.0002601 QVLR: 5,000 to send and 0.0002601 for the network fee. ' +
      'Nothing was sent.'],
    ['the whole balance, and the fee and a new account on top',
      { have: 10n * coin, waiting: 0n, parts: [['to send', 10n * coin], fee, ["to create the recipient's account", 100_000n]] },
      "You have 10 QVLR; this needs 10.0012601 QVLR: 10 to send, 0.0002601 for the network fee and 0.001 to create the " +
      "recipient's account. Nothing was sent."],
    ['exactly enough', { have: 10n * coin + 26_010n, waiting: 0n, parts: [['to send', 10n * coin], fee] }, null],
    ['enough until the payments still waiting are counted',
      { have: 1_000n * coin, waiting: 995n * coin, parts: [['to send', 5n * coin], fee] },
      'You have 5 QVLR once the transactions still waiting have taken 995 QVLR; this needs 5.0002601 QVLR: 5 to send and ' +
      '0.0002601 for the network fee. Nothing was sent.'],
    ['waiting above the balance leaves nothing', { have: 1n, waiting: 5n, parts: [fee] },
      'You have 0 QVLR once the transactions still waiting have taken 0.00000005 QVLR; this needs 0.0002601 QVLR for the ' +
      'network fee. Nothing was sent.'],
    ['an asset, with its decimals and symbol', { have: 1_250n, waiting: 0n, parts: [['to send', 2_000n]], unit: 'GLD', decimals: 2 },
      'You have 12.5 GLD; this needs 20 GLD to send. Nothing was sent.'],
    ['a part of 0 is not named', { have: 0n, waiting: 0n, parts: [['to send', 0n], fee], who: 'The cancel key has' },
      'The cancel key has 0 QVLR; this needs 0.0002601 QVLR for the network fee. Nothing was sent.'],
  ];
  for (const [what, c, want] of cases) assert.equal(spendRefusal(/** @type {any} */ (c)), want, what);
  assert.equal(ZERO_AMOUNT, 'Enter an amount above 0.');
});

test('what the transactions still waiting take: their coin amounts, or one asset\'s, above the chain\'s nonce', () => {
  const t = (nonce, kind, paid = null) => ({ nonce, kind, paid, what: '', hash: '', at: 0, feeMult: 2, tip: '0', text: '' });
  const to = '01' + 'ab'.repeat(32);
  const list = [
    t(3, `{"type":"transfer","to":"${to}","amount":500}`),
    t(4, `{"type":"transfer","to":"${to}","amount":18446744073709551615}`),
    t(5, `{"type":"delegate","validator":"${to}","amount":7}`),
    t(6, `{"type":"asset_transfer","asset":2,"to":"${to}","amount":40}`),
    t(7, `{"type":"asset_transfer","asset":12,"to":"${to}","amount":1}`),
    t(8, '{"type":"heartbeat"}'),
    t(9, `{"type":"htlc_lock","recipient":"${to}","amount":"11","hash_sha256":"00","timeout_ms":1}`),
    t(10, null, { to, units: '9', asset: null }),
  ];
  // Nonce 3 is final: the balance shows it already.
  assert.equal(waitingSpend(list, 4), 18446744073709551615n + 7n + 11n + 9n);
  assert.equal(waitingSpend(list, 4, 2), 40n);
  assert.equal(waitingSpend(list, 11), 0n);
});

test('a node\'s refusal of a transaction is a sentence; a failure to reach the node is not marked as one', () => {
  const cases = [
    ['balance does not cover this and the transactions already queued', 'Payment',
      'The node refused the payment: your balance does not cover it together with the payments already waiting.'],
    ['balance does not cover the fee', 'Proof of life (inheritance timer reset)',
      'The node refused the transaction (Proof of life): your balance does not cover the network fee.'],
    ['insufficient unlocked balance: need 500026010, have 98749860870', 'GLD payment (held for your vault delay)',
      'The node refused the payment: it needs 5.0002601 QVLR and your spendable balance is 987.4986087 QVLR.'],
    ['zero transfer', 'Payment', 'The node refused the payment: the amount is 0.'],
    ["the fee (26010 units) exceeds the vault's remaining daily allowance (100 units)", 'Cancellation',
      'The node refused the transaction (Cancellation): its network fee of 0.0002601 QVLR is more than your vault still ' +
      'lets you spend today (0.000001 QVLR).'],
    ['nonce 4 already used', 'Payment',
      'The node refused the payment: it was numbered out of turn for this account (its nonce); review it again.'],
    ['a refusal the page has no words for.', 'Name @alice7',
      'The node refused the transaction (Name @alice7): a refusal the page has no words for.'],
  ];
  for (const [node, what, want] of cases) assert.equal(refusalText(node, what), want, node);
  const answered = refused(new Error('zero transfer'), 'Payment');
  assert.equal(answered.message, 'zero transfer', 'the node\'s text stays for the callers that read it');
  assert.equal(answered.refused, 'Payment');
  for (const e of [new TypeError('Failed to fetch'), new SyntaxError('Unexpected token < in JSON'),
    new Error('the node did not answer within 10 s')]) {
    assert.equal(refused(e, 'Payment').refused, undefined, e.message);
  }
});

test('the device a page runs on: the app by its global, a phone or tablet by its browser, else a computer', () => {
  const nav = (userAgent, extra = {}) => ({ navigator: { userAgent, maxTouchPoints: 0, ...extra } });
  const cases = [
    [{ __QUORVELER_DESKTOP__: { api: 'http://127.0.0.1:1' }, ...nav('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit') }, 'app'],
    [nav('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/140 Safari/537.36'), 'computer'],
    [nav('Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Safari/605.1.15'), 'computer'],
    [nav('Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', { maxTouchPoints: 5 }), 'phone'],
    [nav('Mozilla/5.0 (iPhone; CPU iPhone OS 18_0 like Mac OS X) Mobile/15E148'), 'phone'],
    [nav('Mozilla/5.0 (Linux; Android 14; Pixel 8) Chrome/140 Mobile Safari/537.36'), 'phone'],
    [nav('Mozilla/5.0 (X11; Linux x86_64)', { userAgentData: { mobile: true } }), 'phone'],
    [{}, 'computer'],
  ];
  for (const [w, want] of cases) assert.equal(deviceOf(w), want, JSON.stringify(w));
});

test('the explorer writes every number grouped, as its supply cap, also where the locale data has no grouping', () => {
  // A runtime whose default locale writes no group separators (as one wrote "1010007.2601").
  const saved = [BigInt.prototype.toLocaleString, Number.prototype.toLocaleString];
  BigInt.prototype.toLocaleString = function () { return this.toString(); };
  Number.prototype.toLocaleString = function () { return this.toString(); };
  try {
    assert.equal(fmtAmount('1010007.26010000'), '1,010,007.2601');
    assert.equal(fmtAmount('100000000.00000000'), '100,000,000');
    assert.equal(fmtAmount('999.5'), '999.5');
    assert.equal(fmtAmount('0.00000000'), '0');
    for (const [v, want] of [[1234567, '1,234,567'], [12n, '12'], ['1000', '1,000'], [0, '0'], [-3, '-3'], ['x', '?']]) {
      assert.equal(fmtCount(v), want, String(v));
    }
  } finally {
    [BigInt.prototype.toLocaleString, Number.prototype.toLocaleString] = saved;
  }
});

import { describeProof, FIRST_USE_WORDS, FRESH_MS, proofClaim, provenWords, staleWhy } from '../wallet/mobile.js';

test('what a proven figure may claim: "✓" only on an anchored record whose block is fresh', () => {
  const now = 10_000_000;
  const rec = (how) => ({ checkpoint: { height: 1, hash: G1, how } });
  // [what, how, block time, options, anchored, fresh, expired]
  const cases = [
    ['the genesis the app carries, a block just made', 'genesis', now - 4_000, {}, true, true, false],
    ['the carried checkpoint', 'built in', now, {}, true, true, false],
    ['the app\'s own node', 'app node', now, {}, true, true, false],
    ['a checkpoint the user entered, exactly the freshness bound old', 'entered', now - FRESH_MS, {}, true, true, false],
    ['one millisecond older', 'entered', now - FRESH_MS - 1, {}, true, false, false],
    ['a block ahead of the page\'s clock counts as new', 'entered', now + 5_000, {}, true, true, false],
    ['far behind the node\'s last block, though new by the clock', 'entered', now - 1_000,
      { nodeLastMs: now - 1_000 + FRESH_MS + 1 }, true, false, false],
    ['the node\'s last block just within the bound', 'entered', now - 1_000, { nodeLastMs: now - 1_000 + FRESH_MS }, true, true,
      false],
    ['past the trusting period', 'genesis', now - 2_000_000, { periodMs: 1_000_000 }, true, false, true],
    ['first use: the node\'s word on where the chain starts', 'first use', now, {}, false, true, false],
    ['a record from before the starting points were named', undefined, now, {}, false, true, false],
    ['a block without a time', 'entered', NaN, {}, true, false, false],
  ];
  for (const [what, how, t, o, anchored, fresh, expired] of cases) {
    const c = proofClaim(rec(how), t, now, o);
    assert.deepEqual([c.anchored, c.fresh, c.expired, c.mark], [anchored, fresh, expired, anchored && fresh], what);
  }
  const at = new Date(now - 240_000).toLocaleString();
  assert.equal(provenWords(proofClaim(rec('entered'), now - 4_000, now), 1234, now - 4_000, now),
    `✓ proven on this device at block ${(1234).toLocaleString()} (4s ago)`);
  assert.equal(provenWords(proofClaim(rec('entered'), now - 240_000, now), 7, now - 240_000, now),
    `proven on this device as of ${at} (block 7, 4 min ago)`);
  assert.equal(provenWords(proofClaim(rec('first use'), now - 4_000, now), 7, now - 4_000, now),
    `${FIRST_USE_WORDS}, at block 7 (4s ago)`);
  assert.equal(FIRST_USE_WORDS, 'proven against a chain this device trusted on first use');
  // Why a figure is not today's, and the whole description the pages write.
  const old = proofClaim(rec('entered'), now - 240_000, now);
  assert.equal(staleWhy(old, 7, 9), 'this node reports block 9 but has let this device verify nothing after block 7');
  assert.equal(staleWhy(old, 7, 7), 'this node has let this device verify no newer block');
  assert.match(staleWhy(proofClaim(rec('entered'), 0, now, { periodMs: 1 }), 7), /^that block is older than the trusting period/);
  assert.deepEqual(describeProof('first use', 7, now - 240_000, now, { nodeHeight: 9 }), { anchored: false, fresh: false,
    expired: false, mark: false, age: 240_000, words: `${FIRST_USE_WORDS}, as of ${at} (block 7, 4 min ago)`,
    basis: FIRST_USE_WORDS, why: 'this node reports block 9 but has let this device verify nothing after block 7' });
  assert.equal(describeProof('genesis', 7, now, now).basis, 'proven on this device');
});

// Imported here, beside their cases, so that the import list above stays as it was.
const { resendRefusal, storedSending, withSending, POOL_LIFE_MS } = await import('../wallet/wallet.js');

test('a refusal of a transaction sent again: the node still holds one at its nonce, or the nonce is used', () => {
  const cases = [
    ['nonce 4 not accepted: the next nonce for this account is 5 (1 queued)', 4, 'held'],
    ['nonce 4 not accepted: the next nonce for this account is 7 (3 queued)', 4, 'held'],
    ['nonce 4 not accepted: the next nonce for this account is 6 (1 queued)', 4, 'used'],
    ['nonce 4 not accepted: the next nonce for this account is 3 (0 queued)', 4, null],
    ['nonce 4 not accepted: the next nonce for this account is 5 (1 queued)', 5, null],
    ['already in mempool', 4, 'held'],
    ['nonce 4 already used', 4, 'used'],
    ['nonce 3 already used', 4, null],
    ['balance does not cover the fee', 4, null],
    ['the node did not answer within 10 s', 4, null],
  ];
  for (const [message, nonce, want] of cases) assert.equal(resendRefusal(message, nonce), want, `${message} @${nonce}`);
});

test('a transaction that has not landed is watched until the pools would have dropped it, with every later nonce', () => {
  const t = (nonce, at) => ({ nonce, at, what: `n${nonce}` });
  const names = (l) => l.map((x) => x.what);
  const life = POOL_LIFE_MS;
  const r = landing([t(4, 0), t(5, 1000), t(6, life)], 4, life + 2000, 8000);
  assert.deepEqual([names(r.final), names(r.waiting), names(r.lost), names(r.dropped)], [[], [], [], ['n4', 'n5', 'n6']],
    'nonce 6, sent later, cannot land without 4');
  const again = landing([t(4, life - 10_000), t(5, 0)], 4, life + 2000, 8000);
  assert.deepEqual([names(again.lost), names(again.dropped)], [['n4'], ['n5']], 'sent again, 4 is watched anew');
  assert.deepEqual(names(landing([t(4, 0)], 5, life + 2000, 8000).final), ['n4'], 'taken late is final');
});

test('the watched transactions are kept per account and chain, within the pools\' life; a bad entry is left out', () => {
  const A = '01' + 'a'.repeat(64), B = '01' + 'b'.repeat(64);
  const paid = { to: B, units: '100000000', asset: null };
  const t = { nonce: 3, what: 'Payment', hash: 'f'.repeat(64), at: 1000, kind: '{"type":"transfer"}', feeMult: 2, tip: '0',
    paid, text: 'Payment submitted …', late: true, reported: true };
  const other = { from: B, chain_id: 'c1', nonce: 0, what: 'x', hash: '', at: 500, kind: '{}', fee_mult: 2, tip: '0' };
  const old = { ...other, at: 1000 - POOL_LIFE_MS - 1 };
  const claim = { ...t, nonce: 5, kind: '{"type":"htlc_claim","id":1,"preimage":"' + 'c'.repeat(64) + '"}' };
  const stored = withSending([other, old, 'junk'], A, 'c1', [t, { ...t, nonce: 4, kind: null }, claim], 1000);
  assert.equal(stored.length, 2, 'the other account\'s entry kept; the expired one, junk and those not sent again not');
  assert.ok(!JSON.stringify(stored).includes('c'.repeat(64)), 'a swap\'s secret is never stored');
  // What comes back: everything but the page's report of it (its text, and whether it is shown as late now).
  const { late, ...kept } = t;
  assert.deepEqual(storedSending(JSON.parse(JSON.stringify(stored)), A, 'c1', 2000), [{ ...kept, text: '', replaces: undefined }]);
  assert.deepEqual(storedSending(stored, A, 'c2', 2000), [], 'another chain');
  assert.deepEqual(storedSending(stored, A, 'c1', 1000 + POOL_LIFE_MS + 1), [], 'past the pools\' life');
  for (const bad of [{ nonce: -1 }, { nonce: '3' }, { tip: '1.5' }, { paid: { to: B, units: 'x' } }, { kind: null }]) {
    assert.deepEqual(storedSending([{ ...stored[1], ...bad }], A, 'c1', 2000), [], JSON.stringify(bad));
  }
  for (const junk of [null, '[]', {}, 7]) assert.deepEqual(storedSending(junk, A, 'c1', 2000), []);
});

test('a typed address the page cannot read: what was given, what is wrong, what would be right', async () => {
  const { addressRefusal } = await import('../wallet/wallet.js');
  const cases = [
    ['tqvlr1abc', 'not a bech32m address', 'tqvlr',
      "'tqvlr1abc' is not a valid recipient address (it has 9 characters, and a tqvlr1... address has 65); " +
      'copy it again whole, as the wallet it belongs to shows it.'],
    ['hello', 'not a bech32m address (no separator)', 'tqvlr',
      "'hello' is not a valid recipient address (it is not a checksummed address (tqvlr1...)); " +
      'copy it again whole, as the wallet it belongs to shows it.'],
    ['hello', 'not a bech32m address (no separator)', null,
      "'hello' is not a valid recipient address (it is not a checksummed address (tqvlr1... or qvlr1...)); " +
      'copy it again whole, as the wallet it belongs to shows it.'],
    ['tqvlr1' + 'q'.repeat(59), 'Bad checksum', 'tqvlr',
      `'tqvlr1${'q'.repeat(59)}' is not a valid recipient address (bad checksum); ` +
      'copy it again whole, as the wallet it belongs to shows it.'],
    ['  ', 'not a bech32m address', 'tqvlr',
      "'' is not a valid recipient address (it is empty); copy it again whole, as the wallet it belongs to shows it."],
  ];
  for (const [typed, why, prefix, want] of cases) assert.equal(addressRefusal(typed, why, 'recipient address', prefix), want, typed);
});
