// @ts-check
// The service worker: keeps the wallet's app shell (and nothing else) in one
// cache so that the wallet opens offline. Node answers are never stored: a
// node API path, a request with a query, another origin or a method other
// than GET goes to the network untouched.

const CACHE = 'quorvel-shell-v2';
const SHELL = [
  'wallet.html', 'assets/style.css', 'assets/site.js', 'wallet/wallet.js', 'wallet/guard.js', 'wallet/mobile.js',
  'wallet/swap.js', 'wallet/pkg/wallet_wasm.js', 'wallet/pkg/wallet_wasm_bg.wasm', 'manifest.webmanifest',
  'icons/icon-192.png', 'icons/icon-512.png', 'icons/apple-touch-icon.png', 'icons/favicon-32.png',
];
const NODE_EXACT = ['/status', '/validators', '/tx', '/checkpoints', '/supply', '/assets', '/htlcs'];
const NODE_PREFIX = ['/block/', '/blocks/', '/account/', '/faucet/', '/asset/', '/htlc/', '/header/', '/validator_set/'];

/** @type {any} */
const sw = self;
/** The worker's own folder, e.g. "/" or "/site/". */
const scopePath = new URL('./', sw.location.href).pathname;

/**
 * Whether a path is one of the node's API routes (relative to the worker's folder too).
 * @param {string} path
 */
function isNodePath(path) {
  const p = path.startsWith(scopePath) ? '/' + path.slice(scopePath.length) : path;
  return [p, path].some((q) => NODE_EXACT.includes(q) || NODE_PREFIX.some((pre) => q.startsWith(pre)));
}

/** @param {string} path */
function shellFile(path) {
  if (!path.startsWith(scopePath)) return null;
  const rel = path.slice(scopePath.length);
  return SHELL.includes(rel) ? rel : null;
}

sw.addEventListener('install', (/** @type {any} */ e) => {
  e.waitUntil(caches.open(CACHE).then((c) => c.addAll(SHELL)).then(() => sw.skipWaiting()));
});

sw.addEventListener('activate', (/** @type {any} */ e) => {
  e.waitUntil(caches.keys()
    .then((names) => Promise.all(names.filter((n) => n !== CACHE).map((n) => caches.delete(n))))
    .then(() => sw.clients.claim()));
});

sw.addEventListener('fetch', (/** @type {any} */ e) => {
  /** @type {Request} */
  const req = e.request;
  if (req.method !== 'GET') return;
  const url = new URL(req.url);
  if (url.origin !== sw.location.origin || isNodePath(url.pathname)) return;
  const file = url.search === '' ? shellFile(url.pathname) : null;
  const navigation = req.mode === 'navigate';
  if (!file && !navigation) return;
  e.respondWith((async () => {
    try {
      const res = await fetch(req);
      if (file && res.ok && res.type === 'basic') {
        const copy = res.clone();
        e.waitUntil(caches.open(CACHE).then((c) => c.put(file, copy)));
      }
      return res;
    } catch (err) {
      const cache = await caches.open(CACHE);
      const cached = await cache.match(file ?? 'wallet.html');
      if (cached) return cached;
      if (navigation) return Response.error();
      throw err;
    }
  })());
});

sw.addEventListener('notificationclick', (/** @type {any} */ e) => {
  e.notification.close();
  e.waitUntil((async () => {
    const pages = await sw.clients.matchAll({ type: 'window', includeUncontrolled: true });
    const open = pages.find((/** @type {any} */ c) => new URL(c.url).pathname.endsWith('wallet.html'));
    if (open) return open.focus();
    return sw.clients.openWindow('wallet.html#alerts');
  })());
});
