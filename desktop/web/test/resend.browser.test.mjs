// "Send again" against a node that holds a payment and passes it on late:
// a loopback proxy in front of a real one-validator node answers the page's
// payment itself and keeps it until the test lets it go, long after the
// page's landing bound. Whatever the user presses meanwhile (Send again
// refused by the holding node, Send again after a reload, Send again as the
// first one lands), at most one payment reaches the recipient, and the page
// says that it landed after all. Also: on a nonce the page cannot prove, a
// payment is never called final on the page's own authority.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { cli, createWallet, eventually, startAll, startBrowser, startChain, startLyingProxy, startWeb, tempDir, waitText,
  walletPage } from './harness.mjs';

const PW = 'correct horse battery';
const COIN = 100_000_000n;
const CHAIN = 'quorveler-localnet';

let web, b, chain, tmp;
/** @type {Awaited<ReturnType<typeof startLyingProxy>>[]} */
const proxies = [];
before(async () => {
  tmp = tempDir();
  [web, b, chain] = await startAll(startWeb(), startBrowser(), startChain(tmp.dir));
});
after(async () => {
  await b?.close();
  await Promise.all([web?.close(), chain?.close(), ...proxies.map((p) => p.close())]);
  tmp?.remove();
});

const account = (hex) => chain.get('/account/' + hex);

/** A new key of the command line: its display form and hex. */
function newKey(name) {
  const key = join(tmp.dir, name + '.key.json');
  cli('keygen', '--alg', 'ml-dsa-44', '--out', key);
  const [display, hex] = [cli('address', '--key', key), cli('address', '--key', key, '--hex')].map((t) => t.trim().split('\n').pop());
  return { display, hex };
}

/**
 * A new wallet behind a proxy of its own, given test coins (through the proxy, passed on at once); `lie`, when
 * given, is the proxy's from the first request on.
 */
async function fundedWallet(lie = null) {
  const proxy = await startLyingProxy(chain.base);
  proxies.push(proxy);
  if (lie) proxy.lie = lie;
  const page = await walletPage(b, web, proxy.base);
  const display = await createWallet(page, PW);
  const hex = await page.evaluate(async (d) => (await import('./wallet/pkg/wallet_wasm.js')).parse_address(d, 'quorveler-localnet'),
    display);
  await page.click('#faucet');
  await waitText(page, 'msg', /arrived/);
  return { page, proxy, hex };
}

/** Reviews and confirms a payment of `amount` coins to `to`. */
async function pay(page, to, amount) {
  if (!(await page.isVisible('#sheet-send'))) await page.click('[data-sheet="send"]');
  await page.fill('#to', to);
  await page.fill('#amt', amount);
  await page.click('#review');
  await page.waitForSelector('#confirm', { state: 'visible' });
  await page.click('#send-go');
  await waitText(page, 'msg', /^Payment submitted/);
}

const NOT_LANDED = /^Payment has not landed yet; it may still land within 30 minutes; Send again replaces it, and only one of the two can be taken\. What you send next takes its nonce \(0\) as well\. /;

