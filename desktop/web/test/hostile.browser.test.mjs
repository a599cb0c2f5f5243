// The wallet page against a hostile node: markup and script in every text,
// bad hex, numbers past 2^64, a name whose answer does not add up, and a
// known chain id with another genesis. No script of the node's runs, and
// nothing is signed (no transaction reaches the node).
//
// Then against a lying node: a loopback proxy in front of a real one that
// forges an account's balance (the headline shows the proven figure and the
// disagreement), takes a payment and never passes it on (reported as not
// landed, sent again with the chain's nonce), and answers names with
// another owner (refused) or without a proof (sent only once the address
// itself is confirmed).
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { cli, createWallet, eventually, holdBack, startAll, startBrowser, startChain, startLyingProxy, startWeb, tempDir,
  waitText, walletPage } from './harness.mjs';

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

let node, web, b, chain, tmp;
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
  tmp = tempDir();
  [web, b, chain] = await startAll(startWeb(), startBrowser(), startChain(tmp.dir));
  // A name of the faucet's account, registered before the faucet serves the cases below.
  cli('name-register', '--key', chain.faucetKey, '--name', 'owner7', '--rpc', chain.base);
  await eventually(async () => (await chain.get('/name/owner7')).address, 'the name registered');
});
after(async () => {
  await b?.close();
  await Promise.all([web?.close(), chain?.close(), ...proxies.map((p) => p.close())]);
  node?.close();
  tmp?.remove();
});

const PW = 'correct horse battery';
const COIN = 100_000_000n;
/** @type {Awaited<ReturnType<typeof startLyingProxy>>[]} */
const proxies = [];
const units = async (h) => BigInt((await chain.get('/account/' + h)).balance_units);

/** A new key of the command line: its file, display form and hex. */
function newKey(name) {
  const key = join(tmp.dir, name + '.key.json');
  cli('keygen', '--alg', 'ml-dsa-44', '--out', key);
  const [display, hex] = [cli('address', '--key', key), cli('address', '--key', key, '--hex')].map((t) => t.trim().split('\n').pop());
  return { key, display, hex };
}

/**
 * A lying proxy in front of the chain, and a new wallet's page behind it: the page, its account's hex, the proxy.
 * `prepare` runs on the page's context before the page opens.
 */
async function behindLiar(prepare) {
  const proxy = await startLyingProxy(chain.base);
  proxies.push(proxy);
  const page = await walletPage(b, web, proxy.base, { prepare });
  const display = await createWallet(page, PW);
  const hex = await page.evaluate(async (d) => (await import('./wallet/pkg/wallet_wasm.js')).parse_address(d,
    'quorveler-localnet'), display);
  return { page, hex, proxy };
}

/** Opens the send sheet and reviews a payment. */
async function review(page, to, amount) {
  await page.evaluate(() => { document.getElementById('msg').textContent = ''; });
  if (!(await page.isVisible('#sheet-send'))) await page.click('[data-sheet="send"]');
  await page.fill('#to', to);
  await page.fill('#amt', amount);
  await page.click('#review');
}

