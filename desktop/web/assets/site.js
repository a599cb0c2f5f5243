// @ts-check
// The site script, loaded first by every page: the site header and footer
// around the page, and `window.QuorvelerAPI`, through which the pages find
// and call the node's HTTP API. Nothing here trusts a node's answer beyond
// parsing it as JSON.

/** The project's web domain: pages served from it (or a subdomain) default to the public test network. */
export const WEB_DOMAIN = 'quorveler.org';
export const PUBLIC_TESTNET_API = 'https://api.testnet.quorveler.org';
export const QV_DEFAULT_API = 'http://127.0.0.1:8545';
const API_KEY = 'quorvel.api';

/**
 * @typedef {object} QuorvelerAPI
 * @property {string} defaultBase
 * @property {() => string} base
 * @property {(v: string) => void} setBase
 * @property {(path: string) => Promise<any>} get
 * @property {(path: string, body?: string) => Promise<any>} post
 */

/**
 * The default node API base for a page on this host name.
 * @param {string} hostname
 */
export function defaultBaseFor(hostname) {
  const h = hostname.toLowerCase();
  return h === WEB_DOMAIN || h.endsWith('.' + WEB_DOMAIN) ? PUBLIC_TESTNET_API : QV_DEFAULT_API;
}

/**
 * A node's answer as JSON; an `error` member becomes a thrown error with
 * its text. A body that is not JSON throws the parser's error.
 * @param {Response} r
 */
export async function readAnswer(r) {
  const v = JSON.parse(await r.text());
  if (v && typeof v === 'object' && 'error' in v) throw new Error(String(v.error));
  return v;
}

/**
 * The node-API object over a storage and a fetch function.
 * @param {{hostname: string, storage: () => Storage | null, fetch: typeof fetch}} env
 * @returns {QuorvelerAPI}
 */
export function makeAPI(env) {
  const defaultBase = defaultBaseFor(env.hostname);
  const base = () => {
    try {
      return env.storage()?.getItem(API_KEY) || defaultBase;
    } catch {
      return defaultBase;
    }
  };
  return {
    defaultBase,
    base,
    setBase(v) {
      try {
        env.storage()?.setItem(API_KEY, v);
      } catch {
        // A storage failure leaves the base as it was.
      }
    },
    async get(path) {
      return readAnswer(await env.fetch(base() + path));
    },
    async post(path, body) {
      return readAnswer(await env.fetch(base() + path, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: body ?? '{}',
      }));
    },
  };
}

/**
 * Asks the test network's faucet for coins for an address. Inside the
 * desktop app the pages' node is the app's own, which holds no faucet key:
 * the app's `faucet` page command asks the faucet its network profile names
 * (decision 370). Elsewhere `post` sends POST /faucet/{address} to the
 * page's node. Either answer is the faucet's ({tx_hash}), or a refusal.
 * @param {string} address
 * @param {(path: string) => Promise<any>} post
 * @returns {Promise<any>}
 */
export function requestFaucet(address, post) {
  const w = typeof window === 'undefined' ? null : /** @type {any} */ (window);
  if (w && w.__QUORVELER_DESKTOP__ && typeof w.__quorvelerInvoke === 'function') {
    return Promise.resolve(w.__quorvelerInvoke('faucet', { address }));
  }
  return post(`/faucet/${encodeURIComponent(address)}`);
}

/**
 * Where a page runs, for the words it uses: "app" in the desktop app's
 * window (the global its overlay line sets), "phone" in the browser of a
 * phone or tablet (the browser says it is a mobile one, or names a phone or
 * tablet, or is an iPad that calls itself a Mac), else "computer".
 * @param {any} w the window
 * @returns {'app' | 'phone' | 'computer'}
 */
export function deviceOf(w) {
  if (w?.__QUORVELER_DESKTOP__) return 'app';
  const nav = w?.navigator ?? {};
  const ua = String(nav.userAgent ?? '');
  if (nav.userAgentData?.mobile === true || /Android|iPhone|iPad|iPod|Mobi/.test(ua) ||
      (/Macintosh/.test(ua) && Number(nav.maxTouchPoints) > 1)) return 'phone';
  return 'computer';
}

const NAV = [
  ['getting-started.html', 'Learn'],
  ['guides.html', 'Guides'],
  ['use-cases.html', 'Use cases'],
  ['get.html', 'Get Quorveler'],
  ['explorer.html', 'Explorer'],
  ['run-a-node.html', 'Run a node'],
  ['security.html', 'Security'],
];

