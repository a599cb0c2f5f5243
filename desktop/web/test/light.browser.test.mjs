// The wallet page's own light client in Chromium against a real local
// network of four validators whose set changes: a fifth joins by bond (at
// the next epoch), then two founders leave by unbond, so that no header of
// the new set can be verified from block 1 in one step. The page pins block
// 1 on first use, follows the chain to the tip by bisection (each verified
// header stored at once), resumes after a reload, and proves an account
// whose balance is above 2^53 units, exactly, and a name. A loopback proxy
// in front of a real node alters its answers: a forged header, a proof of
// another state root, a known chain id with another genesis, a node that
// serves no light-client data; and the page refuses a wrong checkpoint and
// an expired trusted state, each with its own words. Last, the load of the
// alert poll with 20 watched accounts.
//
// QVL_LIGHT_BLOCKS=1000 (make test-web-long) runs the chain to that height
// before it stops, for the first sync's figure over 1,000 blocks.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { cli, eventually, fund, makeNetwork, proxyRoute, startAll, startBrowser, startWeb, tempDir, waitText, walletPage }
  from './harness.mjs';

const PW = 'correct horse battery';
const COIN = 100_000_000n;
const RICH = 9_500_000_000_000_001n; // above 2^53: the proof must keep it exact
const FOUNDER_COINS = 10_000; // init-local's stake per validator
const TARGET = Number(process.env.QVL_LIGHT_BLOCKS ?? 0);
const figures = {};

let web, b, tmp, net, api, proxy, tip, rich, blockHashes = {};

/** How long a named step of the set-up took, in seconds (the report's figures). */
const timed = async (name, f) => {
  const t0 = Date.now();
  const v = await f();
  figures[`setup_${name}_s`] = Math.round((Date.now() - t0) / 100) / 10;
  return v;
};

before(async () => {
  tmp = tempDir();
  rich = { key: join(tmp.dir, 'rich.key.json') };
  cli('keygen', '--alg', 'ml-dsa-44', '--out', rich.key);
  rich.hex = cli('address', '--key', rich.key, '--hex').trim().split('\n').pop();
  rich.display = cli('address', '--key', rich.key).trim().split('\n').pop();
  net = await makeNetwork(tmp.dir, { accounts: [{ address: rich.hex, balance: RICH, note: 'above 2^53 units' }] });
  [web, b] = await startAll(startWeb(), startBrowser(), timed('start', () => net.start()).then(() => net));
  const [A, B, C] = net.nodes;
  api = C;
  const rpc = ['--rpc', C.base];
  const active = async (hex) => (await C.get('/validators')).validators.some((v) => v.address === hex && v.active);
  await timed('join', async () => {
    const E = await net.addNode('joiner');
    await E.start();
    const e = E.hex();
    await fund(C, net.faucetKey, [[E.display(), 2 * FOUNDER_COINS + 10], [A.display(), 10], [B.display(), 10]]);
    cli('bond', '--key', E.key, '--amount', 2 * FOUNDER_COINS, ...rpc);
    await eventually(() => active(e), 'the joiner in the active set', 60_000, 250);
  });
  cli('name-register', '--key', rich.key, '--name', 'lightrich', ...rpc);
  await timed('leave', async () => {
    for (const n of [A, B]) {
      const h = n.hex();
      cli('unbond', '--key', n.key, '--amount', FOUNDER_COINS, ...rpc);
      await eventually(async () => !(await active(h)), `${n.name} out of the active set`, 60_000, 250);
    }
  });
  const left = (await C.get('/status')).height;
  await timed('blocks', () => eventually(async () => (await C.get('/status')).height >= Math.max(TARGET, left + 12),
    `height ${Math.max(TARGET, left + 12)}`, Math.max(60_000, TARGET * 400), 500));
  await eventually(async () => (await C.get('/name/lightrich')).address === rich.hex, 'the name');
  // The chain stops where it is (the two remaining founders hold half the weight), so every proof is of the tip.
  await Promise.all(net.nodes.filter((n) => n !== C && n !== net.nodes[3]).map((n) => n.stop()));
  await new Promise((r) => setTimeout(r, 1500));
  tip = (await C.get('/status')).height;
  for (const h of [1, 2, 3, 5]) blockHashes[h] = (await C.get(`/header/${h}`)).hash;
  figures.tip = tip;
  proxy = await startProxy(C.base);
});

