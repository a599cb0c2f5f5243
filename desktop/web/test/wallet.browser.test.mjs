// The wallet page in Chromium against a real one-validator node, served by
// the loopback web server: create, reload and unlock, faucet, payments,
// names, assets, delegations, the idle lock, the legacy record, and the
// refusals to sign. Also the figures of docs/PERFORMANCE.md and the
// screenshots of docs/ (QVL_SCREENSHOTS=folder).
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { cli, createWallet, eventually, startAll, startBrowser, startChain, startWeb, tempDir, waitText, walletPage as openWallet }
  from './harness.mjs';
import { fmtUnits, toUnits as toUnitsText } from '../wallet/wallet.js';

const PW = 'correct horse battery';
const SHOTS = process.env.QVL_SCREENSHOTS;
const figures = {};

let web, chain, b, tmp;
before(async () => {
  tmp = tempDir();
  [web, chain, b] = await startAll(startWeb(), startChain(tmp.dir), startBrowser());
});
after(async () => {
  if (Object.keys(figures).length) console.log('# figures ' + JSON.stringify(figures));
  await b?.close();
  await Promise.all([web?.close(), chain?.close()]);
  tmp?.remove();
});

/** A wallet page in a browser context of its own (its own storage), pointed at `node`. */
const walletPage = (node = chain, options = {}) => openWallet(b, web, node.base, options);
const create = (page, pw = PW) => createWallet(page, pw);

const units = async (addr) => BigInt((await chain.get('/account/' + addr)).balance_units);
const message = (page) => page.textContent('#msg');
const waitMsg = (page, re) => waitText(page, 'msg', re);

async function openSend(page) {
  if (!(await page.isVisible('#sheet-send'))) await page.click('[data-sheet="send"]');
}

async function shot(page, name) {
  if (!SHOTS) return;
  await page.evaluate(() => document.fonts.ready);
  writeFileSync(join(SHOTS, name), await page.screenshot({ fullPage: false }));
}