const FOOTER = [
  ['Learn', [['getting-started.html', 'Getting started'], ['getting-started.html#know', 'Things to know'],
    ['use-cases.html', 'Use cases'], ['paper.html', 'Research paper'], ['security.html', 'Security & roadmap']]],
  ['Use', [['download.html', 'Download'], ['wallet.html', 'Web wallet'], ['guides.html', 'Step-by-step guides'],
    ['get.html', 'Get Quorveler'], ['how-to-use.html', 'Command-line guide'], ['explorer.html', 'Explorer']]],
  ['Network', [['run-a-node.html', 'Run a node'], ['run-a-node.html#validator', 'Become a validator'],
    ['explorer.html', 'Validators']]],
  ['Build', [['developers.html', 'Developers'], ['developers.html#api', 'HTTP API'], ['paper.html', 'Whitepaper']]],
];

/**
 * @param {string} tag
 * @param {Record<string, string>} [attrs]
 * @param {(Node | string)[]} [children]
 */
function el(tag, attrs = {}, children = []) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  for (const c of children) e.append(c);
  return e;
}

/** The logo: the mark (an inline SVG) and the word. */
function logo() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 64 64');
  svg.setAttribute('width', '28');
  svg.setAttribute('height', '28');
  svg.setAttribute('aria-hidden', 'true');
  const ring = document.createElementNS(ns, 'path');
  ring.setAttribute('d', 'M32 6a26 26 0 1 0 15.9 46.6l7.3 7.3 4.6-4.6-7.3-7.3A26 26 0 0 0 32 6zm0 8a18 18 0 1 1 0 36 18 18 0 0 1 0-36z');
  ring.setAttribute('fill', '#3fe9d0');
  const dot = document.createElementNS(ns, 'circle');
  dot.setAttribute('cx', '32');
  dot.setAttribute('cy', '32');
  dot.setAttribute('r', '6');
  dot.setAttribute('fill', '#8b6cff');
  svg.append(ring, dot);
  return el('a', { class: 'logo', href: 'index.html' }, [svg, el('span', {}, ['Quorveler'])]);
}

/** The page the URL names: its last path segment, or index.html. */
function currentPage() {
  const last = location.pathname.split('/').pop() || '';
  return last || 'index.html';
}

function header() {
  const here = currentPage();
  const nav = el('nav', { class: 'site-nav', id: 'site-nav' });
  for (const [href, label] of NAV) {
    const a = el('a', { href }, [label]);
    if (href === here || href === here + '.html') a.classList.add('active');
    nav.append(a);
  }
  // Inside the app the wallet is already here.
  if (deviceOf(window) !== 'app') nav.append(el('a', { class: 'btn primary small', href: 'download.html' }, ['Download wallet']));
  const menu = el('button', { class: 'menu-btn', type: 'button', 'aria-controls': 'site-nav', 'aria-expanded': 'false' },
    ['Menu']);
  menu.addEventListener('click', () => {
    const open = nav.classList.toggle('open');
    menu.setAttribute('aria-expanded', String(open));
  });
  return el('header', { class: 'site-header' }, [el('div', { class: 'wrap' }, [logo(), menu, nav])]);
}

function footer() {
  const cols = FOOTER.map(([title, links]) => el('div', { class: 'col' }, [
    el('h4', {}, [/** @type {string} */ (title)]),
    ...(/** @type {string[][]} */ (links)).map(([href, label]) => el('a', { href }, [label])),
  ]));
  return el('footer', { class: 'site-footer' }, [el('div', { class: 'wrap' }, [
    el('div', { class: 'brand' }, [logo(),
      el('p', {}, ['Post-quantum money that is safe to hold. No token sale. No admin keys. Open source.'])]),
    el('div', { class: 'cols' }, cols),
    el('p', { class: 'legal' }, [
      'Testnet prototype · not audited · test coins have no value · nothing here is financial advice. ',
      'Quorveler (QVLR) · ', el('a', { href: 'https://' + WEB_DOMAIN + '/' }, [WEB_DOMAIN])]),
  ])]);
}

if (typeof document !== 'undefined') {
  if (!document.querySelector('link[rel~="icon"]')) {
    document.head.append(el('link', { rel: 'icon', href: 'favicon.svg', type: 'image/svg+xml' }));
  }
  document.body.prepend(header());
  document.body.append(footer());
  /** @type {any} */ (window).QuorvelerAPI = makeAPI({
    hostname: location.hostname,
    storage: () => window.localStorage,
    fetch: (...a) => fetch(...a),
  });
}
