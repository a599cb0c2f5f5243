// The wallet module's table of cases that needs no fixture: addresses and
// their prefixes, names, Keccak-256, account-key hashes, the boundary's
// integer and hash arguments, keys, offers and signed transactions (with
// keys that the table makes through keygen itself). The expected addresses
// come from npm bech32 (2.0.0, bech32m), the digests from @noble/hashes
// (2.4.0: keccak_256 and sha3_256); the rest are the texts that the wallet
// module's interface fixes. Results that carry fresh randomness are marked
// "random" and checked by their shape, by the calls that verify them and
// by their equality with other results.
//
// Usage: node tools/oracle/wallet_cases.mjs > desktop/tests/wallet_module/cases.jsonl
import { bech32m } from 'bech32';
import { keccak_256, sha3_256 } from '@noble/hashes/sha3.js';

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const bytes = (n, seed) => Uint8Array.from({ length: n }, (_, i) => (i * 131 + seed * 17 + 7) & 0xff);
const rows = [];
const add = (label, fn, args, expect) => rows.push({ case: label, fn, args, ...expect });
const comment = (text) => rows.push(`// ${text}`);

// One ML-DSA-65 address (id byte 2) in all three forms.
const HEX = '020087fbf7479cb86dfe747d23673f277d1165c449300a6d97cc4b34a88bc231b8';
const words = bech32m.toWords(Buffer.from(HEX, 'hex'));
const TEST = bech32m.encode('tqvlr', words, 90);
const MAIN = bech32m.encode('qvlr', words, 90);
const MAIN_ID = 'quorveler-1';
const TEST_ID = 'quorveler-testnet-1';
// The last character changed: a checksum that no longer fits.
const typo = TEST.slice(0, -1) + (TEST.endsWith('q') ? 'p' : 'q');

comment('address_hrp: the main network only for exactly "quorveler-1"');
add('main network', 'address_hrp', [MAIN_ID], { want: 'qvlr' });
add('a trailing space is another chain', 'address_hrp', [MAIN_ID + ' '], { want: 'tqvlr' });
add('a test network', 'address_hrp', [TEST_ID], { want: 'tqvlr' });
add('no chain id', 'address_hrp', [''], { want: 'tqvlr' });

comment('parse_address: checksummed text of this network only');
add('test-network text', 'parse_address', [TEST, TEST_ID], { want: HEX });
add('white space around it', 'parse_address', [`  ${TEST}\n\t`, TEST_ID], { want: HEX });
add('typed in capitals', 'parse_address', [TEST.toUpperCase(), TEST_ID], { want: HEX });
add('main-network text', 'parse_address', [MAIN, MAIN_ID], { want: HEX });
add('test-network text on the main network', 'parse_address', [TEST, MAIN_ID],
    { error: 'this is a testnet address, but this network uses qvlr1... addresses' });
add('main-network text on a test network', 'parse_address', [MAIN, TEST_ID],
    { error: 'this is a mainnet address, but this network uses tqvlr1... addresses' });
add('raw hex on a test network', 'parse_address', [HEX, TEST_ID],
    { error: 'addresses are written tqvlr1... (with a checksum); raw hex is not accepted here' });
add('raw hex on the main network', 'parse_address', ['0x' + HEX, MAIN_ID],
    { error: 'addresses are written qvlr1... (with a checksum); raw hex is not accepted here' });
add('a mistyped character', 'parse_address', [typo, TEST_ID],
    { error: 'address checksum is wrong: the address is mistyped' });
add('mixed case', 'parse_address', ['T' + TEST.slice(1), TEST_ID], { error: 'address mixes upper and lower case' });

comment('display_address: either form in, the chain\'s prefix out');
add('hex on a test network', 'display_address', [HEX, TEST_ID], { want: TEST });
add('hex on the main network', 'display_address', [HEX, MAIN_ID], { want: MAIN });
add('test-network text on the main network', 'display_address', [TEST, MAIN_ID], { want: MAIN });
add('main-network text on a test network', 'display_address', [MAIN, TEST_ID], { want: TEST });
add('hex with 0x and spaces', 'display_address', [` 0x${HEX.toUpperCase()} `, TEST_ID], { want: TEST });
add('not an address', 'display_address', ['zz', TEST_ID], { error: 'Invalid character \'z\' at position 0' });
add('too short', 'display_address', ['0201', TEST_ID], { error: 'address must be 33 bytes' });

