// The swaps page in Chromium against a real quorveler-node chain and a real
// local Ethereum chain (ganache, 31337) running the swap contract compiled
// by solc: ether for coins and coins for ether to "Done", the refund of
// each side after its timeout (Ethereum's own clock moved on; this chain's
// moved by restarting its node with its clock ahead, and the page's with it)
// and of a buyer whose claim never reached the node before the lock timed
// out, aborts before locking, a reload at every state, a wallet that
// refuses, a reverted and an unmined lock, a page closed between sending a
// lock and saving it, a node that swallows the buyer's claim and says the
// lock is claimed, one that shows a lock its state does not hold, a seller's
// lock the node refuses, an Ethereum wallet on another chain, a claim seen
// before the lock was ever seen open, and the secret never in local storage
// in the clear; and, behind a lying proxy and a gateway, a node that holds
// its headers back and answers an absence proof from before the lock, a
// seller's lock answered by a 502 page once it went on (or by an error
// without it), a lied "refunded", an Ethereum wallet switched to another
// chain while "Lock … ?" is open, and a light record of another chain.
// The test plays the maker: it signs offers with the wallet module, locks
// and claims ether on ganache, and locks and claims coins with the command
// line.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createHash, randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { cli, eventually, NODE_PROGRAM, sleep, start, startAll, startBrowser, startChain, startGateway, startLyingProxy,
  startWeb, stop, tempDir } from './harness.mjs';
import { compile, deployerOf, provide, startEthereum } from './eth.mjs';
import { abiClaim, abiLock, abiLocks, decodeLock, extAmount, ZERO_ADDRESS } from '../wallet/swap.js';

const PW = 'correct horse battery';
const SHOTS = process.env.QVL_SCREENSHOTS;
const COIN = 100_000_000n;
const PRICE = 10n ** 15n; // wei per QVLR
const FAKETIME_LIB = '/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1';

let web, chain, eth, b, tmp, contract, odd, maker, gateway, proxy;
before(async () => {
  tmp = tempDir();
  [web, chain, eth, b] = await startAll(startWeb(), startChain(tmp.dir), startEthereum(), startBrowser());
  // A lying node for the pages that need one: the lying proxy in front of a gateway in front of the real node.
  gateway = await startGateway(chain.base);
  proxy = await startLyingProxy(gateway.base);
  const c = compile();
  contract = await eth.deploy(eth.accounts[0], c.bytecode);
  // The same contract with one byte of its code changed.
  const flipped = c.runtime.slice(0, -2) + (c.runtime.endsWith('00') ? '01' : '00');
  odd = await eth.deploy(eth.accounts[0], deployerOf(flipped));
  const key = join(tmp.dir, 'maker.key.json');
  cli('keygen', '--alg', 'ml-dsa-44', '--out', key);
  maker = { key, keyJson: readFileSync(key, 'utf8'), hex: cli('address', '--key', key, '--hex').trim().split('\n').pop(),
    eth: eth.accounts[1] };
  await chain.post('/faucet/' + maker.hex);
  await eventually(async () => (await chain.get('/account/' + maker.hex)).balance_units !== '0', 'the maker\'s coins');
});
after(async () => {
  await b?.close();
  await Promise.all([web?.close(), chain?.close(), eth?.close(), proxy?.close(), gateway?.close()]);
  tmp?.remove();
});

const sha256 = (hex) => createHash('sha256').update(Buffer.from(hex, 'hex')).digest('hex');
const rpcArgs = () => ['--rpc', chain.base];

/** A wallet page with its own storage, Ethereum account and node; a new wallet made and unlocked in it. */
async function walletPage(ethAccount, api = chain.base) {
  const ctx = await b.newContext({ viewport: { width: 1100, height: 1200 }, acceptDownloads: true });
  await ctx.addInitScript((a) => { try { localStorage.setItem('quorvel.api', a); } catch {} }, api);
  // The page's 4-second step loop and refresh, and its 2-second receipt poll, run four times as often here:
  // every step runs as it would, in the same order against the same chains, with less waiting between.
  await ctx.addInitScript(() => {
    const every = window.setInterval, later = window.setTimeout;
    window.setInterval = (f, ms, ...a) => every(f, ms === 4_000 ? 1_000 : ms, ...a);
    window.setTimeout = (f, ms, ...a) => later(f, ms === 2_000 ? 500 : ms, ...a);
  });
  // The page's clock, moved on by the test (`shiftClock`) as the node's is, also across reloads.
  await ctx.addInitScript(() => {
    const now = Date.now;
    Date.now = () => now() + Number(sessionStorage.getItem('test.clock.shift') ?? 0);
  });
  const hooks = await provide(ctx, eth, ethAccount);
  const page = await ctx.newPage();
  page.dialogs = [];
  page.on('dialog', async (d) => {
    page.dialogs.push(d.message());
    if (page.onDialog) await page.onDialog(d.message());
    await d.accept();
  });
  await page.goto(`${web.base}/wallet.html`);
  await page.waitForSelector('#loading', { state: 'hidden' });
  await page.fill('#pw1', PW);
  await page.fill('#pw2', PW);
  await page.click('#create');
  await page.waitForSelector('#dash', { state: 'visible', timeout: 20_000 });
  page.hex = await page.evaluate(() => JSON.parse(localStorage.getItem('quorvel.wallet.v1')).address);
  page.hooks = hooks;
  page.storageSeen = [];
  return page;
}

async function shot(page, name) {
  if (!SHOTS) return;
  await page.locator('#swap-panel').scrollIntoViewIfNeeded();
  writeFileSync(join(SHOTS, name), await page.locator('#swap-panel').screenshot());
}

async function reload(page) {
  await page.reload();
  await page.waitForSelector('#locked', { state: 'visible' });
  await page.fill('#pw', PW);
  await page.press('#pw', 'Enter');
  await page.waitForSelector('#dash', { state: 'visible' });
}

