// What the browser tests run against: a real one-validator quorveler-node
// chain, the loopback web server, and Chromium with every request outside
// loopback blocked. Every process is started with ports the system chose
// and stopped by its pid when the test ends, also when it fails.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch } from './browser.mjs';

export const NODE_PROGRAM = process.env.QVL_NODE_PROGRAM;
export const SERVE_WEB = process.env.QVL_SERVE_WEB;
for (const [name, v] of [['QVL_NODE_PROGRAM', NODE_PROGRAM], ['QVL_SERVE_WEB', SERVE_WEB]]) {
  if (!v) throw new Error(`${name} must name the program (ctest sets it: ctest -L web in the dev tree)`);
}

/** @type {Set<import('node:child_process').ChildProcess>} */
const children = new Set();
function stopAll() {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
}
process.on('exit', stopAll);
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { stopAll(); process.exit(130); });

/** A free loopback port, chosen by the system. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = /** @type {import('node:net').AddressInfo} */ (s.address());
      s.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Waits until f() gives a true value, and returns it. */
export async function eventually(f, what, timeoutMs = 30_000, everyMs = 200) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await f();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ` (last error: ${last.message})` : ''}`);
    await sleep(everyMs);
  }
}

/**
 * Each started child's end of output: its last output can arrive after its
 * exit, and is written to its log, so a test removes the log's folder only
 * once this has come (`stop` waits for it).
 * @type {WeakMap<import('node:child_process').ChildProcess, Promise<void>>}
 */
const outputEnds = new WeakMap();

/** Starts a program; resolves once a line of its output matches `ready`. */
export function start(program, args, { cwd, ready, log, env }) {
  const child = spawn(program, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, NO_COLOR: '1', ...env } });
  outputEnds.set(child, new Promise((r) => child.once('close', () => r())));
  children.add(child);
  child.on('exit', () => children.delete(child));
  let out = '';
  return new Promise((resolve, reject) => {
    const onData = (d) => {
      out += d;
      if (log) writeFileSync(log, out);
      const m = ready && ready.exec(out);
      if (m) resolve({ child, match: m, output: () => out });
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => reject(new Error(`${program} exited with ${code}:\n${out.slice(-2000)}`)));
    if (!ready) resolve({ child, match: null, output: () => out });
  });
}

/** Stops a child by its pid and waits for it and for the end of its output. */
export async function stop(child) {
  if (child.exitCode === null && child.signalCode === null) {
    const done = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    const t = setTimeout(() => child.kill('SIGKILL'), 10_000);
    await done;
    clearTimeout(t);
  }
  // Bounded: a process of its own that kept the pipes open would hold them.
  await Promise.race([outputEnds.get(child), sleep(5_000)]);
}

/** The node program's command line; its standard output. */
export function cli(...args) {
  return execFileSync(NODE_PROGRAM, args.map(String), { encoding: 'utf8', env: { ...process.env, NO_COLOR: '1' } });
}

/**
 * A one-validator chain made by init-local, with 500 ms blocks (a block
 * follows a transaction at once) and, when asked, another chain id, block
 * time or heartbeat (the longest wait for an empty block), and the genesis
 * changed further by `edit` (given the parsed genesis) before it is used.
 */
export async function startChain(root, { chainId, blockTimeMs = 500, heartbeatMs, edit } = {}) {
  const dir = join(root, 'net');
  cli('init-local', '--validators', 1, '--dir', dir);
  const gpath = join(dir, 'genesis.json');
  const g = JSON.parse(readFileSync(gpath, 'utf8'));
  g.params.block_time_ms = blockTimeMs;
  if (heartbeatMs) g.params.heartbeat_ms = heartbeatMs;
  if (chainId) g.chain_id = chainId;
  edit?.(g);
  writeFileSync(gpath, JSON.stringify(g, null, 2));
  const nodeDir = join(dir, 'node0');
  const cfgPath = join(nodeDir, 'node.json');
  const cfg = JSON.parse(readFileSync(cfgPath, 'utf8'));
  const [p2p, api] = [await freePort(), await freePort()];
  cfg.listen = `127.0.0.1:${p2p}`;
  cfg.rpc = `127.0.0.1:${api}`;
  cfg.peers = [];
  writeFileSync(cfgPath, JSON.stringify(cfg, null, 2));
  const run = (env) => start(NODE_PROGRAM, ['run', '--config', 'node.json'], { cwd: nodeDir, ready: /HTTP API on/,
    log: join(nodeDir, 'node.log'), env });
  const { child } = await run();
  const base = `http://127.0.0.1:${api}`;
  const chain = {
    base, dir, child,
    faucetKey: join(dir, 'faucet.key.json'),
    /** Stops the node and starts it again on the same folder, with `env` added to its environment. */
    async restart(env) {
      await stop(chain.child);
      chain.child = (await run(env)).child;
      await eventually(async () => typeof (await chain.get('/status')).height === 'number', 'the restarted node', 30_000);
    },
    async get(path) { return (await fetch(base + path)).json(); },
    async post(path, body) {
      return (await fetch(base + path, { method: 'POST', headers: { 'content-type': 'application/json' },
        body: typeof body === 'string' ? body : JSON.stringify(body ?? {}) })).json();
    },
    validatorKey: join(nodeDir, 'validator.key.json'),
    close: () => stop(chain.child),
  };
  try {
    await eventually(async () => typeof (await chain.get('/status')).height === 'number', 'the node\'s /status', 30_000);
  } catch (e) {
    await stop(child);
    throw e;
  }
  return chain;
}