comment('is_valid_address: bech32m of either network; never hex');
add('test network', 'is_valid_address', [TEST], { want: true });
add('main network', 'is_valid_address', [MAIN], { want: true });
add('in capitals', 'is_valid_address', [MAIN.toUpperCase()], { want: true });
add('hex', 'is_valid_address', [HEX], { want: false });
add('a mistyped character', 'is_valid_address', [typo], { want: false });
add('nothing', 'is_valid_address', [''], { want: false });

comment('name_fee: length first, then the characters, the project word, the reserved words');
add('3 characters', 'name_fee', ['abc'], { want: '10000000000' });
add('4 characters', 'name_fee', ['abcd'], { want: '1000000000' });
add('5 characters', 'name_fee', ['abcde'], { want: '100000000' });
add('20 characters', 'name_fee', ['a'.repeat(19) + '9'], { want: '100000000' });
add('2 characters', 'name_fee', ['ab'], { error: 'a name has 3 to 20 characters' });
add('2 characters, not a-z', 'name_fee', ['A!'], { error: 'a name has 3 to 20 characters' });
add('21 characters', 'name_fee', ['a'.repeat(21)], { error: 'a name has 3 to 20 characters' });
add('21 characters, not a-z', 'name_fee', ['A'.repeat(21)], { error: 'a name has 3 to 20 characters' });
add('a capital', 'name_fee', ['Alice'], { error: 'a name uses only a-z and 0-9' });
add('the project word', 'name_fee', ['myquorvel1'], { error: 'names containing "quorvel" are reserved' });
add('reserved: mod', 'name_fee', ['mod'], { error: '"mod" is reserved' });
add('reserved: qvlr', 'name_fee', ['qvlr'], { error: '"qvlr" is reserved' });

comment('keccak256_hex: Ethereum\'s Keccak-256 (@noble/hashes keccak_256)');
const keccak = (data) => '0x' + hex(keccak_256(data));
add('the empty text', 'keccak256_hex', [''], { want: keccak(new Uint8Array()) });
add('"0x" alone', 'keccak256_hex', ['0x'], { want: keccak(new Uint8Array()) });
add('"0x" twice', 'keccak256_hex', ['0x0x616263'], { want: keccak(Buffer.from('abc')) });
add('"abc"', 'keccak256_hex', ['616263'], { want: keccak(Buffer.from('abc')) });
add('capital digits', 'keccak256_hex', ['0xFFEE'], { want: keccak(Uint8Array.of(0xff, 0xee)) });
for (const n of [1, 135, 136, 137, 271, 272, 1000]) {
  add(`${n} bytes`, 'keccak256_hex', ['0x' + hex(bytes(n, n))], { want: keccak(bytes(n, n)) });
}
add('an odd number of digits', 'keccak256_hex', ['0xabc'], { error: 'Odd number of digits' });
add('"0X" is not removed', 'keccak256_hex', ['0X00'], { error: 'Invalid character \'X\' at position 1' });

comment('account_key_hash: SHA3-256 of the id byte and the key (@noble/hashes sha3_256)');
for (const [alg, id, n] of [['ml-dsa44', 1, 1312], ['ml-dsa65', 2, 1952], ['slh-dsa-sha2-128s', 16, 32]]) {
  const key = bytes(n, id);
  add(`an ${alg} key`, 'account_key_hash', [JSON.stringify({ alg, pubkey: hex(key) })],
      { want: hex(sha3_256(Uint8Array.of(id, ...key))) });
}
add('keys in any order, unknown keys ignored', 'account_key_hash',
    [`{"note":1,"pubkey":"${hex(bytes(32, 16))}","alg":"slh-dsa-sha2-128s"}`],
    { want: hex(sha3_256(Uint8Array.of(16, ...bytes(32, 16)))) });