describe('a payment passed on late', { concurrency: true }, () => {
  test('whatever the user presses, one payment lands, and the page says it landed after all', async () => {
    const { page, proxy, hex } = await fundedWallet();
    const to = newKey('late');
    await waitText(page, 'bal-note', /Proven/);
    // The proxy keeps every payment (answering as a node that took it), or refuses one as a node does whose pool
    // still holds that nonce; `release` passes what it kept on to the node, in order.
    const held = [];
    const answers = [];
    let refuseNext = false;
    proxy.lie = (r) => {
      if (r.method !== 'POST' || r.path !== '/tx') return null;
      if (refuseNext) {
        refuseNext = false;
        return { answer: { error: 'nonce 0 not accepted: the next nonce for this account is 1 (1 queued)' } };
      }
      held.push(r.body);
      return { answer: { tx_hash: 'e'.repeat(64) } };
    };
    const release = async () => { while (held.length) answers.push(await chain.post('/tx', held.shift())); };

    await pay(page, to.display, '1');
    assert.match(await waitText(page, 'msg', /not landed/, 30_000), new RegExp(NOT_LANDED.source + 'Send again$'));
    // A node that still holds the first refuses the second: the page says so and keeps the offer.
    refuseNext = true;
    await page.click('#msg button');
    assert.match(await waitText(page, 'msg', /still holds/), new RegExp(NOT_LANDED.source + 'Sent again: the node ' +
      'refused it, because it still holds the Payment sent before at this nonce \\(0\\)\\. Send again$'));
    await page.click('#msg button');
    assert.match(await waitText(page, 'msg', /sent again/), /^Payment sent again on quorveler-localnet \([\d,]+ bytes\) with its own nonce \(0\): it replaces the one sent before, and only one of the two can be taken\. e{16}…$/);

    // A reload (and so a lock) keeps the watch, and the offer once the second has not landed either.
    await page.reload();
    await page.waitForSelector('#locked', { state: 'visible' });
    await page.fill('#pw', PW);
    await page.click('#unlock');
    assert.match(await waitText(page, 'msg', /not landed/), new RegExp(NOT_LANDED.source + 'Send again$'));
    await waitText(page, 'bal-note', /Proven/);

    // The first one lands, and the user presses Send again once more as it does (before the page has seen it).
    await release();
    await page.click('#msg button');
    await eventually(async () => (await account(hex)).nonce === 1, 'the first payment landed');
    assert.equal(await waitText(page, 'msg', /after all/), 'Payment landed after all: the chain has taken its nonce (0) on ' +
      `${CHAIN} (proven against a chain this device trusted on first use). Only one transaction can take a nonce, so it was not taken twice.`);
    assert.equal(await page.$('#msg button'), null, 'the offer is gone');
    await release();
    assert.equal(answers.filter((a) => a.tx_hash).length, 1, `one of the payments was taken: ${JSON.stringify(answers)}`);
    assert.ok(answers.filter((a) => a.error).every((a) => /nonce 0/.test(a.error)), JSON.stringify(answers));
    assert.ok(proxy.posted.every((tx) => tx.nonce === 0), `every payment at nonce 0: ${proxy.posted.map((tx) => tx.nonce)}`);
    assert.equal(BigInt((await account(to.hex)).balance_units), COIN, 'the recipient was paid once');
    assert.equal((await account(hex)).nonce, 1);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('quorvel.sending.v1'))), [], 'nothing watched');
    await page.context().close();
  });

  test('two payments held: each sent again keeps its own nonce, so whatever order they land in, neither is paid twice',
    async () => {
      const { page, proxy, hex } = await fundedWallet();
      const to = newKey('two');
      const held = [];
      proxy.lie = (r) => {
        if (r.method !== 'POST' || r.path !== '/tx') return null;
        held.push(r.body);
        return { answer: { tx_hash: 'e'.repeat(64) } };
      };
      await pay(page, to.display, '1');
      await pay(page, to.display, '2');
      const both = /^Payment, Payment have not landed yet; they may still land within 30 minutes; Send again replaces each, and only one of the two can be taken\. What you send next takes the first one's nonce \(0\) as well\. Send again: PaymentSend again: Payment$/;
      assert.match(await waitText(page, 'msg', /not landed/, 30_000), both);
      // The second one first, then (once it has not landed either) the first.
      await page.click('#msg button >> nth=1');
      await waitText(page, 'msg', /sent again.*nonce \(1\)/);
      assert.match(await waitText(page, 'msg', /not landed/, 30_000), both);
      await page.click('#msg button >> nth=0');
      await waitText(page, 'msg', /sent again.*nonce \(0\)/);
      // The node passes the first payment on, then what was sent again, the first one's last.
      const [first, second, ...again] = held.splice(0);
      const answers = [];
      for (const tx of [first, ...again.reverse(), second]) answers.push(await chain.post('/tx', tx));
      await eventually(async () => (await account(hex)).nonce === 2, 'both nonces taken');
      assert.match(await waitText(page, 'msg', /after all/), /^Payment landed after all: the chain has taken its nonce \(1\)/);
      assert.equal(await page.$('#msg button'), null);
      assert.equal(answers.filter((a) => a.tx_hash).length, 2, JSON.stringify(answers));
      assert.equal(BigInt((await account(to.hex)).balance_units), 3n * COIN, 'each payment once');
      await page.context().close();
    });

  test('a payment on a nonce this device cannot prove is final only as the node reports it', async () => {
    // Every account answer without its proof, and every proof the light client asks for refused, from the start:
    // a proof of the funded balance made before would stand while the balance stays.
    const { page } = await fundedWallet((r) => (r.path.startsWith('/proof/account/') ? { answer: { error: 'no proof here' } }
      : r.path.startsWith('/account/') ? { alter: (v) => ({ ...v, proof: null }) } : null));
    await waitText(page, 'bal-note', /unverified/);
    await pay(page, newKey('unproven').display, '1');
    assert.equal(await waitText(page, 'msg', /final/), `The node reports Payment final on ${CHAIN} (not proven on this device).`);
    await page.context().close();
  });
});

test('no request left loopback and no page logged a content-policy violation', () => {
  assert.deepEqual(b.violations, []);
  assert.deepEqual(b.blocked, []);
});