/**
 * Trusts this node's block 1 (or another, `which`) as the light-client view
 * does on first use (its record under the node's address), so that locks
 * can be proven.
 */
async function pinFirstBlock(page, api = chain.base, which = 1) {
  await page.evaluate(async ([base, which]) => {
    const w = await import('./wallet/pkg/wallet_wasm.js');
    await w.default();
    const text = async (p) => (await fetch(base + p)).text();
    const ans = JSON.parse(await text('/header/' + which));
    const vs = JSON.stringify(JSON.parse(await text('/validator_set/' + ans.header.next_validators_hash)).validators);
    const header = JSON.stringify(ans.header);
    const trusted = w.light_init(header, ans.hash, vs);
    localStorage.setItem('quorvel.light.v2', JSON.stringify({ [base]: { genesis_hash: ans.header.genesis_hash,
      chain_id: ans.header.chain_id, checkpoint: { height: ans.header.height, hash: ans.hash, how: 'first use' }, trusted,
      header } }));
  }, [api, which]);
}

/** An offer signed with the maker's key through the wallet module, as the maker's program writes it. */
async function signedOffer(page, fields) {
  return page.evaluate(async ([k, f]) => {
    const w = await import('./wallet/pkg/wallet_wasm.js');
    await w.default();
    const { canonical } = await import('./wallet/swap.js');
    const kf = JSON.parse(k);
    const o = { ...f, alg: kf.alg, pubkey: kf.public_key, sig: '' };
    const s = JSON.parse(w.sign_offer(k, canonical(o)));
    return { ...o, alg: s.alg, pubkey: s.pubkey, sig: s.sig };
  }, [maker.keyJson, fields]);
}

const MAKER_POLICY = { ext_timeout: 7_200, gap: 3_600, min_gap: 1_800, qvlr_min_window: 1_200, claim_cutoff: 600,
  ext_confirmations: 2, urgent: 600, bump_after: 180, max_feerate: 500, fee_cap_pct: 10, poll: 15 };

function offerFields(side, over = {}) {
  return {
    v: 1, chain: 'eth', side, price: PRICE.toString(), min_qvlr: '1', max_qvlr: '100',
    qvlr_chain_id: 'quorveler-localnet', qvlr_address: maker.hex,
    eth: { chain_id: 31337, contract, token: ZERO_ADDRESS, address: maker.eth },
    policy: MAKER_POLICY, expires_unix: Math.floor(Date.now() / 1000) + 3_600, ...over,
  };
}

/** Pastes an offer and checks it; the message line's text afterwards. */
async function checkOffer(page, offer) {
  if (await page.isHidden('#swap-wizard')) await page.click('text=New swap');
  if (await page.isHidden('#swap-eth')) await page.click('text=Ethereum (in this browser)');
  await page.fill('#swap-offer', typeof offer === 'string' ? offer : JSON.stringify(offer));
  await page.evaluate(() => {
    document.getElementById('msg').textContent = '';
    document.getElementById('swap-offer-out').replaceChildren();
  });
  await page.click('text=Check offer');
  await page.waitForFunction(() => document.getElementById('msg').textContent !== '' ||
    document.getElementById('swap-offer-out').textContent !== '', null, { timeout: 60_000 });
  return page.textContent('#msg');
}

/** A route predicate: the node's path `p` (a prefix when it ends with "/"). */
const nodePath = (p) => (url) => url.origin === chain.base && (p.endsWith('/') ? url.pathname.startsWith(p) : url.pathname === p);

const swaps = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('quorvel.swaps.v1') ?? '[]'));

/** Moves the page's clock `ms` on. */
const shiftClock = (page, ms) => page.evaluate((ms) => {
  sessionStorage.setItem('test.clock.shift', String(Number(sessionStorage.getItem('test.clock.shift') ?? 0) + ms));
}, ms);

/** Waits until the swap whose hash `which` picks (or the newest) is in `state`; records storage as it goes. */
async function until(page, state, which = null, timeout = 150_000) {
  return eventually(async () => {
    const list = await swaps(page);
    page.storageSeen.push(await page.evaluate(() => JSON.stringify({ ...localStorage })));
    const r = which ? list.find((x) => x.hash === which) : list[list.length - 1];
    if (r && r.state === state) return r;
    // What the swap shows meanwhile, for the failure's message.
    throw new Error(`it is ${r?.state}: ${r?.status}`);
  }, `swap state ${state}`, timeout, 500);
}

async function download(page, click) {
  const [dl] = await Promise.all([page.waitForEvent('download'), click()]);
  const path = join(tmp.dir, dl.suggestedFilename());
  await dl.saveAs(path);
  return { name: dl.suggestedFilename(), json: JSON.parse(readFileSync(path, 'utf8')) };
}

async function lockOf(id) {
  return decodeLock(await eth.rpc('eth_call', [{ to: contract, data: abiLocks(id) }, 'latest']));
}

/** Coins locked for `to` by the maker with the command line; its id once open. */
async function makerLocksQvlr(to, coins, hash, timeoutMs) {
  cli('htlc-lock', '--key', maker.key, '--recipient', to, '--allow-hex', '--amount', coins, '--hash', hash, '--timeout-unix-ms',
    timeoutMs, ...rpcArgs());
  const open = await eventually(async () => (await chain.get('/htlcs?hash=' + hash)).open?.[0], 'the maker\'s QVLR lock');
  return open.id;
}

