// The wallet page against a hostile node: markup and script in every text,
// bad hex, numbers past 2^64, a name whose answer does not add up, and a
// known chain id with another genesis. No script of the node's runs, and
// nothing is signed (no transaction reaches the node).
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { eventually, startAll, startBrowser, startWeb } from './harness.mjs';

const XSS = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=1</script>';
const G = 'c'.repeat(64);
let mode = 'hostile';
const txs = [];

function status() {
  const s = { chain_id: 'evil-net', genesis_hash: G, height: 7, base_fee_per_byte: 10, last_block_hash: G,
    last_block_time_ms: Date.now(), active_validators: 1, params: { unbonding_ms: 1000 }, note: XSS };
  if (mode === 'fake-genesis') return { ...s, chain_id: 'quorveler-testnet-2', genesis_hash: 'd'.repeat(64) };
  if (mode === 'bad-hex') return { ...s, genesis_hash: XSS };
  return s;
}

function account(addr) {
  return {
    address: addr, balance: '99999999999999999999999.00000000', balance_units: '9999999999999999999999900000000',
    nonce: mode === 'huge-nonce' ? 2 ** 64 + 5 : 0, key_on_chain: false, name: XSS, display: XSS,
    assets: [{ asset: 1, balance: XSS, balance_units: '18446744073709551617', decimals: 2, frozen_by_issuer: false,
      issuer: XSS, issuer_can_clawback: true, issuer_can_freeze: false, issuer_powers: XSS, name: XSS, symbol: XSS }],
    delegations: [{ accrued_rewards: XSS, commission_bps: XSS, pending_commission: [XSS, XSS], validator: XSS,
      validator_jailed: true, value: XSS }],
    pending: [{ action: { type: XSS, amount: XSS, to: XSS }, execute_at_ms: XSS, id: XSS }],
    safety: { vault_limit: XSS, vault_delay_ms: XSS, canceller: XSS, guardians: [XSS], threshold: XSS, heirs: [] },
  };
}

let node, web, b;
before(async () => {
  node = createServer((req, res) => {
    res.setHeader('access-control-allow-origin', '*');
    res.setHeader('access-control-allow-headers', 'content-type');
    if (req.method === 'OPTIONS') return res.end();
    const path = new URL(req.url, 'http://x').pathname;
    let body;
    if (path === '/status') body = status();
    else if (path.startsWith('/account/')) body = account(decodeURIComponent(path.slice(9)));
    else if (path.startsWith('/name/')) body = { address: '01' + 'ab'.repeat(32), display: XSS, name: XSS };
    else if (path === '/tx') { txs.push(req.url); body = { tx_hash: XSS }; }
    else if (path.startsWith('/faucet/')) body = { tx_hash: XSS };
    else body = { error: XSS };
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify(body));
  });
  await new Promise((r) => node.listen(0, '127.0.0.1', r));
  [web, b] = await startAll(startWeb(), startBrowser());
});
after(async () => {
  await b?.close();
  await web?.close();
  node?.close();
});

test('a hostile node runs no script in the page and gets nothing signed', async (t) => {
  const base = `http://127.0.0.1:${node.address().port}`;
  const ctx = await b.newContext();
  await ctx.addInitScript((api) => localStorage.setItem('quorvel.api', api), base);
  const page = await ctx.newPage();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); void d.accept(); });
  await page.goto(`${web.base}/wallet.html`);
  await page.waitForSelector('#loading', { state: 'hidden' });
  await page.fill('#pw1', 'correct horse battery');
  await page.fill('#pw2', 'correct horse battery');
  await page.click('#create');
  await page.waitForSelector('#dash', { state: 'visible' });
  await page.waitForFunction(() => document.getElementById('assets').textContent.includes('<img'));
  const seen = await page.evaluate(() => ({
    pwned: window.__pwned,
    injected: document.querySelectorAll('main img, main script:not([src])').length,
    assets: document.getElementById('assets').textContent,
    balance: document.getElementById('bal').textContent,
  }));
  assert.equal(seen.pwned, undefined);
  assert.equal(seen.injected, 0);
  assert.ok(seen.assets.includes('<script>window.__pwned=1</script>'), 'shown as text');
  assert.match(seen.balance, /^99[\d,.\s\u00a0]+999$/);

  /** Review a payment and return the message; the page must refuse it. */
  const tryToSend = async (to) => {
    await page.evaluate(() => { document.getElementById('msg').textContent = ''; });
    if (!(await page.isVisible('#sheet-send'))) await page.click('[data-sheet="send"]');
    await page.fill('#to', to);
    await page.fill('#amt', '1');
    await page.click('#review');
    return eventually(async () => page.textContent('#msg'), 'the refusal');
  };
  // A name whose answer does not add up.
  assert.equal(await tryToSend('@bob12'), "The node's answer for this name is inconsistent.");
  // An account nonce past 2^64.
  const other = await page.evaluate(async () => {
    const m = await import('./wallet/pkg/wallet_wasm.js');
    return m.display_address(m.address(m.keygen('ml-dsa-44')), 'evil-net');
  });
  mode = 'huge-nonce';
  await page.waitForTimeout(4500);
  assert.equal(await tryToSend(other), 'The node sent an invalid account nonce.');
  // A node that turns into a built-in test network with another genesis.
  mode = 'fake-genesis';
  await page.waitForSelector('#chain-state .note.bad', { timeout: 10_000 });
  assert.match(await page.textContent('#chain-state'), /This wallet is pinned to network evil-net|This node says it is on quorveler-testnet-2/);
  // Bad hex in the status: the connection line says so, and the dashboard keeps its last values.
  mode = 'bad-hex';
  await page.waitForFunction(() => /invalid \/status \(genesis_hash\)/.test(document.getElementById('conn').textContent),
    null, { timeout: 10_000 });
  assert.deepEqual(txs, [], 'nothing was signed and sent');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(b.violations, []);
  assert.deepEqual(b.blocked, []);
  assert.deepEqual(dialogs, []);
  await ctx.close();
});
