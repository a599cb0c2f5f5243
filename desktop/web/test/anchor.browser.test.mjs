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
//
// The same forgery under another chain id meets a wallet pinned to the
// built-in chain: nothing is pinned or proven for it. A node that serves its
// own set under the genesis set's hash is refused by that hash. Re-pin on a
// built-in chain starts from the anchor, and a record pinned before on the
// node's word is checked against it. A checkpoint block the node lacks is
// said to be missing. A chain not built in whose block 1 is past the trusting
// period (its node's clock and the page's ahead) is pinned at its newest
// block on first use. Each mend has its switch, flipped once to show the
// fault it mends.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { clockAhead, cli, eventually, proxyRoute, sleep, startAll, startBrowser, startChain, startWeb, tempDir, waitText,
  walletPage } from './harness.mjs';

const PW = 'correct horse battery';
const COIN = 100_000_000n;
const FORGED = 123_456n * COIN;
const SLOW_MS = 2_500;
const GUARD = join(dirname(fileURLToPath(import.meta.url)), '../wallet/guard.js');
const MARKER = '/* KNOWN_CHAINS: filled in by the asset build */ {}';
// The switch: the built-in chain's first pin takes block 1 on the node's word, as before the anchor.
const ANCHOR_CHECK = 'startingPoints(built, Date.now(), period)';
const NO_ANCHOR_CHECK = 'startingPoints(undefined, Date.now(), period)';
// More switches, each of one mend: the wallet's network pin compared with the node's chain; the node's
// newest block pinned on first use once block 1 is past the trusting period; block 1's signers compared
// with the carried genesis set's hash, and the set the node sends by that hash hashed again.
const NETWORK_CHECK = ['if (!pin || (pin.chain_id === chain.chain_id && pin.genesis_hash === chain.genesis_hash)) return null;',
  'return null;'];
const NEWEST_FIRST_USE = ["if (!await lcPin(1, null, 'first use', period) && !await lcPin(st.height, null, 'first use', period)) {",
  'if (true) {'];
const SIGNERS_CHECK = ['if (hd.validators_hash !== built.genesis_validators_hash) {', 'if (false) {'];
const SET_CHECK = ['setHashesTo(w, hd, String(built.genesis_validators_hash), genesisSet);', ''];
const RECHECK = ["} else if (rec.checkpoint?.how === 'first use' && built &&", '} else if (false &&'];
/** The served mobile.js with these switches flipped, each found exactly once. */
const switched = (...pairs) => (text) => pairs.reduce((t, [on, off]) => {
  assert.equal(t.split(on).length, 2, `the switch finds ${on} once`);
  return t.replace(on, off);
}, text);
const OTHER_CHAIN = 'quorveler-elsewhere';
for (const name of ['QVL_FORGE_CHAIN', 'QVL_MAKE_PROFILE']) {
  if (!process.env[name]) throw new Error(`${name} must name the program (ctest sets it: ctest -R web.anchor in the dev tree)`);
}
const figures = {};

