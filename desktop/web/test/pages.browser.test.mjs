// The explorer and the information pages in Chromium, against a real
// one-validator node (a block at least every second) served by the
// loopback web server: the explorer's stats, blocks and validators filling
// in and moving, its formats, its lookups and faucet, its failures; every
// page loading with no policy violation, console error or request outside
// loopback, and every internal link resolving; the three page scripts.
// QVL_SCREENSHOTS=folder writes a screenshot of each page.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { cli, eventually, freePort, startAll, startBrowser, startChain, startWeb, tempDir } from './harness.mjs';

// The thirteen pages, and the files a page asks for that may be missing
// (the checksum list until a release is published): one list for this test
// and the desktop window's (desktop/tests/app_window).
const LIST = JSON.parse(readFileSync(new URL('./pages.json', import.meta.url), 'utf8'));
const PAGES = /** @type {string[]} */ (LIST.pages);
const SHOTS = process.env.QVL_SCREENSHOTS;
const XSS = '<img src=x onerror="window.__pwned=1">';
const figures = {};

let web, chain, b, tmp;
// Files that a page asks for and that may be missing: those of the list.
// Chromium logs each miss as a console error.
const mayMiss = [.../** @type {string[]} */ (LIST.may_miss)];
before(async () => {
  tmp = tempDir();
  [web, chain, b] = await startAll(startWeb(), startChain(tmp.dir, { heartbeatMs: 1000 }), startBrowser());
});
after(async () => {
  if (Object.keys(figures).length) console.log('# figures ' + JSON.stringify(figures));
  await b?.close();
  await Promise.all([web?.close(), chain?.close()]);
  tmp?.remove();
});

/**
 * A page in a context of its own whose node base is `api`; its console
 * errors go to `errors` when given. Opening a page costs Chromium a new
 * renderer (a second or more on a loaded machine), so a test that only
 * reads pages goes from one to the next with `visit`.
 */
async function blank({ api = chain.base, storage = {}, errors = null } = {}) {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 900 } });
  await ctx.addInitScript(([base, items]) => {
    try {
      localStorage.setItem('quorvel.api', base);
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    } catch {}
  }, [api, storage]);
  const page = await ctx.newPage();
  page.on('console', (m) => {
    if (m.type() !== 'error' || !errors) return;
    const at = m.location().url;
    if (/^Failed to load resource: the server responded with a status of 404/.test(m.text()) &&
        mayMiss.includes(new URL(at, web.base).pathname)) return;
    errors.push(`${page.url()}: ${m.text()} (${at})`);
  });
  return page;
}

async function visit(page, path) {
  const res = await page.goto(`${web.base}/${path}`);
  assert.equal(res?.status(), 200, path);
  await page.waitForSelector('footer.site-footer');
  return page;
}

const open = async (path, options) => visit(await blank(options), path);

async function shot(page, name) {
  if (!SHOTS) return;
  writeFileSync(join(SHOTS, name), await page.screenshot({ fullPage: false }));
}

const text = (page, sel) => page.textContent(sel).then((t) => (t ?? '').trim());
const faucetCli = (...args) => cli(...args, '--rpc', chain.base);

