// The Ethereum side of the swap tests: a real local chain (ganache, chain id
// 31337) on a loopback port the system chose, the swap contract compiled by
// solc from eth/HashedTimelock.sol, and the page's EIP-1193 provider, which
// forwards the page's requests to the chain's JSON-RPC with its unlocked
// test accounts. Nothing here is shipped with the app.
import { request } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually, freePort, start, stop } from './harness.mjs';

export { compile, deployerOf } from './eth/contract.mjs';
const here = dirname(fileURLToPath(import.meta.url));
export const CHAIN_ID = 31337;

/** A ganache chain on loopback; `rpc(method, params)` calls it. */
export async function startEthereum() {
  const port = await freePort();
  const cli = join(here, 'node_modules', 'ganache', 'dist', 'node', 'cli.js');
  const { child, output } = await start(process.execPath, [cli, '--server.host', '127.0.0.1', '--server.port', String(port),
    '--chain.chainId', String(CHAIN_ID), '--wallet.deterministic', '--wallet.totalAccounts', '6',
    '--chain.hardfork', 'shanghai', '--logging.quiet'], { ready: null });
  const url = `http://127.0.0.1:${port}`;
  let id = 0;
  // A connection of its own for every call: a kept-alive connection that
  // ganache closed while it sat idle (solc's synchronous compile holds the
  // event loop for seconds on a busy machine) failed the next call with
  // "fetch failed".
  function call(method, params = []) {
    const body = JSON.stringify({ jsonrpc: '2.0', id: ++id, method, params });
    return new Promise((resolve, reject) => {
      const req = request(url, { method: 'POST', agent: false,
        headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => {
          try { resolve(JSON.parse(text)); } catch { reject(new Error(`ganache answered ${method} with ${text.slice(0, 200)}`)); }
        });
      });
      req.on('error', (e) => reject(new Error(`ganache on ${url} (${method}): ${e.message}; its output: ${output().slice(-1000)}`)));
      req.end(body);
    });
  }
  async function rpc(method, params = []) {
    const a = await call(method, params);
    if (a.error) throw Object.assign(new Error(a.error.message), { code: a.error.code });
    return a.result;
  }
  try {
    await eventually(async () => (await rpc('eth_chainId')) === '0x7a69', 'ganache on ' + url, 60_000, 250);
  } catch (e) {
    await stop(child);
    throw e;
  }
  const accounts = (await rpc('eth_accounts')).map((a) => a.toLowerCase());
  const eth = {
    url, child, accounts, call, rpc,
    close: () => stop(child),
    async receipt(tx) {
      return eventually(() => rpc('eth_getTransactionReceipt', [tx]), 'the receipt of ' + tx, 30_000, 100);
    },
    async send(tx) {
      return eth.receipt(await rpc('eth_sendTransaction', [{ gas: '0x1e8480', ...tx }]));
    },
    async deploy(from, code) {
      const r = await eth.send({ from, data: code });
      if (r.status !== '0x1') throw new Error('deployment failed');
      return r.contractAddress.toLowerCase();
    },
    async tip() {
      const b = await rpc('eth_getBlockByNumber', ['latest', false]);
      return { number: Number(b.number), timestamp: Number(b.timestamp) };
    },
    /** Moves the chain's clock on by `s` seconds and mines a block in the new time. */
    async later(s) {
      await rpc('evm_increaseTime', [s]);
      await rpc('evm_mine', []);
    },
    async mine(n) {
      for (let i = 0; i < n; i++) await rpc('evm_mine', []);
    },
    async balance(a) {
      return BigInt(await rpc('eth_getBalance', [a, 'latest']));
    },
  };
  return eth;
}

/**
 * The page's `window.ethereum`: each request goes to the test process, which
 * answers `eth_requestAccounts` with the account the page was given and
 * forwards everything else to ganache. `hooks` lets a test play a wallet
 * that refuses (`reject`: a set of method names), one whose user does
 * something before approving (`beforeSend`), or one switched to another
 * chain (`chainId`, the answer of eth_chainId).
 * @param {import('playwright-core').BrowserContext} context
 */
export async function provide(context, eth, account) {
  const hooks = { account, reject: new Set(), beforeSend: null, sent: [], chainId: null };
  await context.exposeBinding('__qvlEthereum', async (_source, method, params) => {
    try {
      if (hooks.reject.has(method)) return { error: { code: 4001, message: 'User rejected the request.' } };
      if (method === 'eth_chainId' && hooks.chainId) return { result: hooks.chainId };
      if (method === 'eth_requestAccounts' || method === 'eth_accounts') return { result: [hooks.account] };
      if (method === 'eth_sendTransaction') {
        if (hooks.beforeSend) await hooks.beforeSend(params[0]);
        hooks.sent.push(params[0]);
        params = [{ gas: '0x1e8480', ...params[0] }];
      }
      const a = await eth.call(method, params);
      return a.error ? { error: { code: a.error.code, message: a.error.message } } : { result: a.result };
    } catch (e) {
      return { error: { code: -32603, message: String(e?.message ?? e) } };
    }
  });
  await context.addInitScript(() => {
    window.ethereum = {
      isQuorvelerTestWallet: true,
      async request({ method, params }) {
        const a = await window.__qvlEthereum(method, params ?? []);
        if (a.error) throw Object.assign(new Error(a.error.message), { code: a.error.code });
        return a.result;
      },
    };
  });
  return hooks;
}
