// The wallet module in a real page, under the wallet page's content policy:
// load it from its URL, make a key, sign and verify an offer, sign a
// transfer, hash; report the outcome (or the first policy violation) to
// the test's server.
import init, * as wallet from '/wallet/pkg/wallet_wasm.js';

const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));

async function run() {
  const start = performance.now();
  await init();
  const loaded = performance.now() - start;
  const key = wallet.keygen('ml-dsa-44');
  const address = wallet.check_key(key);
  const offer = '{"give":"1","sig":""}';
  const signed = JSON.parse(wallet.sign_offer(key, offer));
  if (wallet.verify_offer(offer, signed.alg, signed.pubkey, signed.sig) !== address) throw new Error('offer');
  const to = wallet.display_address(address, 'quorveler-testnet-1');
  const tx = wallet.sign_transfer(key, 'quorveler-testnet-1', '00'.repeat(32), '0', to, '5', '10', true);
  if (wallet.tx_size(tx) !== 3914) throw new Error(`tx_size ${wallet.tx_size(tx)}`);
  if (wallet.keccak256_hex('') !== '0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470')
    throw new Error('keccak');
  try {
    wallet.name_fee('ab');
    throw new Error('name_fee accepted two letters');
  } catch (e) {
    if (e.message !== 'a name has 3 to 20 characters') throw e;
  }
  if ((await init()) !== (await init())) throw new Error('a second initialiser call gave another instance');
  return `PASS loaded in ${loaded.toFixed(1)} ms`;
}

let outcome;
try {
  outcome = await run();
} catch (e) {
  outcome = `FAIL ${e && e.message ? e.message : e}`;
}
if (violations.length) outcome = `FAIL policy violations: ${violations.join(', ')}`;
document.getElementById('out').textContent = outcome;
await fetch('/result', { method: 'POST', body: outcome });
