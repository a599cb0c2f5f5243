// The desktop overlay in Chromium over the served pages (their content
// policy included), injected as the app injects it (the API base's line,
// then desktop/web/overlay/overlay.js) after a fake desktop bridge that
// answers `desktop_status` with the fixtures below and records every call.
// The page's clock is Playwright's, paused: each `poll()` lets exactly one
// 2-second status tick happen.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { freePort, startAll, startBrowser, startWeb } from './harness.mjs';

const OVERLAY = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../overlay/overlay.js'), 'utf8');
const XSS = '<img src=x onerror="window.__pwned=1">';
const G = 'ab'.repeat(32);

/** What `injected_text` of desktop/src/main/overlay.h writes. @param {string} api */
const injected = (api) => `window.__QUORVELER_DESKTOP__ = { api: ${JSON.stringify(api)} };\n${OVERLAY}`;

/** A `desktop_status` answer: a node in sync at height 1234 with two peers; `status`, `earn` override members. */
function fixture({ status = {}, earn = {}, ...rest } = {}) {
  return {
    status: {
      phase: 'running', restarts: 0, last_exit: null, setup_error: null, api_base: 'http://127.0.0.1:40001',
      p2p_port: 26656, network_name: 'Quorveler testnet', expected_chain_id: 'quorveler-testnet-2', api_ok: true,
      chain_id: 'quorveler-testnet-2', genesis_hash: G, matches: true, height: 1234, network_height: 1235, peers: 2,
      synced: true, validator: null, validator_key_address: null, validator_enabled: false, lock_problem: null,
      sleep_prevented: false, ...status,
    },
    earn: { running: false, done: false, error: null, steps: [], ...earn },
    settings: { keep_running_bg: true, prevent_sleep: false, validator_enabled: false },
    autostart: false, data_dir: '/home/u/.local/share/quorveler', log_file: '/home/u/.local/share/quorveler/logs/node.log',
    machine_lock: '/var/lib/quorveler/validator.lock', version: '0.1.0', ...rest,
  };
}

/** The user's validator as `desktop_status` carries it. */
const validator = (over = {}) => ({
  address: 'tqvlr1validatoraddress', on_chain: true, active: true, jailed: false, stake: '1000.00000000',
  signed_blocks: 12345, uptime_pct: '99.5', rewards_earned: '12.34567891', voting_power_pct: '25', since_height: 10,
  slashed: '0', balance: '5000.5', ...over,
});

// The fake bridge, in every frame before the overlay: answers from
// window.__fixture, fails a command named in window.__reject with its text,
// answers other commands from window.__answers (null by default).
function fakeBridge(initial) {
  const w = /** @type {any} */ (window);
  w.__calls = [];
  w.__reject = {};
  w.__answers = {};
  w.__fixture = initial;
  w.__quorvelerInvoke = (command, args) => {
    w.__calls.push({ command, args });
    if (command in w.__reject) return Promise.reject(w.__reject[command]);
    if (command === 'desktop_status') {
      return w.__fixture ? Promise.resolve(JSON.parse(JSON.stringify(w.__fixture))) : Promise.reject('no status yet');
    }
    return Promise.resolve(command in w.__answers ? w.__answers[command] : null);
  };
}

let web, b, api;
before(async () => {
  [web, b] = await startAll(startWeb(), startBrowser());
  api = `http://127.0.0.1:${await freePort()}`;
});
after(async () => {
  await shared?.ctx.close();
  await b?.close();
  await web?.close();
});

const VIEWPORT = { width: 1100, height: 800 };
/** @type {{ctx: import('playwright-core').BrowserContext, page: import('playwright-core').Page, alerts: string[]} | undefined} */
let shared;

/**
 * A page with the fake bridge and the overlay (`times` injections, or with
 * no bridge at all), its clock paused, at `path`; `alerts` collects every
 * alert's text. With the default options it is one page of one context,
 * loaded afresh (a new page costs Chromium a new process); `own` asks for a
 * context of its own. `close()` ends what was made for the caller alone.
 */