after(async () => {
  if (Object.keys(figures).length) console.log('# figures ' + JSON.stringify(figures));
  await b?.close();
  proxy?.close();
  await Promise.all([web?.close(), net?.close()]);
  tmp?.remove();
});

/**
 * A loopback proxy in front of a real node: `/{mode}/{route}` forwards the
 * route and alters the answer as the mode says.
 */
async function startProxy(target) {
  const modes = {
    forged: (path, v) => {
      if (/^\/header\/(latest|\d+)$/.test(path) && v.header && v.header.height > 1) v.header.timestamp_ms += 1;
      return v;
    },
    root: (path, v) => {
      if (path.startsWith('/proof/') && typeof v.state_root === 'string') {
        v.state_root = (v.state_root[0] === '0' ? '1' : '0') + v.state_root.slice(1);
      }
      return v;
    },
    genesis: (path, v) => (path === '/status' ? { ...v, chain_id: 'quorveler-testnet-1' } : v),
    honest: (_, v) => v,
  };
  const server = createServer(async (req, res) => {
    const route = proxyRoute(req, res);
    if (!route) return;
    const { mode, path } = route;
    if (mode === 'old' && path.startsWith('/header/')) {
      res.setHeader('content-type', 'text/html');
      return res.end('<!doctype html><title>Not found</title>');
    }
    try {
      const r = await fetch(target + path);
      const text = await r.text();
      let out = text;
      if (modes[mode]) {
        // Every altered route's integers are safe ones (heights, times, small weights).
        out = JSON.stringify(modes[mode](path, JSON.parse(text)));
      }
      res.statusCode = r.status;
      res.setHeader('content-type', 'application/json');
      res.end(out);
    } catch (e) {
      res.statusCode = 502;
      res.end(JSON.stringify({ error: String(e) }));
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, close: () => server.close() };
}

/** Every write of the light record, as the trusted heights stored (an init script of the page). */
function recordWrites() {
  const heights = [];
  window.__lightWrites = heights;
  const set = Storage.prototype.setItem;
  Storage.prototype.setItem = function (k, v) {
    if (k === 'quorvel.light.v2') {
      for (const r of Object.values(JSON.parse(v))) heights.push(Number(/"height":(\d+)/.exec(r.trusted)?.[1]));
    }
    return set.call(this, k, v);
  };
}

/**
 * The page's light client: waits until no synchronisation runs, then runs
 * one (from nothing stored when `fresh`); its time and header count.
 */
const syncOnce = (page, fresh = false) => page.evaluate(async ([src, fresh]) => {
  const m = await import(src);
  while (m.lastSync().busy) await new Promise((r) => setTimeout(r, 20));
  if (fresh) {
    localStorage.removeItem('quorvel.light.v2');
    window.__lightWrites.length = 0;
  }
  const t0 = performance.now();
  await m.lcSync();
  return { ms: performance.now() - t0, fetched: m.lastSync().fetched, state: m.lastSync().view.state };
}, ['./wallet/mobile.js', fresh]);

describe('the light client', () => {
  let P;

  test('first use: block 1 pinned, the tip reached by bisection, each verified header stored at once; resumed after a reload', async (t) => {
    const ctx = await b.newContext({ viewport: { width: 1100, height: 900 } });
    await ctx.addInitScript(recordWrites);
    await ctx.addInitScript((a) => { try { localStorage.setItem('quorvel.api', a); } catch {} }, api.base);
    P = await ctx.newPage();
    P.dialogs = [];
    P.on('dialog', (d) => { P.dialogs.push(d.message()); void d.accept(); });
    await P.goto(`${web.base}/wallet.html`);
    await P.waitForSelector('#loading', { state: 'hidden' });
    // The first sync from a checkpoint: the record removed, then one synchronisation (median of three).
    const runs = [];
    for (let i = 0; i < 3; i++) runs.push(await syncOnce(P, true));
    for (const r of runs) assert.equal(r.state, 'ok');
    figures.first_sync_ms = Math.round(runs.map((r) => r.ms).sort((x, y) => x - y)[1]);
    figures.first_sync_blocks = tip - 1;
    figures.headers_fetched = runs[0].fetched;
    const writes = await P.evaluate(() => window.__lightWrites);
    assert.equal(writes[0], 1, 'block 1 pinned first');
    assert.equal(writes.at(-1), tip);
    assert.ok(writes.length > 2, `intermediate headers stored as they verified: ${writes}`);
    assert.deepEqual(writes, [...new Set(writes)].sort((x, y) => x - y), 'the trusted height only grows');
    const bound = 2 * Math.ceil(Math.log2(tip)) + 2;
    assert.ok(runs[0].fetched <= bound, `${runs[0].fetched} headers for ${tip - 1} blocks (at most ${bound})`);
    assert.ok(runs[0].fetched >= 2, 'the set changed too much to skip to the tip in one step');
    figures.log2_gap = Math.round(Math.log2(tip - 1) * 10) / 10;

    const card = await waitText(P, 'lc-status', new RegExp(`Block ${tip.toLocaleString()} verified on this device`));
    assert.match(card, /3 validators, followed from the checkpoint/);
    assert.match(card, /Node's tip: matches what this browser verified/);
    assert.match(card, /Checkpoint: block 1, pinned from this node on first use/);
    assert.match(card, /Network: not built into this app: genesis trusted on first use, trusting period from the node \(capped\)/);
    assert.match(card, /Balance: unlock or open a wallet to prove its balance/);
    // Block 1 was the node's word: no "✓".
    assert.equal(await P.textContent('#verified'), `verified · block ${tip.toLocaleString()} · chain trusted on first use`);

    // A wallet of the account above 2^53 units: its balance proven to the unit.
    await P.setInputFiles('#file', rich.key);
    await P.fill('#pw3', PW);
    await P.click('#import');
    await P.waitForSelector('#dash', { state: 'visible', timeout: 20_000 });
    const units = BigInt((await api.get('/account/' + rich.hex)).balance_units);
    assert.ok(units > 2n ** 53n);
    await syncOnce(P);
    const whole = (units / COIN).toLocaleString('en-US');
    const frac = (units % COIN).toString().padStart(8, '0').replace(/0+$/, '');
    assert.ok((await P.textContent('#lc-status')).includes('Balance proven against a chain this device trusted on first use: ' +
      `${whole}.${frac} QVLR at block ${tip.toLocaleString('en-US')} (`), await P.textContent('#lc-status'));
    const proven = await P.evaluate(async ([src, hex]) => String((await (await import(src)).proveAccount(hex)).balance),
      ['./wallet/mobile.js', rich.hex]);
    assert.equal(proven, units.toString(), 'exact, past 2^53');
    // A balance proof once the header is held: the proof's fetch and its check (median of five).
    figures.balance_proof_ms = await P.evaluate(async ([src, hex]) => {
      const m = await import(src);
      const ms = [];
      for (let i = 0; i < 5; i++) {
        const t0 = performance.now();
        await m.proveAccount(hex);
        ms.push(performance.now() - t0);
      }
      return Math.round(ms.sort((x, y) => x - y)[2] * 10) / 10;
    }, ['./wallet/mobile.js', rich.hex]);
    assert.ok(figures.balance_proof_ms <= 50, `a balance proof took ${figures.balance_proof_ms} ms`);
    // A name proven against the same header; a free one proven free.
    const names = await P.evaluate(async (src) => {
      const m = await import(src);
      const { QuorvelerAPI: API } = window;
      const taken = await API.get('/name/lightrich');
      const free = await API.get('/name/nobodyhere');
      return [await m.proveName('lightrich', taken.proof), await m.proveName('nobodyhere', free.proof)];
    }, './wallet/mobile.js');
    assert.deepEqual(names, [rich.hex, '']);

    // After a reload the page resumes from what it stored: nothing pinned again, only the tip read.
    await P.evaluate(() => { window.__lightWrites.length = 0; });
    await P.reload();
    await P.waitForSelector('#locked', { state: 'visible' });
    const again = await syncOnce(P);
    assert.equal(again.fetched, 1);
    const rec = await P.evaluate((a) => JSON.parse(localStorage.getItem('quorvel.light.v2'))[a], api.base);
    assert.deepEqual(rec.checkpoint, { height: 1, hash: blockHashes[1], how: 'first use' });
    assert.match(rec.trusted, new RegExp(`"height":${tip},`));
    assert.deepEqual(await P.evaluate(() => window.__lightWrites), [], 'no header pinned or verified again');
  });

  test('the checkpoint form: a wrong hash is not accepted and leaves the record; a right one is trusted', async (t) => {
    if (!P) return t.skip('needs the synced page');
    const before = await P.evaluate((a) => localStorage.getItem('quorvel.light.v2'), api.base);
    await P.click('#lc details summary');
    await P.fill('#lc-height', '2');
    await P.fill('#lc-hash', 'zz');
    await P.click('#lc-trust');
    assert.equal(await waitText(P, 'lc-form-msg', /\S/), 'Enter a block number and a 64-character hash.');
    await P.fill('#lc-hash', blockHashes[3].toUpperCase());
    await P.click('#lc-trust');
    assert.equal(await waitText(P, 'lc-form-msg', /Not accepted/), 'Not accepted: header does not match the trusted checkpoint hash');
    assert.equal(await P.evaluate(() => localStorage.getItem('quorvel.light.v2')), before, 'the old record put back');
    await P.fill('#lc-height', '5');
    await P.fill('#lc-hash', blockHashes[5]);
    await P.click('#lc-trust');
    await waitText(P, 'lc-form-msg', /^Checkpoint trusted\. Verifying from block 5…$/);
    await waitText(P, 'lc-status', /Checkpoint: block 5, entered by you/);
    assert.match(await P.textContent('#lc-status'), new RegExp(`Block ${tip.toLocaleString()} verified on this device`));
    // A checkpoint the user entered anchors what follows from it.
    assert.equal(await waitText(P, 'verified', /✓/), `✓ verified · block ${tip.toLocaleString()}`);
  });

  const refusals = [
    ['a forged header', 'forged', /^Verification failed/, () => new RegExp(`block ${tip}: commit is for a different block`)],
    ['a known chain id with another genesis', 'genesis', /^Can't verify: different chain/,
      () => /This node says it is on quorveler-testnet-1, but its genesis is not the one built into this app for that network\./],
    ['a node that serves no light-client data', 'old', /^Verification failed/,
      () => /this node doesn't serve light-client data \(no \/header endpoint\)\. It runs an older version; use an upgraded node\./],
  ];
  for (const [what, mode, title, detail] of refusals) {
    test(`refused: ${what}`, async (t) => {
      if (!P) return t.skip('needs the synced page');
      const page = await walletPage(b, web, `${proxy.base}/${mode}`);
      const text = await waitText(page, 'lc-status', title);
      assert.match(text, detail());
      assert.match(await page.textContent('#verified'), /^(verification failed|not verified)$/);
      assert.equal(await page.evaluate((a) => JSON.parse(localStorage.getItem('quorvel.light.v2') ?? '{}')[a]?.checkpoint?.height ?? null,
        `${proxy.base}/${mode}`), mode === 'forged' ? 1 : null, 'only the honest block 1 is kept');
      await page.context().close();
    });
  }

  test('refused: a proof of another state root (balance and name unproven)', async (t) => {
    if (!P) return t.skip('needs the synced page');
    const page = await walletPage(b, web, `${proxy.base}/root`);
    await waitText(page, 'lc-status', /verified on this device/);
    const got = await page.evaluate(async ([src, hex]) => {
      const m = await import(src);
      const out = [];
      for (const f of [() => m.proveAccount(hex), async () => m.proveName('lightrich',
        (await window.QuorvelerAPI.get('/proof/name/lightrich')))]) {
        try {
          out.push('proved ' + String(await f()));
        } catch (e) {
          out.push(e.message);
        }
      }
      return out;
    }, ['./wallet/mobile.js', rich.hex]);
    assert.deepEqual(got, ['the proof is for another state root', 'the proof is for another state root']);
    await page.context().close();
  });

  test('refused: an expired trusted state (the page\'s clock past the trusting period)', async (t) => {
    if (!P) return t.skip('needs the synced page');
    const period = Math.floor((await api.get('/status')).params.unbonding_ms * 2 / 3);
    const ctx = await b.newContext();
    await ctx.addInitScript((a) => { try { localStorage.setItem('quorvel.api', a); } catch {} }, api.base);
    const page = await ctx.newPage();
    await page.clock.install({ time: Date.now() + period + 60_000 });
    await page.goto(`${web.base}/wallet.html`);
    await page.waitForSelector('#loading', { state: 'hidden' });
    const text = await waitText(page, 'lc-status', /^Can't verify: your checkpoint is too old/);
    assert.match(text, /Your last verified block is older than the trusting period \(two-thirds of the unbonding time\)\./);
    assert.equal(await page.textContent('#verified'), 'not verified');
    await page.context().close();
  });

  test('the alert poll\'s load with 20 watched accounts, and a 21st not watched', async (t) => {
    if (!P) return t.skip('needs the synced page');
    const ctx = await b.newContext();
    await ctx.addInitScript((a) => { try { localStorage.setItem('quorvel.api', a); } catch {} }, api.base);
    const page = await ctx.newPage();
    page.on('dialog', (d) => void d.accept());
    await page.clock.install();
    await page.goto(`${web.base}/wallet.html`);
    await page.waitForSelector('#loading', { state: 'hidden' });
    await page.setInputFiles('#file', rich.key);
    await page.fill('#pw3', PW);
    await page.click('#import');
    await page.waitForSelector('#dash', { state: 'visible', timeout: 20_000 });
    for (let i = 0; i < 21; i++) {
      const key = join(tmp.dir, `w${i}.key.json`);
      cli('keygen', '--alg', 'ml-dsa-44', '--out', key);
      await page.fill('#watch-addr', cli('address', '--key', key).trim().split('\n').pop());
      await page.click('#watch-go');
    }
    assert.equal(await page.locator('#watch-list .item').count(), 20, 'a 21st is not added');
    await page.click('#lock');
    await page.waitForSelector('#locked', { state: 'visible' });
    // A minute of the page's clock, locked (the wallet's own refresh stops): only the alert poll reads accounts.
    // The clock stands still but for that minute, so no other tick falls into it.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1_000));
    await page.waitForTimeout(1_000);
    const reads = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/account/')) reads.push(r.url()); });
    await page.clock.runFor(60_000);
    await eventually(async () => reads.length >= 84, 'the minute\'s account reads', 20_000);
    await page.waitForTimeout(500);
    figures.alert_poll_requests_per_min = reads.length;
    assert.equal(reads.length, 4 * 21, 'one read of each of the 21 accounts every 15 s');
    await ctx.close();
  });

  test('no request left loopback and no page logged a content-policy violation or an error', (t) => {
    assert.deepEqual(b.blocked, []);
    assert.deepEqual(b.violations, []);
    assert.deepEqual(b.errors, []);
  });
});