// The cases wait mostly for the page's timers and the chain: each has its own page, wallet and proxy, and
// they run at once.
describe('hostile and lying nodes', { concurrency: true }, () => {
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


  test('a forged balance: the headline shows the proven figure and says that the node disagrees', async (t) => {
    const { page, hex, proxy } = await behindLiar();
    await page.click('#faucet');
    await waitText(page, 'msg', /^Test coins on the way\. [0-9a-f]{16}…$/);
    assert.equal(await waitText(page, 'msg', /arrived/), 'Test coins arrived: 1,000 QVLR. Your balance is 1,000 QVLR.');
    // The local chain is not built in: its start is the node's word, so its proofs carry no "✓".
    assert.match(await waitText(page, 'bal-note', /Proven/),
      /^Proven against a chain this device trusted on first use, at block [\d,]+ \(\d+s ago\)\.$/);
    const forged = (v) => ({ ...v, balance: '123456.00000000', balance_units: '12345600000000' });
    proxy.lie = (r) => (r.path === '/account/' + hex ? { alter: forged } : null);
    assert.match(await waitText(page, 'bal-note', /node reports/), /^The node reports 123,456 QVLR \(nonce 0\), but its own proof shows 1,000 QVLR \(nonce 0\), proven against a chain this device trusted on first use, at block [\d,]+ \(\d+s ago\)\. This page shows the proven figures and signs with them\./);
    assert.equal(await page.textContent('#bal'), '1,000');
    // Without the proof in its answer: the page proves the account itself, and says what it proved.
    proxy.lie = (r) => (r.path === '/account/' + hex ? { alter: (v) => ({ ...forged(v), proof: null }) } : null);
    assert.match(await waitText(page, 'bal-note', /this device proved/), /The node reports 123,456 QVLR \(nonce 0\); this device proved 1,000 QVLR \(nonce 0\)\./);
    assert.equal(await page.textContent('#bal'), '1,000');
    assert.match(await page.textContent('#lc'), /Balance proven against a chain this device trusted on first use: 1,000 QVLR at block/);
    assert.doesNotMatch(await page.textContent('#bal-note') + await page.textContent('#verified'), /✓/);
    await page.context().close();
  });

  test('a payment the node takes and never passes on: reported as not landed, then sent again with the chain\'s nonce',
    async (t) => {
      const { page, proxy } = await behindLiar();
      const to = newKey('lost');
      await page.click('#faucet');
      await waitText(page, 'msg', /arrived/);
      let swallowed = 0;
      proxy.lie = (r) => (r.method === 'POST' && r.path === '/tx' && swallowed++ === 0 ? { answer: { tx_hash: 'f'.repeat(64) } } : null);
      const send = async (amount) => {
        await review(page, to.display, amount);
        await page.waitForSelector('#confirm', { state: 'visible' });
        await page.click('#send-go');
        await waitText(page, 'msg', /^Payment submitted/);
      };
      await send('1');
      const lost = await waitText(page, 'msg', /not landed/, 30_000);
      assert.match(lost, /^Payment has not landed yet; it may still land within 30 minutes; Send again replaces it, and only one of the two can be taken\. What you send next takes its nonce \(0\) as well\. Send again$/);
      await page.click('#msg button');
      await waitText(page, 'msg', /^Payment sent again/);
      assert.match(await waitText(page, 'msg', /after all/), /^Payment landed after all: the chain has taken its nonce \(0\) on quorveler-localnet \(proven against a chain this device trusted on first use\)\./);
      assert.equal(await units(to.hex), COIN);
      // The next payment is taken with the chain's next nonce.
      await send('2');
      await waitText(page, 'msg', /final/);
      assert.equal(await units(to.hex), 3n * COIN);
      assert.deepEqual(proxy.posted.map((tx) => tx.nonce), [0, 0, 1]);
      await page.context().close();
    });

  test('names: another owner or a free name refused by the proof; without a proof, the address is confirmed', async (t) => {
    const { page, proxy } = await behindLiar();
    // Coins to pay for the payment reviewed below: a review that cannot be paid offers no confirmation.
    await page.click('#faucet');
    await waitText(page, 'msg', /arrived/);
    const other = newKey('other');
    const owner = cli('address', '--key', chain.faucetKey).trim().split('\n').pop();
    await waitText(page, 'verified', /verified · block/);
    const claim = (v) => ({ ...v, address: other.hex, display: other.display });
    proxy.lie = (r) => (r.path === '/name/owner7' || r.path === '/name/freename9' ? { alter: claim } : null);
    await review(page, '@Owner7', '1');
    assert.equal(await waitText(page, 'msg', /proof/), `@owner7: the node says it belongs to ${other.display}, but the ` +
      `node's own proof shows another owner, ${owner}. Nothing was signed. Connect to another node.`);
    await review(page, '@freename9', '1');
    assert.equal(await waitText(page, 'msg', /proof/), `@freename9: the node says it belongs to ${other.display}, but the ` +
      "node's own proof shows that the name is not registered. Nothing was signed. Connect to another node.");
    assert.equal(await page.isVisible('#confirm'), false);
    // No proof at all: the review shows the address and asks to confirm it.
    proxy.lie = (r) => (r.path === '/name/owner7' ? { alter: (v) => ({ ...v, proof: null }) } : null);
    await review(page, '@owner7', '1');
    await page.waitForSelector('#confirm', { state: 'visible' });
    const rows = await page.textContent('#confirm-list');
    assert.match(rows, /Name@owner7 \(owner as the node reports it; not proven\)/);
    assert.match(rows, new RegExp('To' + owner));
    assert.equal(await page.textContent('#confirm-note'), 'The owner of @owner7 is not proven on this device (the node ' +
      'sent no proof). Check that the address above is the one its owner gave you, then confirm it.');
    assert.equal(await page.textContent('#send-go'), 'Confirm this address and send');
    await page.click('#send-cancel');
    assert.deepEqual(proxy.posted, [], 'nothing was sent');
    await page.context().close();
  });

  test('"proven" says what it rests on and how old it is: first use without "✓", an entered checkpoint with it and the ' +
    'verified tip; a node holding its headers back reads "as of"; a node of another chain proves nothing', async (t) => {
    const { page, hex, proxy } = await behindLiar((ctx) => ctx.clock.install());
    const note = () => page.textContent('#bal-note');
    const blockOf = (text) => Number(/block ([\d,]+)/.exec(text)?.[1].replace(/,/g, ''));
    const newBlock = async () => {
      const h = (await chain.get('/status')).height;
      await chain.post('/faucet/' + newKey('mover' + h).hex);
      await eventually(async () => (await chain.get('/status')).height > h, 'a new block');
    };
    // The light client's synchronisation now, rather than at its next tick.
    const sync = () => page.evaluate(async () => {
      const m = await import('./wallet/mobile.js');
      while (m.lastSync().busy) await new Promise((r) => setTimeout(r, 20));
      await m.lcSync();
    });
    await page.click('#faucet');
    await waitText(page, 'msg', /arrived/);
    // First use: the first-use words everywhere a proof is shown, and no "✓".
    assert.match(await waitText(page, 'bal-note', /Proven/),
      /^Proven against a chain this device trusted on first use, at block [\d,]+ \(\d+s ago\)\.$/);
    assert.match(await waitText(page, 'verified', /block/), /^verified · block [\d,]+ · chain trusted on first use$/);
    assert.match(await waitText(page, 'lc-status', /Balance proven against/),
      /Node's tip: (matches what this browser verified|block [\d,]+, 1 block ahead of what this browser verified)/);

    // A checkpoint the user entered anchors the record: "✓", and the balance follows the verified tip.
    const cp = await chain.get('/header/latest');
    await page.click('#lc details summary');
    await page.fill('#lc-height', String(cp.height));
    await page.fill('#lc-hash', cp.hash);
    await page.click('#lc-trust');
    await waitText(page, 'lc-form-msg', /^Checkpoint trusted\./);
    assert.match(await waitText(page, 'bal-note', /✓/), /^✓ Proven on this device at block [\d,]+ \(\d+s ago\)\.$/);
    const before = blockOf(await page.textContent('#verified'));
    await newBlock();
    await sync();
    await eventually(async () => {
      const [bal, badge] = [blockOf(await note()), blockOf(await page.textContent('#verified'))];
      return badge > before && bal === badge;
    }, 'the balance proven at the newly verified block', 20_000);
    assert.match(await page.textContent('#verified'), /^✓ verified · block [\d,]+$/);

    // The node holds its chain back while it moves on, and four minutes pass by the page's clock.
    const held = await holdBack(proxy, chain.base, [`/account/${hex}?proof=1`, `/proof/account/${hex}`, '/name/owner7']);
    await newBlock();
    await page.clock.setSystemTime(Date.now() + 4 * 60_000);
    await sync();
    const old = await waitText(page, 'bal-note', /as of/);
    assert.match(old, new RegExp(`^Proven on this device as of .+ \\(block ${held.toLocaleString('en-US')}, 4 min ago\\); ` +
      `this node reports block [\\d,]+ but has let this device verify nothing after block ${held.toLocaleString('en-US')}\\.$`));
    assert.match(await waitText(page, 'verified', /as of/), new RegExp(`^verified · block ${held.toLocaleString('en-US')} · as of `));
    const card = await waitText(page, 'lc-status', /Not today's figures/);
    assert.match(card, /Node's tip: block [\d,]+, \d+ blocks? ahead of what this browser verified/);
    assert.match(card, /Balance proven: 1,000 QVLR as of .+ 4 min ago\)/);
    // The name check needs a fresh proof: the held one does not prove who owns the name now.
    await review(page, '@owner7', '1');
    await page.waitForSelector('#confirm', { state: 'visible' });
    assert.match(await page.textContent('#confirm-list'), /Name@owner7 \(owner as the node reports it; not proven\)/);
    assert.match(await page.textContent('#confirm-note'), /too old to show who owns the name now/);
    await page.click('#send-cancel');
    assert.doesNotMatch(await note() + await page.textContent('#verified') + card, /✓/);

    // Released, with the clock back: "✓" again; then the node names another chain: nothing proven for this wallet.
    proxy.lie = () => null;
    await page.clock.setSystemTime(Date.now());
    await waitText(page, 'bal-note', /^✓ Proven on this device at block/);
    proxy.lie = (r) => (r.path === '/status' ? { alter: (v) => ({ ...v, chain_id: 'quorveler-othernet', genesis_hash: 'e'.repeat(64) }) } : null);
    await waitText(page, 'chain-state', /Wrong network: signing is blocked/);
    assert.equal(await waitText(page, 'bal-note', /unverified/), "As reported by the node (unverified: this node is not on this wallet's network).");
    await waitText(page, 'verified', /^not verified$/);
    assert.doesNotMatch(await note() + await page.textContent('#verified'), /✓/);
    assert.deepEqual(proxy.posted, [], 'nothing was sent');
    await page.context().close();
  });
});

test('no request left loopback and no page logged a content-policy violation', () => {
  assert.deepEqual(b.violations, []);
  assert.deepEqual(b.blocked, []);
});