async function open(path = 'index.html', { own = false, bridge = true, times = 1, base = api, extra = undefined } = {}) {
  const alone = own || !bridge || times !== 1 || base !== api || extra;
  let got = alone ? undefined : shared;
  if (!got) {
    const ctx = await b.newContext({ locale: 'en-US', viewport: VIEWPORT });
    await ctx.clock.install();
    await ctx.clock.pauseAt(Date.now() + 1000);
    if (bridge) await ctx.addInitScript(fakeBridge, fixture());
    for (let i = 0; i < times; i++) await ctx.addInitScript({ content: base === null ? OVERLAY : injected(base) });
    if (extra) await ctx.addInitScript(extra);
    const page = await ctx.newPage();
    const alerts = [];
    page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss().catch(() => {}); });
    got = { ctx, page, alerts };
    if (!alone) shared = got;
  }
  const { ctx, page, alerts } = got;
  alerts.length = 0;
  await page.setViewportSize(VIEWPORT);
  await page.goto(`${web.base}/${path}`);
  await page.waitForSelector('#qvd-bar');
  await settle(page);
  return { ctx, page, alerts, close: () => (alone ? ctx.close() : Promise.resolve()) };
}

/** Lets the page's pending bridge answers arrive. @param {import('playwright-core').Page} page */
const settle = (page) => page.evaluate(() => new Promise((r) => queueMicrotask(() => queueMicrotask(r))));

/** One status tick with `next` as the answer. @param {import('playwright-core').Page} page */
async function poll(page, next) {
  if (next !== undefined) await page.evaluate((f) => { /** @type {any} */ (window).__fixture = f; }, next);
  await page.clock.runFor(2000);
  await settle(page);
}

/** @param {import('playwright-core').Page} page */
const bar = (page) => page.evaluate(() => {
  const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));
  return { dot: $('qvd-dot').className, node: $('qvd-node').textContent, tip: $('qvd-node').title,
    net: $('qvd-net').textContent, netBad: $('qvd-net').classList.contains('qvd-bad'), val: $('qvd-val').textContent,
    valWarn: $('qvd-val').classList.contains('qvd-warn') };
});

/** @param {import('playwright-core').Page} page */
const calls = (page) => page.evaluate(() => /** @type {any} */ (window).__calls);

