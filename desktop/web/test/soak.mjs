// What the memory soaks share (explorer-soak.mjs, wallet-soak.mjs): a page
// sampled once a minute through the DevTools protocol after a forced
// garbage collection, the figures of the samples after the warm-up (the
// compiler's), and the checks that they stay flat: a least-squares slope
// of the heap above a tenth of the heap an hour, or a last sample a tenth
// above the first, fails; so do a DOM or event listeners that grow.
import assert from 'node:assert/strict';

/** The soak's length from QVL_SOAK_MINUTES (60 unless set) and its warm-up in minutes. */
export function soakMinutes() {
  const minutes = Number(process.env.QVL_SOAK_MINUTES ?? 60);
  if (!(minutes >= 2)) throw new Error('QVL_SOAK_MINUTES must be 2 or more (the first minutes are the warm-up)');
  return { minutes, warmUp: Math.min(5, Math.max(1, Math.floor(minutes / 3))) };
}

/**
 * Samples `page` at minutes 0 to `minutes`: `before` runs first, `more` adds the page's own members.
 * Each sample is printed as a "# minute" line; the samples, with `minute`, `heap`, `nodes` and `listeners`.
 */
export async function sampleMinutes(page, minutes, { before = async () => {}, more, line }) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const t0 = Date.now();
  const samples = [];
  for (let minute = 0; minute <= minutes; minute++) {
    await page.waitForTimeout(Math.max(0, t0 + minute * 60_000 - Date.now()));
    await before();
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    const s = { minute, heap: m.JSHeapUsedSize, nodes: m.Nodes, listeners: m.JSEventListeners, ...(await more()) };
    samples.push(s);
    console.log(`# minute ${minute}: heap ${(s.heap / 1024).toFixed(0)} KB, ${s.nodes} nodes, ` +
      `${s.listeners} listeners, ${line(s)}`);
  }
  return { samples, elapsedMinutes: (Date.now() - t0) / 60_000 };
}

/**
 * The run's figures, printed as one "# figures" line of JSON: its length, the blocks the page followed (samples
 * with `height`), the requests a minute and the heap figures of the samples from `warmUp` on. Fails when a sample's
 * height is not above the one before.
 */
export function soakFigures({ samples, elapsedMinutes }, requests, warmUp) {
  const figures = {
    minutes: Number(elapsedMinutes.toFixed(1)),
    blocks: samples.at(-1).height - samples[0].height,
    requests_per_minute: Number((requests / elapsedMinutes).toFixed(1)),
    ...heapFigures(samples, warmUp),
  };
  console.log('# figures ' + JSON.stringify(figures));
  for (let i = 1; i < samples.length; i++) assert.ok(samples[i].height > samples[i - 1].height, 'the page followed the chain');
  return figures;
}

/** The figures of the samples from `warmUp` on. */
function heapFigures(samples, warmUp) {
  const steady = samples.filter((s) => s.minute >= warmUp);
  // Least-squares slope of the heap over the steady samples, in bytes a minute.
  const mx = steady.reduce((a, s) => a + s.minute, 0) / steady.length;
  const my = steady.reduce((a, s) => a + s.heap, 0) / steady.length;
  const slope = steady.reduce((a, s) => a + (s.minute - mx) * (s.heap - my), 0) /
    Math.max(1e-9, steady.reduce((a, s) => a + (s.minute - mx) ** 2, 0));
  const heaps = steady.map((s) => s.heap);
  return {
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
}

/** Fails when the heap, the DOM or the listeners grew (figures of soakFigures), or when browser `b` saw a blocked
 * request, a content-policy violation or a console error. */
export function assertFlat(f, b) {
  assert.deepEqual([b.blocked, b.violations, b.errors], [[], [], []]);
  const tenth = f.heap_kb_first / 10;
  assert.ok(f.heap_slope_kb_per_hour <= tenth, `heap slope ${f.heap_slope_kb_per_hour} KB an hour`);
  assert.ok(f.heap_kb_last - f.heap_kb_first <= tenth, 'the heap grew by more than a tenth');
  assert.ok(f.nodes_last <= f.nodes_first + 50, 'the DOM grew');
  assert.ok(f.listeners_last <= f.listeners_first, 'event listeners grew');
}
