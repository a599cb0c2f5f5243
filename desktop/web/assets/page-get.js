// @ts-check
// The get page's faucet form: the field starts with the wallet's address
// when this browser holds a wallet; the button asks the node's faucet (in
// the desktop app, the faucet of the app's network).
import { esc } from '../wallet/guard.js';
import { requestFaucet } from './site.js';

const RECORD_KEY = 'quorvel.wallet.v1';

/** The address of this browser's wallet record, or null. */
export function walletAddress() {
  try {
    const rec = JSON.parse(window.localStorage.getItem(RECORD_KEY) ?? 'null');
    return rec && typeof rec.address === 'string' ? rec.address : null;
  } catch {
    return null;
  }
}

const field = /** @type {HTMLInputElement | null} */ (document.getElementById('addr'));
const button = document.getElementById('faucet');
const out = document.getElementById('out');
if (field && button && out) {
  /** @type {import('./site.js').QuorvelerAPI} */
  const api = /** @type {any} */ (window).QuorvelerAPI;
  const mine = walletAddress();
  if (mine) field.value = mine;
  button.addEventListener('click', async () => {
    const text = field.value.trim();
    out.className = 'msg';
    if (!text) {
      out.innerHTML = 'Enter your address, or <a href="wallet.html">create a wallet</a> first.';
      return;
    }
    try {
      const r = await requestFaucet(text, (path) => api.post(path));
      out.className = 'msg ok';
      out.textContent = `Sent. 1,000 test Quorveler arrive in a few seconds. ${String(r?.tx_hash ?? '').slice(0, 16)}…`;
    } catch (e) {
      out.className = 'msg bad';
      out.innerHTML = `Faucet: ${esc(e instanceof Error ? e.message : e)}`;
    }
  });
}