describe('status bar', () => {
  test('each state of the node gives its text and dot, first matching rule first', async () => {
    const { page, close } = await open();
    const cases = [
      [{ setup_error: XSS, phase: 'error' }, 'bad', `Node setup failed: ${XSS}`],
      [{ phase: 'restarting', restarts: 3 }, 'warn', 'Node stopped, restarting (3)…'],
      [{ phase: 'error', last_exit: 'exited with status 3' }, 'bad', 'Node error: exited with status 3'],
      [{ phase: 'error', last_exit: null }, 'bad', 'Node error: '],
      [{ phase: 'starting', api_ok: false }, 'warn', 'Starting node…'],
      [{ phase: 'running', api_ok: false, matches: false }, 'warn', 'Starting node…'],
      [{ matches: false, chain_id: 'other-net' }, 'bad', 'Wrong network · 2 peers'],
      [{ height: 1234567, peers: 1 }, 'ok', 'In sync · height 1,234,567 · 1 peer'],
      [{ synced: false, height: 100, network_height: 104 }, 'warn', 'Syncing · 100 / 104 · 2 peers'],
      [{ synced: false, matches: null, height: 0, network_height: null, peers: 0 }, 'warn', 'Syncing · 0 · 0 peers'],
      [{ synced: false, height: 'x', network_height: 0, peers: 3 }, 'warn', 'Syncing · 0 · 3 peers'],
    ];
    for (const [status, dot, text] of cases) {
      await poll(page, fixture({ status }));
      const got = await bar(page);
      assert.deepEqual([got.dot, got.node], [dot, text], JSON.stringify(status));
    }
    assert.equal(await page.evaluate(() => document.querySelector('#qvd-bar img')), null, 'texts never become markup');
    await poll(page, fixture({ status: { phase: 'error', last_exit: 'killed by signal 9' } }));
    assert.equal((await bar(page)).tip, 'killed by signal 9', 'the node text\'s tooltip is the last exit');
    assert.equal(await page.evaluate(() => /** @type {any} */ (window).__pwned), undefined);
    await close();
  });

  test('the network and validator texts', async () => {
    const { page, close } = await open();
    const cases = [
      [{}, '✓ Quorveler testnet (matches network)', false, '', false],
      [{ network_name: '' }, '✓ quorveler-testnet-2 (matches network)', false, '', false],
      [{ matches: false, chain_id: 'evil-net' }, '✗ node is on evil-net, expected quorveler-testnet-2', true, '', false],
      [{ matches: null }, 'Quorveler testnet', false, '', false],
      [{ validator_enabled: true, validator: validator() }, null, false, '· Validator active · uptime 99.5%', false],
      [{ validator_enabled: true, validator: validator({ jailed: true }) }, null, false, '· Validator jailed · uptime 99.5%', false],
      [{ validator_enabled: true, validator: validator({ active: false }) }, null, false,
        '· Validator bonded, joins next epoch · uptime 99.5%', false],
      [{ validator_enabled: true, validator: validator({ on_chain: false, active: false }) }, null, false, '· Validator pending', false],
      [{ validator_enabled: false, validator: validator(), lock_problem: 'another app holds the lock' }, null, false,
        '· validator paused (lock)', true],
      [{ validator_enabled: true, validator: null, lock_problem: 'held' }, null, false, '· validator paused (lock)', true],
    ];
    for (const [status, net, netBad, val, valWarn] of cases) {
      await poll(page, fixture({ status }));
      const got = await bar(page);
      if (net !== null) assert.deepEqual([got.net, got.netBad], [net, netBad], JSON.stringify(status));
      assert.deepEqual([got.val, got.valWarn], [val, valWarn], JSON.stringify(status));
    }
    await poll(page, fixture());
    assert.equal(await page.evaluate(() => document.querySelector('#qvd-net span')?.getAttribute('title')),
      'chain id and genesis hash match the network profile');
    // A narrow window keeps the node text, Wallet, Earn and the gear.
    await page.setViewportSize({ width: 700, height: 600 });
    const shown = await page.evaluate(() => [...document.querySelectorAll('#qvd-bar > *')]
      .filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.id || e.textContent));
    assert.deepEqual(shown, ['qvd-dot', 'qvd-node', '', 'Wallet', 'qvd-earn-btn', 'qvd-menu-btn']);
    await close();
  });

  test('the bar sits at the bottom over the page, which keeps room for it', async () => {
    const { page, close } = await open();
    const got = await page.evaluate(() => {
      const bar = /** @type {HTMLElement} */ (document.getElementById('qvd-bar'));
      const r = bar.getBoundingClientRect();
      const cs = getComputedStyle(bar);
      const menu = /** @type {HTMLElement} */ (document.getElementById('qvd-menu-btn'));
      return { bottom: r.bottom, height: r.height, width: r.width, z: cs.zIndex, role: bar.getAttribute('role'),
        pad: getComputedStyle(document.body).paddingBottom, gear: menu.textContent, label: menu.getAttribute('aria-label'),
        titles: [...bar.querySelectorAll('button')].map((x) => `${x.textContent}=${x.title}`) };
    });
    assert.deepEqual(got, { bottom: 800, height: 38, width: 1100, z: '2147483000', role: 'status', pad: '44px',
      gear: '\u2699\uFE0E', label: 'Settings',
      titles: ['Wallet=Your wallet', 'Explorer=Block explorer', 'Earn=Validators and rewards', '\u2699\uFE0E=Settings'] });
    await close();
  });

  test('before any answer, and without a bridge: "Starting node…", a grey dot, an empty menu', async () => {
    const { page, close } = await open('index.html', { bridge: false });
    await poll(page);
    assert.deepEqual(await bar(page), { dot: '', node: 'Starting node…', tip: '', net: '', netBad: false, val: '', valWarn: false });
    await page.click('#qvd-menu-btn');
    assert.equal(await page.evaluate(() => document.getElementById('qvd-menu')?.className), 'open');
    assert.equal(await page.evaluate(() => document.getElementById('qvd-menu')?.childElementCount), 0);
    await close();
  });
});

