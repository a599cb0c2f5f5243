// The pages' pure functions, under Node's test runner (no browser).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { checkStatus, chainProblem, esc, fmtNum, knownChain, trustingPeriod, TOFU_MAX_UNBONDING_MS }
  from '../wallet/guard.js';
import { bindingData, feeCap, fmtUnits, isNonceRefusal, kdfIterations, nextNonce, openBackup, openRecord,
  encryptedBackup, parseRecord, saveEncrypted, toUnits, LEGACY_ITERATIONS, RECORD_KEY } from '../wallet/wallet.js';
import { defaultBaseFor, makeAPI, QV_DEFAULT_API, PUBLIC_TESTNET_API } from '../assets/site.js';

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
