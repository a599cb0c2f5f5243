// The light client's first pin in Chromium, from the anchor the app carries
// for its built-in chains, against real one-validator chains. The page is a
// test build whose known chains include the test chain: the table is made by
// the app's own generator (desktop_make_profile) from the chain's genesis
// and put into guard.js as the asset build puts it.
//
// A lying node in front of a real chain (a loopback proxy) forges block 1
// with the right parent hash and a validator set of its own, later headers
// and an account proof signed by that set (web_forge_chain, real ML-DSA
// signatures by keys it made): a fresh wallet on the built-in chain refuses
// to pin, shows nothing as verified or proven and signs nothing; with the
// page's anchor check switched off (the served script changed by the test)
// the same forgery passes, and against a chain that is not built in it shows
// the first-use warning. A chain whose genesis is older than the trusting
// period pins from the carried checkpoint and proves a balance; without one
// the page says so in plain words, and inside the desktop app pins from the
// app's own node. Trust and Re-pin pressed while a slow synchronisation runs
// leave the new pin stored. A node that is failing or gone during the pin is
// offline, not a verification failure.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { cli, eventually, proxyRoute, sleep, startAll, startBrowser, startChain, startWeb, tempDir, waitText, walletPage }
  from './harness.mjs';

const PW = 'correct horse battery';
const COIN = 100_000_000n;
const FORGED = 123_456n * COIN;
const SLOW_MS = 2_500;
const GUARD = join(dirname(fileURLToPath(import.meta.url)), '../wallet/guard.js');
const MARKER = '/* KNOWN_CHAINS: filled in by the asset build */ {}';
// The switch: the built-in chain's first pin takes block 1 on the node's word, as before the anchor.
const ANCHOR_CHECK = 'startingPoints(built, Date.now(), period)';
const NO_ANCHOR_CHECK = 'startingPoints(undefined, Date.now(), period)';
for (const name of ['QVL_FORGE_CHAIN', 'QVL_MAKE_PROFILE']) {
  if (!process.env[name]) throw new Error(`${name} must name the program (ctest sets it: ctest -R web.anchor in the dev tree)`);
}
const figures = {};

let web, b, tmp, fresh, old, proxy, forged, victim, funded;

/** A key file made by the node program, with its address. */
function key(name) {
  const path = join(tmp.dir, `${name}.key.json`);
  cli('keygen', '--alg', 'ml-dsa-44', '--out', path);
  return { path, hex: cli('address', '--key', path, '--hex').trim().split('\n').pop() };
}

/**
 * The known chains of a build whose network profile is this chain's (the
 * app's generator, from its genesis), with the profile's checkpoint when given.
 */
function knownChains(chain, checkpoint) {
  const dir = join(tmp.dir, `profile-${Math.random().toString(16).slice(2)}`);
  const profile = `${dir}.json`;
  const retired = join(tmp.dir, 'retired.json');
  writeFileSync(retired, '{}');
  const g = JSON.parse(readFileSync(join(chain.dir, 'genesis.json'), 'utf8'));
  writeFileSync(profile, JSON.stringify({ profile_version: 1, name: 'test', chain_id: g.chain_id, seed_peers: [],
    ...(checkpoint ? { trusted_checkpoint: checkpoint } : {}) }));
  execFileSync(process.env.QVL_MAKE_PROFILE, [profile, join(chain.dir, 'genesis.json'), retired, join(dir, 'testnet.json'),
    join(dir, 'known_chains.json')]);
  return JSON.parse(readFileSync(join(dir, 'known_chains.json'), 'utf8'));
}

/** guard.js as the asset build makes it with these known chains. */
const guardWith = (known) => readFileSync(GUARD, 'utf8').replace(MARKER, JSON.stringify(known));

/**
 * A wallet page on `api`: with `known`, a build that carries those chains;
 * with `desktop`, inside the desktop app whose own node is `api`; `script`
 * changes the served mobile.js.
 */
async function page(api, { known, desktop, script } = {}) {
  // No service worker: every script comes from the server (or the routes above it).
  return walletPage(b, web, api, {
    serviceWorkers: 'block',
    async prepare(ctx) {
      if (known) {
        await ctx.route('**/wallet/guard.js', (r) => r.fulfill({ contentType: 'text/javascript', body: guardWith(known) }));
      }
      if (script) {
        await ctx.route('**/wallet/mobile.js', async (r) => {
          const res = await r.fetch();
          await r.fulfill({ response: res, body: script(await res.text()) });
        });
      }
      if (desktop) await ctx.addInitScript((a) => { window.__QUORVELER_DESKTOP__ = { api: a }; }, api);
      ctx.posts = [];
      ctx.on('request', (r) => { if (r.method() === 'POST') ctx.posts.push(r.url()); });
    },
  });
}