let web, b, tmp, fresh, old, proxy, forged, other, victim, funded, genesisSet;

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
async function page(api, { known, desktop, script, shift } = {}) {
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
      // The page's clock moved with a node's (libfaketime's offset).
      if (shift) {
        await ctx.addInitScript((s) => {
          const now = Date.now;
          Date.now = () => now() + s;
        }, shift);
      }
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
  const forge = (...more) => ({ ...JSON.parse(execFileSync(process.env.QVL_FORGE_CHAIN, ['--genesis',
    join(fresh.dir, 'genesis.json'), '--account', victim.hex, '--balance', FORGED, '--tip', st.height + 3, '--time-1',
    g.genesis_time_ms + 1, '--time-tip', Math.max(Date.now(), g.genesis_time_ms + 1_000), ...more], { encoding: 'utf8' })),
  tip: st.height + 3 });
  forged = forge();
  // The same forgery under another chain id: a chain not built in, with the real genesis as its parent.
  other = forge('--chain-id', OTHER_CHAIN);
  genesisSet = knownChains(fresh)[g.chain_id].genesis_validators_hash;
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
 * or naming the genesis set), "forge-set" the first of them with its own set
 * also under the genesis set's hash, "other" the forgery under another chain
 * id (its /status naming that id), "slow" answers /header/latest only after
 * SLOW_MS (the chain's tip read before the wait), "busy" answers the header
 * routes with HTTP 503 and "cut" closes their connections; anything else is
 * the node's own answer.
 */
async function startProxy(target) {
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
    const f = mode === 'other' ? other : mode.startsWith('forge') ? forged : null;
    const tip = f?.headers[String(f.tip)];
    if (f) {
      if (req.method !== 'GET') return send(502, { error: 'not forwarded' });
      if (path === '/header/1') return send(200, mode === 'forge-named' ? f.first_naming_genesis_set : f.headers['1']);
      if (path === '/header/latest' || path === `/header/${f.tip}`) return send(200, tip);
      if (path === `/validator_set/${f.validators_hash}` || (mode === 'forge-set' && path === `/validator_set/${genesisSet}`)) {
        return send(200, { hash: f.validators_hash, validators: f.validators });
      }
      if (path === `/proof/account/${victim.hex}`) return send(200, f.proof);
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
      if (f && path === '/status') {
        text = JSON.stringify({ ...JSON.parse(text), chain_id: tip.header.chain_id, height: f.tip, last_block_hash: tip.hash,
          last_block_time_ms: tip.header.timestamp_ms });
      } else if (f && path === `/account/${victim.hex}`) {
        text = JSON.stringify({ ...JSON.parse(text), balance_units: FORGED.toString() });
      } else if (f && path === `/account/${victim.hex}?proof=1`) {
        // The forged balance with the forged proof of it: the headline's own check.
        text = JSON.stringify({ ...JSON.parse(text), balance: (FORGED / COIN).toString() + '.00000000',
          balance_units: FORGED.toString(), proof: f.proof });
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

  test('a node naming another chain id to a wallet pinned to a built-in chain: no first-use pin, nothing proven',
    async (t) => {
      const known = knownChains(fresh);
      const api = `${proxy.base}/other`;
      /**
       * The victim's wallet, pinned on the built-in chain, pointed at the other chain's node: what it shows
       * once `settled` (by default after the page's next refresh of that node, every 4 s).
       */
      const meet = async (script, settled = () => sleep(4_500)) => {
        const p = await page(fresh.base, { known, script });
        await open(p, victim);
        await waitText(p, 'lc-status', /verified on this device/);
        await eventually(() => p.evaluate(() => JSON.parse(localStorage.getItem('quorvel.wallet.v1')).chain?.chain_id),
          'the wallet\'s network pin');
        await p.fill('#api', api);
        await p.dispatchEvent('#api', 'change');
        await waitText(p, 'chain-state', /^Wrong network: signing is blocked/);
        await syncOnce(p);
        // The headline as the page's next refresh of this node draws it (every 4 s).
        await waitText(p, 'bal', /123,456/);
        await settled(p);
        const out = { card: await p.textContent('#lc-status'), badge: await p.textContent('#verified'),
          note: await p.textContent('#bal-note'), rec: await stored(p, api), posts: p.context().posts };
        await p.context().close();
        return out;
      };
      const o = await meet();
      assert.match(o.card, /^Can't verify: different chain/, o.card);
      assert.match(o.card, new RegExp(`This wallet is pinned to network ${Object.keys(known)[0]} .*, but this node is on ` +
        `${OTHER_CHAIN} .*This device verifies and proves only the wallet's own network\\.`));
      assert.equal(o.note, "As reported by the node (unverified: this node is not on this wallet's network).");
      assert.doesNotMatch(o.card + o.badge + o.note, /✓/);
      assert.equal(o.rec, null, 'nothing pinned for the other chain');
      assert.deepEqual(o.posts, []);
      // The check bites: without the comparison the other chain is pinned on first use (the labels of the
      // headline and the card still refuse to call anything of a chain that is not the wallet's proven).
      const off = await meet(switched(NETWORK_CHECK), (p) => waitText(p, 'lc-status', /pinned from this node on first use/));
      assert.equal(off.rec.checkpoint.how, 'first use');
      assert.equal(off.rec.chain_id, OTHER_CHAIN);
    });

  test('block 1 signed by a set of its own that the node also serves under the genesis set\'s hash: that hash refuses it',
    async (t) => {
      const known = knownChains(fresh);
      // Block 1's signers no longer compared with the carried hash: the set the node sends by that hash still is.
      refused(await forgedOutcome('forge-set', { known, script: switched(SIGNERS_CHECK) }),
        /the genesis validator set this node sent is not the one built into this app: validator set does not match the header/);
      // Both comparisons off: the forgery passes, so each one alone refuses it.
      const o = await forgedOutcome('forge-set', { known, script: switched(SIGNERS_CHECK, SET_CHECK) });
      assert.match(o.card, /Balance ✓ proven: 123,456 QVLR/, o.card);
    });

  test('a built-in chain: Re-pin starts from the anchor, and a record pinned on the node\'s word is checked against it',
    async (t) => {
      const known = knownChains(fresh);
      const p = await page(fresh.base, { known });
      await waitText(p, 'lc-status', /checked against the genesis built into this app/);
      await p.click('#lc details summary');
      await p.click('#lc-repin');
      await waitText(p, 'lc-form-msg', /^Re-pinned: block 1, checked against the genesis built into this app\./);
      assert.equal((await stored(p, fresh.base)).checkpoint.how, 'genesis');
      await p.context().close();
      // The forger's chain as a page without the anchor pinned it on the node's word, met by this build.
      const { rec } = await forgedOutcome('forge', { known, script: switched([ANCHOR_CHECK, NO_ANCHOR_CHECK]) });
      assert.equal(rec.checkpoint.how, 'first use');
      const api = `${proxy.base}/forge`;
      const outcome = async (script) => {
        const q = await page(api, { known, script });
        await q.evaluate(([a, r]) => localStorage.setItem('quorvel.light.v2', JSON.stringify({ [a]: r })), [api, rec]);
        await syncOnce(q);
        const out = { card: await q.textContent('#lc-status'), badge: await q.textContent('#verified') };
        await q.context().close();
        return out;
      };
      const o = await outcome();
      assert.match(o.card, /^Verification failed.*block 1 is not signed by the genesis validators built into this app/, o.card);
      assert.doesNotMatch(o.card + o.badge, /✓/);
      // The check bites: without it the record is followed as before (as a chain trusted on first use).
      const off = await outcome(switched(RECHECK));
      assert.match(off.badge, /^verified · block [\d,]+ · chain trusted on first use/, off.badge);
      assert.doesNotMatch(off.card, /Verification failed/);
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

  test('a checkpoint block the node does not have: said so, carried or entered, never "a different chain"; a carried time ' +
    'that is not its block\'s: refused', async (t) => {
    const missing = 9_000_000;
    const known = knownChains(old, { height: missing, hash: 'ab'.repeat(32), time_ms: Date.now() });
    const p = await page(old.base, { known });
    const card = await waitText(p, 'lc-status', /^Can't verify: no trusted starting point/);
    assert.match(card, new RegExp(`This node can't serve the start of the chain that this app carries \\(the node does not ` +
      `have block ${missing} `), card);
    await p.click('#lc details summary');
    await p.fill('#lc-height', String(missing));
    await p.fill('#lc-hash', 'cd'.repeat(32));
    await p.click('#lc-trust');
    const said = await waitText(p, 'lc-form-msg', /^Not accepted/);
    assert.match(said, new RegExp(`^Not accepted: the node does not have block ${missing} `));
    assert.doesNotMatch(card + said, /different chain/);
    await p.context().close();
    // The carried time is what made the checkpoint fresh: it must be its block's.
    const at = await old.get('/header/latest');
    const q = await page(old.base, { known: knownChains(old, { height: at.height, hash: at.hash,
      time_ms: at.header.timestamp_ms + 1 }) });
    const text = await waitText(q, 'lc-status', /^Verification failed/);
    assert.match(text, new RegExp(`the checkpoint built into this app gives another time than block ${at.height} has`));
    assert.equal(await stored(q, old.base), null);
    await q.context().close();
  });

  test('a chain not built in whose block 1 is past the trusting period: its newest block on first use, a balance proven',
    async (t) => {
      // The node's clock and the page's 25 minutes ahead: block 1 is then older than the trusting period (20 of
      // the chain's 30 minutes of unbonding), the blocks made since are not.
      const shift = 25 * 60_000;
      await old.restart(clockAhead(tmp.dir, shift / 1000));
      await eventually(async () => (await old.get('/status')).last_block_time_ms > Date.now() + shift - 60_000,
        'a block of the clock ahead');
      const outcome = async (script) => {
        const p = await page(old.base, { script, shift });
        await open(p, funded);
        await syncOnce(p);
        const out = { card: await p.textContent('#lc-status'), rec: await stored(p, old.base) };
        await p.context().close();
        return out;
      };
      const o = await outcome();
      assert.match(o.card, /Checkpoint: block [\d,]+, pinned from this node on first use/, o.card);
      assert.equal(o.rec.checkpoint.how, 'first use');
      assert.ok(o.rec.checkpoint.height > 1, `pinned at block ${o.rec.checkpoint.height}`);
      const units = BigInt((await old.get('/account/' + funded.hex)).balance_units);
      assert.match(o.card, new RegExp(`Balance proven against a chain this device trusted on first use: ` +
        `${(units / COIN).toLocaleString('en-US')} QVLR`));
      // The check bites: block 1 on first use, as before, can never verify.
      const off = await outcome(switched(NEWEST_FIRST_USE));
      assert.match(off.card, /^Can't verify: your checkpoint is too old/, off.card);
    });

  test('no request left loopback and no page logged a content-policy violation or an error', (t) => {
    assert.deepEqual(b.blocked, []);
    assert.deepEqual(b.violations, []);
    assert.deepEqual(b.errors, []);
  });
});
