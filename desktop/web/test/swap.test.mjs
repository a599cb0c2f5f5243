// The swaps page's pure parts under Node's test runner: the canonical offer
// form and the swap contract's ABI words as golden tables, the amounts and
// times, and the constants checked against the contract as solc compiles it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { webcrypto } from 'node:crypto';

import { abiClaim, abiLock, abiLocks, abiRefund, canonical, claimCutoff, decodeLock, decodeLocked, definitiveRefusal,
  extAmount, fmtLeft, fmtWei, hexWord, HTLC_CODE_HASH, LOCKED_TOPIC, openSecret, policySafe, rawMember, sealSecret, SELECTORS, sha256hex,
  uintWord, ETH_POLICY } from '../wallet/swap.js';
import { compile } from './eth/contract.mjs';

if (!globalThis.crypto) globalThis.crypto = /** @type {any} */ (webcrypto);

test('canonical form: a golden table', () => {
  const rows = [
    [{ b: 1, a: [true, false, null], c: 'x' }, '{"a":[true,false,null],"b":1,"c":"x"}'],
    [{}, '{}'],
    [[], '[]'],
    ['', '""'],
    [[[], {}, [1, [2]]], '[[],{},[1,[2]]]'],
    // Keys in UTF-16 code-unit order: the surrogate pair of U+1F600 sorts before U+FB00.
    [{ 'é': 1, z: 2, Z: 3, '😀': 4, 'ﬀ': 5, '': 6 }, '{"":6,"Z":3,"z":2,"é":1,"😀":4,"ﬀ":5}'],
    // Only the quote, the backslash and U+0000..U+001F are escaped; DEL, non-ASCII and "/" stay.
    ['q"\\\n\t\b\f\r', '"q\\"\\\\\\n\\t\\b\\f\\r"'],
    ['\u0000\u0001\u001f\u007f/é€😀', '"\\u0000\\u0001\\u001f\u007f/é€😀"'],
    // Integers in plain digits, whatever their size; a BigInt exactly.
    [[0, -5, 1e21, 9007199254740993n, 1.5], '[0,-5,1000000000000000000000,9007199254740993,1.5]'],
    // A member whose value is undefined is not written.
    [{ a: undefined, b: 'x' }, '{"b":"x"}'],
    [{
      v: 1, chain: 'eth', side: 'sell_qvlr', price: '250000000000000', min_qvlr: '1', max_qvlr: '50.5',
      qvlr_chain_id: 'quorveler-localnet', qvlr_address: '01' + 'ab'.repeat(32),
      eth: { chain_id: 31337, contract: '0x' + '12'.repeat(20), token: '0x' + '00'.repeat(20), address: '0x' + '34'.repeat(20) },
      policy: { ...ETH_POLICY }, expires_unix: 1800000000, alg: 'ml-dsa44', pubkey: 'aa', sig: '',
    }, '{"alg":"ml-dsa44","chain":"eth","eth":{"address":"0x3434343434343434343434343434343434343434","chain_id":31337,' +
      '"contract":"0x1212121212121212121212121212121212121212","token":"0x0000000000000000000000000000000000000000"},' +
      '"expires_unix":1800000000,"max_qvlr":"50.5","min_qvlr":"1","policy":{"bump_after":180,"claim_cutoff":3600,' +
      '"ext_confirmations":12,"ext_timeout":86400,"fee_cap_pct":10,"gap":43200,"max_feerate":500,"min_gap":14400,' +
      '"poll":15,"qvlr_min_window":10800,"urgent":7200},"price":"250000000000000","pubkey":"aa",' +
      `"qvlr_address":"01${'ab'.repeat(32)}","qvlr_chain_id":"quorveler-localnet","side":"sell_qvlr","sig":"","v":1}`],
  ];
  for (const [value, text] of rows) assert.equal(canonical(value), text, text);
  // One key reordered is the same text; one value changed is another.
  assert.equal(canonical({ a: 1, b: 2 }), canonical({ b: 2, a: 1 }));
  assert.notEqual(canonical({ a: 1, b: 2 }), canonical({ a: 1, b: 3 }));
  for (const bad of [NaN, Infinity, () => 1, Symbol('s')]) assert.throws(() => canonical(bad));
});