describe('start', () => {
  test('quorvel.api is written once per run: a base the user sets stays until the app starts again', async () => {
    const { ctx, page, close } = await open('index.html', { own: true });
    const stored = () => page.evaluate(() => [localStorage.getItem('quorvel.api'), window.QuorvelerAPI?.base()]);
    assert.deepEqual(await stored(), [api, api], 'the pages use the app\'s node');
    await page.evaluate(() => window.QuorvelerAPI.setBase('http://127.0.0.1:1'));
    await page.goto(`${web.base}/wallet.html`);
    assert.deepEqual(await stored(), ['http://127.0.0.1:1', 'http://127.0.0.1:1'], 'not overwritten on the next page');
    // A new start of the app: a new web view session over the same storage.
    const again = await ctx.newPage();
    await again.goto(`${web.base}/index.html`);
    assert.equal(await again.evaluate(() => localStorage.getItem('quorvel.api')), api);
    await close();

    const bare = await open('index.html', { base: null });
    assert.equal(await bare.page.evaluate(() => localStorage.getItem('quorvel.api')), 'http://127.0.0.1:9555',
      'without the API line, the default base');
    await bare.close();
  });

  test('loaded twice into one page, the second run does nothing', async () => {
    const { page, close } = await open('index.html', { times: 2 });
    const count = () => page.evaluate(() => [document.querySelectorAll('#qvd-bar').length,
      document.querySelectorAll('#qvd-style').length,
      /** @type {any} */ (window).__calls.filter((c) => c.command === 'desktop_status').length]);
    assert.deepEqual(await count(), [1, 1, 1]);
    await poll(page);
    await poll(page);
    assert.deepEqual(await count(), [1, 1, 3], 'one status request at start and one per tick');
    await close();
  });

  test('inside a frame nothing is added; the top page has its overlay', async () => {
    const ctx = await b.newContext();
    await ctx.addInitScript(fakeBridge, fixture());
    await ctx.addInitScript({ content: injected(api) });
    await ctx.route(`${web.base}/frame-*.html`, (route) => route.fulfill({
      contentType: 'text/html',
      body: route.request().url().endsWith('frame-top.html')
        ? '<!doctype html><title>top</title><iframe src="frame-inner.html"></iframe>'
        : '<!doctype html><title>inner</title><p>inner</p>',
    }));
    const page = await ctx.newPage();
    await page.goto(`${web.base}/frame-top.html`);
    await page.waitForSelector('#qvd-bar');
    const inner = page.frames().find((f) => f.url().endsWith('frame-inner.html'));
    assert.ok(inner, 'the inner frame loaded');
    await inner.waitForLoadState();
    assert.deepEqual(await inner.evaluate(() => [document.querySelector('[id^="qvd-"]'),
      /** @type {any} */ (window).__quorvelerDesktopLoaded, typeof (/** @type {any} */ (window).__quorvelerShow),
      /** @type {any} */ (window).__calls.length]), [null, undefined, 'undefined', 0]);
    await ctx.close();
  });

  test('__quorvelerShow: "earn" opens the Earn screen, or the wallet page with it when not built yet; "wallet"', async () => {
    const { page, close } = await open();
    const earnOpen = () => page.evaluate(() => document.getElementById('qvd-earn')?.classList.contains('open'));
    await page.evaluate(() => /** @type {any} */ (window).__quorvelerShow('earn'));
    assert.equal(await earnOpen(), true);
    assert.equal(new URL(page.url()).pathname, '/index.html', 'no navigation');
    await page.evaluate(() => /** @type {any} */ (window).__quorvelerShow('other'));
    assert.equal(new URL(page.url()).pathname, '/index.html');
    await Promise.all([page.waitForURL('**/wallet.html'), page.evaluate(() => /** @type {any} */ (window).__quorvelerShow('wallet'))]);
    await page.waitForSelector('#qvd-bar');
    await page.evaluate(() => { /** @type {any} */ (window).__stay = true; /** @type {any} */ (window).__quorvelerShow('wallet'); });
    assert.equal(await page.evaluate(() => /** @type {any} */ (window).__stay), true, 'on the wallet page: nothing');
    await close();

    // Called by the app while the page is still loading, before the overlay has built anything.
    const early = await open('index.html', {
      extra: () => {
        if (location.protocol === 'about:' || sessionStorage.getItem('shown')) return;
        sessionStorage.setItem('shown', '1');
        /** @type {any} */ (window).__quorvelerShow('earn');
      },
    });
    await early.page.waitForURL('**/wallet.html#earn');
    await early.page.waitForSelector('#qvd-earn.open');
    await early.close();
  });
});

