// The unlocked wallet page left open for QVL_SOAK_MINUTES (60 unless set)
// on a chain of a block a second, as the desktop app's window keeps it:
// its refresh every 4 s, the light client's sync every 8 s and the alerts
// every 15 s all run. A key press a minute keeps the idle lock away. Every
// minute, after a forced garbage collection, the page's JavaScript heap, its
// DOM nodes and its event listeners are sampled through the DevTools
// protocol, and every request to the node is counted. It fails as the
// explorer's soak does (explorer-soak.mjs): a heap that grows after the
// warm-up, a DOM or listeners that grow, or a page that stops following the
// chain. `make wallet-soak` runs it; it prints one line of figures as JSON.
import assert from 'node:assert/strict';
import { createWallet, startAll, startBrowser, startChain, startWeb, tempDir, walletPage } from './harness.mjs';

const MINUTES = Number(process.env.QVL_SOAK_MINUTES ?? 60);
const WARM_UP = Math.min(5, Math.max(1, Math.floor(MINUTES / 3)));
if (!(MINUTES >= 2)) throw new Error("QVL_SOAK_MINUTES must be 2 or more (the first minutes are the warm-up)");
const tmp = tempDir();
const [web, chain, b] = await startAll(startWeb(), startChain(tmp.dir, { blockTimeMs: 1000, heartbeatMs: 1000 }), startBrowser());
try {
  const page = await walletPage(b, web, chain.base);
  let requests = 0;
  page.on('request', (r) => { if (r.url().startsWith(chain.base)) requests += 1; });
  await createWallet(page, 'correct horse battery');
  await page.evaluate(() => { for (const s of document.querySelectorAll('.sheet')) s.classList.add('hidden'); });
  await page.waitForFunction(() => /verified/.test(document.getElementById('verified').textContent), null,
    { timeout: 60_000 });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const sample = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    const height = Number((await page.textContent('#conn')).replace(/.*block\s*/, '').replace(/\D/g, ''));
    const verified = await page.textContent('#verified');
    return { heap: m.JSHeapUsedSize, nodes: m.Nodes, listeners: m.JSEventListeners, height, verified };
  };
  const t0 = Date.now();
  const samples = [];
  for (let minute = 0; minute <= MINUTES; minute++) {
    await page.waitForTimeout(Math.max(0, t0 + minute * 60_000 - Date.now()));
    await page.keyboard.press('Shift');
    const s = await sample();
    samples.push({ minute, ...s });
    console.log(`# minute ${minute}: heap ${(s.heap / 1024).toFixed(0)} KB, ${s.nodes} nodes, ` +
      `${s.listeners} listeners, height ${s.height}, ${s.verified}`);
  }
  const minutes = (Date.now() - t0) / 60_000;
  const steady = samples.filter((s) => s.minute >= WARM_UP);
  // Least-squares slope of the heap over the steady samples, in bytes a minute.
  const mx = steady.reduce((a, s) => a + s.minute, 0) / steady.length;
  const my = steady.reduce((a, s) => a + s.heap, 0) / steady.length;
  const slope = steady.reduce((a, s) => a + (s.minute - mx) * (s.heap - my), 0) /
    Math.max(1e-9, steady.reduce((a, s) => a + (s.minute - mx) ** 2, 0));
  const heaps = steady.map((s) => s.heap);
  const figures = {
    minutes: Number(minutes.toFixed(1)),
    blocks: samples.at(-1).height - samples[0].height,
    requests_per_minute: Number((requests / minutes).toFixed(1)),
    heap_kb_first: Math.round(steady[0].heap / 1024),
    heap_kb_last: Math.round(steady.at(-1).heap / 1024),
    heap_kb_min: Math.round(Math.min(...heaps) / 1024),
    heap_kb_max: Math.round(Math.max(...heaps) / 1024),
    heap_slope_kb_per_hour: Number(((slope * 60) / 1024).toFixed(1)),
    nodes_first: steady[0].nodes,
    nodes_last: steady.at(-1).nodes,
    listeners_first: steady[0].listeners,
    listeners_last: steady.at(-1).listeners,
  };
  console.log('# figures ' + JSON.stringify(figures));
  assert.ok(await page.isVisible('#dash'), 'the wallet stayed unlocked');
  for (let i = 1; i < samples.length; i++) assert.ok(samples[i].height > samples[i - 1].height, 'the page followed the chain');
  const tenth = steady[0].heap / 10 / 1024;
  assert.ok(figures.heap_slope_kb_per_hour <= tenth, `heap slope ${figures.heap_slope_kb_per_hour} KB an hour`);
  assert.ok(figures.heap_kb_last - figures.heap_kb_first <= tenth, 'the heap grew by more than a tenth');
  assert.ok(figures.nodes_last <= figures.nodes_first + 50, 'the DOM grew');
  assert.ok(figures.listeners_last <= figures.listeners_first, 'event listeners grew');
} finally {
  await b.close();
  await Promise.all([web.close(), chain.close()]);
  tmp.remove();
}
