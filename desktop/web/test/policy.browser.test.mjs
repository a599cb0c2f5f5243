// The content policy and the service worker in Chromium, against the
// loopback web server: what the window's policy lets a page do and what it
// refuses, and what the worker caches.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { eventually, startAll, startBrowser, startChain, startWeb, tempDir } from './harness.mjs';

const SHELL = ['wallet.html', 'assets/style.css', 'assets/site.js', 'wallet/wallet.js', 'wallet/guard.js',
  'wallet/mobile.js', 'wallet/swap.js', 'wallet/pkg/wallet_wasm.js', 'wallet/pkg/wallet_wasm_bg.wasm',
  'manifest.webmanifest', 'icons/icon-192.png', 'icons/icon-512.png', 'icons/apple-touch-icon.png', 'icons/favicon-32.png'];
const WASM_HEADER = [0, 97, 115, 109, 1, 0, 0, 0];

let web, chain, b, tmp;
before(async () => {
  tmp = tempDir();
  [web, chain, b] = await startAll(startWeb(), startChain(tmp.dir), startBrowser());
});
after(async () => {
  await b?.close();
  await Promise.all([web?.close(), chain?.close()]);
  tmp?.remove();
});

/**
 * Runs f and returns the content-policy violations it caused (removed from the run's record). A report
 * comes some time after the step that caused it, later on a busy machine: with `expected`, this waits
 * up to 10 s for one that matches it.
 * @param {() => Promise<unknown>} f
 * @param {RegExp | null} [expected]
 */
async function violationsOf(f, expected = null) {
  const before = b.violations.length;
  await f();
  const end = Date.now() + (expected ? 10_000 : 300);
  while (Date.now() < end && !(expected && b.violations.slice(before).some((t) => expected.test(t))))
    await new Promise((r) => setTimeout(r, 50));
  return b.violations.splice(before);
}

describe('content policy', () => {
  test('the pages load with every script admitted and no violation', async () => {
    const ctx = await b.newContext();
    const page = await ctx.newPage();
    for (const p of ['index.html', 'wallet.html', '', 'wallet']) {
      const res = await page.goto(`${web.base}/${p}`);
      assert.equal(res.status(), 200, p);
      assert.match(res.headers()['content-security-policy'], /script-src 'self' 'wasm-unsafe-eval' 'sha256-/);
      await page.waitForSelector('header.site-header');
      await page.waitForSelector('footer.site-footer');
    }
    assert.equal(await page.evaluate(() => typeof window.QuorvelerAPI?.get), 'function');
    assert.deepEqual(b.violations, []);
    assert.deepEqual(b.errors, []);
    await ctx.close();
  });

  test('an inline script added to a page does not run; an inline style attribute does', async () => {
    const ctx = await b.newContext();
    const page = await ctx.newPage();
    await page.goto(`${web.base}/index.html`);
    const v = await violationsOf(() => page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true';
      document.body.append(s);
      const d = document.createElement('div');
      d.innerHTML = '<img src="data:," onerror="window.__ran = true">';
      document.body.append(d);
    }), /script-src/);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.ok(v.some((t) => /script-src/.test(t)), v.join('\n'));
    const color = await page.evaluate(() => {
      const d = document.createElement('div');
      d.setAttribute('style', 'color: rgb(1, 2, 3)');
      document.body.append(d);
      return getComputedStyle(d).color;
    });
    assert.equal(color, 'rgb(1, 2, 3)');
    await ctx.close();
  });

  test('the wallet page may compile WebAssembly; an information page may not', async () => {
    const ctx = await b.newContext();
    const page = await ctx.newPage();
    const compile = () => page.evaluate((bytes) => WebAssembly.compile(new Uint8Array(bytes)).then(() => 'ok', (e) => e.name),
      WASM_HEADER);
    await page.goto(`${web.base}/wallet.html`);
    assert.equal(await compile(), 'ok');
    await page.goto(`${web.base}/index.html`);
    const v = await violationsOf(async () => assert.equal(await compile(), 'CompileError'), /./);
    assert.ok(v.length >= 1, 'the refused compilation is reported');
    await ctx.close();
  });

  test('a node on loopback is reachable at any port; any other host is not', async () => {
    const ctx = await b.newContext();
    const page = await ctx.newPage();
    await page.goto(`${web.base}/wallet.html`);
    const get = (url) => page.evaluate((u) => fetch(u).then((r) => r.status, () => 'refused'), url);
    assert.equal(await get(`${chain.base}/status`), 200);
    assert.equal(await get(chain.base.replace('127.0.0.1', 'localhost') + '/status'), 200);
    const v = await violationsOf(async () => assert.equal(await get('http://192.0.2.1/status'), 'refused'), /connect-src/);
    assert.ok(v.some((t) => /connect-src/.test(t)), v.join('\n'));
    assert.deepEqual(b.blocked, [], 'the policy refused it before any request');
    await ctx.close();
  });

  test('no page shows a frame, is shown in one, or submits a form', async () => {
    const ctx = await b.newContext();
    const page = await ctx.newPage();
    await page.goto(`${web.base}/index.html`);
    let v = await violationsOf(() => page.evaluate(() => {
      const f = document.createElement('iframe');
      f.src = 'wallet.html';
      document.body.append(f);
    }), /frame-src/);
    assert.ok(v.some((t) => /frame-src/.test(t)), v.join('\n'));
    v = await violationsOf(() => page.evaluate(() => {
      const f = document.createElement('form');
      f.action = 'index.html';
      document.body.append(f);
      f.submit();
    }), /form-action/);
    assert.ok(v.some((t) => /form-action/.test(t)), v.join('\n'));
    assert.equal(new URL(page.url()).pathname, '/index.html');
    // Framed by a page of another origin (the node's own origin here): refused by frame-ancestors.
    const host = await ctx.newPage();
    const messages = [];
    host.on('console', (m) => messages.push(m.text()));
    await host.goto(`${chain.base}/status`);
    await host.evaluate((src) => {
      const f = document.createElement('iframe');
      f.src = src;
      document.body.append(f);
    }, `${web.base}/index.html`);
    await new Promise((r) => setTimeout(r, 800));
    const framed = host.frames().find((f) => f.url().startsWith(web.base));
    const shown = framed ? await framed.evaluate(() => Boolean(document.querySelector('header'))).catch(() => false) : false;
    assert.equal(shown, false);
    b.violations.length = 0;
    await ctx.close();
  });
});

