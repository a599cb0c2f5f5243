// The wallet's safety flows and alerts in Chromium against a real
// one-validator node: protection with a vault, a cancel key, two guardians
// and heirs 60/40; proof of life; delayed payments and a protection change
// that the alerts show (the owner's and a watcher's) and that the offline
// cancel key stops from the emergency panel; a recovery requested by one
// wallet and approved by two guardians' wallets, after which the new key
// spends for the account; and an inheritance claimed once its inactivity
// period has passed.
//
// A recovery waits at least a day after the last approval (a constant of
// the ledger), so the node is restarted with its clock 25 hours ahead
// (libfaketime) once both guardians approved; everything else runs in real
// time. The inheritance uses a short inactivity period (0.0001 days, 8.6 s).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { cli, clockAhead, createWallet, eventually, fund, startAll, startBrowser, startChain, startWeb, tempDir,
  waitText, walletPage } from './harness.mjs';

const PW = 'correct horse battery';
const COIN = 100_000_000n;
const JUMP_S = 25 * 3600;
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

const open = (options) => walletPage(b, web, chain.base, options);
const acct = (hex) => chain.get('/account/' + hex);
const units = async (hex) => BigInt((await acct(hex)).balance_units);

/** Clicks and waits for the message area to say something, which must match `re`; the text. */
async function act(page, selector, re) {
  await page.evaluate(() => { document.getElementById('msg').textContent = ''; });
  await page.click(selector);
  const text = await waitText(page, 'msg', /\S/);
  assert.match(text, re);
  return text;
}

/** Saves a download of the page started by `click` into the test folder; its path and file name. */
async function saved(page, click, count = 1) {
  const got = [];
  const done = new Promise((resolve) => {
    page.on('download', async function onDl(d) {
      const path = join(tmp.dir, d.suggestedFilename());
      await d.saveAs(path);
      got.push({ path, name: d.suggestedFilename() });
      if (got.length === count) {
        page.off('download', onDl);
        resolve(got);
      }
    });
  });
  await click();
  return done;
}

const choose = (page, selector, path) => page.setInputFiles(selector, path);