describe('Earn screen', () => {
  /** @param {import('playwright-core').Page} page */
  const earn = (page) => page.evaluate(() => {
    const become = /** @type {HTMLButtonElement | null} */ (document.getElementById('qvd-become'));
    const body = /** @type {HTMLElement} */ (document.getElementById('qvd-earn-body'));
    return { open: document.getElementById('qvd-earn')?.classList.contains('open'),
      on: document.getElementById('qvd-earn-btn')?.classList.contains('on'),
      button: become && { label: become.textContent, enabled: !become.disabled },
      waiting: body.textContent?.includes('Waiting for your node to finish syncing…'),
      heading: body.querySelector('h3')?.textContent, body: body.innerText };
  });

  test('the Become button: enabled only in sync, not running, with the acknowledgement ticked', async () => {
    const { page, close } = await open();
    await poll(page, fixture({ status: { synced: false } }));
    await page.click('#qvd-earn-btn');
    let e = await earn(page);
    assert.deepEqual([e.open, e.on, e.heading, e.button, e.waiting],
      [true, true, 'Become a testnet validator', { label: 'Become a testnet validator', enabled: false }, true]);
    assert.match(e.body, /lock file: \/var\/lib\/quorveler\/validator\.lock\)/);
    await page.click('#qvd-ack');
    assert.deepEqual((await earn(page)).button, { label: 'Become a testnet validator', enabled: false }, 'not in sync');
    await poll(page, fixture());
    e = await earn(page);
    assert.deepEqual([e.button, e.waiting], [{ label: 'Become a testnet validator', enabled: true }, false],
      'in sync: the acknowledgement is carried over to the redrawn screen');
    await poll(page, fixture({ earn: { running: true, steps: ['Creating the validator key'] } }));
    e = await earn(page);
    assert.deepEqual(e.button, { label: 'Working…', enabled: false });
    assert.match(e.body, /Creating the validator key/);
    await page.click('#qvd-ack');
    await poll(page, fixture());
    assert.deepEqual((await earn(page)).button, { label: 'Become a testnet validator', enabled: false }, 'unticked');
    // Escape, Close and the backdrop close it.
    await page.keyboard.press('Escape');
    assert.equal((await earn(page)).open, false);
    await page.click('#qvd-earn-btn');
    await page.click('#qvd-earn-close');
    assert.deepEqual([(await earn(page)).open, (await earn(page)).on], [false, false]);
    await page.click('#qvd-earn-btn');
    await page.mouse.click(20, 400);
    assert.equal((await earn(page)).open, false);
    await close();
  });

  test('become_validator: "cancelled" shows nothing, another failure an alert, success a refresh', async () => {
    const { page, alerts, close } = await open();
    await page.click('#qvd-earn-btn');
    await page.click('#qvd-ack');
    const become = async (reject) => {
      await page.evaluate((r) => {
        const w = /** @type {any} */ (window);
        w.__reject = r ? { become_validator: r } : {};
        w.__calls = [];
      }, reject);
      await page.click('#qvd-become');
      await settle(page);
      return (await calls(page)).map((c) => c.command);
    };
    assert.deepEqual(await become('cancelled'), ['become_validator']);
    assert.deepEqual(alerts, []);
    assert.deepEqual(await become('already in progress'), ['become_validator']);
    assert.deepEqual(alerts, ['already in progress']);
    assert.deepEqual(await become(null), ['become_validator', 'desktop_status']);
    assert.equal(alerts.length, 1);
    await close();
  });

  test('the validator, its tiles and the progress log', async () => {
    const { page, close } = await open();
    await page.click('#qvd-earn-btn');
    const tiles = () => page.evaluate(() => [...document.querySelectorAll('#qvd-earn-body .qvd-tile')]
      .map((t) => `${t.querySelector('.qvd-k')?.textContent}=${t.querySelector('.qvd-v')?.textContent}`));
    await poll(page, fixture({ status: { validator_enabled: true, validator: validator() } }));
    assert.equal((await earn(page)).heading, 'Your testnet validator');
    assert.equal(await page.evaluate(() => document.getElementById('qvd-become')), null);
    assert.deepEqual(await tiles(), ['Status=Active', 'Signed blocks=12,345', 'Uptime=99.5%', 'Rewards earned=12.3457',
      'Stake=1,000', 'Voting power=25%', 'Spendable balance=5,000.5', 'Slashed=0']);
    await poll(page, fixture({ status: { validator_enabled: true, validator: validator({ jailed: true, stake: 'n/a' }) } }));
    assert.match((await earn(page)).body, /This validator is jailed/);
    assert.ok((await tiles()).includes('Stake=n/a'), 'a text that is no number stays as it is');
    await poll(page, fixture({ status: { validator_enabled: true,
      validator: validator({ on_chain: false, active: false, stake: '', uptime_pct: '', signed_blocks: 0, balance: '' }) } }));
    assert.deepEqual(await tiles(), ['Status=Waiting for bond', 'Signed blocks=0', 'Uptime=–', 'Rewards earned=–', 'Stake=–',
      'Voting power=–', 'Spendable balance=–', 'Slashed=–']);
    // On chain with the switch off (another app's key): still the validator's screen.
    await poll(page, fixture({ status: { validator: validator() }, earn: { done: true, steps: ['Key created', 'Bonded'] } }));
    const e = await earn(page);
    assert.equal(e.heading, 'Your testnet validator');
    assert.equal(await page.evaluate(() => document.querySelector('#qvd-earn-body .qvd-log')?.textContent),
      'Key created\nBonded\n\n✓ Done');
    await poll(page, fixture({ earn: { steps: ['Key created'], error: 'the faucet did not answer' } }));
    assert.equal(await page.evaluate(() => document.querySelector('#qvd-earn-body .qvd-log')?.textContent),
      'Key created\n\n✗ the faucet did not answer');
    await poll(page, fixture({ earn: { error: XSS }, status: { lock_problem: 'another user validates on this machine' } }));
    const boxes = await page.evaluate(() => [...document.querySelectorAll('#qvd-earn-body .qvd-box.qvd-bad')].map((x) => x.textContent));
    assert.deepEqual(boxes, ['Validating is paused on this app. another user validates on this machine', XSS]);
    assert.equal(await page.evaluate(() => document.querySelector('#qvd-earn img')), null);
    await close();
  });

  test('a page opened at #earn shows the Earn screen at once', async () => {
    const { page, close } = await open('wallet.html#earn');
    assert.equal((await earn(page)).open, true);
    await close();
  });
});