/** Imports a key file into the page's wallet and waits for the dashboard. */
async function open(p, k) {
  await p.setInputFiles('#file', k.path);
  await p.fill('#pw3', PW);
  await p.click('#import');
  await p.waitForSelector('#dash', { state: 'visible', timeout: 20_000 });
}

/** One synchronisation once none runs (from nothing stored when `clear`): its time and the first pin's. */
const syncOnce = (p, clear = false) => p.evaluate(async ([src, clear]) => {
  const m = await import(src);
  while (m.lastSync().busy) await new Promise((r) => setTimeout(r, 20));
  if (clear) localStorage.removeItem('quorvel.light.v2');
  const t0 = performance.now();
  await m.lcSync();
  return { ms: performance.now() - t0, pinMs: m.lastSync().pinMs, state: m.lastSync().view.state };
}, ['./wallet/mobile.js', clear]);

const stored = (p, api) => p.evaluate((a) => JSON.parse(localStorage.getItem('quorvel.light.v2') ?? '{}')[a] ?? null, api);
const heightOf = (rec) => Number(/"height":(\d+)/.exec(rec.trusted)[1]);
const median = (xs) => Math.round(xs.sort((x, y) => x - y)[Math.floor(xs.length / 2)] * 10) / 10;

before(async () => {
  tmp = tempDir();
  // A chain started now, and one whose genesis is 25 minutes old: older than
  // the trusting period of its 30-minute unbonding, younger than the node's
  // own stale-head limit. Empty blocks every 500 ms.
  [web, b, fresh, old] = await startAll(startWeb(), startBrowser(),
    startChain(join(tmp.dir, 'fresh'), { heartbeatMs: 500 }),
    startChain(join(tmp.dir, 'old'), { heartbeatMs: 500, edit: (g) => { g.genesis_time_ms = Date.now() - 25 * 60_000; } }));
  victim = key('victim');
  funded = key('funded');
  await old.post('/faucet/' + funded.hex);
  await eventually(async () => (await old.get('/account/' + funded.hex)).balance_units !== '0', 'the faucet\'s coins');
  const st = await fresh.get('/status');
  const g = JSON.parse(readFileSync(join(fresh.dir, 'genesis.json'), 'utf8'));
  forged = JSON.parse(execFileSync(process.env.QVL_FORGE_CHAIN, ['--genesis', join(fresh.dir, 'genesis.json'),
    '--account', victim.hex, '--balance', FORGED, '--tip', st.height + 3, '--time-1', g.genesis_time_ms + 1,
    '--time-tip', Math.max(Date.now(), g.genesis_time_ms + 1_000)], { encoding: 'utf8' }));
  forged.tip = st.height + 3;
  proxy = await startProxy(fresh.base);
});

after(async () => {
  if (Object.keys(figures).length) console.log('# figures ' + JSON.stringify(figures));
  await b?.close();
  proxy?.close();
  await Promise.all([web?.close(), fresh?.close(), old?.close()]);
  tmp?.remove();
});

/**
 * The loopback proxy in front of the fresh chain's node: `/{mode}/{route}`.
 * "forge" and "forge-named" serve the forged chain (block 1 with its own set,
 * or naming the genesis set), "slow" answers /header/latest only after
 * SLOW_MS (the chain's tip read before the wait), "busy" answers the header
 * routes with HTTP 503 and "cut" closes their connections; anything else is
 * the node's own answer.
 */