test('ABI words: a golden table of the four calls', () => {
  const recipient = '0xAbCdEf0123456789abcdef0123456789ABCDEF01';
  const hash = 'ff'.repeat(31) + '01';
  const id = '0x' + '0e'.repeat(32);
  const zero = '0x' + '00'.repeat(20);
  const rows = [
    [abiLock(recipient, zero, 10n ** 18n, hash, 1_700_000_000), '0x34e1fd00' +
      '000000000000000000000000abcdef0123456789abcdef0123456789abcdef01' +
      '0000000000000000000000000000000000000000000000000000000000000000' +
      '0000000000000000000000000000000000000000000000000de0b6b3a7640000' +
      'ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff01' +
      '000000000000000000000000000000000000000000000000000000006553f100'],
    [abiClaim(id, 'a'.repeat(64)), '0x84cc9dfb' + '0e'.repeat(32) + 'a'.repeat(64)],
    [abiRefund(id), '0x7249fbb6' + '0e'.repeat(32)],
    [abiLocks(id.toUpperCase().replace('0X', '0x')), '0xed5e8437' + '0e'.repeat(32)],
    [uintWord(0), '0'.repeat(64)],
    [uintWord((1n << 256n) - 1n), 'f'.repeat(64)],
    [hexWord('0x' + '00'.repeat(19) + '01'), '0'.repeat(63) + '1'],
  ];
  for (const [got, want] of rows) assert.equal(got, want);
  assert.throws(() => uintWord(1n << 256n));
  assert.throws(() => uintWord(-1));
  for (const bad of ['0x12', 'ab'.repeat(20), '0x' + 'g'.repeat(40), '0x' + 'a'.repeat(41)]) assert.throws(() => hexWord(bad), bad);

  // locks(id): sender, recipient, token, amount, hash lock, timelock, state, preimage.
  const words = ['00'.repeat(12) + '11'.repeat(20), '00'.repeat(12) + '22'.repeat(20), '00'.repeat(32),
    uintWord(123n), 'cd'.repeat(32), uintWord(1_700_000_000), uintWord(2), 'ef'.repeat(32)];
  assert.deepEqual(decodeLock('0x' + words.join('')), {
    sender: '0x' + '11'.repeat(20), recipient: '0x' + '22'.repeat(20), token: '0x' + '00'.repeat(20), amount: 123n,
    hashlock: 'cd'.repeat(32), timelock: 1_700_000_000n, state: 2, preimage: 'ef'.repeat(32),
  });
  assert.deepEqual(decodeLocked('0x' + words.slice(0, 6).join('')).amount, 123n);
  assert.throws(() => decodeLock('0x' + words.slice(0, 7).join('')), /invalid lock/);
});

test('the constants are those of the contract as solc compiles it', () => {
  const c = compile();
  assert.equal(HTLC_CODE_HASH, c.codeHash, `the page's HTLC_CODE_HASH (solc ${c.solcVersion})`);
  assert.deepEqual(c.methods, {
    [`lock(address,address,uint256,bytes32,uint64)`]: SELECTORS.lock, 'claim(bytes32,bytes32)': SELECTORS.claim,
    'refund(bytes32)': SELECTORS.refund, 'locks(bytes32)': SELECTORS.locks,
  });
  const ev = c.abi.find((x) => x.type === 'event' && x.name === 'Locked');
  const signature = `Locked(${ev.inputs.map((i) => i.type).join(',')})`;
  assert.equal('0x' + c.keccak256(signature), LOCKED_TOPIC, signature);
  assert.ok(ev.inputs[0].indexed && ev.inputs[0].name === 'id', 'the lock id is the second topic');
});