describe('the wallet page', { skip: false }, () => {
  let A, B, addrA, addrB;

  test('create (its refusals beside the form), reload, unlock ("Wrong password." beside the field), faucet', async (t) => {
    A = await walletPage();
    // Interactive: from navigation to the module's initialisation and the first view (the first load of
    // the browser, then the median of five more).
    const ready = () => A.evaluate(() => performance.getEntriesByName('wallet-ready')[0].startTime);
    figures.interactive_first_ms = Math.round(await ready());
    const again = [];
    for (let i = 0; i < 5; i++) {
      await A.reload();
      await A.waitForSelector('#loading', { state: 'hidden' });
      again.push(await ready());
    }
    figures.interactive_ms = Math.round(again.sort((x, y) => x - y)[2]);
    await shot(A, 'wallet-setup.png');
    // Every refusal of the setup forms is written beside its form, not into the hidden dashboard or a dialog.
    await A.fill('#pw1', 'short');
    await A.click('#create');
    assert.equal(await waitText(A, 'create-msg', /\S/), 'Use a password of at least 10 characters.');
    await A.fill('#pw1', PW);
    await A.fill('#pw2', PW + ' typo');
    await A.click('#create');
    assert.equal(await waitText(A, 'create-msg', /match/), "The passwords don't match.");
    await shot(A, 'wallet-create.png');
    await A.click('#import');
    assert.equal(await waitText(A, 'import-msg', /\S/), 'Choose a key file first.');
    await A.setInputFiles('#file', { name: 'x.json', mimeType: 'application/json', buffer: Buffer.from('{"alg":"ml-dsa44"}') });
    await A.fill('#pw3', PW);
    await A.click('#import');
    assert.match(await waitText(A, 'import-msg', /key file:/), /^That doesn't look like a Quorveler key file: /);
    assert.ok(!(await A.evaluate(() => localStorage.getItem('quorvel.wallet.v1'))), 'a failed import stores nothing');
    addrA = await create(A);
    assert.match(await message(A), /Wallet created\. Download a backup/);
    assert.ok(await A.isVisible('#sheet-backup'));
    const rec = await A.evaluate(() => JSON.parse(localStorage.getItem('quorvel.wallet.v1')));
    assert.deepEqual(rec.kdf, { name: 'PBKDF2-SHA-256', iterations: 600000 });
    assert.equal(rec.aad, 1);
    assert.ok(!JSON.stringify(rec).includes('secret_key'));

    await A.reload();
    await A.waitForSelector('#locked', { state: 'visible' });
    assert.equal(await A.textContent('#locked-addr'), addrA);
    await shot(A, 'wallet-locked.png');
    await A.fill('#pw', 'not the password');
    await A.click('#unlock');
    assert.equal(await waitText(A, 'unlock-msg', /\S/), 'Wrong password.');
    assert.equal(await A.getAttribute('#unlock-msg', 'class'), 'msg bad');
    assert.ok(await A.isVisible('#locked'));
    await shot(A, 'wallet-unlock-failure.png');
    // Unlock time: PBKDF2-SHA-256 at 600,000 iterations and the AES-GCM check, in the page.
    figures.unlock_ms = await A.evaluate(async (pw) => {
      const m = await import('./wallet/wallet.js');
      const rec = m.parseRecord(localStorage.getItem(m.RECORD_KEY));
      const t0 = performance.now();
      await m.openRecord(rec, pw);
      return Math.round(performance.now() - t0);
    }, PW);
    await A.fill('#pw', PW);
    await A.press('#pw', 'Enter');
    await A.waitForSelector('#dash', { state: 'visible' });

    assert.equal(await A.textContent('#unlock-msg'), '', 'the message goes with the view');
    // The first refresh drawn: on a busy machine its lines could otherwise arrive between the click's aim and the
    // click (the page keeps their place for them, but a test should not rely on the timing).
    await waitText(A, 'bal-note', /\S/);
    await waitText(A, 'protect-state', /\S/);
    await A.click('#faucet');
    assert.match(await waitMsg(A, /Test coins on the way\. [0-9a-f]{16}…/), /Test coins/);
    // Once the coins are in, the message says so; the balance is the one the light client proved.
    assert.equal(await waitMsg(A, /arrived/), 'Test coins arrived: 1,000 QVLR. Your balance is 1,000 QVLR.');
    // The local chain's start is the node's word (not built in): no "✓".
    assert.match(await waitText(A, 'bal-note', /Proven/),
      /^Proven against a chain this device trusted on first use, at block [\d,]+ \(\d+s ago\)\.$/);
    assert.equal(await A.textContent('#bal'), '1,000');
    assert.deepEqual(A.dialogs, []);
  });

  test('12.5 coins to a second wallet, whose balance rises by 1,250,000,000 units', async (t) => {
    B = await walletPage();
    addrB = await create(B);
    const before = await units(addrB);
    await openSend(A);
    await A.fill('#to', addrB);
    await A.fill('#amt', '12.5');
    await A.click('#review');
    await A.waitForSelector('#confirm', { state: 'visible' });
    const confirmText = await A.textContent('#confirm-list');
    assert.match(confirmText, /Networkquorveler-localnet \(genesis [0-9a-f]{12}…, pinned by this wallet\)/);
    assert.match(confirmText, /Amount12\.5 QVLR/);
    assert.match(confirmText, /Network fee≈ .*, at most .* \(\d[\d,]* bytes, up to \d+ units\/byte\)/);
    // B has no account yet: the payment pays for creating it, and the review says so and counts it.
    assert.match(confirmText, /New account0\.001: the recipient has no account yet, and this payment creates it/);
    const [, about, most] = /Total≈ ([\d,.]+) QVLR, at most ([\d,.]+) QVLR/.exec(confirmText);
    if (SHOTS) {
      await A.evaluate(() => window.scrollTo(0, document.getElementById('sheet-send').getBoundingClientRect().top +
        window.scrollY - 90));
    }
    await shot(A, 'wallet-send-review.png');
    const paid = await units(addrA);
    await A.click('#send-go');
    assert.match(await waitMsg(A, /Payment submitted/), /^Payment submitted on quorveler-localnet \(\d[\d,]* bytes\)/);
    await eventually(async () => (await units(addrB)) - before === 1_250_000_000n, "the recipient's balance", 20_000);
    // What the ledger took is what the review said it would be, and never above "at most".
    const charged = paid - (await units(addrA));
    const coinUnits = (t) => BigInt(toUnitsText(t.replace(/,/g, '')));
    assert.equal(charged, coinUnits(about));
    assert.ok(charged <= coinUnits(most));
    assert.equal(await waitMsg(A, /final/), 'Payment is final on quorveler-localnet (proven against a chain this device trusted on first use).');
    await B.waitForFunction(() => document.getElementById('bal').textContent === '12.5');
    await waitText(B, 'bal-note', /Proven/);
    await B.click('[data-sheet="backup"]');
    await shot(B, 'wallet-dashboard.png');
  });

  test('two sends within one refresh use consecutive nonces', async (t) => {
    const sent = [];
    A.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/tx')) sent.push(JSON.parse(r.postData()).nonce); });
    const before = await units(addrB);
    // The page's own timing of a send: from Review to the node's answer, less the node's own time for POST /tx.
    const timing = await A.evaluate(async (to) => {
      const $ = (id) => document.getElementById(id);
      const until = (f) => new Promise((res) => { const i = setInterval(() => { if (f()) { clearInterval(i); res(); } }, 1); });
      const one = async (amount) => {
        performance.clearResourceTimings();
        $('to').value = to; $('amt').value = amount; $('msg').textContent = '';
        const t0 = performance.now();
        $('review').click();
        await until(() => !$('confirm').classList.contains('hidden'));
        $('send-go').click();
        await until(() => /submitted|\S/.test($('msg').textContent));
        const total = performance.now() - t0;
        const tx = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/tx')).pop();
        // Cross-origin timing gives the request's whole duration (no Timing-Allow-Origin): the node's share.
        return { total, node: tx ? tx.duration : 0, text: $('msg').textContent };
      };
      return [await one('1'), await one('2')];
    }, addrB);
    for (const r of timing) assert.match(r.text, /^Payment submitted/);
    figures.send_page_ms = Math.round(Math.max(...timing.map((r) => r.total - r.node)));
    figures.send_node_ms = Math.round(Math.max(...timing.map((r) => r.node)));
    assert.equal(sent.length, 2);
    assert.equal(sent[1], sent[0] + 1);
    await eventually(async () => (await units(addrB)) - before === 300_000_000n, 'both payments', 20_000);
  });

  test('the review refuses an amount above the balance and 0 in words, before anything is sent; a new review clears it',
    async (t) => {
      const posted = [];
      const onPost = (r) => { if (r.method() === 'POST' && r.url().endsWith('/tx')) posted.push(r.postData()); };
      A.on('request', onPost);
      // The payments before are final and proven: the headline shows the chain's balance.
      const have = await units(addrA);
      await A.waitForFunction((b) => document.getElementById('bal').textContent === b, fmtUnits(have));
      const nonce = (await chain.get('/account/' + addrA)).nonce;
      await openSend(A);
      await A.fill('#to', addrB);
      for (const [amount, want] of [
        ['5000', new RegExp(`^You have ${fmtUnits(have).replace(/\./g, '\\.')} QVLR; this needs 5,000\\.000\\d+ QVLR: 5,000 ` +
          'to send and 0\\.000\\d+ for the network fee\\. Nothing was sent\\.$')],
        ['0', /^Enter an amount above 0\.$/],
      ]) {
        await A.fill('#amt', amount);
        await A.click('#review');
        assert.match(await waitMsg(A, want), want, amount);
        assert.equal(await A.getAttribute('#msg', 'class'), 'msg bad');
        assert.ok(!(await A.isVisible('#confirm')), 'no confirmation offered');
        if (amount === '5000') {
          if (SHOTS) {
            await A.evaluate(() => window.scrollTo(0, document.getElementById('msg').getBoundingClientRect().top +
              window.scrollY - 120));
          }
          await shot(A, 'wallet-review-refused.png');
        }
      }
      // A valid review after the refusal: the old error goes.
      await A.fill('#amt', '1');
      await A.click('#review');
      await A.waitForSelector('#confirm', { state: 'visible' });
      assert.equal(await message(A), '');
      // A refusal the page cannot foresee (the node's answer to this one payment, faked here) is a sentence.
      await A.route(`${chain.base}/tx`, (route) => route.fulfill({ status: 400,
        json: { error: 'balance does not cover this and the transactions already queued' } }));
      await A.click('#send-go');
      assert.equal(await waitMsg(A, /refused/),
        'The node refused the payment: your balance does not cover it together with the payments already waiting.');
      await A.unroute(`${chain.base}/tx`);
      A.off('request', onPost);
      assert.equal(posted.length, 1, 'only the payment whose refusal was faked was posted');
      assert.equal((await chain.get('/account/' + addrA)).nonce, nonce, 'nothing reached the chain');
      assert.equal(await units(addrA), have);
      await A.fill('#amt', '');
    });

  test('a name registered and paid to by @name', async (t) => {
    await A.click('[data-sheet="receive"]');
    await A.fill('#name-in', '@Alice7');
    await A.click('#name-box button');
    assert.match(await waitMsg(A, /Name @alice7 submitted/), /Name @alice7/);
    assert.ok(A.dialogs.some((d) => d.startsWith('Register @alice7 for this account? The fee of 1 Quorveler')));
    await A.waitForFunction(() => /Your name: @alice7\./.test(document.getElementById('name-box').textContent),
      null, { timeout: 20_000 });
    await shot(A, 'wallet-receive.png');
    const before = await units(addrA);
    await openSend(B);
    await B.fill('#to', '@ALICE7');
    await B.fill('#amt', '0.5');
    await B.click('#review');
    await B.waitForSelector('#confirm', { state: 'visible' });
    // Proven by the page's light client, unless it verified a newer block than the name's answer meanwhile
    // (a proof older than the trusted header is not verified; the light test proves names on a still chain).
    assert.match(await B.textContent('#confirm-list'),
      /Name@alice7 \(owner (proven against a chain this device trusted on first use|as the node reports it; not proven)\)/);
    assert.match(await B.textContent('#confirm-list'), new RegExp('To' + addrA));
    await B.click('#send-go');
    await waitMsg(B, /Payment submitted/);
    await eventually(async () => (await units(addrA)) - before === 50_000_000n, 'the payment to @alice7', 20_000);
  });

  test('an asset issued (command line, with the plain key file) and sent from the page', async (t) => {
    await A.click('[data-sheet="backup"]');
    // The plain key file only behind the warning and the password.
    await A.fill('#bk-pw', PW);
    await A.click('#bk-plain-box summary');
    await A.click('#bk-plain');
    assert.match(await waitMsg(A, /\S/), /Tick the box/);
    await A.check('#bk-plain-ok');
    await A.fill('#bk-pw', 'wrong password');
    await A.click('#bk-plain');
    assert.match(await waitMsg(A, /Enter your wallet password/), /Enter your wallet password to download the key file\./);
    await A.fill('#bk-pw', PW);
    const [dl] = await Promise.all([A.waitForEvent('download'), A.click('#bk-plain')]);
    assert.match(dl.suggestedFilename(), /^quorveler-tqvlr1[0-9a-z]{8}\.key\.json$/);
    const keyPath = join(tmp.dir, 'a.key.json');
    await dl.saveAs(keyPath);
    assert.equal(cli('address', '--key', keyPath).trim().split('\n').pop(), addrA);
    // The encrypted backup is the default and holds no secret in the clear.
    await A.fill('#bk-pw', PW);
    const [enc] = await Promise.all([A.waitForEvent('download'), A.click('#bk-go')]);
    const encPath = join(tmp.dir, 'a.backup.json');
    await enc.saveAs(encPath);
    const backup = JSON.parse(readFileSync(encPath, 'utf8'));
    assert.equal(backup.type, 'quorveler-encrypted-key');
    assert.ok(!readFileSync(encPath, 'utf8').includes(JSON.parse(readFileSync(keyPath, 'utf8')).secret_key));

    const rpc = ['--rpc', chain.base];
    cli('asset-issue', '--key', keyPath, '--name', '<b>Gold</b> <img src=x onerror=alert(1)>', '--symbol', 'GLD',
      '--decimals', 2, '--mint-allowance', '100000', ...rpc);
    const asset = await eventually(async () => (await chain.get('/assets')).find?.((x) => x.symbol === 'GLD')
      ?? (await chain.get('/assets')).assets?.find((x) => x.symbol === 'GLD'), 'the issued asset', 20_000);
    const id = asset.id ?? asset.asset;
    cli('asset-mint', '--key', keyPath, '--asset', id, '--to', addrA, '--amount', '250.75', ...rpc);
    await A.waitForFunction(() => /250\.75 GLD/.test(document.getElementById('assets').textContent), null,
      { timeout: 20_000 });
    assert.match(await A.textContent('#assets'), /<b>Gold<\/b> <img src=x onerror=alert\(1\)>/);
    await A.click('#assets button');
    await A.fill('#as-to', addrB);
    // More than the asset's balance, and 0: refused beside the form before anything is signed.
    for (const [amount, want] of [['1000', 'You have 250.75 GLD; this needs 1,000 GLD to send. Nothing was sent.'],
      ['0', 'Enter an amount above 0.']]) {
      await A.fill('#as-amt', amount);
      await A.click('#as-go');
      assert.equal(await waitText(A, 'as-msg', new RegExp(want.replace(/[.()]/g, '\\$&'))), want);
    }
    await A.fill('#as-amt', '0.25');
    await A.click('#as-go');
    assert.match(await waitMsg(A, /GLD payment submitted/), /GLD payment submitted/);
    assert.equal(await A.textContent('#as-msg'), '');
    await eventually(async () => (await chain.get('/account/' + addrB)).assets?.some((x) => x.balance_units === '25'),
      'the asset at the recipient', 20_000);
    assert.equal(await A.evaluate(() => window.__pwned), undefined);

    // A delegation made by the command line, shown by the page, whose rewards the page claims.
    const validator = cli('address', '--key', join(chain.dir, 'node0', 'validator.key.json')).trim().split('\n').pop();
    cli('delegate', '--key', keyPath, '--validator', validator, '--amount', '100', ...rpc);
    await A.waitForFunction(() => /100 QVLR to tqvlr1/.test(document.getElementById('delegations').textContent), null,
      { timeout: 20_000 });
    await A.click('[data-sheet="backup"]');
    await A.locator('#assets-panel').scrollIntoViewIfNeeded();
    await shot(A, 'wallet-assets.png');
    await A.click('#delegations button');
    assert.match(await waitMsg(A, /Reward claim submitted|\S/), /Reward claim submitted|rewards/i);

    // With a vault, an asset payment waits: the alerts, checked after the payment, say it was started here,
    // and the payment is remembered with its asset (so that it never marks a coin transfer).
    await A.click('[data-sheet="protect"]');
    await A.fill('#pr-limit', '0.5');
    await A.fill('#pr-guardians', '');
    await A.fill('#pr-heirs', '');
    await A.click('#pr-save');
    await waitMsg(A, /^Protection submitted/);
    await waitText(A, 'protect-state', /vault on \(limit 0\.5\/day/);
    await A.click('#assets button');
    await A.fill('#as-to', addrB);
    await A.fill('#as-amt', '0.25');
    const t0 = Date.now();
    await A.click('#as-go');
    await waitMsg(A, /^GLD payment \(held for your vault delay/);
    await waitText(A, 'alerts-list', /Delayed asset transfer/, 10_000);
    assert.ok(Date.now() - t0 < 10_000, 'checked after the payment, not at the next poll');
    assert.match(await A.textContent('#alerts-list .alert-info'), /Started on this device\./);
    const hexB = await A.evaluate(async (d) => (await import('./wallet/pkg/wallet_wasm.js')).parse_address(d, 'quorveler-localnet'), addrB);
    const sent = await A.evaluate(() => JSON.parse(localStorage.getItem('quorvel.sent.v1')));
    assert.deepEqual(sent.filter((x) => x.to === hexB).map((x) => [x.amount, x.asset]),
      [['1250000000', undefined], ['100000000', undefined], ['200000000', undefined], ['25', id], ['25', id]]);
  });

  test('a base fee above the limit and a known chain id with another genesis refuse to sign', async (t) => {
    // The real node's answers, with its base fee raised on the way to the page.
    await A.route(`${chain.base}/status`, async (route) => {
      try {
        const res = await route.fetch();
        const s = await res.json();
        await route.fulfill({ response: res, json: { ...s, base_fee_per_byte: 20_000 } });
      } catch {
        // A poll still in flight when the route is removed below: the page has its answer from the node.
      }
    });
    const posted = [];
    A.on('request', (r) => { if (r.url().endsWith('/tx')) posted.push(r.url()); });
    await A.evaluate(() => { document.getElementById('api').dispatchEvent(new Event('change')); });
    await A.waitForTimeout(500);
    await openSend(A);
    await A.fill('#to', addrB);
    await A.fill('#amt', '1');
    await A.click('#review');
    assert.equal(await waitMsg(A, /Refusing/), `The node reports a base fee of ${(20000).toLocaleString()} units per byte, ` +
      `above this wallet's limit of ${(10000).toLocaleString()}. Refusing to sign.`);
    assert.deepEqual(posted, []);
    await A.unroute(`${chain.base}/status`);

    const root2 = join(tmp.dir, 'fake');
    const fake = await startChain(root2, { chainId: 'quorveler-testnet-1' });
    try {
      const C = await walletPage(fake);
      await create(C);
      await C.waitForSelector('#chain-state .note.bad', { timeout: 20_000 });
      const notice = await C.textContent('#chain-state');
      assert.match(notice, /^Wrong network: signing is blocked\. This node says it is on quorveler-testnet-1, but its genesis/);
      assert.equal(await C.$('#chain-state button'), null, 'no switch for a built-in network');
      await C.click('[data-sheet="send"]');
      await C.fill('#to', addrB.replace(/^tqvlr1/, 'tqvlr1'));
      await C.fill('#amt', '1');
      await C.click('#review');
      assert.match(await waitMsg(C, /Refusing to sign\.$/), /It may be a fake or a reset network\. Refusing to sign\.$/);
      await shot(C, 'wallet-wrong-network.png');
      assert.equal(await C.evaluate(() => localStorage.getItem('quorvel.wallet.v1').includes('"chain"')), false,
        'a wrong network is never pinned');
    } finally {
      await fake.close();
    }
  });

  test('a wallet pinned to one network meets another: the switch, then signing there', async (t) => {
    const other = await startChain(join(tmp.dir, 'other'), { chainId: 'quorveler-localnet-b' });
    try {
      const P = await walletPage();
      await create(P);
      await eventually(async () => (await P.evaluate(() => localStorage.getItem('quorvel.wallet.v1'))).includes(
        '"chain_id":"quorveler-localnet"'), 'the pin');
      await P.fill('#api', other.base);
      await P.dispatchEvent('#api', 'change');
      await P.waitForSelector('#chain-state button', { timeout: 20_000 });
      assert.match(await P.textContent('#chain-state'), /^Wrong network: signing is blocked\. This wallet is pinned to network quorveler-localnet/);
      assert.equal(await P.textContent('#chain-state button'), 'switch this wallet to quorveler-localnet-b');
      await P.click('#chain-state button');
      assert.ok(P.dialogs.some((d) => d.startsWith('Switch this wallet from network quorveler-localnet to quorveler-localnet-b (genesis ')));
      await P.waitForFunction(() => document.getElementById('chain-state').textContent === '');
      const rec = await P.evaluate(() => JSON.parse(localStorage.getItem('quorvel.wallet.v1')));
      assert.equal(rec.chain.chain_id, 'quorveler-localnet-b');
      await P.click('#faucet');
      await waitMsg(P, /Test coins on the way/);
      const addr = await P.textContent('#addr');
      await eventually(async () => BigInt((await other.get('/account/' + addr)).balance_units) > 0n, 'the faucet there', 20_000);
      await P.waitForFunction(() => document.getElementById('bal').textContent !== '0');
      await openSend(P);
      await P.fill('#to', addrB);
      await P.fill('#amt', '1');
      await P.click('#review');
      await P.waitForSelector('#confirm', { state: 'visible' });
      await P.click('#send-go');
      assert.match(await waitMsg(P, /Payment submitted/), /^Payment submitted on quorveler-localnet-b/);
      // The record rewritten under the new pin still unlocks with the password; locking leaves no recipient,
      // amount or name behind for the next wallet.
      await P.fill('#amt', '3');
      await P.click('#lock');
      for (const f of ['#to', '#amt', '#name-in']) assert.equal(await P.inputValue(f), '', f);
      await P.fill('#pw', PW);
      await P.click('#unlock');
      await P.waitForSelector('#dash', { state: 'visible' });
      await P.context().close();
    } finally {
      await other.close();
    }
  });

  test('ten minutes without activity lock the wallet (fake clock)', async (t) => {
    const ctx = await b.newContext();
    await ctx.addInitScript((api) => { try { localStorage.setItem('quorvel.api', api); } catch {} }, chain.base);
    const page = await ctx.newPage();
    await page.clock.install();
    await page.goto(`${web.base}/wallet.html`);
    await page.waitForSelector('#loading', { state: 'hidden' });
    await create(page);
    await page.clock.fastForward('09:00');
    assert.ok(await page.isVisible('#dash'), 'still unlocked after nine minutes');
    await page.clock.fastForward('01:35');
    await page.waitForSelector('#locked', { state: 'visible', timeout: 5_000 });
    await ctx.close();
  });

  test('a record of the older form (310,000 iterations) unlocks and is rewritten at 600,000', async (t) => {
    const keyPath = join(tmp.dir, 'legacy.key.json');
    cli('keygen', '--alg', 'ml-dsa-44', '--out', keyPath);
    const keyJson = readFileSync(keyPath, 'utf8').trim();
    const address = cli('address', '--key', keyPath, '--hex').trim().split('\n').pop();
    const page = await walletPage();
    await page.evaluate(async ({ keyJson, address, pw }) => {
      const te = new TextEncoder();
      const salt = crypto.getRandomValues(new Uint8Array(16));
      const iv = crypto.getRandomValues(new Uint8Array(12));
      const base = await crypto.subtle.importKey('raw', te.encode(pw), 'PBKDF2', false, ['deriveKey']);
      const aes = await crypto.subtle.deriveKey({ name: 'PBKDF2', salt, iterations: 310000, hash: 'SHA-256' }, base,
        { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
      const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, aes, te.encode(keyJson)));
      const b64 = (x) => btoa(String.fromCharCode(...x));
      localStorage.setItem('quorvel.wallet.v1', JSON.stringify({ address, account: null, salt: b64(salt), iv: b64(iv),
        ct: b64(ct) }));
    }, { keyJson, address, pw: PW });
    await page.reload();
    await page.waitForSelector('#locked', { state: 'visible' });
    await page.fill('#pw', PW);
    await page.click('#unlock');
    await page.waitForSelector('#dash', { state: 'visible' });
    const rec = await page.evaluate(() => JSON.parse(localStorage.getItem('quorvel.wallet.v1')));
    assert.deepEqual(rec.kdf, { name: 'PBKDF2-SHA-256', iterations: 600000 });
    assert.equal(rec.aad, 1);
    assert.equal(rec.address, address);
    // A record whose account or pin was changed no longer unlocks.
    await page.click('#lock');
    await page.evaluate(() => {
      const r = JSON.parse(localStorage.getItem('quorvel.wallet.v1'));
      r.account = '01' + 'ab'.repeat(32);
      localStorage.setItem('quorvel.wallet.v1', JSON.stringify(r));
    });
    await page.fill('#pw', PW);
    await page.click('#unlock');
    assert.equal(await waitText(page, 'unlock-msg', /\S/), 'Wrong password.');
    assert.ok(await page.isVisible('#locked'));
  });

  test('no request left loopback and no page logged a content-policy violation', (t) => {
    assert.deepEqual(b.blocked, []);
    assert.deepEqual(b.violations, []);
    assert.deepEqual(b.errors, []);
  });
});