describe('settings menu', () => {
  /** @param {import('playwright-core').Page} page */
  const menu = (page) => page.evaluate(() => {
    const m = /** @type {HTMLElement} */ (document.getElementById('qvd-menu'));
    return { open: m.classList.contains('open'),
      boxes: [...m.querySelectorAll('input')].map((i) => `${i.dataset.key}=${i.checked}`),
      links: [...m.querySelectorAll('a')].map((a) => a.textContent), update: document.getElementById('qvd-update')?.textContent,
      info: m.querySelector('.qvd-info')?.innerText };
  });

  test('drawn from the status when it opens; a toggle goes through set_setting', async () => {
    const { page, alerts, close } = await open();
    await poll(page, fixture({ autostart: true }));
    await page.click('#qvd-menu-btn');
    assert.deepEqual(await menu(page), { open: true,
      boxes: ['keep_running_bg=true', 'autostart=true', 'prevent_sleep=false'],
      links: ['Restart node', 'Open data folder', 'Check for updates'], update: '',
      info: 'Local API http://127.0.0.1:40001 · P2P port 26656\nData: /home/u/.local/share/quorveler\nQuorveler Desktop 0.1.0' });
    await page.evaluate(() => { /** @type {any} */ (window).__calls = []; });
    await page.click('[data-key="prevent_sleep"]');
    await settle(page);
    assert.deepEqual(await calls(page), [{ command: 'set_setting', args: { key: 'prevent_sleep', value: true } },
      { command: 'desktop_status', args: {} }]);
    await page.evaluate(() => { /** @type {any} */ (window).__reject = { set_setting: 'the login item cannot be changed' }; });
    await page.click('[data-key="autostart"]');
    await settle(page);
    assert.deepEqual(alerts, ['the login item cannot be changed']);
    assert.ok((await menu(page)).boxes.includes('autostart=true'), 'the box shows the setting as it stayed');
    await page.keyboard.press('Escape');
    assert.equal((await menu(page)).open, false);
    await close();
  });

  test('restart, data folder and the update check with its download links', async () => {
    const { page, close } = await open();
    const step = async (f) => {
      await page.evaluate(() => { /** @type {any} */ (window).__calls = []; });
      await f();
      await settle(page);
      return (await calls(page)).map((c) => [c.command, c.args]);
    };
    await page.click('#qvd-menu-btn');
    assert.deepEqual(await step(() => page.click('text=Restart node')), [['restart_node', {}]]);
    assert.equal((await menu(page)).open, false, 'closed after the restart');
    await page.click('#qvd-menu-btn');
    assert.deepEqual(await step(() => page.click('text=Open data folder')), [['open_data_dir', {}]]);
    assert.equal((await menu(page)).open, false);
    assert.equal(new URL(page.url()).hash, '', 'the links do not navigate');

    const answers = [
      [{ status: 'current', current: '0.1.0' }, 'You have the latest version (0.1.0).'],
      [{ status: 'unavailable', current: '0.1.0', reason: 'no release signers' }, 'Update check unavailable: no release signers'],
      [{ status: 'available', version: '0.2.0', files: [{ name: 'q.tar.gz' }, { name: XSS }] },
        `Version 0.2.0 is available (signed). Download q.tar.gzDownload ${XSS}`],
    ];
    await page.click('#qvd-menu-btn');
    for (const [answer, line] of answers) {
      await page.evaluate((a) => { /** @type {any} */ (window).__answers = { check_update: a }; }, answer);
      assert.deepEqual(await step(() => page.click('text=Check for updates')), [['check_update', {}]]);
      assert.equal((await menu(page)).update, line);
    }
    assert.equal((await menu(page)).open, true, 'the result line stays in view');
    await page.evaluate(() => { /** @type {any} */ (window).__answers = { download_update: '/home/u/Downloads/q.tar.gz' }; });
    assert.deepEqual(await step(() => page.click('text=Download q.tar.gz')), [['download_update', { name: 'q.tar.gz' }]]);
    assert.equal((await menu(page)).update, 'Saved and verified: /home/u/Downloads/q.tar.gz');
    await page.evaluate(() => { /** @type {any} */ (window).__reject = { check_update: 'desktop bridge not ready' }; });
    await step(() => page.click('text=Check for updates'));
    assert.equal((await menu(page)).update, 'desktop bridge not ready');
    await close();
  });
});

test('no content-policy violation, no page error, nothing requested outside loopback', () => {
  assert.deepEqual(b.violations, []);
  assert.deepEqual(b.errors, []);
  assert.deepEqual(b.blocked, []);
});