test('amounts, times and timing rules', () => {
  // Rounded up to the next wei.
  for (const [u, price, wei] of [[100_000_000n, 10n ** 15n, 10n ** 15n], [1n, 1n, 1n], [150_000_001n, 3n, 5n], [0n, 7n, 0n],
    [18446744073709551615n, 10n ** 18n, 184467440737095516150000000000n]]) assert.equal(extAmount(u, price), wei);
  for (const [wei, text] of [[0n, '0 ETH'], [10n ** 18n, '1 ETH'], [15n * 10n ** 17n, '1.5 ETH'], [1n, '0.000000000000000001 ETH'],
    ['2500000000000000000000', '2500 ETH']]) assert.equal(fmtWei(wei), text);
  for (const [s, text] of [[0, 'expired'], [-5, 'expired'], [59, '0 min 59 s'], [3599, '59 min 59 s'], [3600, '1 h 0 min'],
    [90_061, '25 h 1 min']]) assert.equal(fmtLeft(s), text);
  const p = { ...ETH_POLICY };
  assert.ok(policySafe(p));
  for (const change of [{ gap: 10_800 }, { ext_timeout: 43_200 + 10_800 }, { qvlr_min_window: 3_600 }, { gap: -1 },
    { claim_cutoff: '1' }, { ext_confirmations: 1.5 }]) {
    assert.equal(policySafe({ ...p, ...change }), false, JSON.stringify(change));
  }
  assert.equal(policySafe({ ...p, gap: 14_400, min_gap: 14_400, ext_timeout: 14_400 + 10_800 + 1 }), true);
  assert.equal(claimCutoff({ claim_cutoff: 60 }, 31337), 120);
  assert.equal(claimCutoff({ claim_cutoff: 60 }, 1), 3600);
  assert.equal(claimCutoff({ claim_cutoff: 7200 }, 31337), 7200);
});

test('rawMember keeps a member as the node wrote it', () => {
  const text = '{"a":{"b":[1,{"c":"}"}]},"commit":null, "header" : {"height":18446744073709551615,"x":"\\"q"},"z":5}';
  assert.equal(rawMember(text, 'header'), '{"height":18446744073709551615,"x":"\\"q"}');
  assert.equal(rawMember(text, 'commit'), 'null');
  assert.equal(rawMember(text, 'z'), '5');
  assert.equal(rawMember(text, 'c'), undefined, 'only top-level members');
  assert.equal(rawMember(text, 'nope'), undefined);
});

test('the secret sealed at rest opens only with the same key and hash', async () => {
  const key = JSON.stringify({ alg: 'ml-dsa44', public_key: 'aa', secret_key: 'bb'.repeat(64) });
  const other = JSON.stringify({ alg: 'ml-dsa44', public_key: 'aa', secret_key: 'cc'.repeat(64) });
  const secret = '5e'.repeat(32);
  const hash = await sha256hex(secret);
  const sealed = await sealSecret(key, hash, secret);
  assert.ok(!JSON.stringify(sealed).includes(secret));
  assert.equal(await openSecret(key, hash, sealed), secret);
  await assert.rejects(openSecret(other, hash, sealed), /sealed by another key/);
  await assert.rejects(openSecret(key, 'ab'.repeat(32), sealed), /sealed by another key/);
  assert.equal(await sha256hex(''), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
});

test('a lock\'s submission is "not taken" only on the node\'s own refusal of it', () => {
  const rows = [
    // The node's checks of the transaction as signed.
    ['insufficient balance: need 100000000, have 5', true],
    ['balance does not cover the fee', true],
    ['bad signature', true],
    ['this exact transaction was already rejected (bad signature)', true],
    ['wrong chain id', true],
    // No answer, a time-out, a page that is not the node's JSON, a busy or failing node, a nonce the lock may
    // have taken itself, and anything not known: it may have been taken.
    ['Failed to fetch', false],
    ['the node did not answer within 10 s', false],
    ['Unexpected token \'<\', "<html><bod"... is not valid JSON', false],
    ['no reply', false],
    ['busy: too many transactions being checked; retry shortly', false],
    ['node is shutting down', false],
    ['bad nonce: expected 4, got 3', false],
    ['already in mempool', false],
    ['mempool full: a higher tip is needed to replace what is waiting', false],
    ['the lock failed: insufficient balance', false],
  ];
  for (const [message, definitive] of rows) assert.equal(definitiveRefusal(message), definitive, message);
});
