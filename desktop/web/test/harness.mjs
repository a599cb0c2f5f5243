// What the browser tests run against: a real one-validator quorveler-node
// chain, the loopback web server, and Chromium with every request outside
// loopback blocked. Every process is started with ports the system chose
// and stopped by its pid when the test ends, also when it fails.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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

/** Starts a program; resolves once a line of its output matches `ready`. */
function start(program, args, { cwd, ready, log }) {
  const child = spawn(program, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, NO_COLOR: '1' } });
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

/** Stops a child by its pid and waits for it. */
export async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 10_000);
  await done;
  clearTimeout(t);
}

/** The node program's command line; its standard output. */
export function cli(...args) {
  return execFileSync(NODE_PROGRAM, args.map(String), { encoding: 'utf8', env: { ...process.env, NO_COLOR: '1' } });
}

/**
 * A one-validator chain made by init-local, with 500 ms blocks (a block
 * follows a transaction at once) and, when asked, another chain id.
 */
export async function startChain(root, { chainId } = {}) {
  const dir = join(root, 'net');
  cli('init-local', '--validators', 1, '--dir', dir);
  const gpath = join(dir, 'genesis.json');
  const g = JSON.parse(readFileSync(gpath, 'utf8'));
  g.params.block_time_ms = 500;
  if (chainId) g.chain_id = chainId;
  writeFileSync(gpath, JSON.stringify(g, null, 2));
  const nodeDir = join(dir, 'node0');
  const cfgPath = join(nodeDir, 'node.json');
  const cfg = JSON.parse(readFileSync(cfgPath, 'utf8'));
  const [p2p, api] = [await freePort(), await freePort()];
  cfg.listen = `127.0.0.1:${p2p}`;
  cfg.rpc = `127.0.0.1:${api}`;
  cfg.peers = [];
  writeFileSync(cfgPath, JSON.stringify(cfg, null, 2));
  const { child } = await start(NODE_PROGRAM, ['run', '--config', 'node.json'], { cwd: nodeDir, ready: /HTTP API on/,
    log: join(nodeDir, 'node.log') });
  const base = `http://127.0.0.1:${api}`;
  const chain = {
    base, dir, child,
    async get(path) { return (await fetch(base + path)).json(); },
    async post(path, body) {
      return (await fetch(base + path, { method: 'POST', headers: { 'content-type': 'application/json' },
        body: typeof body === 'string' ? body : JSON.stringify(body ?? {}) })).json();
    },
    validatorKey: join(nodeDir, 'validator.key.json'),
    close: () => stop(child),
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
  return { child, base: match[1], close: () => stop(child) };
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