describe('the explorer', () => {
  let page;
  before(async () => { page = await open('explorer.html'); });
  after(async () => { await page?.context().close(); });

  test('stats, blocks and validators fill in and move; the node is asked 90 times a minute', async () => {
    await page.waitForFunction(() => document.getElementById('conn').textContent === 'connected · quorveler-localnet');
    assert.equal(await page.getAttribute('#conn .dot', 'class'), 'dot on');
    const status = await chain.get('/status');
    assert.equal(await text(page, '#s-vals'), '1');
    assert.equal(await text(page, '#s-peers'), '0');
    assert.equal(await text(page, '#s-fee'), `${status.base_fee_per_byte} units/byte`);
    assert.match(await text(page, '#s-circ'), /^1,010,0\d\d(\.\d{1,4})?$/);
    assert.match(await text(page, '#s-res'), /^[\d,]+(\.\d{1,4})?$/);
    assert.match(await text(page, '#s-age'), /^\d+s ago$/);
    await eventually(async () => (await page.$$('#blocks tr td:first-child')).length >= 2, 'two blocks listed');
    const first = async () => Number((await text(page, '#blocks tr:first-child td:first-child')).replace(/,/g, ''));
    const signed = async () => Number((await text(page, '#vals tr:first-child td:nth-child(4)')).replace(/,/g, ''));
    const [h0, s0, height0] = [await first(), await signed(), Number((await text(page, '#s-height')).replace(/,/g, ''))];
    assert.ok(await page.isVisible('#vals .tag.live'));
    assert.match(await text(page, '#vals tr:first-child td:nth-child(3)'), /^100\.00%$/);
    assert.match(await text(page, '#vals tr:first-child td:first-child'), /^tqvlr1\S{4}…\S{6}$/);
    assert.match(await page.getAttribute('#blocks tr:first-child td:nth-child(7) span', 'title'), /^[0-9a-f]{64}$/);
    assert.match(await text(page, '#blocks tr:first-child td:nth-child(7)'), /^[0-9a-f]{10}…[0-9a-f]{6}$/);

    // Requests to the node over 12 s of polling (six refreshes), and the
    // tables moving meanwhile. The rate is taken between the first and the
    // last refresh seen, so that where the window falls does not count.
    const seen = [];
    const count = (r) => { if (r.url().startsWith(chain.base)) seen.push({ url: r.url(), at: Date.now() }); };
    page.on('request', count);
    await new Promise((r) => setTimeout(r, 12_000));
    page.off('request', count);
    const refreshes = seen.filter((r) => new URL(r.url).pathname === '/status');
    const span = refreshes.at(-1).at - refreshes[0].at;
    figures.explorer_requests_per_minute = Math.round((((refreshes.length - 1) * seen.length) / refreshes.length) *
      (60_000 / span));
    assert.ok(figures.explorer_requests_per_minute >= 85 && figures.explorer_requests_per_minute <= 95,
      `${figures.explorer_requests_per_minute} requests a minute`);
    assert.deepEqual([...new Set(seen.map((r) => new URL(r.url).pathname + new URL(r.url).search))].sort(),
      ['/blocks/recent?n=12', '/status', '/validators']);
    assert.ok(await first() > h0, 'the newest block moved up');
    assert.ok(await signed() > s0, 'signed blocks rose');
    assert.ok(Number((await text(page, '#s-height')).replace(/,/g, '')) > height0, 'the height rose');
    await shot(page, 'explorer.png');
  });

  test('the formats: 12.5 and 0.1234 coins, 59 seconds and 2 minutes ago, peers missing as "?"', async () => {
    const ctx = page.context();
    await ctx.route(`${chain.base}/**`, async (route) => {
      const u = new URL(route.request().url());
      const res = await route.fetch();
      const body = await res.json();
      if (u.pathname === '/status') delete body.peers;
      if (u.pathname === '/blocks/recent') {
        body.blocks = [{ ...body.blocks[0], time_ms: Date.now() - 59_000 }, { ...body.blocks[0], time_ms: Date.now() - 90_000 },
          { ...body.blocks[0], time_ms: 'soon' }];
      }
      if (u.pathname === '/validators') {
        body.validators = [{ ...body.validators[0], stake: '12.50000000', rewards_earned: '0.123456789' }];
      }
      await route.fulfill({ response: res, json: body });
    });
    await page.waitForFunction(() => document.getElementById('s-peers').textContent === '?');
    await eventually(async () => (await text(page, '#blocks tr:nth-child(3) td:nth-child(2)')) === '?', 'the faked blocks');
    const ages = await page.$$eval('#blocks tr td:nth-child(2)', (tds) => tds.map((t) => t.textContent));
    assert.equal(ages[0], '59s ago');
    assert.equal(ages[1], '2m ago');
    assert.equal(await text(page, '#vals tr:first-child td:nth-child(2)'), '12.5');
    assert.equal(await text(page, '#vals tr:first-child td:nth-child(6)'), '0.1234');
    await ctx.unroute(`${chain.base}/**`);
    await page.waitForFunction(() => document.getElementById('s-peers').textContent === '0');
  });

  test('a hostile node: its texts are shown as text and no script of its runs', async () => {
    const ctx = page.context();
    await ctx.route(`${chain.base}/validators`, (route) => route.fulfill({ json: { validators: [
      { display: XSS, stake: XSS, voting_power_pct: XSS, signed_blocks: XSS, uptime_pct: XSS, rewards_earned: XSS,
        active: XSS, jailed: XSS }] } }));
    await eventually(async () => (await page.getAttribute('#vals tr:first-child td:first-child span', 'title')) === XSS,
      'the hostile validator');
    assert.equal(await page.$('#vals img'), null);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await text(page, '#vals tr:first-child td:last-child'), 'inactive');
    await ctx.unroute(`${chain.base}/validators`);
  });

  test('lookup by address, by @name and by block height; the faucet; errors in the output', async () => {
    const faucetAddr = cli('address', '--key', chain.faucetKey).trim();
    faucetCli('name-register', '--key', chain.faucetKey, '--name', 'faucet1');
    await eventually(async () => (await chain.get('/name/faucet1')).address, 'the name registered');
    const lookup = async (q) => {
      await page.fill('#addr', q);
      await page.press('#addr', 'Enter');
      await page.waitForFunction(() => !/Looking up/.test(document.getElementById('acct-out').textContent));
      return text(page, '#acct-out');
    };
    const out = await lookup(faucetAddr);
    assert.match(out, /^tqvlr1\S{4}…\S{6} · @faucet1Balance[\d,.]+Nonce\d+Key on-chainyes \(ml-dsa44\)ProtectionnonePending actions0\{/);
    assert.equal(await page.getAttribute('#acct-out h3 span', 'title'), faucetAddr);
    const shown = JSON.parse(await text(page, '#acct-out pre'));
    assert.equal(shown.display, faucetAddr);

    assert.match(await lookup('@Faucet1'), / · @faucet1Balance/);
    await shot(page, 'explorer-lookup.png');
    assert.equal(await page.getAttribute('#acct-out h3 span', 'title'), faucetAddr);
    assert.equal(await lookup('@nobody42'), 'Error: @nobody42 is not registered');
    assert.match(await lookup('@x'), /^Error: a name has 3 to 20 characters$/);

    const h1 = await chain.get('/header/1');
    const block = await lookup('1');
    assert.match(block, /^Block 1Age\d+[sm] agoProposer\S+Signatures1Hash\S+\{/);
    assert.equal(await page.getAttribute('#acct-out .stat:nth-child(4) span', 'title'), h1.hash);
    assert.match(await lookup('999999999'), /^Error: /);

    // Typed text reaches the URL path only encoded.
    const asked = [];
    const rec = (r) => { if (r.url().startsWith(chain.base + '/account/')) asked.push(r.url()); };
    page.on('request', rec);
    assert.match(await lookup('../status?x=1#y'), /^Error: /);
    page.off('request', rec);
    assert.deepEqual(asked, [`${chain.base}/account/..%2Fstatus%3Fx%3D1%23y`]);

    // The faucet: an empty field asks for an address; a new one gets 1,000 coins and is looked up after 4 s.
    await page.fill('#addr', '');
    await page.click('#faucet');
    assert.equal(await text(page, '#acct-out'), 'Paste your address first (quorveler-node address --key me.key.json).');
    const fresh = cli('keygen', '--out', join(tmp.dir, 'fresh.json')).match(/address (tqvlr1\S+)/)[1];
    await page.fill('#addr', fresh);
    await page.click('#faucet');
    await page.waitForFunction(() => /^Sent\. Transaction [0-9a-f]{16}… will be final in a few seconds\.$/
      .test(document.getElementById('acct-out').textContent));
    await page.waitForFunction(() => /Balance1,000Nonce/.test(document.getElementById('acct-out').textContent),
      undefined, { timeout: 15_000 });
    await page.fill('#addr', 'not-an-address');
    await page.click('#faucet');
    await page.waitForFunction(() => /^Faucet: /.test(document.getElementById('acct-out').textContent));
  });

  test('an unreachable node is named in red with the command that starts one; the page goes on polling', async () => {
    const dead = `http://127.0.0.1:${await freePort()}`;
    await page.fill('#api', dead + '/');
    await page.dispatchEvent('#api', 'change');
    assert.equal(await page.inputValue('#api'), dead);
    await page.waitForFunction((d) => document.getElementById('conn').textContent ===
      `node not reachable at ${d}. Start it with make run`, dead);
    assert.equal(await page.getAttribute('#conn', 'class'), 'conn bad');
    assert.equal(await page.evaluate(() => localStorage.getItem('quorvel.api')), dead);
    await page.fill('#api', chain.base);
    await page.dispatchEvent('#api', 'change');
    await page.waitForFunction(() => document.getElementById('conn').textContent.startsWith('connected · '));
    // A node whose /status fails the checks is named by the check.
    await page.context().route(`${chain.base}/status`, (route) => route.fulfill({ json: { chain_id: 'x', height: -1 } }));
    await page.waitForFunction(() => /The node sent an invalid \/status \(genesis_hash\)/
      .test(document.getElementById('conn').textContent));
    await page.context().unroute(`${chain.base}/status`);
    await page.waitForFunction(() => document.getElementById('conn').textContent.startsWith('connected · '));
  });
});

describe('the information pages', () => {
  test('all thirteen pages load with no policy violation, console error or request outside loopback', async () => {
    const links = new Set();
    const pages = PAGES;
    const consoleErrors = [];
    const page = await blank({ errors: consoleErrors });
    for (const p of pages) {
      await visit(page, p);
      if (p === 'wallet.html') await page.waitForSelector('#loading', { state: 'hidden', timeout: 20_000 });
      await page.waitForTimeout(300);
      for (const href of await page.$$eval('a[href]', (as) => as.map((a) => /** @type {HTMLAnchorElement} */ (a).href))) {
        if (href.startsWith(web.base)) links.add(href);
      }
      if (p !== 'explorer.html') await shot(page, `page-${p.replace('.html', '')}.png`);
    }
    await page.context().close();
    assert.deepEqual(b.violations, []);
    assert.deepEqual(b.errors, []);
    assert.deepEqual(consoleErrors, []);
    assert.deepEqual(b.blocked, []);

    // Every internal link names a served page, and every fragment an element of it.
    const html = new Map();
    const bad = [];
    for (const href of links) {
      const u = new URL(href);
      const path = u.pathname === '/' ? '/index.html' : u.pathname;
      if (!html.has(path)) {
        const r = await fetch(web.base + path);
        html.set(path, r.status === 200 ? await r.text() : null);
      }
      const body = html.get(path);
      if (body === null) bad.push(`${href}: not served`);
      else if (u.hash && !body.includes(`id="${decodeURIComponent(u.hash.slice(1))}"`)) bad.push(`${href}: no such anchor`);
    }
    assert.deepEqual(bad, []);
    assert.ok(links.size > 40, `${links.size} links`);
    figures.internal_links = links.size;
  });

  test('the home page shows the height, or "offline"', async () => {
    const page = await open('index.html');
    await page.waitForFunction(() => /^[\d,]+$/.test(document.getElementById('st-height').textContent));
    await page.route(`${chain.base}/status`, (r) => r.abort('connectionrefused'));
    await visit(page, 'index.html');
    await page.waitForFunction(() => document.getElementById('st-height').textContent === 'offline');
    await page.context().close();
  });

  test('the get page: the wallet\'s address, the faucet, and its messages', async () => {
    // No wallet record, then one that does not parse: an empty field that asks for an address.
    const page = await blank();
    for (const record of [null, '{not json']) {
      if (record) await page.evaluate((r) => localStorage.setItem('quorvel.wallet.v1', r), record);
      await visit(page, 'get.html');
      assert.equal(await page.inputValue('#addr'), '');
      await page.click('#faucet');
      assert.equal(await text(page, '#out'), 'Enter your address, or create a wallet first.');
      assert.equal(await page.getAttribute('#out a', 'href'), 'wallet.html');
    }

    const fresh = cli('keygen', '--out', join(tmp.dir, 'get.json')).match(/address (tqvlr1\S+)/)[1];
    await page.evaluate((r) => localStorage.setItem('quorvel.wallet.v1', r), JSON.stringify({ address: fresh }));
    await visit(page, 'get.html');
    assert.equal(await page.inputValue('#addr'), fresh);
    await page.click('#faucet');
    await page.waitForFunction(() => /^Sent\. 1,000 test Quorveler arrive in a few seconds\. [0-9a-f]{16}…$/
      .test(document.getElementById('out').textContent));
    assert.equal(await page.getAttribute('#out', 'class'), 'msg ok');
    await eventually(async () => (await chain.get(`/account/${fresh}`)).balance === '1000.00000000', 'the grant');
    await page.fill('#addr', 'x/../y');
    await page.click('#faucet');
    await page.waitForFunction(() => /^Faucet: /.test(document.getElementById('out').textContent));
    assert.equal(await page.getAttribute('#out', 'class'), 'msg bad');
    await page.context().close();
  });

  test('inside the app, the explorer\'s and the get page\'s faucet go through the app\'s faucet command', async () => {
    // The desktop window's globals: the overlay's base and the bridge, here a stand-in that records its calls
    // and answers as the app passes on the faucet's answer. The page's node (the app's own) has no faucet.
    const page = await blank();
    await page.context().addInitScript(([api]) => {
      const w = /** @type {any} */ (window);
      w.__QUORVELER_DESKTOP__ = { api };
      w.__calls = [];
      w.__quorvelerInvoke = (command, args) => {
        w.__calls.push({ command, args });
        return Promise.resolve(command === 'faucet' ? { tx_hash: 'ab'.repeat(32) } : null);
      };
    }, [chain.base]);
    const posted = [];
    page.on('request', (r) => { if (r.url().includes('/faucet/')) posted.push(r.url()); });
    const fresh = cli('keygen', '--out', join(tmp.dir, 'app.json')).match(/address (tqvlr1\S+)/)[1];
    await visit(page, 'explorer.html');
    await page.fill('#addr', fresh);
    await page.click('#faucet');
    await page.waitForFunction(() => /^Sent\. Transaction abababababababab… will be final/.test(
      document.getElementById('acct-out').textContent));
    const calls = () => page.evaluate(() => /** @type {any} */ (window).__calls);
    assert.deepEqual(await calls(), [{ command: 'faucet', args: { address: fresh } }]);
    await visit(page, 'get.html');
    await page.fill('#addr', fresh);
    await page.click('#faucet');
    await page.waitForFunction(() => /^Sent\. 1,000 test Quorveler arrive in a few seconds\. abababababababab…$/.test(
      document.getElementById('out').textContent));
    assert.deepEqual(await calls(), [{ command: 'faucet', args: { address: fresh } }]);
    assert.deepEqual(posted, [], 'no faucet request to the page\'s node');
    await page.context().close();
  });

  test('each page says what is true where it runs: a computer\'s browser, a phone\'s, the app\'s window', async () => {
    const PHONE = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0 Mobile Safari/537.36';
    const cases = [
      ['computer', {}, { here: 'this browser', nav: true, notif: /^(Turn on notifications|Notifications are blocked in this browser's settings\.)$/,
        install: "Adds the wallet to this computer's apps. Opens in its own window and works offline." }],
      ['phone', { userAgent: PHONE }, { here: 'this browser', nav: true,
        notif: /^(Turn on phone notifications|Notifications are blocked in this browser's settings\.)$/,
        install: 'Adds an icon to your home screen. Opens full-screen and works offline.' }],
      // The app's window as its overlay line leaves it: the global set before any page script runs.
      ['app', { desktop: true }, { here: 'this app', nav: false,
        notif: /^Alerts show here and in the banner at the top while the app is open\.$/, install: '' }],
    ];
    for (const [what, o, want] of cases) {
      const ctx = await b.newContext({ viewport: { width: 1280, height: 900 }, ...(o.userAgent ? { userAgent: o.userAgent } : {}) });
      await ctx.addInitScript(([api, desktop]) => {
        try { localStorage.setItem('quorvel.api', api); } catch {}
        if (desktop) /** @type {any} */ (window).__QUORVELER_DESKTOP__ = { api };
      }, [chain.base, Boolean(o.desktop)]);
      const page = await ctx.newPage();
      await visit(page, 'wallet.html');
      await page.waitForSelector('#loading', { state: 'hidden', timeout: 20_000 });
      assert.deepEqual(await page.$$eval('[data-here]', (es) => [...new Set(es.map((e) => e.textContent))]), [want.here], what);
      assert.equal(await text(page, '#forget'), `Remove from ${want.here}`, what);
      assert.equal(await page.locator('.site-nav a', { hasText: 'Download wallet' }).count(), want.nav ? 1 : 0, what);
      await page.waitForFunction(() => document.getElementById('notif-state').textContent !== '');
      assert.match(await text(page, '#notif-state'), want.notif, what);
      // The browser's install offer, as Chromium makes it when the page may be installed.
      await page.evaluate(() => window.dispatchEvent(Object.assign(new Event('beforeinstallprompt', { cancelable: true }),
        { prompt: async () => {}, userChoice: Promise.resolve({ outcome: 'dismissed' }) })));
      assert.equal(await page.$eval('#install-box', (e) => e.querySelector('p')?.textContent ?? ''), want.install, what);
      assert.equal(await page.getByLabel('Watch another account: its address').count(), 1, 'the watch field has its label');
      await ctx.close();
    }
  });

  test('the download page: no SHA256SUMS, or an HTML answer, gives no table; names are text', async () => {
    const rows = (page) => page.$$eval('#sums tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    const none = [['No files are published yet.']];
    assert.equal((await fetch(`${web.base}/downloads/SHA256SUMS`)).status, 404);
    const page = await blank();
    const sums = `${web.base}/downloads/SHA256SUMS`;
    for (const [type, body, expected] of [
      [null, null, none],
      ['text/html', '<!doctype html><title>x</title>\n<p>hi</p>', none],
      ['text/plain', `${'ab'.repeat(32)}  Quorveler-0.1.0.dmg\n\n${'cd'.repeat(31)}<z>  ${XSS}.zip\n`,
        [['Quorveler-0.1.0.dmg', 'ab'.repeat(32)], [`${XSS}.zip`, 'cd'.repeat(31)]]],
    ]) {
      await page.unroute(sums);
      if (type) await page.route(sums, (r) => r.fulfill({ contentType: type, body }));
      const answered = page.waitForResponse(sums);
      await visit(page, 'download.html');
      await (await answered).finished();
      // The script reads the answer's text, then fills the table.
      await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
      assert.deepEqual(await rows(page), expected, String(type));
      assert.equal(await page.$('#sums img'), null);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    }
    await page.context().close();
  });
});

test('no request left loopback and no page broke the policy', () => {
  assert.deepEqual(b.blocked, []);
  assert.deepEqual(b.violations, []);
  assert.deepEqual(b.errors, []);
});