add('a key of the wrong length', 'account_key_hash', [JSON.stringify({ alg: 'ml-dsa44', pubkey: hex(bytes(32, 1)) })],
    { error: 'public key has the wrong length' });
add('no key', 'account_key_hash', ['{"alg":"ml-dsa44"}'], { error: 'missing field `pubkey` at line 1 column 18' });
add('a key twice', 'account_key_hash', ['{"alg":"ml-dsa44","pubkey":"","pubkey":""}'],
    { error: 'duplicate field `pubkey` at line 1 column 39' });
add('the command-line name', 'account_key_hash', ['{"alg":"ml-dsa-44","pubkey":""}'],
    { error: 'unknown variant `ml-dsa-44`, expected one of `ml-dsa44`, `ml-dsa65`, `slh-dsa-sha2-128s` at line 1 column 18' });

comment('keys made here (fresh randomness): each must pass the self-test and sign');
for (const [alg, name] of [['ml-dsa-44', 'k44'], ['ml-dsa-65', 'k65'], ['slh-dsa-sha2-128s', 'kslh']]) {
  const json = alg.replace(/-(\d\d)$/, '$1');
  add(`keygen ${alg}`, 'keygen', [alg], { save: name, random: true, contains: [`{"alg":"${json}","public_key":"`, '","secret_key":"'] });
  add(`check_key of the new ${alg} key`, 'check_key', [{ ref: name }], { save: `a_${name}`, random: true });
  add(`address of the new ${alg} key`, 'address', [{ ref: name }], { want: { ref: `a_${name}` }, random: true });
  add(`account_key_of the new ${alg} key`, 'account_key_of', [{ ref: name }],
      { random: true, contains: [`{"alg":"${json}","pubkey":"`] });
}
add('keygen with the JSON name', 'keygen', ['ml-dsa44'],
    { error: 'unknown algorithm \'ml-dsa44\' (use ml-dsa-44, ml-dsa-65, slh-dsa-sha2-128s)' });
add('a key file without its secret key', 'address', ['{"alg":"ml-dsa44","public_key":""}'],
    { error: 'missing field `secret_key` at line 1 column 34' });
add('not JSON', 'check_key', ['{"alg":'], { error: 'unexpected end of input at line 1 column 8' });

comment('offers: the tag, then the canonical text exactly as given');
const OFFER = '{"asset":"gold","give":"100","sig":"","want":"0.5"}';
const changed = OFFER.replace('100', '101');
add('sign_offer', 'sign_offer', [{ ref: 'k44' }, OFFER],
    { save: 'offer', random: true, contains: ['{"alg":"ml-dsa44","pubkey":"', '","sig":"'] });
add('verify_offer of that offer', 'verify_offer', [OFFER, 'ml-dsa44', { ref: 'offer', member: 'pubkey' },
    { ref: 'offer', member: 'sig' }], { want: { ref: 'a_k44' }, random: true });
add('sign_offer again', 'sign_offer', [{ ref: 'k44' }, OFFER], { save: 'offer2', random: true });
add('the second signature verifies too', 'verify_offer', [OFFER, 'ml-dsa44', { ref: 'offer2', member: 'pubkey' },
    { ref: 'offer2', member: 'sig' }], { want: { ref: 'a_k44' }, random: true });
add('one character of the offer changed', 'verify_offer', [changed, 'ml-dsa44', { ref: 'offer', member: 'pubkey' },
    { ref: 'offer', member: 'sig' }], { error: 'bad offer signature' });
add('an SLH-DSA offer', 'sign_offer', [{ ref: 'kslh' }, OFFER], { save: 'offer_slh', random: true });
add('verify_offer of the SLH-DSA offer', 'verify_offer', [OFFER, 'slh-dsa-sha2-128s',
    { ref: 'offer_slh', member: 'pubkey' }, { ref: 'offer_slh', member: 'sig' }], { want: { ref: 'a_kslh' }, random: true });
add('another algorithm than the key\'s', 'verify_offer', [OFFER, 'ml-dsa65', { ref: 'offer', member: 'pubkey' },
    { ref: 'offer', member: 'sig' }], { error: 'public key has the wrong length' });
