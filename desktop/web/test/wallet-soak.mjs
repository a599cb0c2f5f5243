// The unlocked wallet page left open for QVL_SOAK_MINUTES (60 unless set)
// on a chain of a block a second, as the desktop app's window keeps it:
// its refresh every 4 s, the light client's sync every 8 s and the alerts
// every 15 s all run; a key press a minute keeps the idle lock away. Every
// minute, after a forced garbage collection, the page's JavaScript heap,
// its DOM nodes and its event listeners are sampled through the DevTools
// protocol, and every request to the node is counted. It fails as the
// explorer's soak does (soak.mjs), when the wallet locked itself, or when
// the page stops following the chain. `make wallet-soak` runs it; it
// prints one line of figures as JSON at the end.
import assert from 'node:assert/strict';
import { createWallet, startAll, startBrowser, startChain, startWeb, tempDir, walletPage } from './harness.mjs';
import { assertFlat, sampleMinutes, soakFigures, soakMinutes } from './soak.mjs';

const { minutes: MINUTES, warmUp } = soakMinutes();
const tmp = tempDir();
const [web, chain, b] = await startAll(startWeb(), startChain(tmp.dir, { blockTimeMs: 1000, heartbeatMs: 1000 }),
  startBrowser());
try {
  const page = await walletPage(b, web, chain.base);
  let requests = 0;
  page.on('request', (r) => { if (r.url().startsWith(chain.base)) requests += 1; });
  await createWallet(page, 'correct horse battery');
  await page.evaluate(() => { for (const s of document.querySelectorAll('.sheet')) s.classList.add('hidden'); });
  await page.waitForFunction(() => /verified/.test(document.getElementById('verified').textContent), null,
    { timeout: 60_000 });
  const run = await sampleMinutes(page, MINUTES, {
    before: () => page.keyboard.press('Shift'),
    more: async () => ({
      height: Number((await page.textContent('#conn')).replace(/.*block\s*/, '').replace(/\D/g, '')),
      verified: await page.textContent('#verified'),
    }),
    line: (s) => `height ${s.height}, ${s.verified}`,
  });
  const figures = soakFigures(run, requests, warmUp);
  assert.ok(await page.isVisible('#dash'), 'the wallet stayed unlocked');
  assertFlat(figures, b);
} finally {
  await b.close();
  await Promise.all([web.close(), chain.close()]);
  tmp.remove();
}