describe('the safety flows', () => {
  let O, G1, G2, R, o, g1, g2, h2, ck, request;

  test('protection: a cancel key, a vault, two guardians and heirs 60/40, shown on the account', async (t) => {
    [O, G1, G2, R] = await Promise.all([open(), open(), open(), open()]);
    const [oAddr, g1Addr, g2Addr] = await Promise.all([createWallet(O, PW), createWallet(G1, PW), createWallet(G2, PW)]);
    [o, g1, g2] = [oAddr, g1Addr, g2Addr].map((a) => ({ display: a }));
    // The 66-hex forms, from the node's own reading of the display forms.
    for (const x of [o, g1, g2]) x.hex = (await chain.get('/account/' + x.display)).address;
    h2 = { key: join(tmp.dir, 'h2.key.json') };
    cli('keygen', '--alg', 'ml-dsa-44', '--out', h2.key);
    h2.display = cli('address', '--key', h2.key).trim().split('\n').pop();
    h2.hex = cli('address', '--key', h2.key, '--hex').trim().split('\n').pop();
    await fund(chain, chain.faucetKey, [[o.display, 500], [g1.display, 200], [g2.display, 50]]);
    await O.waitForFunction(() => document.getElementById('bal').textContent === '500', null, { timeout: 20_000 });
    assert.match(await O.textContent('#protect-state'), /^Not protected yet\. Turn on protection$/);
    await O.click('#protect-state a');
    assert.ok(await O.isVisible('#sheet-protect'), 'the link opens the protection sheet');

    // A cancel key: encrypted with the wallet password unless the plain file is asked for.
    await O.click('#pr-ck-box summary');
    await O.fill('#pr-ck-pw', 'not the password');
    await O.click('#pr-ck-go');
    assert.match(await waitText(O, 'msg', /\S/), /Enter your wallet password/);
    await O.fill('#pr-ck-pw', PW);
    const [file] = await saved(O, () => O.click('#pr-ck-go'));
    assert.match(file.name, /^quorveler-CANCEL-KEY-tqvlr1[0-9a-z]{8}\.backup\.json$/);
    const enc = JSON.parse(readFileSync(file.path, 'utf8'));
    assert.equal(enc.type, 'quorveler-encrypted-key');
    assert.ok(!readFileSync(file.path, 'utf8').includes('secret_key'));
    await waitText(O, 'msg', /^1 QVLR to your cancel key submitted|^Cancel key created/);
    assert.ok(O.dialogs.some((d) => d.startsWith('Your cancel key file was downloaded. Keep it offline, away from this ' +
      'device.\n\nSend it 1 QVLR now')));
    await waitText(O, 'msg', /^Cancel key created\. Its address is filled in below\. Now tap Save protection\./);
    ck = { path: file.path, display: await O.inputValue('#pr-cancel'), hex: enc.address };
    await eventually(async () => (await units(ck.hex)) === COIN, 'the cancel key\'s 1 QVLR');
    // The plain key file only with the box under its warning ticked; the box is cleared after it.
    await G2.click('[data-sheet="protect"]');
    await G2.click('#pr-ck-box summary');
    await G2.check('#pr-ck-plain');
    const [plain] = await saved(G2, () => G2.click('#pr-ck-go'));
    assert.match(plain.name, /^quorveler-CANCEL-KEY-tqvlr1[0-9a-z]{8}\.key\.json$/);
    assert.equal(cli('address', '--key', plain.path).trim().split('\n').pop(), await G2.inputValue('#pr-cancel'),
      'a key file the node program reads, of the address filled in');
    assert.equal(await G2.isChecked('#pr-ck-plain'), false);
    await waitText(G2, 'msg', /^Cancel key created\./);

    await O.fill('#pr-limit', '5');
    await O.fill('#pr-guardians', `${g1.display}, ${g2.display}`);
    await O.fill('#pr-threshold', '2');
    await O.fill('#pr-rdelay', '24');
    await O.fill('#pr-heirs', `${g2.display}:60, ${h2.display}:40`);
    await act(O, '#pr-save', /^Protection submitted on quorveler-localnet/);
    await waitText(O, 'protect-state', /^🛡️ Protected: vault on \(limit 5\/day, delay 24 h\) · cancel key set · 2 of 2 guardians · 2 heirs$/);
    const s = (await acct(o.hex)).safety;
    assert.deepEqual(s.guardians, [g1.hex, g2.hex]);
    assert.equal(s.canceller, ck.hex);
    assert.deepEqual(s.heirs, [{ address: g2.hex, share_bps: 6000 }, { address: h2.hex, share_bps: 4000 }]);
    assert.equal(s.vault_limit, String(5n * COIN));
    assert.match(await O.textContent('#recovery-state'), /^Heirs can claim after .+ unless you use your account or tap I'm still here\.$/);

    // Proof of life.
    const before = (await acct(o.hex)).last_active_ms;
    assert.match(await act(O, '#heartbeat', /submitted/), /^Proof of life \(inheritance timer reset\) submitted/);
    await eventually(async () => (await acct(o.hex)).last_active_ms > before, 'the heartbeat');
  });

  test('alerts: two delayed payments and a protection change, on the own account and a watched one', async (t) => {
    if (!ck) return t.skip('needs the protection above');
    // G1 watches O's account (and cannot watch itself).
    await G1.fill('#watch-addr', g1.display);
    await G1.click('#watch-go');
    await G1.fill('#watch-addr', o.display);
    await G1.click('#watch-go');
    assert.deepEqual(await G1.evaluate(() => JSON.parse(localStorage.getItem('quorvel.watch.v1'))), [o.hex]);
    await G1.fill('#watch-addr', 'tqvlr1notanaddress');
    await G1.click('#watch-go');
    await eventually(async () => (await G1.textContent('#watch-msg')).startsWith("That isn't a valid Quorveler address: "),
      'the refusal beside the field');
    assert.ok(!G1.dialogs.some((d) => d.startsWith("That isn't")), 'not a native alert');

    for (const amount of ['6', '7']) {
      if (!(await O.isVisible('#sheet-send'))) await O.click('[data-sheet="send"]');
      await O.fill('#to', g1.display);
      await O.fill('#amt', amount);
      await O.click('#review');
      await O.waitForSelector('#confirm', { state: 'visible' });
      assert.match(await O.textContent('#confirm-note'), /^Above your daily limit: it will wait 24 h and can be cancelled\.$/);
      await act(O, '#send-go', /Payment submitted/);
    }
    await eventually(async () => (await acct(o.hex)).pending.length === 2, 'two delayed payments');
    // A second change of protection waits for the current delay: a pending set_safety.
    await O.click('[data-sheet="protect"]');
    await O.fill('#pr-limit', '6');
    assert.match(await act(O, '#pr-save', /submitted/), /^Protection change \(waits for your current delay\) submitted/);
    await eventually(async () => (await acct(o.hex)).pending.length === 3, 'the delayed protection change');

    // The owner's page: the payments started here are info, the change is a warning.
    const t0 = Date.now();
    await O.evaluate(async () => (await import('./wallet/mobile.js')).checkAlerts());
    const own = await waitText(O, 'alerts-list', /Change to protection settings/);
    figures.alert_visible_ms = Date.now() - t0;
    assert.match(own, /Delayed payment of 6 to tqvlr1.{8}…Started on this device\./);
    assert.match(own, /Delayed payment of 7 to tqvlr1.{8}…Started on this device\./);
    assert.match(own, /Change to protection settingsNot started on this device\. If it wasn't you, cancel it\./);
    assert.match(await O.textContent('#alert-banner'), /^1 alert: Change to protection settings · executes in 2[34] h \d+ min$/);
    const levels = (page) => page.$$eval('#alerts-list .item', (rows) => rows.map((r) => r.className.replace('item ', '')).sort());
    assert.deepEqual(await levels(O), ['alert-info', 'alert-info', 'alert-warn']);
    // The watcher's page: all three are warnings, each naming the account.
    await G1.evaluate(async () => (await import('./wallet/mobile.js')).checkAlerts());
    const watched = await waitText(G1, 'alerts-list', /Change to protection settings/);
    assert.equal((watched.match(/On an account you watch\. If the owner didn't make it, cancel it\./g) ?? []).length, 3);
    assert.deepEqual(await levels(G1), ['alert-warn', 'alert-warn', 'alert-warn']);
    assert.match(watched, new RegExp(`Account ${o.display.slice(0, 14)}…\\.`));
    assert.match(await G1.textContent('#alert-banner'), /^3 alerts: /);
    // Announced once: the seen list holds the three ids after a reload too.
    const seen = await G1.evaluate(() => JSON.parse(localStorage.getItem('quorvel.alerts.seen.v1')));
    assert.equal(seen.filter((id) => id.startsWith(`p:${o.hex}:`)).length, 3);

    // The owner cancels the protection change from its alert.
    await O.click('#alerts-list .alert-warn button');
    await eventually(async () => (await acct(o.hex)).pending.length === 2, 'the change cancelled from its alert');
  });

  test('announcing, with the web platform\'s features present and absent', async (t) => {
    if (!ck) return t.skip('needs the delayed payments above');
    // Present (Chromium): vibration, notifications while the page is hidden, the app badge, the service
    // worker's registration and the install offer; each call recorded on its way through.
    const ctx = await b.newContext();
    await ctx.grantPermissions(['notifications']);
    await ctx.addInitScript((a) => { try { localStorage.setItem('quorvel.api', a); } catch {} }, chain.base);
    await ctx.addInitScript(() => {
      const calls = (window.__calls = []);
      Object.defineProperty(Document.prototype, 'visibilityState', { get: () => (window.__hidden ? 'hidden' : 'visible') });
      const wrap = (obj, name) => {
        const f = obj[name];
        obj[name] = function (...args) {
          calls.push([name, ...args.map((x) => (typeof x === 'object' ? JSON.stringify(x) : x))]);
          return f.apply(this, args);
        };
      };
      wrap(Navigator.prototype, 'vibrate');
      wrap(Navigator.prototype, 'setAppBadge');
      wrap(Navigator.prototype, 'clearAppBadge');
      const N = window.Notification;
      if (N) {
        window.Notification = class extends N {
          constructor(title, o) { calls.push(['Notification', title, JSON.stringify(o)]); super(title, o); }
        };
      }
      // about:blank, before the page, is no secure context and has no service workers.
      if (typeof ServiceWorkerContainer === 'undefined') return;
      wrap(ServiceWorkerContainer.prototype, 'register');
      wrap(ServiceWorkerRegistration.prototype, 'showNotification');
    });
    const X = await ctx.newPage();
    X.dialogs = [];
    X.on('dialog', (d) => { X.dialogs.push(d.message()); void d.accept(); });
    await X.goto(`${web.base}/wallet.html`);
    await X.waitForSelector('#loading', { state: 'hidden' });
    await createWallet(X, PW);
    // A computer's browser: its words speak of this page, not of a phone.
    assert.equal(await X.textContent('#notif-state'), 'Notifications are on while this page is open, also in a background tab.');
    await X.evaluate(() => { window.__hidden = true; });
    await X.fill('#watch-addr', o.display);
    await X.click('#watch-go');
    await waitText(X, 'alerts-list', /Delayed payment of 7/);
    const calls = await X.evaluate(() => window.__calls);
    assert.deepEqual(calls.find((c) => c[0] === 'register'), ['register', 'sw.js']);
    assert.equal(calls.filter((c) => c[0] === 'vibrate' && c[1] === 200).length, 2, 'one vibration per fresh alert');
    const shown = calls.filter((c) => c[0] === 'showNotification' || c[0] === 'Notification');
    assert.equal(shown.length, 2);
    assert.match(shown[0][1], /^Quorveler: Delayed payment of [67] to tqvlr1.{8}…$/);
    const opts = JSON.parse(shown[0][2]);
    assert.match(opts.body, /^On an account you watch\. If the owner didn't make it, cancel it\. Executes in 2[34] h \d+ min\.$/);
    assert.equal(opts.icon, 'icons/icon-192.png');
    assert.match(opts.tag, new RegExp(`^p:${o.hex}:\\d+$`));
    assert.deepEqual(calls.filter((c) => c[0] === 'setAppBadge').at(-1), ['setAppBadge', 2]);
    // Announced once: the next check shows the same alerts without a vibration or a notification.
    await X.evaluate(async () => (await import('./wallet/mobile.js')).checkAlerts());
    assert.equal((await X.evaluate(() => window.__calls)).filter((c) => c[0] === 'vibrate').length, 2);
    // The install offer: held, shown, and opened by its button.
    await X.evaluate(() => {
      const e = new Event('beforeinstallprompt', { cancelable: true });
      e.prompt = async () => { window.__prompted = true; };
      e.userChoice = Promise.resolve({ outcome: 'dismissed' });
      window.dispatchEvent(e);
    });
    assert.match(await waitText(X, 'install-box', /Install the Quorveler app/),
      /^Install the Quorveler appAdds the wallet to this computer's apps\. Opens in its own window and works offline\.InstallNot now$/);
    await X.click('#install-box button.primary');
    await X.waitForFunction(() => window.__prompted && document.getElementById('install-box').textContent === '');
    await ctx.close();

    // Absent (a web view like the desktop's): no service worker, notifications, vibration, app badge or
    // install offer, and a page that is not a secure context. The page says so and goes on.
    const bare = await b.newContext({ userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)' });
    await bare.addInitScript((a) => { try { localStorage.setItem('quorvel.api', a); } catch {} }, chain.base);
    await bare.addInitScript(() => {
      delete Navigator.prototype.serviceWorker;
      delete Navigator.prototype.vibrate;
      delete Navigator.prototype.setAppBadge;
      delete Navigator.prototype.clearAppBadge;
      delete window.Notification;
      Object.defineProperty(window, 'isSecureContext', { value: false });
    });
    const Y = await bare.newPage();
    Y.on('dialog', (d) => void d.accept());
    await Y.goto(`${web.base}/wallet.html`);
    await Y.waitForSelector('#loading', { state: 'hidden' });
    assert.equal(await Y.textContent('#install-box'), 'Not a secure connection. Phones only allow the wallet\'s encryption, ' +
      'offline mode and install over HTTPS (or on localhost). Open this page through an https:// address.');
    await createWallet(Y, PW);
    assert.equal(await Y.textContent('#notif-state'),
      "This browser can't show notifications. On iPhone, install the app first (iOS 16.4+).");
    await Y.fill('#watch-addr', o.display);
    await Y.click('#watch-go');
    assert.match(await waitText(Y, 'alert-banner', /alerts/), /^2 alerts: Delayed payment of [67] to tqvlr1.{8}… · executes in/);
    await bare.close();

    // An iPhone in a secure context gets the Share instructions; "Not now" is remembered.
    const phone = await b.newContext({ userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)' });
    const Z = await phone.newPage();
    await Z.goto(`${web.base}/wallet.html`);
    await Z.waitForSelector('#loading', { state: 'hidden' });
    assert.match(await waitText(Z, 'install-box', /iPhone/), /^Install on your iPhoneIn Safari, tap Share .+"Add to Home Screen"\. It opens full-screen, works offline, and can show alerts \(iOS 16\.4\+\)\.Not now$/);
    await Z.click('#install-box button');
    assert.equal(await Z.textContent('#install-box'), '');
    await Z.reload();
    await Z.waitForSelector('#loading', { state: 'hidden' });
    assert.equal(await Z.textContent('#install-box'), '', 'dismissed for good');
    assert.equal(await Z.evaluate(() => localStorage.getItem('quorvel.install.dismissed')), 'true');
    await phone.close();

    // The phone app's hook: it gets the page's context and verifies headers itself.
    const app = await b.newContext();
    await app.addInitScript((a) => { try { localStorage.setItem('quorvel.api', a); } catch {} }, chain.base);
    await app.addInitScript(() => {
      window.QuorvelerNative = { attach(c) { window.__attached = Object.keys(c).sort(); } };
      if (typeof ServiceWorkerContainer === 'undefined') return;
      const reg = ServiceWorkerContainer.prototype.register;
      ServiceWorkerContainer.prototype.register = function (...a) { window.__registered = true; return reg.apply(this, a); };
    });
    const H = await app.newPage();
    await H.goto(`${web.base}/wallet.html`);
    await H.waitForSelector('#loading', { state: 'hidden' });
    await H.waitForTimeout(1000);
    assert.deepEqual(await H.evaluate(() => window.__attached), ['API', 'account', 'address', 'cancel', 'cancelRecovery',
      'display', 'fmtUnits', 'onStatus', 'sign', 'unlocked', 'w']);
    assert.equal(await H.evaluate(() => window.__registered ?? false), false, 'no service worker under the phone app');
    assert.equal(await H.textContent('#install-box'), '');
    assert.equal(await H.evaluate(() => localStorage.getItem('quorvel.light.v2')), null, 'no synchronisation of its own');
    assert.equal(await H.evaluate(async () => (await import('./wallet/mobile.js')).proveName('x', {}).catch((e) => e.message)),
      'verified by the phone app');
    await app.close();
  });

  test('the emergency panel stops both delayed payments with the offline cancel key', async (t) => {
    if (!ck) return t.skip('needs the protection above');
    assert.ok(await R.isVisible('#emergency'), 'shown while no key is unlocked');
    assert.ok(!(await O.isVisible('#emergency')), 'hidden while a key is unlocked');
    await choose(R, '#em-file', ck.path);
    await R.fill('#em-acct', o.display);
    await R.fill('#em-pw', 'wrong password');
    await R.click('#em-load');
    assert.equal(await waitText(R, 'em-out', /\S/), 'Wrong password for this backup.');
    await R.fill('#em-pw', PW);
    await R.fill('#em-acct', g1.display);
    await R.click('#em-load');
    assert.equal(await waitText(R, 'em-out', /cancel key/), 'This key is not the cancel key of that account.');
    await R.fill('#em-pw', PW);
    await R.fill('#em-acct', o.display);
    await R.click('#em-load');
    const listed = await waitText(R, 'em-out', /Stop it/);
    assert.match(listed, /^Network: quorveler-localnet \(genesis [0-9a-f]{12}…\)/);
    assert.match(listed, /Send 6 to tqvlr1.{12}…executes/);
    assert.match(listed, /Send 7 to tqvlr1.{12}…executes/);
    const posted = [];
    R.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/tx')) posted.push(JSON.parse(r.postData())); });
    for (let i = 0; i < 2; i++) {
      await R.locator('#em-out .item').nth(i).locator('button').click();
      await waitText(R, 'em-top', new RegExp(`^(Cancellation sent on quorveler-localnet\\. [0-9a-f]{16}…){${i + 1}}`));
    }
    assert.equal(posted.length, 2);
    assert.equal(posted[1].nonce, posted[0].nonce + 1, 'consecutive nonces');
    assert.notEqual(posted[0].pubkey ?? '', '', 'the first carries the public key');
    assert.equal(posted[1].pubkey ?? '', '', 'the second does not');
    await eventually(async () => (await acct(o.hex)).pending.length === 0, 'both payments stopped');
    assert.ok(!(await R.evaluate(() => localStorage.getItem('quorvel.wallet.v1'))), 'no wallet was made or unlocked');
  });

  test('a recovery: requested, approved by two guardians (1 of 2, then 2), then the new key spends for the account', async (t) => {
    if (!ck) return t.skip('needs the protection above');
    await R.fill('#rc-acct', g2.display.slice(0, 20));
    await R.fill('#rc-pw1', PW);
    await R.fill('#rc-pw2', PW);
    // Every refusal is shown beside the form, never as a dialog: a bad address, an account without guardians,
    // and a node that fails the account's read.
    await R.click('#rc-go');
    await waitText(R, 'rc-msg', / Enter your old Quorveler address \(tqvlr1… or qvlr1…\)\.$/);
    await R.fill('#rc-acct', g2.display);
    await R.click('#rc-go');
    assert.equal(await waitText(R, 'rc-msg', /guardians/), "That account has no guardians, so it can't be recovered this " +
      'way. Use your key file backup instead.');
    await R.route(`${chain.base}/account/**`, (r) => r.fulfill({ status: 503, contentType: 'application/json',
      headers: { 'access-control-allow-origin': '*' }, body: '{"error":"the node is busy"}' }));
    await R.click('#rc-go');
    assert.equal(await waitText(R, 'rc-msg', /busy/), "Couldn't start recovery: the node is busy");
    await R.unroute(`${chain.base}/account/**`);
    assert.deepEqual(R.dialogs.filter((d) => /address|guardians|busy/.test(d)), [], 'no dialog');
    await R.fill('#rc-acct', o.display);
    const files = await saved(R, () => R.click('#rc-go'), 2);
    const names = files.map((f) => f.name).sort();
    assert.match(names[0], /^quorveler-NEW-KEY-tqvlr1[0-9a-z]{8}\.backup\.json$/);
    assert.match(names[1], /^quorveler-recovery-request-tqvlr1[0-9a-z]{8}\.json$/);
    request = files.find((f) => f.name.includes('recovery-request')).path;
    const req = JSON.parse(readFileSync(request, 'utf8'));
    assert.equal(req.type, 'quorveler-recovery-request');
    assert.equal(req.version, 2);
    assert.equal(req.account, o.display);
    assert.equal(req.new_key.alg, 'ml-dsa44');
    assert.match(readFileSync(request, 'utf8'), /^\{\n {2}"type"/, 'pretty-printed, two spaces');
    await waitText(R, 'msg', /^Recovery request created\. Send the recovery-request file to your guardians \(2 of 2 must approve\)/);
    assert.equal(await R.textContent('#addr'), o.display, 'the wallet acts for the old account');
    await waitText(R, 'recovery-state', /Waiting for your guardians\. Send them your recovery request file\./);

    // The first guardian starts it.
    await G1.click('[data-sheet="guardian"]');
    await choose(G1, '#gd-file', request);
    const first = await waitText(G1, 'gd-out', /Status/);
    assert.match(first, new RegExp(`^Account${o.display}New key fingerprint${req.new_key_hash.slice(0, 16)}…StatusNo recovery yet\\. Yours starts it\\.`));
    await act(G1, '#gd-out button', /^Recovery started submitted/);
    await waitText(R, 'recovery-state', /Your recovery is in progress: waiting for guardians \(1 of 2 approved\)\. Keep this page; your new key takes over automatically\.$/);
    await waitText(O, 'recovery-state', /A recovery of this account is in progress: waiting for guardians \(1 of 2 approved\)\. If you didn't ask for it, stop it now\. Stop recovery/);
    await O.evaluate(async () => (await import('./wallet/mobile.js')).checkAlerts());
    assert.match(await waitText(O, 'alerts-list', /Someone is replacing/),
      /^Someone is replacing the key of your account1 guardian approval so far \(not enough yet\)\. If this isn't a recovery you asked for, cancel it\./);
    assert.equal(await O.getAttribute('#alerts-list .item:first-child', 'class'), 'item alert-bad', 'first, at the top level');
    await G1.evaluate(async () => (await import('./wallet/mobile.js')).checkAlerts());
    assert.match(await waitText(G1, 'alerts-list', /Key recovery/), /^Key recovery in progress on an account you watch/);

    // The first guardian now names heirs of its own, with a short inactivity period, and stays inactive.
    await G1.click('[data-sheet="protect"]');
    await G1.fill('#pr-limit', '0');
    await G1.fill('#pr-heirs', `${g2.display}:60, ${h2.display}:40`);
    await G1.fill('#pr-inactivity', '0.0001');
    await act(G1, '#pr-save', /^Protection submitted/);
    await eventually(async () => (await acct(g1.hex)).safety?.inactivity_ms === 8_640, 'the first guardian\'s heirs');
    const heirsSet = Date.now();

    // The second guardian completes it.
    await G2.click('[data-sheet="guardian"]');
    await choose(G2, '#gd-file', request);
    assert.match(await waitText(G2, 'gd-out', /Status/), /Status1 of 2 guardians approved\./);
    await act(G2, '#gd-out button', /^Recovery approval submitted/);
    await waitText(R, 'recovery-state', /Your recovery is in progress: completes .+\. Keep this page/);
    await choose(G2, '#gd-file', request);
    assert.match(await waitText(G2, 'gd-out', /Status/), /StatusYou already approved this recovery\.$/);

    // A day later (the node's clock 25 hours ahead), the new key controls the account.
    const jump = Date.now();
    await chain.restart(clockAhead(tmp.dir, JUMP_S));
    figures.clock_jump_restart_ms = Date.now() - jump;
    await waitText(R, 'recovery-state', /Recovered\. This new key now controls your account\.$/, 60_000);
    const before = await units(g2.hex);
    await R.click('[data-sheet="send"]');
    await R.fill('#to', g2.display);
    await R.fill('#amt', '3');
    await R.click('#review');
    await R.waitForSelector('#confirm', { state: 'visible' });
    await act(R, '#send-go', /Payment submitted/);
    await eventually(async () => (await units(g2.hex)) - before === 3n * COIN, 'the recovered account\'s payment', 30_000);

    // The inheritance of the first guardian, once its 8.6 s have passed on the page's clock too.
    await G2.click('[data-sheet="inherit"]');
    await G2.fill('#ih-addr', g1.display);
    await eventually(async () => {
      await G2.click('#ih-look');
      return /Claimablenow/.test(await G2.textContent('#ih-out'));
    }, 'the claim date', 40_000, 1_000);
    figures.inheritance_wait_s = Math.round((Date.now() - heirsSet) / 1000);
    const shown = await G2.textContent('#ih-out');
    assert.match(shown, /^Balance[\d.,]+ QVLRHeirstqvlr1.{12} 60%, tqvlr1.{12} 40%Your share60%Claimablenow/);
    const [a0, b0, pool] = [await units(g2.hex), await units(h2.hex), await units(g1.hex)];
    await act(G2, '#ih-out button', /^Inheritance claim submitted/);
    await eventually(async () => (await units(g1.hex)) === 0n, 'the claim', 30_000);
    const [a1, b1] = [await units(g2.hex), await units(h2.hex)];
    const share = pool * 6000n / 10_000n;
    assert.equal(b1 - b0, pool - share, 'the last heir gets the rest');
    assert.ok(a1 - a0 < share && a1 - a0 > share - COIN, 'the first heir its 60%, less the fee of its claim');
  });

  test('no request left loopback and no page logged a content-policy violation or an error', (t) => {
    assert.deepEqual(b.blocked, []);
    assert.deepEqual(b.violations, []);
    assert.deepEqual(b.errors, []);
  });
});