async function startProxy(target) {
  const tip = forged.headers[String(forged.tip)];
  const latestAsked = [];
  const server = createServer(async (req, res) => {
    const route = proxyRoute(req, res);
    if (!route) return;
    const { mode, path } = route;
    const send = (code, v) => {
      res.statusCode = code;
      res.setHeader('content-type', 'application/json');
      res.end(typeof v === 'string' ? v : JSON.stringify(v));
    };
    if (mode.startsWith('forge')) {
      if (req.method !== 'GET') return send(502, { error: 'not forwarded' });
      if (path === '/header/1') return send(200, mode === 'forge-named' ? forged.first_naming_genesis_set : forged.headers['1']);
      if (path === '/header/latest' || path === `/header/${forged.tip}`) return send(200, tip);
      if (path === `/validator_set/${forged.validators_hash}`) {
        return send(200, { hash: forged.validators_hash, validators: forged.validators });
      }
      if (path === `/proof/account/${victim.hex}`) return send(200, forged.proof);
    }
    if (mode === 'busy' && path.startsWith('/header/')) return send(503, { error: 'the node is busy' });
    if (mode === 'cut' && path.startsWith('/header/')) return req.socket.destroy();
    try {
      const body = req.method === 'POST' ? await new Promise((r) => {
        let d = '';
        req.on('data', (c) => { d += c; });
        req.on('end', () => r(d));
      }) : undefined;
      const r = await fetch(target + path, { method: req.method, body, headers: { 'content-type': 'application/json' } });
      let text = await r.text();
      if (mode.startsWith('forge') && path === '/status') {
        text = JSON.stringify({ ...JSON.parse(text), height: forged.tip, last_block_hash: tip.hash,
          last_block_time_ms: tip.header.timestamp_ms });
      } else if (mode.startsWith('forge') && path === `/account/${victim.hex}`) {
        text = JSON.stringify({ ...JSON.parse(text), balance_units: FORGED.toString() });
      } else if (mode === 'slow' && path === '/header/latest') {
        latestAsked.push(JSON.parse(text).height);
        await sleep(SLOW_MS);
      }
      send(r.status, text);
    } catch (e) {
      send(502, { error: String(e) });
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${server.address().port}`, latestAsked, close: () => server.close() };
}

/** A fresh wallet of the victim on the lying node: what the card and the storage say after a synchronisation. */
async function forgedOutcome(mode, options) {
  const api = `${proxy.base}/${mode}`;
  const p = await page(api, options);
  await open(p, victim);
  await syncOnce(p);
  const out = { card: await p.textContent('#lc-status'), badge: await p.textContent('#verified'), rec: await stored(p, api),
    posts: p.context().posts };
  await p.context().close();
  return out;
}

/** @param {Awaited<ReturnType<typeof forgedOutcome>>} o @param {RegExp} why */
function refused(o, why) {
  assert.match(o.card, /^Verification failed/, o.card);
  assert.match(o.card, why);
  assert.equal(o.badge, 'verification failed');
  assert.doesNotMatch(o.card + o.badge, /✓/);
  assert.equal(o.rec, null, 'nothing pinned');
  assert.deepEqual(o.posts, [], 'nothing signed and sent');
}

describe('the first pin from the anchor the app carries', () => {
  test('an honest built-in chain: block 1 checked against the genesis validators, then the tip', async (t) => {
    const known = knownChains(fresh);
    const p = await page(fresh.base, { known });
    const runs = [];
    for (let i = 0; i < 3; i++) runs.push(await syncOnce(p, true));
    for (const r of runs) assert.equal(r.state, 'ok');
    figures.first_pin_genesis_ms = median(runs.map((r) => r.pinMs));
    figures.first_sync_genesis_ms = median(runs.map((r) => r.ms));
    const card = await waitText(p, 'lc-status', /verified on this device/);
    assert.match(card, /Checkpoint: block 1, checked against the genesis built into this app/);
    assert.match(card, /Network: genesis and trusting period built into this app/);
    assert.match(await p.textContent('#verified'), /^✓ verified · block /);
    const rec = await stored(p, fresh.base);
    assert.deepEqual(rec.checkpoint, { height: 1, hash: (await fresh.get('/header/1')).hash, how: 'genesis' });
    await p.context().close();
  });

  test('a lying node that forges block 1 and all after it: a built-in chain refuses to pin and signs nothing',
    async (t) => {
      const known = knownChains(fresh);
      refused(await forgedOutcome('forge', { known }), /block 1 is not signed by the genesis validators built into this app/);
      // Block 1 that names the genesis set but is signed by the forger's keys: those signers weigh nothing.
      refused(await forgedOutcome('forge-named', { known }), /block 1: commit lacks two-thirds of the header's validator set/);
    });

  test('the check bites: with the anchor check switched off the same forgery is shown as verified and proven',
    async (t) => {
      const script = (text) => {
        assert.equal(text.split(ANCHOR_CHECK).length, 2, 'the switch finds the anchor check once');
        return text.replace(ANCHOR_CHECK, NO_ANCHOR_CHECK);
      };
      const o = await forgedOutcome('forge', { known: knownChains(fresh), script });
      assert.throws(() => refused(o, /block 1 is not signed/));
      // On first use, as a chain not built in: proven on the node's word, without "✓".
      assert.match(o.card, /Balance proven against a chain this device trusted on first use: 123,456 QVLR/,
        'the forgery is complete');
      assert.match(o.badge, /^verified · block/);
    });

  test('the same forgery on a chain not built in: pinned on first use, with the warning that says so', async (t) => {
    const o = await forgedOutcome('forge');
    assert.match(o.card, /Checkpoint: block 1, pinned from this node on first use/);
    assert.match(o.card, /Network: not built into this app: genesis trusted on first use, trusting period from the node \(capped\)/);
    assert.equal(o.rec.checkpoint.how, 'first use');
  });

  test('a built-in chain whose genesis is past the trusting period: pinned from the carried checkpoint, a balance proven',
    async (t) => {
      const at = await old.get('/header/latest');
      const known = knownChains(old, { height: at.height, hash: at.hash, time_ms: at.header.timestamp_ms });
      const p = await page(old.base, { known });
      await open(p, funded);
      const runs = [];
      for (let i = 0; i < 3; i++) runs.push(await syncOnce(p, true));
      figures.first_pin_checkpoint_ms = median(runs.map((r) => r.pinMs));
      const card = await p.textContent('#lc-status');
      assert.match(card, new RegExp(`Checkpoint: block ${at.height.toLocaleString('en-US')}, built into this app`), card);
      const units = BigInt((await old.get('/account/' + funded.hex)).balance_units);
      assert.match(card, new RegExp(`Balance ✓ proven: ${(units / COIN).toLocaleString('en-US')} QVLR`));
      assert.deepEqual((await stored(p, old.base)).checkpoint, { height: at.height, hash: at.hash, how: 'built in' });
      await p.context().close();
    });

  test('no fresh start carried: plain words and no pin; inside the desktop app, the app\'s own node', async (t) => {
    const known = knownChains(old);
    const p = await page(old.base, { known });
    const card = await waitText(p, 'lc-status', /^Can't verify: no trusted starting point/);
    assert.match(card, /first block and the checkpoint built into this app are older than the trusting period/);
    assert.match(card, /Get a recent block hash from a source you trust and enter it below, or re-pin from this node/);
    assert.equal(await p.textContent('#verified'), 'not verified');
    assert.equal(await stored(p, old.base), null);
    assert.equal(await p.locator('#lc-trust').count(), 1, 'the checkpoint form is there');
    await p.context().close();

    const d = await page(old.base, { known, desktop: true });
    const text = await waitText(d, 'lc-status', /verified on this device/);
    assert.match(text, new RegExp(`Checkpoint: block [\\d,]+, from this app's own node \\(${old.base.replace(/[.]/g, '\\.')}\\)`));
    assert.equal((await stored(d, old.base)).checkpoint.how, 'app node');
    await d.context().close();
  });

  test('Trust and Re-pin pressed while a slow synchronisation runs: the stored record holds the new pin', async (t) => {
    const api = `${proxy.base}/slow`;
    const p = await page(api);
    /** Presses `press` while a synchronisation waits for a tip older than the block it pins; the record after. */
    const during = async (press) => {
      const asked = proxy.latestAsked.length;
      const sync = p.evaluate(async (src) => {
        const m = await import(src);
        while (m.lastSync().busy) await new Promise((r) => setTimeout(r, 20));
        await m.lcSync();
      }, './wallet/mobile.js');
      await eventually(() => proxy.latestAsked.length > asked, 'the synchronisation\'s tip read', 20_000, 20);
      const staleTip = proxy.latestAsked.at(-1);
      await eventually(async () => (await fresh.get('/status')).height > staleTip + 2, 'newer blocks', 20_000, 100);
      const pinned = await press();
      await sync;
      await eventually(async () => !(await p.evaluate(async (src) => (await import(src)).lastSync().busy, './wallet/mobile.js')),
        'the pin\'s own synchronisation', 30_000, 100);
      const rec = await stored(p, api);
      assert.ok(pinned.height > staleTip);
      assert.ok(heightOf(rec) >= rec.checkpoint.height, `trusted ${heightOf(rec)} from checkpoint ${rec.checkpoint.height}`);
      return rec;
    };
    await waitText(p, 'lc-status', /verified on this device/, 30_000);
    await p.click('#lc details summary');
    let rec = await during(async () => {
      const at = await fresh.get('/header/latest');
      await p.fill('#lc-height', String(at.height));
      await p.fill('#lc-hash', at.hash);
      await p.click('#lc-trust');
      await waitText(p, 'lc-form-msg', /^Checkpoint trusted\./);
      return at;
    });
    assert.equal(rec.checkpoint.how, 'entered');
    await waitText(p, 'lc-status', /Checkpoint: block [\d,]+, entered by you/, 30_000);
    rec = await during(async () => {
      await p.click('#lc-repin');
      await waitText(p, 'lc-form-msg', /^Re-pinned from this node\./, 30_000);
      return (await stored(p, api)).checkpoint;
    });
    assert.equal(rec.checkpoint.how, 'first use');
    assert.ok(p.dialogs.some((d) => d.startsWith('Trust this node\'s current chain as your new starting point?')));
    await p.context().close();
  });

  test('a node failing or gone while the page pins is offline, not a verification failure', async (t) => {
    for (const mode of ['busy', 'cut']) {
      const p = await page(`${proxy.base}/${mode}`);
      const card = await waitText(p, 'lc-status', /^Offline/);
      assert.match(card, /Nothing verified yet\.Verification resumes when the node is reachable again\./);
      assert.equal(await p.textContent('#verified'), 'offline · last verified –');
      await p.context().close();
    }
  });

  test('no request left loopback and no page logged a content-policy violation or an error', (t) => {
    assert.deepEqual(b.blocked, []);
    assert.deepEqual(b.violations, []);
    assert.deepEqual(b.errors, []);
  });
});
