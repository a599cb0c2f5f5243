// The explorer left open on a fast chain (four blocks a second) for
// QVL_SOAK_MINUTES (60 unless set): every minute, after a forced garbage
// collection, the page's JavaScript heap, its DOM nodes and its event
// listeners are sampled through the DevTools protocol, and every request
// to the node is counted. It fails when the heap after the first 5 minutes
// (the compiler's warm-up) grows beyond noise, when the DOM or the
// listeners grow (soak.mjs), or when the page stops moving with the chain.
// `make explorer-soak` runs it; it prints one line of figures as JSON at
// the end.
import assert from 'node:assert/strict';
import { startAll, startBrowser, startChain, startWeb, tempDir } from './harness.mjs';
import { assertFlat, sampleMinutes, soakFigures, soakMinutes } from './soak.mjs';

const { minutes: MINUTES, warmUp } = soakMinutes();
const tmp = tempDir();
const [web, chain, b] = await startAll(startWeb(), startChain(tmp.dir, { blockTimeMs: 250, heartbeatMs: 250 }),
  startBrowser());
try {
  const ctx = await b.newContext({ viewport: { width: 1280, height: 900 } });
  await ctx.addInitScript((base) => {
    try {
      localStorage.setItem('quorvel.api', base);
    } catch {} // about:blank has no storage
  }, chain.base);
  const page = await ctx.newPage();
  let requests = 0;
  page.on('request', (r) => { if (r.url().startsWith(chain.base)) requests += 1; });
  await page.goto(`${web.base}/explorer.html`);
  await page.waitForFunction(() => document.getElementById('conn').textContent.startsWith('connected · '));
  const run = await sampleMinutes(page, MINUTES, {
    more: async () => ({ height: Number((await page.textContent('#s-height')).replace(/\D/g, '')) }),
    line: (s) => `height ${s.height}`,
  });
  const figures = soakFigures(run, requests, warmUp);
  assert.ok(figures.blocks > run.elapsedMinutes * 60 * 2, `the chain moved ${figures.blocks} blocks`);
  assertFlat(figures, b);
} finally {
  await b.close();
  await Promise.all([web.close(), chain.close()]);
  tmp.remove();
}