/** The ether the maker locks for a request, and the ticket it sends back. */
async function makerLocksEth(request, { timelockIn = 86_400, blockLie = 0 } = {}) {
  const secret = randomBytes(32).toString('hex');
  const hash = sha256(secret);
  const units = BigInt(Math.round(Number(request.max_qvlr) * 1e8));
  const wei = extAmount(units, request.price);
  const tip = await eth.tip();
  const timelock = tip.timestamp + timelockIn;
  const r = await eth.send({ from: maker.eth, to: contract, value: '0x' + wei.toString(16),
    data: abiLock(request.eth.address, ZERO_ADDRESS, wei, hash, timelock) });
  assert.equal(r.status, '0x1');
  const id = r.logs[0].topics[1];
  return {
    secret, hash, id, block: Number(r.blockNumber),
    ticket: { v: 1, chain: 'eth', hash, qvlr_amount: Number(units), qvlr_recipient: maker.hex, ext_amount: wei.toString(),
      policy: MAKER_POLICY, eth: { chain_id: 31337, contract, id, token: ZERO_ADDRESS, timelock,
        recipient: request.eth.address, sender: maker.eth, block: Number(r.blockNumber) - blockLie } },
  };
}

async function loadTicket(page, hash, ticket) {
  const card = page.locator(`.swap[data-hash="${hash}"]`);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), card.locator('text=Load the maker\'s ticket').click()]);
  await chooser.setFiles({ name: 'ticket.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(ticket)) });
}

async function request(page, coins) {
  await checkOffer(page, await signedOffer(page, offerFields('buy_qvlr')));
  await page.fill('#swap-amount', coins);
  const req = await download(page, () => page.click('text=Create my request'));
  const id = (await swaps(page)).at(-1).hash;
  return { req: req.json, id, name: req.name };
}

describe('atomic swaps with ether', () => {
  let A, B;

  test('offers: the checks that refuse before anything is locked', async (t) => {
    A = await walletPage(eth.accounts[2]);
    const good = await signedOffer(A, offerFields('sell_qvlr'));
    const cases = [
      ['not JSON', 'That is not an offer (not JSON).'],
      [{ ...good, chain: 'btc' }, 'This page does Ethereum swaps. For Bitcoin, use the swap app (see the Bitcoin tab).'],
      [{ ...good, v: 2 }, 'Unknown offer version.'],
      // A value changed after signing; another signer's address.
      [{ ...good, price: '1' }, 'The offer\'s signature does not match its Quorveler address.'],
      [await signedOffer(A, offerFields('sell_qvlr', { qvlr_address: A.hex })),
        'The offer\'s signature does not match its Quorveler address.'],
      [await signedOffer(A, offerFields('sell_qvlr', { expires_unix: 1 })), 'This offer has expired.'],
      [await signedOffer(A, offerFields('sell_qvlr', { qvlr_chain_id: 'quorveler-1' })),
        'This offer is for Quorveler network quorveler-1; you are on quorveler-localnet.'],
      [await signedOffer(A, offerFields('sell_qvlr', { policy: { ...MAKER_POLICY, gap: 1_700 } })),
        'The offer\'s timing rules are unsafe.'],
      [await signedOffer(A, offerFields('sell_qvlr', { policy: { ...MAKER_POLICY, ext_timeout: 3_600 + 1_200 } })),
        'The offer\'s timing rules are unsafe.'],
      [await signedOffer(A, offerFields('sell_qvlr', { policy: { ...MAKER_POLICY, qvlr_min_window: 600 } })),
        'The offer\'s timing rules are unsafe.'],
      [await signedOffer(A, offerFields('sell_qvlr', { eth: { ...good.eth, token: contract } })),
        'This page swaps ETH only; use the swap app for ERC-20 tokens.'],
      [await signedOffer(A, offerFields('sell_qvlr', { eth: { ...good.eth, contract: '0x1234' } })), 'Bad contract address.'],
      [await signedOffer(A, offerFields('sell_qvlr', { eth: { ...good.eth, chain_id: 1 } })),
        'Switch your Ethereum wallet to chain 1.'],
      [await signedOffer(A, offerFields('sell_qvlr', { eth: { ...good.eth, contract: maker.eth } })),
        'There is no contract at the offer\'s address on this chain.'],
      [await signedOffer(A, offerFields('sell_qvlr', { eth: { ...good.eth, contract: odd } })),
        'The offer names a contract that is not the audited swap contract. Do not use this offer.'],
    ];
    for (const [offer, text] of cases) assert.equal(await checkOffer(A, offer), text, text);
    // One key reordered is the same offer.
    const reordered = Object.fromEntries(Object.entries(good).reverse());
    assert.equal(await checkOffer(A, reordered), '');
    assert.match(await A.textContent('#swap-offer-out'), /Valid offer/);
    await A.fill('#swap-amount', '2.5');
    assert.equal(await A.textContent('#swap-quote'), 'You pay 0.0025 ETH (plus Ethereum gas).');
    await A.fill('#swap-amount', '1000');
    await A.click('text=Lock ETH and start');
    assert.equal(await A.textContent('#msg'), 'Choose between 1 and 100 QVLR.');
    assert.deepEqual(await swaps(A), [], 'nothing was started');
    await A.click('text=Bitcoin (swap app)');
    assert.match(await A.textContent('#swap-btc'), new RegExp(`--qvlr-rpc ${chain.base.replace(/[.]/g, '\\.')} --btc-key`));
  });

  test('a lying node ends no swap and locks nothing twice: an old proof behind held headers, a 502 after the lock ' +
    'went on, a lied "refunded", a chain switched in the confirm dialog', async (t) => {
    // C's node is the lying proxy, in front of a gateway, in front of the real node.
    const C = await walletPage(eth.accounts[4], proxy.base);
    await pinFirstBlock(C, proxy.base);
    // The proof that the next lock id is absent, in today's block, and that block's header: the node holds its
    // headers back there, so that the record this device keeps stays below the lock to come.
    let qid = 1;
    while (!(await chain.get('/htlc/' + qid)).error) qid++;
    const absent = await chain.get('/proof/htlc/' + qid);
    const old = { height: absent.height, header: await chain.get('/header/' + absent.height) };
    const held = ({ method, path }) => path === '/header/latest' ? { answer: old.header }
      : path.startsWith('/proof/account/') ? { answer: { error: 'busy: try again' } }
        : method === 'GET' && path.startsWith('/account/') ? { alter: (a) => ({ ...a, proof: null }) } : null;
    proxy.lie = held;

    // The buyer's claim: the node takes it (and the secret), never passes it on, and answers the lock's
    // absence from its old block. No "Done"; the claim goes again 30 s on.
    await checkOffer(C, await signedOffer(C, offerFields('sell_qvlr')));
    await C.fill('#swap-amount', '2');
    const ticket = (await download(C, () => C.click('text=Lock ETH and start'))).json;
    await until(C, 'locked', ticket.hash);
    const claims = () => proxy.posted.filter((tx) => tx.kind?.type === 'htlc_claim');
    proxy.lie = (r) => r.method === 'POST' && r.path === '/tx' ? { answer: { tx_hash: 'cd'.repeat(32) } }
      : r.path === `/proof/htlc/${qid}` && claims().length ? { answer: absent } : held(r);
    assert.equal(await makerLocksQvlr(C.hex, '2', ticket.hash, (await chain.get('/status')).last_block_time_ms + 3_600_000),
      qid);
    let rec = await until(C, 'claiming', ticket.hash);
    assert.ok(rec.qvlr_open_at > old.height, 'the lock was proven open above the held block');
    await eventually(() => claims().length === 1, 'the claim the node keeps');
    await shiftClock(C, 31_000);
    await eventually(() => claims().length === 2, 'the claim sent again', 60_000);
    rec = (await swaps(C)).find((r) => r.hash === ticket.hash);
    assert.equal(rec.state, 'claiming', rec.log.join('\n'));
    assert.equal(rec.status, 'QVLR claim sent; waiting until a block this device verifies shows it.');
    // The node tells the truth again: the next claim reaches the chain, and a verified block shows it taken.
    proxy.lie = () => null;
    await shiftClock(C, 31_000);
    rec = await until(C, 'done', ticket.hash);
    assert.equal(rec.status, 'Done: received 2 QVLR');

    // The Ethereum wallet is switched to another chain while "Lock … ?" is open: no ether is sent.
    assert.ok(C.hooks.sent.length > 0 && C.hooks.sent.every((tx) => tx.chainId === '0x7a69'), 'each sent names its chain');
    const sent = C.hooks.sent.length;
    await checkOffer(C, await signedOffer(C, offerFields('sell_qvlr')));
    await C.fill('#swap-amount', '1');
    C.onDialog = (m) => { if (m.startsWith('Lock ')) C.hooks.chainId = '0x1'; };
    await C.click('text=Lock ETH and start');
    await C.waitForFunction(() => document.getElementById('msg').textContent ===
      'Your Ethereum wallet did not send the lock: Switch your Ethereum wallet to chain 31337.');
    C.onDialog = null;
    C.hooks.chainId = null;
    assert.equal(C.hooks.sent.length, sent, 'no ether sent');

    // The seller's lock: a gateway's 502 page once the node took it, or a node's error without passing it on.
    // The swap goes on as "may have been locked", sends the same lock again, and locks once.
    await C.click('#faucet');
    await eventually(async () => BigInt((await chain.get('/account/' + C.hex)).balance_units) > 2n * COIN, 'C\'s coins');
    const cases = [
      ['a 502 page after the node took it', { forward: true, status: 502, type: 'text/html',
        body: '<html><body><h1>502 Bad Gateway</h1></body></html>' }],
      ['a JSON error, not passed on', { forward: false, status: 500, type: 'application/json', body: '{"error":"no reply"}' }],
    ];
    const sold = [];
    for (const [what, fail] of cases) {
      const { req, id } = await request(C, '1');
      const m = await makerLocksEth(req);
      const lockPosts = () => gateway.posted.filter((tx) => tx.includes('"htlc_lock"') && tx.includes(m.hash));
      gateway.fail = (r) => r.method === 'POST' && r.path === '/tx' && lockPosts().length === 1 ? fail : null;
      await loadTicket(C, id, m.ticket);
      await until(C, 'accepted', m.hash);
      await eth.mine(12);
      await eventually(async () => (await swaps(C)).find((r) => r.hash === m.hash)?.lock_unclear, `${what}: unclear`);
      await shiftClock(C, 31_000);
      rec = await until(C, 'qvlr_locked', m.hash);
      gateway.fail = () => null;
      assert.match(rec.log.join('\n'), /it may have been locked/, what);
      assert.ok(!/refused|Nothing of yours/.test(rec.log.join('\n') + rec.status), what);
      assert.equal((await chain.get('/htlcs?hash=' + m.hash)).open.length, 1, `${what}: one lock`);
      assert.ok(lockPosts().length >= (fail.forward ? 1 : 2), what);
      assert.equal(new Set(lockPosts()).size, 1, `${what}: every sending is the same lock`);
      sold.push({ m, rec });
    }

    // The maker claims C's coins; the node, in league with it, says "refunded" and hides the secret: no "Done".
    const [{ m, rec: locked }] = sold;
    proxy.lie = (r) => r.path === `/htlc/${locked.qvlr_id}` ? { alter: (a) => ({ ...a, status: 'refunded', preimage: null }) }
      : null;
    cli('htlc-claim', '--key', maker.key, '--id', locked.qvlr_id, '--preimage', m.secret, ...rpcArgs());
    await C.waitForFunction((h) => document.querySelector(`.swap[data-hash="${h}"] .swap-status`)?.textContent ===
      'The node says your QVLR lock was refunded, but this device cannot prove it; still looking for the maker\'s ' +
      'claim (its secret).', m.hash, { timeout: 90_000 });
    assert.equal((await swaps(C)).find((r) => r.hash === m.hash).state, 'qvlr_locked');
    proxy.lie = () => null;
    rec = await until(C, 'claim_eth', m.hash);
    assert.equal(rec.preimage, m.secret);

    // A light record of another chain proves nothing for this swap.
    const other = sold[1].m.hash;
    await eventually(async () => {
      await C.evaluate((base) => {
        const all = JSON.parse(localStorage.getItem('quorvel.light.v2'));
        all[base].trusted = all[base].trusted.replace('"chain_id":"quorveler-localnet"', '"chain_id":"quorveler-other"');
        localStorage.setItem('quorvel.light.v2', JSON.stringify(all));
      }, proxy.base);
      return /^Waiting: this device verified blocks of quorveler-other, but this swap runs on quorveler-localnet/.test(
        (await swaps(C)).find((r) => r.hash === other).status);
    }, 'the other chain refused');
    await C.evaluate((base) => {
      const all = JSON.parse(localStorage.getItem('quorvel.light.v2'));
      all[base].trusted = all[base].trusted.replace('"chain_id":"quorveler-other"', '"chain_id":"quorveler-localnet"');
      localStorage.setItem('quorvel.light.v2', JSON.stringify(all));
    }, proxy.base);
    await C.context().close();
  });

  test('ether for coins: locked, a lying node refused, proven, claimed, "Done"; reloads on the way', async (t) => {
    await pinFirstBlock(A);
    await checkOffer(A, await signedOffer(A, offerFields('sell_qvlr')));
    await A.fill('#swap-amount', '5');
    await shot(A, 'swap-offer.png');
    const before = await eth.balance(eth.accounts[2]);
    const ticketFile = await download(A, () => A.click('text=Lock ETH and start'));
    assert.ok(A.dialogs.some((d) => d.startsWith('Lock 0.005 ETH for 5 QVLR?\n\nIf the maker never delivers, you can take the ETH back after 2 h 0 min.')));
    const ticket = ticketFile.json;
    assert.match(ticketFile.name, /^swap-ticket-[0-9a-f]{10}\.json$/);
    let rec = await until(A, 'locked');
    assert.equal(rec.hash, ticket.hash);
    assert.equal(rec.secret, undefined);
    const lock = await lockOf(ticket.eth.id);
    assert.deepEqual([lock.state, lock.recipient, lock.amount, lock.hashlock, Number(lock.timelock)],
      [1, maker.eth, 5n * PRICE, ticket.hash, ticket.eth.timelock]);
    assert.ok(before - (await eth.balance(eth.accounts[2])) >= 5n * PRICE);
    await reload(A);
    await until(A, 'locked', ticket.hash);

    // A node that shows a lock its state does not hold learns nothing.
    const fake = { id: 999_999, sender: maker.hex, recipient: A.hex, amount: '500000000', hash_sha256: ticket.hash,
      timeout_ms: Date.now() + 7_200_000, created_height: 2, status: 'open' };
    const posts = [];
    A.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/tx')) posts.push(r.postData()); });
    const htlcs = nodePath('/htlcs');
    await A.route(htlcs, async (route) => {
      const real = await (await fetch(route.request().url())).json();
      await route.fulfill({ json: { ...real, open: [fake, ...real.open] } });
    });
    await A.waitForFunction(() => /does not prove it; not claiming/.test(document.querySelector('.swap-status')?.textContent ?? ''),
      null, { timeout: 90_000 });
    await A.unroute(htlcs);
    assert.deepEqual(posts, [], 'no claim was sent on the node\'s word');

    // The maker's real lock, proven against the headers this device verifies, is claimed. The node takes the
    // claim (and so the secret), never includes it and says the lock is claimed: no "Done", across a reload.
    const txs = nodePath('/tx');
    const one = nodePath('/htlc/');
    const swallowed = [];
    await A.route(txs, (route) => {
      swallowed.push(route.request().postData());
      return route.fulfill({ json: { tx_hash: 'ab'.repeat(32) } });
    });
    await A.route(one, (route) => route.fulfill({ json: { status: 'claimed', height: 5,
      preimage: /"preimage":"([0-9a-f]{64})"/.exec(swallowed.join(''))?.[1] ?? '' } }));
    const status = await chain.get('/status');
    const qid = await makerLocksQvlr(A.hex, '5', ticket.hash, status.last_block_time_ms + 3_600_000);
    rec = await until(A, 'claiming', ticket.hash);
    assert.equal(rec.qvlr_id, qid);
    await eventually(() => swallowed.length > 0, 'the claim the node swallows');
    await A.waitForFunction(() => /waiting until a block this device verifies shows it/.test(
      document.querySelector(`.swap-status`)?.textContent ?? ''), null, { timeout: 90_000 });
    await reload(A);
    await until(A, 'claiming', ticket.hash);
    await A.waitForSelector('.swap-status');
    await shot(A, 'swap-list.png');
    assert.equal((await chain.get('/htlc/' + qid)).status, 'open', 'the chain never saw the claim');
    // Thirty seconds on (the page's clock), the claim goes again, this time to the chain, and is proven.
    await A.unroute(txs);
    await shiftClock(A, 31_000);
    rec = await until(A, 'done', ticket.hash);
    await A.unroute(one);
    assert.equal(rec.status, 'Done: received 5 QVLR');
    assert.ok(rec.log.some((l) => l.endsWith('QVLR claim (again) sent')), rec.log.join('\n'));
    const settled = await chain.get('/htlc/' + qid);
    assert.equal(settled.status, 'claimed');
    assert.equal(sha256(settled.preimage), ticket.hash);
    assert.ok(BigInt((await chain.get('/account/' + A.hex)).balance_units) > 4n * COIN);
    // The maker takes the ether with the secret the claim made public.
    const r = await eth.send({ from: maker.eth, to: contract, data: abiClaim(ticket.eth.id, settled.preimage) });
    assert.equal(r.status, '0x1');
    assert.equal((await lockOf(ticket.eth.id)).state, 2);
    for (const s of A.storageSeen) assert.ok(!s.includes(settled.preimage), 'the secret in local storage in the clear');
    await reload(A);
    await A.waitForFunction(() => /Done: received 5 QVLR/.test(document.getElementById('swap-list').textContent));
  });

  test('coins for ether: requested, accepted, a claim seen before the open lock, claimed, "Done"', async (t) => {
    B = await walletPage(eth.accounts[3]);
    await B.click('#faucet');
    await eventually(async () => BigInt((await chain.get('/account/' + B.hex)).balance_units) > 0n, 'B\'s coins');
    await B.waitForFunction(() => document.getElementById('bal').textContent !== '0');
    const { req, id, name } = await request(B, '10');
    assert.equal(name, `swap-request-${id}.json`);
    assert.match(id, /^req-[0-9a-f]{16}$/);
    // The request is signed by the wallet's key and carries the page's own policy.
    const signer = await B.evaluate(async (r) => {
      const w = await import('./wallet/pkg/wallet_wasm.js');
      const { canonical } = await import('./wallet/swap.js');
      return w.verify_offer(canonical({ ...r, sig: '' }), r.alg, r.pubkey, r.sig);
    }, req);
    assert.equal(signer, B.hex);
    assert.equal(req.policy.gap, 43_200);
    assert.equal(req.eth.address, eth.accounts[3]);
    await reload(B);
    await until(B, 'requested', id);

    // The ticket says the lock is 11 blocks older than it is: confirmations are counted from Ethereum's block.
    const m = await makerLocksEth(req, { blockLie: 11 });
    const wrong = [
      [{ ...m.ticket, qvlr_recipient: B.hex }, 'The ticket pays QVLR to you; it must pay the maker.'],
      [{ ...m.ticket, qvlr_amount: m.ticket.qvlr_amount - 1 }, 'The ticket is for another amount.'],
      [{ ...m.ticket, ext_amount: (BigInt(m.ticket.ext_amount) - 1n).toString() }, 'The ticket pays less than the agreed price.'],
      [{ ...m.ticket, eth: { ...m.ticket.eth, recipient: maker.eth } },
        'The ticket\'s ETH lock is not the agreed contract or does not pay your address.'],
      [{ ...m.ticket, eth: { ...m.ticket.eth, timelock: (await eth.tip()).timestamp + 90_000 + 1 } },
        'The maker\'s ETH lock runs much longer than your request allows.'],
      [{ ...m.ticket, hash: m.ticket.hash.toUpperCase() }, 'Bad hash.'],
    ];
    for (const [ticket, text] of wrong) {
      await B.evaluate(() => { document.getElementById('msg').textContent = ''; });
      await loadTicket(B, id, ticket);
      await B.waitForFunction((want) => document.getElementById('msg').textContent === want, text, { timeout: 10_000 });
    }
    await loadTicket(B, id, m.ticket);
    let rec = await until(B, 'accepted', m.hash);
    await B.waitForFunction(() => /waiting for 12 confirmations \(1\)/.test(document.querySelector('.swap-status')?.textContent ?? ''),
      null, { timeout: 90_000 });
    await reload(B);
    await until(B, 'accepted', m.hash);
    // The page's scans are held back while the maker claims at once: the page never sees its lock open.
    let release;
    const held = new Promise((r) => { release = r; });
    const scans = nodePath('/htlcs');
    await B.route(scans, async (route) => { await held; await route.continue().catch(() => {}); });
    await eth.mine(11);
    rec = await until(B, 'locking', m.hash);
    assert.ok(rec.qvlr_timeout > Date.now() + 11 * 3_600_000, 'the QVLR lock ends well before the ether lock');
    const qid = (await eventually(async () => (await chain.get('/htlcs?hash=' + m.hash)).open?.[0], 'B\'s QVLR lock')).id;
    await reload(B).catch(() => {});
    await until(B, 'locking', m.hash);
    cli('htlc-claim', '--key', maker.key, '--id', qid, '--preimage', m.secret, ...rpcArgs());
    await eventually(async () => (await chain.get('/htlc/' + qid)).status === 'claimed', 'the maker\'s claim');
    release();
    await B.unroute(scans);
    rec = await until(B, 'claim_eth', m.hash);
    assert.equal(rec.preimage, m.secret);
    await reload(B);
    await until(B, 'claim_eth', m.hash);
    const before = await eth.balance(eth.accounts[3]);
    await B.click(`.swap[data-hash="${m.hash}"] >> text=Claim my ETH`);
    rec = await until(B, 'done', m.hash);
    assert.equal(rec.status, 'Done: received 0.01 ETH');
    assert.equal((await lockOf(m.id)).state, 2);
    assert.ok((await eth.balance(eth.accounts[3])) > before);
  });

  test('aborts before locking: a wallet that refuses, a reverted lock, a maker\'s lock too close to its timeout', async (t) => {
    const offer = await signedOffer(A, offerFields('sell_qvlr'));
    A.hooks.reject.add('eth_requestAccounts');
    await checkOffer(A, offer);
    await A.fill('#swap-amount', '1');
    await A.click('text=Lock ETH and start');
    await A.waitForFunction(() => document.getElementById('msg').textContent === 'User rejected the request.');
    A.hooks.reject.delete('eth_requestAccounts');
    const count = (await swaps(A)).length;

    A.hooks.reject.add('eth_sendTransaction');
    await A.click('text=Lock ETH and start');
    await A.waitForFunction(() => /^Your Ethereum wallet did not send the lock: User rejected the request\./.test(
      document.getElementById('msg').textContent));
    A.hooks.reject.delete('eth_sendTransaction');
    let list = await swaps(A);
    assert.equal(list.length, count + 1);
    assert.match(list.at(-1).status, /^Done: aborted: your Ethereum wallet did not send the lock .*nothing was locked$/);

    // The user takes so long to approve that the lock's timelock has passed: the contract reverts it.
    A.hooks.beforeSend = () => eth.later(3 * 7_200);
    await A.click('text=Lock ETH and start');
    await A.waitForFunction(() => document.getElementById('msg').textContent === 'The Ethereum transaction failed (reverted).',
      null, { timeout: 90_000 });
    A.hooks.beforeSend = null;
    list = await swaps(A);
    assert.equal(list.at(-1).status, 'Done: aborted: the ETH lock transaction failed (reverted); nothing was locked');

    // With 14 h 59 min of the maker's ether lock left, the page's 12-hour gap leaves less than 3 hours.
    const { req, id } = await request(B, '2');
    const m = await makerLocksEth(req);
    await loadTicket(B, id, m.ticket);
    await until(B, 'accepted', m.hash);
    await eth.later(86_400 - (14 * 3_600 + 59 * 60));
    await eth.mine(12);
    const rec = await until(B, 'done', m.hash);
    assert.equal(rec.status, 'Done: aborted: the maker\'s ETH lock is too close to its timeout; nothing was locked');
    assert.equal((await chain.get('/htlcs?hash=' + m.hash)).open.length, 0);
  });

  test('an unmined lock and a page closed before saving it: both resume from what Ethereum says', async (t) => {
    const offer = await signedOffer(A, offerFields('sell_qvlr'));
    await checkOffer(A, offer);
    await A.fill('#swap-amount', '1');
    await eth.rpc('miner_stop');
    await A.click('text=Lock ETH and start');
    let rec = await eventually(async () => (await swaps(A)).find((r) => r.state === 'locking' && r.eth_tx), 'the sent lock');
    await reload(A);
    await A.waitForFunction(() => /Waiting for the ETH lock to be mined\./.test(document.getElementById('swap-list').textContent),
      null, { timeout: 90_000 });
    await eth.rpc('miner_start');
    await until(A, 'locked', rec.hash);

    // The wallet sends the lock, and the page goes before it hears the hash. The page saves its marker before it
    // asks the wallet, so the reload waits until the wallet has sent the lock: before that, nothing was sent.
    await checkOffer(A, offer);
    await A.fill('#swap-amount', '1');
    /** @type {Promise<string>} */
    let sentByWallet = new Promise(() => {});
    A.hooks.beforeSend = async (tx) => {
      sentByWallet = eth.rpc('eth_sendTransaction', [{ gas: '0x1e8480', ...tx }]);
      await sentByWallet;
      await new Promise(() => {});
    };
    await A.click('text=Lock ETH and start');
    rec = await eventually(async () => (await swaps(A)).find((r) => r.state === 'locking' && r.eth_sending), 'the marker');
    await eventually(async () => (await Promise.race([sentByWallet, 'not yet'])) !== 'not yet', 'the wallet sent the lock');
    assert.equal(rec.eth_tx, undefined);
    A.hooks.beforeSend = null;
    await reload(A);
    rec = await until(A, 'locked', rec.hash);
    assert.match(rec.eth_tx, /^0x[0-9a-f]{64}$/);
    assert.equal((await lockOf(rec.ticket.eth.id)).state, 1);
  });

  test('a seller\'s lock the node refuses says why and what to do; an Ethereum wallet on another chain is refused',
    async (t) => {
      const txs = nodePath('/tx');
      const refuse = (route) => route.fulfill({ status: 400, json: { error: 'insufficient balance for the lock and its fee' } });
      /** A sell whose coin lock the node refuses; its record and card once it says so. */
      const refused = async (coins) => {
        const { req, id } = await request(B, coins);
        const m = await makerLocksEth(req);
        await B.route(txs, refuse);
        await loadTicket(B, id, m.ticket);
        await until(B, 'accepted', m.hash);
        await eth.mine(12);
        const rec = await until(B, 'lock_refused', m.hash);
        assert.match(rec.status, /^The node refused your QVLR lock: insufficient balance for the lock and its fee\. Nothing of yours is /);
        assert.match(rec.status, /try the lock again while the maker's ETH lock runs, or cancel this swap/);
        await B.unroute(txs);
        const card = B.locator(`.swap[data-hash="${m.hash}"]`);
        await card.getByRole('button', { name: 'Try the lock again' }).waitFor();
        return { m, card };
      };
      const tried = await refused('2');
      await tried.card.getByRole('button', { name: 'Try the lock again' }).click();
      await until(B, 'qvlr_locked', tried.m.hash);
      // Cancelled, the refused lock is not sent again; the page still watches for it while the maker's ETH lock runs.
      const cancelled = await refused('1');
      await cancelled.card.getByRole('button', { name: 'Cancel this swap' }).click();
      const rec = await until(B, 'cancelled', cancelled.m.hash);
      assert.equal(rec.status, 'Cancelled: your refused QVLR lock is not sent again. This page watches for it until the ' +
        'maker\'s ETH lock ends, in case it lands after all.');
      assert.equal((await chain.get('/htlcs?hash=' + cancelled.m.hash)).open.length, 0);

      // The buyer's Ethereum wallet switched to another chain: its swaps read nothing there and conclude nothing.
      const locked = (await swaps(A)).find((r) => r.state === 'locked');
      assert.ok(locked);
      A.hooks.chainId = '0x1';
      await A.waitForFunction((h) => document.querySelector(`.swap[data-hash="${h}"] .swap-status`)?.textContent ===
        'Waiting: Switch your Ethereum wallet to chain 31337.', locked.hash, { timeout: 90_000 });
      A.hooks.chainId = null;
      await A.waitForFunction((h) => /^ETH locked; waiting for the maker's QVLR lock/.test(
        document.querySelector(`.swap[data-hash="${h}"] .swap-status`)?.textContent ?? ''), locked.hash, { timeout: 90_000 });
      assert.equal((await swaps(A)).find((r) => r.hash === locked.hash).state, 'locked');
    });

  test('refunds after the timeouts: the ether on Ethereum\'s clock, the coins on this chain\'s, and a claim too late',
    async (t) => {
    // Every ether lock of A still open: its timelock passes on Ethereum's clock, and the page refunds it.
    const open = (await swaps(A)).filter((r) => r.state === 'locked');
    assert.ok(open.length >= 2);
    await eth.later(7_200 + 60);
    for (const r of open) await until(A, 'refund', r.hash);
    await reload(A);
    const one = open[0];
    await until(A, 'refund', one.hash);
    await A.click(`.swap[data-hash="${one.hash}"] >> text=Refund my ETH`);
    const rec = await until(A, 'done', one.hash);
    assert.equal(rec.status, 'Done: ETH refunded to you');
    assert.equal((await lockOf(one.ticket.eth.id)).state, 3);

    // A's claim of the maker's coins never reaches the node before their lock times out: A waits for its ether.
    // The lock runs 15 minutes; this chain's clock, and the page's, move 16 minutes on (the node restarted with
    // its clock ahead by libfaketime), within the trusting period, so the page still verifies the lock open.
    await checkOffer(A, await signedOffer(A, offerFields('sell_qvlr')));
    await A.fill('#swap-amount', '1');
    const late = (await download(A, () => A.click('text=Lock ETH and start'))).json;
    await until(A, 'locked', late.hash);
    const txs = nodePath('/tx');
    await A.route(txs, (route) => route.abort());
    const status = await chain.get('/status');
    await makerLocksQvlr(A.hex, '1', late.hash, status.last_block_time_ms + 15 * 60_000);
    await until(A, 'claiming', late.hash);
    await restartAhead(16 * 60);
    await shiftClock(A, 16 * 60_000);
    await shiftClock(B, 16 * 60_000);
    let r = await until(A, 'refund_wait', late.hash);
    assert.match(r.log.join('\n'), /WARNING: the claim did not go through before the timeout/);

    // B locks coins for a maker who never claims; 15 h 10 min of ether lock leave a 3 h 10 min window.
    const { req, id } = await request(B, '3');
    const m = await makerLocksEth(req, { timelockIn: 15 * 3_600 + 600 });
    await loadTicket(B, id, m.ticket);
    await eth.mine(12);
    r = await until(B, 'qvlr_locked', m.hash);
    assert.ok(r.qvlr_timeout - (await chain.get('/status')).last_block_time_ms < 3 * 3_600_000 + 700_000);
    await reload(B);
    await until(B, 'qvlr_locked', m.hash);
    // This chain's clock moves 4 hours further on.
    await restartAhead(16 * 60 + 4 * 3_600, 4 * 3_600);
    // The refund counts on proofs, against blocks B verifies: from one in the new time, since four hours are far
    // past this chain's trusting period.
    await shiftClock(B, 4 * 3_600_000);
    await pinFirstBlock(B, chain.base, 'latest');
    r = await until(B, 'done', m.hash, 180_000);
    assert.equal(r.status, 'Done: QVLR refunded to you');
    assert.equal((await chain.get('/htlc/' + r.qvlr_id)).status, 'refunded');
    await reload(A);
    await A.waitForFunction(() => /Your ETH can be refunded in/.test(document.getElementById('swap-list').textContent),
      null, { timeout: 90_000 });
    await A.unroute(txs);
    await eth.later(7_200 + 60);
    await until(A, 'refund', late.hash);
    await A.click(`.swap[data-hash="${late.hash}"] >> text=Refund my ETH`);
    r = await until(A, 'done', late.hash);
    assert.equal(r.status, 'Done: ETH refunded to you');
  });
});

/**
 * Stops the chain's node and starts it again with its clock `s` seconds
 * ahead of the real one (libfaketime, with a shim that passes timerfd
 * through unchanged: see node/tests/e2e/wallet_test.py), `jump` seconds
 * ahead of where it was.
 */
async function restartAhead(s, jump = s) {
  const shim = join(tmp.dir, 'timerfd_shim.so');
  const src = join(tmp.dir, 'timerfd_shim.c');
  writeFileSync(src, '#include <sys/syscall.h>\n#include <sys/timerfd.h>\n#include <unistd.h>\n' +
    'int timerfd_settime(int fd, int flags, const struct itimerspec* v, struct itimerspec* o) {\n' +
    '  return (int)syscall(SYS_timerfd_settime, fd, flags, v, o);\n}\n');
  execFileSync('cc', ['-shared', '-fPIC', '-O2', '-o', shim, src]);
  const before = (await chain.get('/status')).last_block_time_ms;
  await stop(chain.child);
  const nodeDir = join(chain.dir, 'node0');
  const { child } = await start(NODE_PROGRAM, ['run', '--config', 'node.json'], { cwd: nodeDir, ready: /HTTP API on/,
    env: { LD_PRELOAD: `${shim}:${FAKETIME_LIB}`, FAKETIME: `+${s}`, FAKETIME_DONT_FAKE_MONOTONIC: '1',
      QUORVELER_ALLOW_STALE_SYNC: '1' } });
  chain.child = child;
  chain.close = () => stop(child);
  await eventually(async () => (await chain.get('/status')).last_block_time_ms > before + (jump - 60) * 1000,
    'a block in the new time', 60_000);
  await sleep(100);
}
