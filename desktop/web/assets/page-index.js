// @ts-check
// The home page's live line: the current block height of the node the
// site points at, or "offline".
import { checkStatus, fmtNum } from '../wallet/guard.js';

const out = document.getElementById('st-height');
if (out) {
  /** @type {import('./site.js').QuorvelerAPI} */
  const api = /** @type {any} */ (window).QuorvelerAPI;
  api.get('/status').then(checkStatus).then(
    (s) => { out.textContent = fmtNum(s.height); },
    () => { out.textContent = 'offline'; });
}
