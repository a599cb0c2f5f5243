// The browser of the tests: Debian's Chromium driven by playwright-core,
// headless; --no-sandbox only when running as root (Chromium refuses to
// start its sandbox there).
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.QVL_CHROMIUM || '/usr/bin/chromium';

/** @param {Record<string, unknown>} [options] */
export function launch(options = {}) {
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args, ...options });
}