add('the command-line algorithm name', 'verify_offer', [OFFER, 'ml-dsa-44', '', ''],
    { error: 'unknown variant `ml-dsa-44`, expected one of `ml-dsa44`, `ml-dsa65`, `slh-dsa-sha2-128s`' });
add('a public key of odd length', 'verify_offer', [OFFER, 'ml-dsa44', 'abc', ''], { error: 'Odd number of digits' });
add('a signature that is not hex', 'verify_offer', [OFFER, 'ml-dsa44', { ref: 'offer', member: 'pubkey' }, 'zz'],
    { error: 'Invalid character \'z\' at position 0' });

comment('transfers: key, genesis hash, recipient, amount, then nonce and fee');
const G = hex(sha3_256(Buffer.from('wallet cases genesis')));
const transfer = (nonce, to = TEST, amount = '1000', fee = '10', gh = G, key = { ref: 'k44' }, pub = true) =>
  [key, TEST_ID, gh, nonce, to, amount, fee, pub];
add('a transfer', 'sign_transfer', transfer('0'), {
  save: 'tx', random: true,
  contains: ['{"version":1,"chain_id":"quorveler-testnet-1","from":"', `"nonce":0,"kind":{"type":"transfer","to":"${HEX}","amount":1000},"max_fee_per_byte":10,"tip":0,"alg":"ml-dsa44","pubkey":"`, '"sponsor":null,"sponsor_sig":""}'],
});
add('its size', 'tx_size', [{ ref: 'tx' }], { want: 3914 });
add('its id', 'tx_id', [{ ref: 'tx' }, G], { random: true });
add('a transfer without the public key', 'sign_transfer', transfer('1', TEST, '5', '10', G, { ref: 'k44' }, false),
    { random: true, contains: ['"alg":"ml-dsa44","pubkey":"","sig":"'] });
add('the genesis hash in capitals, spaced', 'sign_transfer', transfer('2', TEST, '1', '1', `  ${G.toUpperCase()} `), { random: true });
add('a nonce with a plus sign', 'sign_transfer', transfer('+5'), { random: true, contains: ['"nonce":5,'] });
add('the largest nonce', 'sign_transfer', transfer('18446744073709551615'),
    { random: true, contains: ['"nonce":18446744073709551615,'] });
add('the largest amount', 'sign_transfer', transfer('0', TEST, '18446744073709551615'),
    { random: true, contains: ['"amount":18446744073709551615}'] });
for (const [label, nonce, error] of [
  ['2^64', '18446744073709551616', 'number too large to fit in target type'],
  ['a space', ' 5', 'invalid digit found in string'],
  ['a decimal point', '5.0', 'invalid digit found in string'],
  ['a minus sign', '-5', 'invalid digit found in string'],
  ['a plus sign alone', '+', 'invalid digit found in string'],
  ['no digits', '', 'cannot parse integer from empty string'],
]) add(`a nonce with ${label}`, 'sign_transfer', transfer(nonce), { error });
add('an amount in coins', 'sign_transfer', transfer('0', TEST, '1.5'), { error: 'invalid digit found in string' });
add('a fee too large', 'sign_transfer', transfer('0', TEST, '1', '99999999999999999999'),
    { error: 'number too large to fit in target type' });
add('a recipient in hex', 'sign_transfer', transfer('0', HEX),
    { error: 'addresses are written tqvlr1... (with a checksum); raw hex is not accepted here' });
add('a main-network recipient', 'sign_transfer', transfer('0', MAIN),
    { error: 'this is a mainnet address, but this network uses tqvlr1... addresses' });
add('a short genesis hash', 'sign_transfer', transfer('0', TEST, '1', '1', G.slice(2)),
    { error: 'genesis hash must be 32 bytes of hex' });
add('a genesis hash of odd length', 'sign_transfer', transfer('0', TEST, '1', '1', G.slice(1)),
    { error: 'Odd number of digits' });
add('the key is read first', 'sign_transfer', transfer('', HEX, '', '', 'zz', '{}'),
    { error: 'missing field `alg` at line 1 column 2' });