/** The loopback web server on a port the system chose; its base URL. */
export async function startWeb() {
  const { child, match } = await start(SERVE_WEB, ['127.0.0.1:0'], { ready: /(http:\/\/127\.0\.0\.1:\d+)\// });
  const base = match[1];
  // The asset build refuses a table without the wallet module; a server
  // that still lacks it fails every test that starts it, never skips one.
  for (const f of ['/wallet/pkg/wallet_wasm.js', '/wallet/pkg/wallet_wasm_bg.wasm']) {
    const status = (await fetch(`${base}${f}`, { method: 'HEAD' })).status;
    if (status !== 200) {
      await stop(child);
      throw new Error(`the loopback web server answers ${f} with ${status}: its asset table has no wallet module`);
    }
  }
  return { child, base, close: () => stop(child) };
}

/**
 * Starts everything a test file needs together; when one fails, what did
 * start is closed again before the failure is passed on.
 * @template {{close: () => Promise<unknown>}[]} T
 * @param {{[K in keyof T]: Promise<T[K]>}} starts
 * @returns {Promise<T>}
 */
export async function startAll(...starts) {
  const got = await Promise.allSettled(starts);
  const failed = got.find((g) => g.status === 'rejected');
  if (failed) {
    for (const g of got) if (g.status === 'fulfilled') await g.value.close().catch(() => {});
    throw failed.reason;
  }
  return /** @type {any} */ (got.map((g) => g.value));
}

/**
 * Chromium with every request outside loopback blocked (and recorded), and
 * every content-policy violation and page error of its pages recorded.
 */
export async function startBrowser() {
  const browser = await launch();
  const blocked = [];
  const violations = [];
  const errors = [];
  const contexts = [];
  async function newContext(options = {}) {
    const ctx = await browser.newContext({ acceptDownloads: true, ...options });
    contexts.push(ctx);
    await ctx.route('**/*', (route) => {
      const u = new URL(route.request().url());
      if (u.protocol === 'data:' || u.protocol === 'blob:' || ['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname)) {
        return route.fallback();
      }
      blocked.push(u.href);
      return route.abort();
    });
    await ctx.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    ctx.on('page', (p) => watch(p));
    return ctx;
  }
  function watch(page) {
    page.on('console', (m) => {
      const t = m.text();
      if (/Content Security Policy|CSP violation/i.test(t)) violations.push(`${page.url()}: ${t}`);
    });
    page.on('pageerror', (e) => errors.push(`${page.url()}: ${e.message}`));
  }
  return {
    browser, blocked, violations, errors, newContext,
    async close() {
      for (const c of contexts) await c.close().catch(() => {});
      await browser.close();
    },
  };
}

export function tempDir() {
  const d = mkdtempSync(join(tmpdir(), 'qvl-web-'));
  return { dir: d, remove: () => rmSync(d, { recursive: true, force: true }) };
}

/**
 * The environment that runs a node `seconds` ahead of the real clock:
 * libfaketime, behind a shim built here that passes timerfd_settime to the
 * kernel (libfaketime 0.9.10 moves absolute timerfd deadlines even for the
 * monotonic clock, which stalls Asio's timers), and the node's stale-head
 * guard off (a head that old is what it guards against).
 */
export function clockAhead(dir, seconds) {
  const lib = '/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1';
  if (!existsSync(lib)) throw new Error(`${lib} is missing: install libfaketime (scripts/install-deps does)`);
  const src = join(dir, 'timerfd_shim.c');
  const shim = join(dir, 'timerfd_shim.so');
  writeFileSync(src, '#include <sys/syscall.h>\n#include <sys/timerfd.h>\n#include <unistd.h>\n' +
    'int timerfd_settime(int fd, int flags, const struct itimerspec* v, struct itimerspec* old) {\n' +
    '  return (int)syscall(SYS_timerfd_settime, fd, flags, v, old);\n}\n');
  execFileSync('cc', ['-shared', '-fPIC', '-O2', '-o', shim, src]);
  return { LD_PRELOAD: `${shim}:${lib}`, FAKETIME: `+${seconds}`, FAKETIME_DONT_FAKE_MONOTONIC: '1',
    QUORVELER_ALLOW_STALE_SYNC: '1' };
}

/**
 * The start of a test proxy's request handler, for pages of another origin:
 * CORS headers on every answer, a preflight answered here (null), and the
 * request's `/{mode}/{route}` split into the mode and the route the node
 * would see.
 * @returns {{mode: string, path: string} | null}
 */
export function proxyRoute(req, res) {
  res.setHeader('access-control-allow-origin', '*');
  res.setHeader('access-control-allow-headers', 'content-type');
  if (req.method === 'OPTIONS') {
    res.end();
    return null;
  }
  const [, mode, ...rest] = req.url.split('/');
  return { mode, path: '/' + rest.join('/') };
}

/**
 * Sends coins from a key with the node program's `send`, one payment after
 * another (each waits for the sender's nonce to move).
 * @param {{base: string, get: (p: string) => Promise<any>}} node
 * @param {string} key a key file
 * @param {[string, string | number][]} payments address and coins
 */
export async function fund(node, key, payments) {
  const from = cli('address', '--key', key, '--hex').trim().split('\n').pop();
  for (const [to, coins] of payments) {
    const n = (await node.get('/account/' + from)).nonce ?? 0;
    cli('send', '--key', key, '--to', to, '--amount', coins, '--rpc', node.base);
    await eventually(async () => ((await node.get('/account/' + from)).nonce ?? 0) > n, `the payment to ${to}`, 30_000);
  }
}

/**
 * A wallet page of `web` in a browser context of its own (its own storage),
 * pointed at the node API `api`; every dialog is recorded in `page.dialogs`
 * and accepted. `prepare` (the context) runs before the page opens.
 */
export async function walletPage(b, web, api, { prepare, ...options } = {}) {
  const ctx = await b.newContext({ viewport: { width: 1100, height: 900 }, ...options });
  await prepare?.(ctx);
  await ctx.addInitScript((a) => { try { localStorage.setItem('quorvel.api', a); } catch {} }, api);
  const page = await ctx.newPage();
  page.dialogs = [];
  page.on('dialog', (d) => { page.dialogs.push(d.message()); void d.accept(); });
  await page.goto(`${web.base}/wallet.html`);
  await page.waitForSelector('#loading', { state: 'hidden' });
  return page;
}

/** Creates a wallet on the page; its address in display form. */
export async function createWallet(page, pw) {
  await page.fill('#pw1', pw);
  await page.fill('#pw2', pw);
  await page.click('#create');
  await page.waitForSelector('#dash', { state: 'visible', timeout: 20_000 });
  await page.waitForFunction(() => document.getElementById('addr').textContent.startsWith('tqvlr1'));
  return page.textContent('#addr');
}

/** Waits until the text of element `id` matches `re`; the text. */
export async function waitText(page, id, re, timeout = 20_000) {
  try {
    await page.waitForFunction(([i, src, flags]) => new RegExp(src, flags).test(document.getElementById(i)?.textContent ?? ''),
      [id, re.source, re.flags], { timeout });
  } catch (e) {
    const text = await page.textContent('#' + id).catch(() => '?');
    throw new Error(`#${id} never matched ${re} (it says ${JSON.stringify(text)}): ${e.message.split('\n')[0]}`);
  }
  return page.textContent('#' + id);
}

/** `n` distinct loopback ports, chosen by the system. */
async function freePorts(n) {
  const got = new Set();
  while (got.size < n) got.add(await freePort());
  return [...got];
}

/** A JSON GET of a node's API; an HTTP error's JSON body is the answer too. */
async function getJson(base, path) {
  return (await fetch(base + path, { signal: AbortSignal.timeout(10_000) })).json();
}

/**
 * A local network of real node processes made by init-local: `validators`
 * validators with `blockMs` blocks (the heartbeat too, so empty blocks come
 * as fast) and `epochMs` epochs, every port chosen by the system. Nodes are
 * started by `start()`; `addNode(name)` prepares one that joins by
 * init-node (a validator once its key bonds).
 */
export async function makeNetwork(root, { validators = 4, blockMs = 250, epochMs = 3_000, accounts = [] } = {}) {
  const dir = join(root, 'net');
  cli('init-local', '--validators', validators, '--dir', dir, '--heartbeat-secs', 1);
  const genesis = join(dir, 'genesis.json');
  const g = JSON.parse(readFileSync(genesis, 'utf8'));
  Object.assign(g.params, { block_time_ms: blockMs, heartbeat_ms: blockMs, epoch_ms: epochMs });
  // Extra accounts' balances are decimal texts, written as exact JSON integers (past 2^53 too).
  accounts.forEach((a, i) => g.accounts.push({ address: a.address, balance: `@@${i}@@`, note: a.note ?? 'test account' }));
  writeFileSync(genesis, JSON.stringify(g, null, 2).replace(/"@@(\d+)@@"/g, (_, i) => String(BigInt(accounts[i].balance))));
  const ports = await freePorts(2 * validators);
  const p2p = ports.slice(0, validators).map((p) => `127.0.0.1:${p}`);
  /** @param {string} name @param {string} folder @param {string} rpc */
  function node(name, folder, rpc) {
    const base = `http://${rpc}`;
    const n = {
      name, dir: folder, base, key: join(folder, 'validator.key.json'), child: null,
      get: (path) => getJson(base, path),
      hex: () => cli('address', '--key', n.key, '--hex').trim().split('\n').pop(),
      display: () => cli('address', '--key', n.key).trim().split('\n').pop(),
      async start(env) {
        n.child = (await start(NODE_PROGRAM, ['run', '--config', 'node.json'], { cwd: folder, ready: /HTTP API on/,
          log: join(folder, 'node.log'), env })).child;
        await eventually(async () => typeof (await n.get('/status')).height === 'number', `${name}'s /status`, 30_000);
        return n;
      },
      stop: () => (n.child ? stop(n.child) : Promise.resolve()),
    };
    return n;
  }
  const nodes = [];
  for (let i = 0; i < validators; i++) {
    const folder = join(dir, `node${i}`);
    const cfgPath = join(folder, 'node.json');
    const cfg = JSON.parse(readFileSync(cfgPath, 'utf8'));
    cfg.listen = p2p[i];
    cfg.rpc = `127.0.0.1:${ports[validators + i]}`;
    cfg.peers = p2p.filter((_, j) => j !== i);
    writeFileSync(cfgPath, JSON.stringify(cfg, null, 2));
    nodes.push(node(`node${i}`, folder, cfg.rpc));
  }
  const net = {
    dir, nodes, faucetKey: join(dir, 'faucet.key.json'),
    start: () => Promise.all(nodes.map((n) => n.start())),
    /** A node that joins by init-node with a validator key of its own (ML-DSA-65); not started. */
    async addNode(name) {
      const folder = join(dir, name);
      cli('init-node', '--dir', folder, '--genesis', genesis, ...p2p.flatMap((p) => ['--peer', p]));
      const [peer, api] = await freePorts(2);
      const cfgPath = join(folder, 'node.json');
      const cfg = JSON.parse(readFileSync(cfgPath, 'utf8'));
      cfg.listen = `127.0.0.1:${peer}`;
      cfg.rpc = `127.0.0.1:${api}`;
      cfg.validator_key = 'validator.key.json';
      writeFileSync(cfgPath, JSON.stringify(cfg, null, 2));
      cli('keygen', '--alg', 'ml-dsa-65', '--out', join(folder, 'validator.key.json'));
      const n = node(name, folder, cfg.rpc);
      nodes.push(n);
      return n;
    },
    close: () => Promise.all(nodes.map((n) => n.stop())),
  };
  return net;
}

/**
 * A loopback proxy in front of a real node that lies when told: every
 * request (method, path, query, body) goes on to `target` unless
 * `proxy.lie({method, path, query, body})` answers in its place with
 * `{answer}` (that JSON, the node never asked) or with `{alter}` (a function
 * of the node's JSON answer that returns the one sent on). Every POST /tx
 * body is recorded in `proxy.posted`.
 * @param {string} target
 */
export async function startLyingProxy(target) {
  const proxy = {
    base: '',
    /** @type {(r: {method: string, path: string, query: string, body: string}) => any} */
    lie: () => null,
    /** @type {any[]} */
    posted: [],
    close: () => new Promise((r) => server.close(r)),
  };
  const server = createHttpServer(async (req, res) => {
    res.setHeader('access-control-allow-origin', '*');
    res.setHeader('access-control-allow-headers', 'content-type');
    if (req.method === 'OPTIONS') return res.end();
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks).toString('utf8');
    const u = new URL(req.url, 'http://proxy');
    const r = { method: req.method, path: u.pathname, query: u.search, body };
    if (r.method === 'POST' && r.path === '/tx') proxy.posted.push(JSON.parse(body));
    res.setHeader('content-type', 'application/json');
    try {
      const lie = proxy.lie(r);
      if (lie && 'answer' in lie) return res.end(JSON.stringify(lie.answer));
      const got = await fetch(target + req.url, { method: req.method, body: req.method === 'POST' ? body : undefined,
        headers: req.method === 'POST' ? { 'content-type': 'application/json' } : {} });
      const text = await got.text();
      res.statusCode = got.status;
      // The altered routes' integers are all safe ones (heights, nonces, times).
      res.end(lie && lie.alter ? JSON.stringify(lie.alter(JSON.parse(text))) : text);
    } catch (e) {
      res.statusCode = 502;
      res.end(JSON.stringify({ error: String(e) }));
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  proxy.base = `http://127.0.0.1:${server.address().port}`;
  return proxy;
}

/**
 * Makes a lying proxy (`startLyingProxy`) a node that holds its chain back:
 * from now on it answers GET /header/latest and each of `paths` (routes with
 * their query) as the node answered them at one block, read again until the
 * proofs in those answers are all of the tip's height; it answers a header
 * above that block as a node that lacks it, and passes the rest on, /status
 * included, so the node's own height and last block time move on. Returns
 * the held height.
 * @param {Awaited<ReturnType<typeof startLyingProxy>>} proxy
 * @param {string} target the node behind the proxy
 * @param {string[]} paths
 */
export async function holdBack(proxy, target, paths) {
  const heightOf = (v) => v?.proof?.height ?? v?.height;
  for (;;) {
    const latest = await getJson(target, '/header/latest');
    const answers = await Promise.all(paths.map((p) => getJson(target, p)));
    const h = latest.header.height;
    if (!answers.every((v) => heightOf(v) === h) || (await getJson(target, '/header/latest')).header.height !== h) continue;
    const held = new Map(paths.map((p, i) => [p, answers[i]]));
    proxy.lie = (r) => {
      if (r.method !== 'GET') return null;
      if (r.path === '/header/latest') return { answer: latest };
      if (held.has(r.path + r.query)) return { answer: held.get(r.path + r.query) };
      const above = /^\/header\/(\d+)$/.exec(r.path);
      return above && Number(above[1]) > h ? { answer: { error: `no block at height ${above[1]}` } } : null;
    };
    return h;
  }
}

/**
 * A loopback gateway in front of a node (or of a lying proxy): it passes
 * every request on and sends the answer back, unless `gateway.fail(r)`
 * (method, path, body) returns `{status, type, body, forward}`: that answer
 * is sent in place of the node's, after the request went on to the node when
 * `forward` is set (a gateway that failed once the node had the request),
 * without it otherwise. Every POST /tx body is kept in `gateway.posted`.
 * @param {string} target
 */
export async function startGateway(target) {
  const server = createHttpServer(async (req, res) => {
    // The CORS answer and the preflight are the test proxies' (the route it splits off is not used here).
    if (!proxyRoute(req, res)) return;
    let body = '';
    for await (const c of req) body += c;
    const r = { method: req.method, path: new URL(req.url, 'http://gateway').pathname, body };
    if (r.method === 'POST' && r.path === '/tx') gateway.posted.push(body);
    const fail = gateway.fail(r);
    let answer = { status: 502, type: 'application/json', body: '' };
    if (!fail || fail.forward) {
      try {
        const got = await fetch(target + req.url, r.method === 'POST'
          ? { method: 'POST', body, headers: { 'content-type': 'application/json' } } : {});
        answer = { status: got.status, type: got.headers.get('content-type') ?? answer.type, body: await got.text() };
      } catch (e) {
        answer.body = JSON.stringify({ error: String(e) });
      }
    }
    const { status, type, body: text } = fail ?? answer;
    res.writeHead(status, { 'content-type': type }).end(text);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const gateway = {
    base: `http://127.0.0.1:${/** @type {any} */ (server.address()).port}`,
    /** @type {(r: {method: string, path: string, body: string}) => any} */
    fail: () => null,
    /** @type {string[]} */
    posted: [],
    close: () => new Promise((r) => server.close(r)),
  };
  return gateway;
}