describe("the pages' own policies", () => {
  // An inline script and an inline handler, put at the top of a page's body as an injection would be.
  const INLINE = '<script>window.__inline = "script"</script><img src="data:," onerror="window.__inline = \'handler\'">';

  test('every page, served with no policy header, refuses an inline script by its own <meta> policy', async () => {
    const pages = JSON.parse(readFileSync(new URL('./pages.json', import.meta.url), 'utf8')).pages;
    // In front of the loopback web server: its bytes without the policy header, the inline script added,
    // and for the control the page's <meta> policy taken out as well.
    let withMeta = true;
    const server = createServer(async (req, res) => {
      const r = await fetch(web.base + req.url);
      const type = r.headers.get('content-type') ?? 'application/octet-stream';
      let body = Buffer.from(await r.arrayBuffer());
      if (type.startsWith('text/html')) {
        let html = body.toString('utf8').replace(/<body[^>]*>/, (m) => m + INLINE);
        if (!withMeta) html = html.replace(/<meta http-equiv="Content-Security-Policy"[^>]*>/, '');
        body = Buffer.from(html);
      }
      res.writeHead(r.status, { 'content-type': type });
      res.end(body);
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const base = `http://127.0.0.1:${server.address().port}`;
    const ctx = await b.newContext({ serviceWorkers: 'block' });
    const page = await ctx.newPage();
    const seen = b.violations.length;
    try {
      for (const p of pages) {
        const res = await page.goto(`${base}/${p}`, { waitUntil: 'domcontentloaded' });
        assert.equal(res.headers()['content-security-policy'], undefined, p);
        assert.ok((await res.text()).includes(INLINE), `${p}: the inline script is in the page`);
        await page.waitForSelector('header.site-header'); // the page's own scripts run
        assert.equal(await page.evaluate(() => window.__inline), undefined, `${p}: the inline script ran`);
      }
      await eventually(() => b.violations.length - seen >= pages.length, 'a violation reported for every page', 10_000);
      // The control: the same page without its <meta> policy runs the inline script.
      withMeta = false;
      await page.goto(`${base}/index.html`, { waitUntil: 'domcontentloaded' });
      await page.waitForFunction(() => window.__inline !== undefined);
    } finally {
      b.violations.splice(seen);
      await ctx.close();
      await new Promise((r) => server.close(r));
    }
  });
});

describe('service worker', () => {
  test('caches the 14 shell files and never a node route', async () => {
    const ctx = await b.newContext();
    for (const f of SHELL) assert.equal((await fetch(`${web.base}/${f}`, { method: 'HEAD' })).status, 200, `${f} is served`);
    const page = await ctx.newPage();
    await page.goto(`${web.base}/index.html`);
    await page.evaluate(async () => {
      await navigator.serviceWorker.register('sw.js');
      await navigator.serviceWorker.ready;
    });
    await page.reload();
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
    const cached = () => page.evaluate(async () => {
      const c = await caches.open('quorvel-shell-v2');
      return (await c.keys()).map((r) => new URL(r.url).pathname.slice(1)).sort();
    });
    assert.deepEqual(await cached(), [...SHELL].sort());
    // Node routes on the worker's origin and on the node's are passed to the network and never stored.
    await page.evaluate(async (node) => {
      await fetch('status').catch(() => {});
      await fetch('account/x').catch(() => {});
      await fetch(node + '/status').catch(() => {});
      await fetch('wallet/wallet.js?v=2').catch(() => {});
    }, chain.base);
    assert.deepEqual(await cached(), [...SHELL].sort());
    assert.deepEqual(await page.evaluate(() => caches.keys()), ['quorvel-shell-v2']);
    // Offline: a page load of the wallet with a query gets the cached page; a script with a query fails.
    await ctx.setOffline(true);
    await page.goto(`${web.base}/wallet.html?source=app`);
    assert.ok(await page.$('#loading'));
    const scriptWithQuery = await page.evaluate(() => fetch('wallet/wallet.js?x=1').then(() => 'loaded', () => 'failed'));
    assert.equal(scriptWithQuery, 'failed');
    await ctx.setOffline(false);
    assert.deepEqual(b.violations, []);
    await ctx.close();
  });
});

test('no request left loopback', () => {
  assert.deepEqual(b.blocked, []);
});