add('the genesis hash before the recipient', 'sign_transfer', transfer('0', HEX, '1', '1', 'zz'),
    { error: 'Invalid character \'z\' at position 0' });
add('the recipient before the amount', 'sign_transfer', transfer('x', HEX, 'x'),
    { error: 'addresses are written tqvlr1... (with a checksum); raw hex is not accepted here' });
add('the amount before the nonce', 'sign_transfer', transfer('x', TEST, 'y', 'z'),
    { error: 'invalid digit found in string' });

comment('actions: an empty sender is the key\'s own account; any other is read as hex or text');
const NAME = '{"type":"register_name","name":"alice"}';
const action = (from, nonce = '3', kind = NAME, fee = '10', gh = G) => [{ ref: 'k44' }, TEST_ID, gh, from, nonce, kind, fee, true];
add('an action of the key\'s own account', 'sign_action', action(''), {
  save: 'act', random: true,
  contains: ['"nonce":3,"kind":{"type":"register_name","name":"alice"},"max_fee_per_byte":10,"tip":0,"alg":"ml-dsa44"'],
});
add('the same with a tip of 0', 'sign_action_tip', [...action('').slice(0, 7), '0', true],
    { random: true, like: { ref: 'act', drop: ['sig'] } });
add('a tip', 'sign_action_tip', [...action('').slice(0, 7), '+7', true], { random: true, contains: ['"tip":7,'] });
add('a tip too large', 'sign_action_tip', [...action('').slice(0, 7), '18446744073709551616', true],
    { error: 'number too large to fit in target type' });
add('for another account, by its text', 'sign_action', action(MAIN),
    { random: true, contains: [`"from":"${HEX}"`, '"alg":"ml-dsa44","pubkey":"'] });
add('for another account, by its hex', 'sign_action', action(HEX), { random: true, contains: [`"from":"${HEX}"`] });
add('large integers inside the kind', 'sign_action',
    action('', '0', `{"type":"transfer","to":"${HEX}","amount":18446744073709551615}`),
    { random: true, contains: ['"amount":18446744073709551615}'] });
add('a kind that does not exist', 'sign_action', action('', '0', '{"type":"nope"}'),
    { error: 'unknown variant `nope`, expected one of `transfer`, `bond`, `unbond`, `set_safety`, `cancel_pending`, `propose_recovery`, `approve_recovery`, `cancel_recovery`, `claim_inheritance`, `heartbeat`, `issue_asset`, `mint`, `asset_transfer`, `burn`, `set_frozen`, `clawback`, `update_asset`, `delegate`, `undelegate`, `claim_rewards`, `set_commission`, `htlc_lock`, `htlc_claim`, `htlc_refund`, `register_name`, `release_name` at line 1 column 15' });
add('the kind before the sender', 'sign_action', action('nope', 'x', '{}'),
    { error: 'missing field `type` at line 1 column 2' });
add('the sender before the nonce', 'sign_action', action('nope', 'x'), { error: 'Invalid character \'n\' at position 0' });
add('the nonce before the fee', 'sign_action', action('', 'x', NAME, 'y'), { error: 'invalid digit found in string' });

comment('signed transactions read back');
add('tx_id with a bad genesis hash', 'tx_id', [{ ref: 'tx' }, 'abcd'], { error: 'genesis hash must be 32 bytes of hex' });
add('tx_id of something else', 'tx_id', ['[]', G], { error: 'invalid length 1, expected struct Tx with 12 elements at line 1 column 2' });
add('tx_size of a transaction without its signature', 'tx_size', ['{"chain_id":"x"}'], { error: 'missing field `from` at line 1 column 16' });

comment('the boundary: arguments of the wrong kind');
add('a number for text', 'name_fee', [5], { error: 'argument 1 of name_fee must be text' });
add('text for a boolean', 'sign_transfer', [...transfer('0').slice(0, 7), 'true'],
    { error: 'argument 8 of sign_transfer must be a boolean' });

for (const r of rows) process.stdout.write((typeof r === 'string' ? r : JSON.stringify(r)) + '\n');
